// Numbered events from media modules to their owners: a code and a
// dictionary of "EVT_" keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace zomirel {

using ZoEventValue = std::variant<int64_t, uint64_t, double, std::string>;
using ZoEventParams = std::map<std::string, ZoEventValue>;

// The dictionary every event carries: "EVT_MSG" (`message`, or "UNKNOWN event
// <code>" without one) and "EVT_TIME" and "EVT_UTC_TIME", both UTC ms now.
ZoEventParams MakeEventParams(int32_t code, const char* message);

class ZoINotifyDelegate {
 public:
  virtual ~ZoINotifyDelegate() = default;
  virtual void onNotifyEvent(int32_t event, const ZoEventParams& params) = 0;
};

}  // namespace zomirel
