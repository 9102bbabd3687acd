// One event of the event recorder: what happened (event id and up to two
// parameters, a free text, the stream type) to whom, and when. Every field
// but the time stamp carries a presence flag that its setter raises.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

class EventMsg {
 public:
  void set_identifier(const std::string& value) {
    identifier_ = value;
    has_identifier_ = true;
  }
  void set_tinyid(uint64_t value) {
    tinyid_ = value;
    has_tinyid_ = true;
  }
  void set_timestamp(uint64_t value) { timestamp_ = value; }
  void set_videoStreamType(uint32_t value) {
    videoStreamType_ = value;
    has_videoStreamType_ = true;
  }
  void set_eventId(uint32_t value) {
    eventId_ = value;
    has_eventId_ = true;
  }
  void set_param1(uint32_t value) {
    param1_ = value;
    has_param1_ = true;
  }
  void set_param2(uint32_t value) {
    param2_ = value;
    has_param2_ = true;
  }
  void set_eventJson(const std::string& value) {
    eventJson_ = value;
    has_eventJson_ = true;
  }

  const std::string& identifier() const { return identifier_; }
  uint64_t tinyid() const { return tinyid_; }
  // Server-aligned UTC milliseconds.
  uint64_t timestamp() const { return timestamp_; }
  uint32_t videoStreamType() const { return videoStreamType_; }
  uint32_t eventId() const { return eventId_; }
  uint32_t param1() const { return param1_; }
  uint32_t param2() const { return param2_; }
  const std::string& eventJson() const { return eventJson_; }

  bool has_identifier() const { return has_identifier_; }
  bool has_tinyid() const { return has_tinyid_; }
  bool has_videoStreamType() const { return has_videoStreamType_; }
  bool has_eventId() const { return has_eventId_; }
  bool has_param1() const { return has_param1_; }
  bool has_param2() const { return has_param2_; }
  bool has_eventJson() const { return has_eventJson_; }

  // For the log: "EventMsg:( identifier:... tinyid:... ...)", "NULL" for an
  // absent field; the time stamp is left out.
  std::string ToString() const;

 private:
  std::string identifier_;
  bool has_identifier_ = false;
  uint64_t tinyid_ = 0;
  bool has_tinyid_ = false;
  uint64_t timestamp_ = 0;
  uint32_t videoStreamType_ = 0;
  bool has_videoStreamType_ = false;
  uint32_t eventId_ = 0;
  bool has_eventId_ = false;
  uint32_t param1_ = 0;
  bool has_param1_ = false;
  uint32_t param2_ = 0;
  bool has_param2_ = false;
  std::string eventJson_;
  bool has_eventJson_ = false;
};

}  // namespace zomirel
