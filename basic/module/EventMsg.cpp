/*
 * Renders an event as one log line by passing each printed field and its presence flag through one
 * of two overloads, for text or for numbers.
 */
#include "basic/module/EventMsg.h"

namespace zomirel {

namespace {

constexpr const char* kAbsent = "NULL";

void Append(std::string* out, const char* label, bool present, const std::string& value) {
  *out += label;
  *out += present ? value : kAbsent;
}

// The flag decides, not the value: a param1 set to 0 gives " param1:0", one not set gives "
// param1:NULL".
void Append(std::string* out, const char* label, bool present, uint64_t value) {
  *out += label;
  *out += present ? std::to_string(value) : kAbsent;
}

}  // namespace

std::string EventMsg::ToString() const {
  std::string out = "EventMsg:(";
  Append(&out, " identifier:", has_identifier_, identifier_);
  Append(&out, " tinyid:", has_tinyid_, tinyid_);
  Append(&out, " videoStreamType:", has_videoStreamType_, uint64_t{videoStreamType_});
  Append(&out, " eventId:", has_eventId_, uint64_t{eventId_});
  Append(&out, " param1:", has_param1_, uint64_t{param1_});
  Append(&out, " param2:", has_param2_, uint64_t{param2_});
  Append(&out, " eventJson:", has_eventJson_, eventJson_);
  out += ")";
  return out;
}

}  // namespace zomirel
