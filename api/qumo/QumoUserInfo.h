// One member of the room as the engine keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel::api {

class QumoUserInfo {
 public:
  std::string userId;
  uint64_t tinyId = 0;
  // The tiny id in decimal, the member's name towards the status store.
  std::string strTinyId;
  // The state bits of the user list (0x01 big video ... 0x40 audio muted).
  uint32_t videoState = 0;
  uint32_t exitReason = 0;
};

}  // namespace zomirel::api
