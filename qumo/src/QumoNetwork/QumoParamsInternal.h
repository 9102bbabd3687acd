// The room parameters the API layer hands the room core for one entry. The
// core copies them at every entry (and keeps its copy for the retries).
#pragma once

#include <cstdint>
#include <string>

namespace zomirel {

struct QumoParamsInternal {
  static constexpr uint32_t kRoomIdByName = 0xFFFFFFFF;

  // kRoomIdByName: the room is named by `str_room_id` and 0 goes out.
  uint32_t room_id = 0;
  std::string str_room_id;
  // 20 anchor, 21 audience; any other value enters as an anchor.
  uint32_t role = 20;
  // 0 video call, 1 live, 2 audio call, 3 voice chat room.
  uint32_t app_scene = 0;
  // 1 switches the low-performance mode on at entry.
  uint32_t performance_mode = 0;
  uint32_t receive_mode = 4;
  uint8_t share = 0;
  uint32_t value255 = 255;
  // Empty: the signature given at Init.
  std::string user_sig;
  std::string private_map_key;
  // JSON text; the core edits its "Str_uc_params" object.
  std::string business_info;
  uint8_t reenter = 0;
  uint32_t rps_supported = 1;
  std::string device_name;
  std::string system_version;
  std::string record_id;
  std::string stream_id;
  uint8_t entry_flags = 0;
  uint32_t entry_reason = 1;
  uint32_t room_type = 0;
};

}  // namespace zomirel
