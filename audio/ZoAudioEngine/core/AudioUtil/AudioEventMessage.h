// One engine event, built on the raiser's stack: the raiser writes its text
// into it and, when it goes out of scope, the event reaches every listener
// of the event dispatcher as an event, a warning or an error by its level.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace zomirel::audio {

class AudioEventMessage {
 public:
  enum Level : uint32_t { kEvent = 0, kWarning = 1, kError = 2 };

  // The message text starts with `tag` ("audio|" when null), then `id` and
  // "|" when the id is not empty.
  AudioEventMessage(uint32_t level, int32_t code, const char* tag, const char* id = "");
  ~AudioEventMessage();
  AudioEventMessage(const AudioEventMessage&) = delete;
  AudioEventMessage& operator=(const AudioEventMessage&) = delete;

  template <typename T>
  AudioEventMessage& operator<<(const T& value) {
    message_ << value;
    return *this;
  }
  std::ostringstream& params() { return params_; }

 private:
  const uint32_t level_;
  const int32_t code_;
  std::string id_;
  std::ostringstream message_;
  std::ostringstream params_;
};

}  // namespace zomirel::audio
