// The cloud-mixing configuration the API layer hands the room core. A
// default record has every number 0, every text empty and no users; no
// record at all (a null pointer) cancels the mixing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zomirel {

struct QumoMixUserInternal {
  std::string userId;
  std::string roomID;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t zOrder = 0;
  bool pureAudio = false;
  uint32_t inputType = 0;
  uint32_t streamType = 0;
  std::string streamId;

  friend bool operator==(const QumoMixUserInternal&, const QumoMixUserInternal&) = default;
};

struct QumoTranscodingConfigInternal {
  int32_t mode = 0;
  uint32_t appId = 0;
  uint32_t bizId = 0;
  uint32_t videoWidth = 0;
  uint32_t videoHeight = 0;
  uint32_t videoBitrate = 0;  // kbit/s
  uint32_t videoFramerate = 0;
  uint32_t videoGOP = 0;
  uint32_t backgroundColor = 0;
  std::string backgroundImage;
  uint32_t audioSampleRate = 0;
  uint32_t audioBitrate = 0;  // kbit/s
  uint32_t audioChannels = 0;
  std::string streamId;
  std::string backgroundImageUrl;
  std::string mixExtraInfo;
  std::vector<QumoMixUserInternal> mixUsers;

  friend bool operator==(const QumoTranscodingConfigInternal&,
                         const QumoTranscodingConfigInternal&) = default;
};

}  // namespace zomirel
