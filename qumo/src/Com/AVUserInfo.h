// One member of the room as the core reports it. Kept beside the mixing
// templates, the lowest layer that reads it, so the room core and the
// network services share one definition.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct AVUserInfo {
  // State bits of `videoState`.
  enum : uint32_t {
    kBigVideo = 0x01,
    kSmallVideo = 0x02,
    kSubVideo = 0x04,
    kAudio = 0x08,
    kBigVideoMuted = 0x10,
    kSubVideoMuted = 0x20,
    kAudioMuted = 0x40,
    kPK = 0x80,
  };

  uint64_t tinyId = 0;
  std::string strTinyId;
  std::string userId;
  uint32_t param3 = 0;
  uint32_t videoState = 0;
  uint32_t prevVideoState = 0;
  uint32_t exitReason = 0;
};

}  // namespace zomirel
