// What the API layer hands the room core to move the session to another
// room without leaving the engine.
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct QumoSwitchRoomConfig {
  // 0 or 0xFFFFFFFF: the room is named by `str_room_id`.
  uint32_t room_id = 0;
  std::string str_room_id;
  // Empty keeps the signature of the room left.
  std::string user_sig;
  // Empty keeps the key of the room left.
  std::string private_map_key;
};

}  // namespace zomirel
