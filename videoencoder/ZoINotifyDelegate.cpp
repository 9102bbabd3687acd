/*
 * Builds an event's dictionary, reading the clock once so that both time keys hold the same value.
 */
#include "videoencoder/ZoINotifyDelegate.h"

#include <cstdio>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

ZoEventParams MakeEventParams(int32_t code, const char* message) {
  ZoEventParams params;
  if (message != nullptr) {
    params["EVT_MSG"] = std::string(message);
  } else {
    // The fixed text and the longest int32_t (11 characters) fit in 48 bytes.
    char text[48];
    std::snprintf(text, sizeof text, "UNKNOWN event %d", code);
    params["EVT_MSG"] = std::string(text);
  }
  const uint64_t now = zof_getutctick();
  params["EVT_TIME"] = now;
  params["EVT_UTC_TIME"] = now;
  return params;
}

}  // namespace zomirel
