// What the room core hands the signaling client for one room entry, in the
// order the core fills it. The information-server request and the enter-room
// request each put a part of it on the wire.
#pragma once

#include <cstdint>
#include <string>

#include "qumo/src/Signaling/CdnMixMessages.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"

namespace zomirel {

struct EnterRoomParam {
  static constexpr uint32_t kRoleAnchor = 20;
  static constexpr uint32_t kRoleAudience = 21;

  // 0 when the room is named by `str_roomid`.
  uint32_t uint32_roomid = 0;
  // Passed through to the information server unchanged.
  uint32_t uint32_value2 = 255;
  std::string str_privmap;
  std::string str_roomid;
  uint32_t uint32_role = 0;
  uint32_t v_mod = 0;
  uint32_t share = 0;
  std::string businfo;
  // Passed through to the information server unchanged; empty as the core
  // fills it.
  std::string str_text9;
  uint32_t scene = 1;
  Ability ability;
  uint8_t reenter = 0;
  uint32_t use_rps = 1;
  // Set only for an anchor with a pending CDN relay.
  RelayParam relay;
  // Client text 1 and 2.
  std::string device_name;
  std::string os_version;
  // The media code of the app scene.
  uint32_t solution = 1;
  uint8_t entry_flags = 0;
  uint32_t enter_reason = 1;
  uint32_t room_type = 0;
};

}  // namespace zomirel
