// What a music player reports about one piece of music, by its music id.
// A code of 0 with an empty reason is success; negative codes are errors.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel::audio {

class AudioBGMNotifyCallback {
 public:
  virtual ~AudioBGMNotifyCallback() = default;
  virtual void OnPlayStart(int64_t id, int32_t code, const std::string& reason) = 0;
  virtual void OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) = 0;
  virtual void OnPlayEnd(int64_t id, int32_t code, const std::string& reason) = 0;
};

}  // namespace zomirel::audio
