// The request body. Client requests and server pushes share one field-number
// space (they meet only at field 17, the custom message, in both directions),
// so one record serves both: the client encodes it for its requests and
// decodes it for pushes. Field 1 is the application id; the command code of
// the frame picks the one sub-message that goes with it.
#pragma once

#include <cstdint>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/CdnMixMessages.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"
#include "qumo/src/Signaling/MediaControlMessages.h"
#include "qumo/src/Signaling/MembershipMessages.h"
#include "qumo/src/Signaling/StatusReportMessages.h"

namespace zomirel {

struct ACC_C2S_Req {
  // Not on the wire: set by the sender before encoding, and by the receiver
  // from the access head before decoding.
  uint32_t command = 0;
  uint32_t uint32_sdkappid = 0;

  // Client requests, by command.
  ACC_C2S_Req_EnterRoom msg_enter_room;                       // 0x2001, field 2
  ACC_C2S_Req_HeartBeat msg_heart_beat;                       // 0x2003, field 3
  ACC_C2S_Req_VideoSeat msg_video_seat;                       // 0x2005, field 4
  ACC_C2S_Req_ChangeAbility msg_change_ability;               // 0x2007, field 5
  ACC_C2S_Req_VideoData msg_video_data;                       // 0x2009, field 6
  ACC_C2S_Req_IFrame msg_iframe;                              // 0x200B, field 7
  ACC_C2S_Req_QuitRoom msg_quit_room;                         // 0x200D, field 8
  ACC_C2S_Req_ARQ msg_arq;                                    // 0x200F, field 14
  StatusReport msg_status_report;                             // 0x2011, field 16
  ACC_C2S_Req_CloseVideo msg_close_video;                     // 0x2013, field 18
  ACC_C2S_Req_SetVideoReceive msg_set_video_receive;          // 0x2015, field 19
  ACC_C2S_Req_ConnectOtherRoom msg_connect_other_room;        // 0x2017, field 21
  ACC_C2S_Req_DisconnectOtherRoom msg_disconnect_other_room;  // 0x2019, field 22
  ACC_C2S_Req_Send_Custom_JsonCMD msg_send_custom_json_cmd;   // 0x201B, field 23
  ACC_C2S_Req_ChangeRole msg_change_role;                     // 0x201D, field 24
  ACC_C2S_Req_Start_Publish_CDN msg_start_publish_cdn;        // 0x2021, field 28
  ACC_C2S_Req_Stop_Publish_CDN msg_stop_publish_cdn;          // 0x2023, field 29
  Wn_StartMcuMixReq msg_start_mcu_mix;                        // 0x2025, field 32
  Wn_StopMcuMixReq msg_stop_mcu_mix;                          // 0x2027, field 33
  Wn_StartPublishingReq msg_start_publishing;                 // 0x2029, field 34
  Wn_StopPublishingReq msg_stop_publishing;                   // 0x202B, field 35
  ACC_C2S_Req_VideoFullList msg_video_full_list;              // 0x210C, field 30
  ACC_C2S_Req_Custom_Cmd_Message msg_custom_cmd_msg;          // 0x2401, field 17

  // Server pushes, by command.
  ACC_S2C_Req_QoS_Push msg_qos_push;                                 // 0x2100, field 9
  ACC_S2C_Req_UserList_Push msg_user_list_push;                      // 0x2102, field 10
  ACC_S2C_Req_IFrame_Push msg_iframe_push;                           // 0x2104, field 11
  ACC_S2C_Req_ARQ_Push msg_arq_push;                                 // 0x2106, field 15
  ACC_S2C_Req_IncSyncUserStatus_Push msg_inc_sync_user_status_push;  // 0x2108, field 20
  ACC_S2C_Req_KickOut_Push msg_kick_out_push;                        // 0x210A, field 26
  ACC_S2C_Req_SubPacket_Push msg_sub_packet_push;                    // 0x2300, field 13
  ACC_S2C_Req_Custom_Cmd_Message msg_custom_cmd_msg_push;            // 0x2403, field 17

  // A client request: field 1 and the sub-message of `command` (field 1 alone
  // for a command without one). False when the buffer is full; what was
  // written stays.
  static bool Encode(const ACC_C2S_Req& body, PbBuffer* out);
  // A server push into a cleared record whose command is set. False on a
  // malformed body; members read before the fault keep their values.
  static bool Decode(ACC_C2S_Req* body, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Req&, const ACC_C2S_Req&) = default;
};

using ACC_S2C_Req = ACC_C2S_Req;

}  // namespace zomirel
