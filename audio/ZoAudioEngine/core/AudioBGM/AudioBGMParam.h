// One piece of music to play: a local path, a "file://" URL or a network
// URL; extra passes after the first; whether it is also sent to the room;
// whether the caller expects it to fit in memory whole.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel::audio {

class AudioBGMParam {
 public:
  virtual ~AudioBGMParam() = default;

  std::string path;
  int32_t loop_count = 0;
  bool publish = false;
  bool is_short_file = false;
};

}  // namespace zomirel::audio
