// The engine's picture of the room it is in. Engine queue only.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel::api {

struct QumoRoomInfo {
  uint32_t roomId = 0;
  // The local user's tiny id, as the service assigned it.
  uint64_t tinyId = 0;
};

}  // namespace zomirel::api
