// The periodic status report (0x2011, body field 16) and its reply (0x2012,
// field 16). Unlike the room-command messages, every scalar, text and nested
// message here carries a presence flag: a setter stores the value and sets
// the flag, and the encoder writes only flagged fields, so a report tells
// the service "unknown" apart from "zero". Lists have no flag; each element
// is one field occurrence.
//
// Field numbers have gaps; NetworkStat writes its fields in the order
// 1, 2, 3, 6, 5 and AudioStat by field number rather than in its members'
// order. The service's reader was built against exactly that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"

namespace zomirel {

// One value and its flag byte.
template <typename T>
struct SrField {
  uint8_t has = 0;
  T value{};

  void Set(const T& v) {
    value = v;
    has = 1;
  }
  friend bool operator==(const SrField&, const SrField&) = default;
};

// set_x stores and flags; has_x and x read back.
#define ZOC_SR_FIELD(Type, name)                             \
 public:                                                     \
  void set_##name(const Type& value) { name##_.Set(value); } \
  bool has_##name() const { return name##_.has != 0; }       \
  const Type& name() const { return name##_.value; }         \
                                                             \
 private:                                                    \
  SrField<Type> name##_;                                     \
                                                             \
 public:

// add_x appends a copy; x and x_size read.
#define ZOC_SR_LIST(Type, name)                                    \
 public:                                                           \
  void add_##name(const Type& value) { name##_.push_back(value); } \
  const std::vector<Type>& name() const { return name##_; }        \
  size_t name##_size() const { return name##_.size(); }            \
                                                                   \
 private:                                                          \
  std::vector<Type> name##_;                                       \
                                                                   \
 public:

// The status report's own user record (not the quality report's UserInfo).
struct UserInfo {
 public:
  ZOC_SR_FIELD(std::string, identifier)  // 1
  ZOC_SR_FIELD(uint64_t, tinyid)         // 2

  static bool Encode(const UserInfo& record, PbBuffer* out);
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct DeviceInfo {
 public:
  // Both presets travel only once their field is set, which replaces them.
  static constexpr uint32_t kPresetTerminalType = 1;
  static constexpr uint32_t kPresetNetType = 1;

  DeviceInfo();

  ZOC_SR_FIELD(uint32_t, terminalType)   // 1
  ZOC_SR_FIELD(std::string, deviceName)  // 2
  ZOC_SR_FIELD(std::string, osVersion)   // 3
  ZOC_SR_FIELD(uint32_t, netType)        // 4
  ZOC_SR_FIELD(uint32_t, appCpu)         // 5
  ZOC_SR_FIELD(uint32_t, systemCpu)      // 6
  ZOC_SR_FIELD(uint32_t, appMemory)      // 7
  ZOC_SR_FIELD(uint32_t, background)     // 8
  // Field 9 does not exist.
  ZOC_SR_FIELD(uint32_t, taskCost)     // 10
  ZOC_SR_FIELD(uint32_t, captureCost)  // 11
  ZOC_SR_FIELD(uint32_t, playCost)     // 12

  static bool Encode(const DeviceInfo& record, PbBuffer* out);
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One audio stream. Members in the record's order; the encoder writes them
// by field number (see the .cpp).
struct AudioStat {
 public:
  ZOC_SR_FIELD(uint32_t, bitrate)         // 3
  ZOC_SR_FIELD(uint32_t, totalBitrate)    // 4
  ZOC_SR_FIELD(uint32_t, fecRatio)        // 6
  ZOC_SR_FIELD(uint32_t, fecRecover)      // 7
  ZOC_SR_FIELD(uint32_t, arqRecover)      // 9
  ZOC_SR_FIELD(uint32_t, receivePackets)  // 11
  ZOC_SR_FIELD(uint32_t, originLost)      // 12
  ZOC_SR_FIELD(uint32_t, finalLost)       // 13
  ZOC_SR_FIELD(uint32_t, cacheMs)         // 14
  ZOC_SR_FIELD(uint32_t, value22)         // 22
  ZOC_SR_FIELD(uint32_t, captureDB)       // 27
  ZOC_SR_FIELD(uint32_t, playDB)          // 24
  ZOC_SR_FIELD(uint32_t, blockCount)      // 25
  ZOC_SR_FIELD(uint32_t, blockTime)       // 26
  ZOC_SR_FIELD(uint32_t, captureEnergy)   // 30
  ZOC_SR_FIELD(uint32_t, playEnergy)      // 31

  static bool Encode(const AudioStat& record, PbBuffer* out);
  friend bool operator==(const AudioStat&, const AudioStat&) = default;
};

// One video stream; written in ascending field order.
struct VideoStat {
 public:
  ZOC_SR_FIELD(uint32_t, streamType)       // 1
  ZOC_SR_FIELD(uint32_t, codecFps)         // 2
  ZOC_SR_FIELD(uint32_t, captureFps)       // 3
  ZOC_SR_FIELD(uint32_t, receiveFps)       // 4
  ZOC_SR_FIELD(uint32_t, width)            // 5
  ZOC_SR_FIELD(uint32_t, height)           // 6
  ZOC_SR_FIELD(uint32_t, rpsInterval)      // 10
  ZOC_SR_FIELD(uint32_t, codecBitrate)     // 11
  ZOC_SR_FIELD(uint32_t, totalBitrate)     // 12
  ZOC_SR_FIELD(uint32_t, fecTatio)         // 13, the FEC ratio
  ZOC_SR_FIELD(uint32_t, fecRecover)       // 14
  ZOC_SR_FIELD(uint32_t, arqRecover)       // 16
  ZOC_SR_FIELD(uint32_t, receivePackets)   // 18
  ZOC_SR_FIELD(uint32_t, originLost)       // 19
  ZOC_SR_FIELD(uint32_t, finalLost)        // 20
  ZOC_SR_FIELD(uint32_t, blockCnt)         // 21
  ZOC_SR_FIELD(uint32_t, cacheMs)          // 22
  ZOC_SR_FIELD(uint32_t, decodeFrame)      // 24
  ZOC_SR_FIELD(uint32_t, blockTiime)       // 25
  ZOC_SR_FIELD(uint32_t, videoQuality)     // 28
  ZOC_SR_FIELD(uint32_t, videoFecBitrate)  // 29
  ZOC_SR_FIELD(uint32_t, videoArqBitrate)  // 30

  static bool Encode(const VideoStat& record, PbBuffer* out);
  friend bool operator==(const VideoStat&, const VideoStat&) = default;
};

// Written in the order 1, 2, 3, 6, 5.
struct NetworkStat {
 public:
  ZOC_SR_FIELD(uint32_t, bitrate)       // 1
  ZOC_SR_FIELD(uint32_t, rtt)           // 2
  ZOC_SR_FIELD(uint32_t, lost)          // 3
  ZOC_SR_FIELD(uint32_t, jitter)        // 6
  ZOC_SR_FIELD(uint32_t, ping_gateway)  // 5

  static bool Encode(const NetworkStat& record, PbBuffer* out);
  friend bool operator==(const NetworkStat&, const NetworkStat&) = default;
};

// The QoS targets of one up stream.
struct QosStat {
 public:
  ZOC_SR_FIELD(uint32_t, videoBitrate)   // 5
  ZOC_SR_FIELD(uint32_t, videoFecRatio)  // 6
  ZOC_SR_FIELD(uint32_t, audioBitrate)   // 8
  ZOC_SR_FIELD(uint32_t, audioFecRatio)  // 9
  ZOC_SR_FIELD(uint32_t, streamType)     // 10

  static bool Encode(const QosStat& record, PbBuffer* out);
  friend bool operator==(const QosStat&, const QosStat&) = default;
};

// The client's own up streams.
struct UpStreamInfo {
 public:
  ZOC_SR_FIELD(AudioStat, audioStat)      // 1
  ZOC_SR_LIST(VideoStat, videostat)       // 2
  ZOC_SR_FIELD(NetworkStat, networkStat)  // 3
  ZOC_SR_LIST(QosStat, qos)               // 4

  static bool Encode(const UpStreamInfo& record, PbBuffer* out);
  friend bool operator==(const UpStreamInfo&, const UpStreamInfo&) = default;
};

// One remote user.
struct DownStreamInfo {
 public:
  ZOC_SR_FIELD(UserInfo, userInfo)        // 1
  ZOC_SR_FIELD(AudioStat, audioStat)      // 2
  ZOC_SR_LIST(VideoStat, videostat)       // 3
  ZOC_SR_FIELD(NetworkStat, networkStat)  // 4

  static bool Encode(const DownStreamInfo& record, PbBuffer* out);
  friend bool operator==(const DownStreamInfo&, const DownStreamInfo&) = default;
};

// One recorded event. Members in the event recorder's order, so that a
// recorded event copies across field for field.
struct Event_Msg {
 public:
  ZOC_SR_FIELD(std::string, identifier)    // 3
  ZOC_SR_FIELD(uint64_t, tinyid)           // 2
  ZOC_SR_FIELD(uint32_t, videoStreamType)  // 4
  ZOC_SR_FIELD(uint32_t, eventId)          // 1
  ZOC_SR_FIELD(uint32_t, param1)           // 5
  ZOC_SR_FIELD(uint32_t, param2)           // 6
  ZOC_SR_FIELD(std::string, eventJson)     // 7

  static bool Encode(const Event_Msg& record, PbBuffer* out);
  friend bool operator==(const Event_Msg&, const Event_Msg&) = default;
};

struct StatusReport {
 public:
  static constexpr const char* kDefaultSdkVersion = "NULL";
  // What the request body adds around the report: field 1 (the application
  // id, at most 6 bytes) and the tag and length of field 16 (2 + 2 bytes
  // while the report stays under 16 KiB).
  static constexpr uint32_t kBodyOverhead = 10;

  // Field 1 is always written.
  void set_sdkVersion(const std::string& value) { sdkVersion_ = value; }
  const std::string& sdkVersion() const { return sdkVersion_; }

  ZOC_SR_FIELD(uint32_t, roomNum)              // 2
  ZOC_SR_FIELD(uint64_t, datetime)             // 3
  ZOC_SR_FIELD(UserInfo, userInfo)             // 4
  ZOC_SR_FIELD(DeviceInfo, deviceInfo)         // 5
  ZOC_SR_FIELD(UpStreamInfo, upStreamInfo)     // 6
  ZOC_SR_LIST(DownStreamInfo, downStreamInfo)  // 7
  ZOC_SR_LIST(Event_Msg, eventMsg)             // 8
  ZOC_SR_FIELD(std::string, accIP)             // 9
  ZOC_SR_FIELD(std::string, clientIP)          // 10
  ZOC_SR_FIELD(std::string, strRoomNum)        // 11

  // Appends the event only when the whole report, with it, still encodes
  // into `capacity` bytes; false leaves the report as it was, so that the
  // caller keeps the event (and those after it) for a later report instead
  // of sending a report cut short.
  bool add_eventMsg_ifFits(const Event_Msg& event, uint32_t capacity);
  // The bytes Encode writes; 0 only if the report could not be measured.
  static uint32_t EncodedSize(const StatusReport& record);

  static bool Encode(const StatusReport& record, PbBuffer* out);
  friend bool operator==(const StatusReport&, const StatusReport&) = default;

 private:
  std::string sdkVersion_ = kDefaultSdkVersion;
};

// The server's reply; decoded only.
struct StatusReportRes {
 public:
  // Each false when the reply left the field out.
  bool get_timestamp(uint32_t* value) const { return Get(timestamp_, value); }
  bool get_reportInterval(uint32_t* value) const { return Get(reportInterval_, value); }
  bool get_blockInterval(uint32_t* value) const { return Get(blockInterval_, value); }

  void set_timestamp(uint32_t value) { timestamp_.Set(value); }
  void set_reportInterval(uint32_t value) { reportInterval_.Set(value); }
  void set_blockInterval(uint32_t value) { blockInterval_.Set(value); }

  // Into a record as constructed; false on a malformed reply.
  static bool Decode(StatusReportRes* record, PbBuffer* in);
  friend bool operator==(const StatusReportRes&, const StatusReportRes&) = default;

 private:
  static bool Get(const SrField<uint32_t>& field, uint32_t* value) {
    if (field.has == 0 || value == nullptr) return false;
    *value = field.value;
    return true;
  }

  SrField<uint32_t> timestamp_;       // 1
  SrField<uint32_t> reportInterval_;  // 2: seconds between reports
  SrField<uint32_t> blockInterval_;   // 3
};

}  // namespace zomirel
