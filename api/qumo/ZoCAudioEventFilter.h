// Which audio-engine events reach the application, and as what: a fixed
// table from the audio engine's code to the public event code. Public 1204
// is the warning for a failing microphone side, 1205 for a failing speaker
// side; the other entries keep their code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel::api {

class ZoCAudioEventFilter {
 public:
  ZoCAudioEventFilter() = delete;

  static constexpr int32_t kMicrophoneWarning = 1204;
  static constexpr int32_t kSpeakerWarning = 1205;

  static bool needFilter(int32_t code);
  // The public code of an audio-engine code in the table.
  static std::optional<int32_t> publicCode(int32_t code);
  // "EVT_USERID" and "EVT_TIME" (UTC ms); for a code in the table also
  // "EVT_ID" (the public code) and "EVT_MSG".
  static ZoEventParams filter(const std::string& identifier, int32_t code, const std::string& message);
};

}  // namespace zomirel::api
