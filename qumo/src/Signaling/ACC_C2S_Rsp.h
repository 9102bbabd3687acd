// The reply body. Replies and the client's answers to pushes share one
// field-number space, so one record serves both: the client decodes it for
// replies and encodes it for push answers. Field 1 is the application id;
// the command code of the frame picks the sub-message.
#pragma once

#include <cstdint>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"
#include "qumo/src/Signaling/MediaControlMessages.h"
#include "qumo/src/Signaling/MembershipMessages.h"
#include "qumo/src/Signaling/StatusReportMessages.h"

namespace zomirel {

struct ACC_C2S_Rsp {
  // Not on the wire: the reply code from the access head, or the answer code
  // (push + 1) the sender sets.
  uint32_t command = 0;
  uint32_t uint32_sdkappid = 0;

  // Replies the client reads, by reply code.
  ACC_C2S_Rsp_EnterRoom msg_enter_room;                      // 0x2002, field 2
  ACC_C2S_Rsp_HeartBeat msg_heart_beat;                      // 0x2004, field 3
  ACC_C2S_Rsp_ChangeAbility msg_change_ability;              // 0x2008, field 5
  ACC_C2S_Rsp_IFrame msg_iframe;                             // 0x200C, field 7
  ACC_C2S_Rsp_ARQ msg_arq;                                   // 0x2010, field 14
  StatusReportRes msg_status_report;                         // 0x2012, field 16
  ACC_C2S_Rsp_Send_Custom_JsonCMD msg_send_custom_json_cmd;  // 0x201C, field 23
  ACC_C2S_Rsp_VideoFullList msg_video_full_list;             // 0x210D, field 30
  ACC_C2S_Rsp_Custom_Cmd_Message msg_custom_cmd_msg;         // 0x2402, field 17

  // Push answers the client writes, by answer code. The answers 0x2101,
  // 0x2103, 0x2109 and 0x210B carry an empty sub-message.
  ACC_S2C_Rsp_IFrame_Push msg_iframe_push;                 // 0x2105, field 11
  ACC_S2C_Rsp_ARQ_Push msg_arq_push;                       // 0x2107, field 15
  ACC_S2C_Rsp_SubPacket_Push msg_sub_packet_push;          // 0x2301, field 13
  ACC_S2C_Rsp_Custom_Cmd_Message msg_custom_cmd_msg_push;  // 0x2404, field 17

  // A push answer: field 1 and the sub-message of `command`. False when the
  // buffer is full.
  static bool Encode(const ACC_C2S_Rsp& body, PbBuffer* out);
  // A reply into a cleared record whose command is set. False on a malformed
  // body; members read before the fault keep their values.
  static bool Decode(ACC_C2S_Rsp* body, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp&, const ACC_C2S_Rsp&) = default;
};

using ACC_S2C_Rsp = ACC_C2S_Rsp;

}  // namespace zomirel
