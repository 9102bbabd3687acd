// Membership pushes, room commands that do not touch media, custom command
// messages and the parts of a split push.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/EnterRoomMessages.h"

namespace zomirel {

// Equality compares the vectors element by element, so the same members in another order count as
// different.
struct ACC_S2C_Req_UserList_Push {
  // The complete member list.
  std::vector<UserAccount> rpt_msg_user_list;

  // Records in this header go one way only: server requests and answers to client requests have
  // just Decode, client requests and answers to server requests have just Encode.
  static bool Decode(ACC_S2C_Req_UserList_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_UserList_Push&,
                         const ACC_S2C_Req_UserList_Push&) = default;
};

struct SyncUserState {
  // The default action 0 is neither of these, so a record whose action field never arrived can be
  // told from an enter or an exit.
  static constexpr uint32_t kActionEnter = 1;
  static constexpr uint32_t kActionExit = 2;

  uint64_t uint64_tinyid = 0;
  // Decoded whatever the action is; nothing here ties it to kActionExit.
  uint32_t exit_reason = 0;
  std::string str_userid;
  uint32_t uint32_role = 0;
  uint32_t uint32_action = 0;

  static bool Decode(SyncUserState* record, PbBuffer* in);
  static std::string ToString(const SyncUserState& record);
  friend bool operator==(const SyncUserState&, const SyncUserState&) = default;
};

// Carries the change of a single member, in contrast to the complete list above, together with a
// sequence number.
struct ACC_S2C_Req_IncSyncUserStatus_Push {
  SyncUserState msg_user_state;
  // A 0 may mean that the field was sent as 0 or not sent at all; the record does not keep the
  // difference.
  uint32_t uint32_seq = 0;

  static bool Decode(ACC_S2C_Req_IncSyncUserStatus_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_IncSyncUserStatus_Push&,
                         const ACC_S2C_Req_IncSyncUserStatus_Push&) = default;
};

// Both fields are optional when decoding: a push with an empty body leaves code 0 and no reason in
// a fresh record.
struct ACC_S2C_Req_KickOut_Push {
  uint32_t uint32_code = 0;
  std::string str_reason;

  static bool Decode(ACC_S2C_Req_KickOut_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_KickOut_Push&,
                         const ACC_S2C_Req_KickOut_Push&) = default;
};

struct ACC_C2S_Req_QuitRoom {
  // Starts at 1, unlike the zero defaults elsewhere, so a record encoded as constructed sends
  // reason 1.
  uint32_t uint32_reason = 1;

  static bool Encode(const ACC_C2S_Req_QuitRoom& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_QuitRoom&, const ACC_C2S_Req_QuitRoom&) = default;
};

struct ACC_C2S_Req_ChangeRole {
  static constexpr uint32_t kRoleAnchor = 20;
  static constexpr uint32_t kRoleAudience = 21;

  // The default 0 is neither role. Set it before encoding, since Encode writes the value without
  // checking it against the two constants.
  uint32_t uint32_role = 0;

  static bool Encode(const ACC_C2S_Req_ChangeRole& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_ChangeRole&, const ACC_C2S_Req_ChangeRole&) = default;
};

// The strings are wire fields 1, 2 and 3 in this order. Encode does not test them for being empty,
// so the caller has to fill them in.
struct ACC_C2S_Req_ConnectOtherRoom {
  std::string str_roomid;
  std::string str_userid;
  std::string str_sign;

  static bool Encode(const ACC_C2S_Req_ConnectOtherRoom& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_ConnectOtherRoom&,
                         const ACC_C2S_Req_ConnectOtherRoom&) = default;
};

// Has no members, so any two compare equal. It still offers Encode, so it can be handled like the
// commands that carry data.
struct ACC_C2S_Req_DisconnectOtherRoom {
  static bool Encode(const ACC_C2S_Req_DisconnectOtherRoom& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_DisconnectOtherRoom&,
                         const ACC_C2S_Req_DisconnectOtherRoom&) = default;
};

struct ACC_C2S_Req_Send_Custom_JsonCMD {
  std::string str_json;

  static bool Encode(const ACC_C2S_Req_Send_Custom_JsonCMD& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_Send_Custom_JsonCMD&,
                         const ACC_C2S_Req_Send_Custom_JsonCMD&) = default;
};

// The answer's text is kept as received and is not parsed as JSON here.
struct ACC_C2S_Rsp_Send_Custom_JsonCMD {
  std::string str_res;

  static bool Decode(ACC_C2S_Rsp_Send_Custom_JsonCMD* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_Send_Custom_JsonCMD&,
                         const ACC_C2S_Rsp_Send_Custom_JsonCMD&) = default;
};

// Client to server, encode only. ACC_S2C_Req_Custom_Cmd_Message has the same single string but
// travels the other way and only decodes.
struct ACC_C2S_Req_Custom_Cmd_Message {
  std::string str_data;

  static bool Encode(const ACC_C2S_Req_Custom_Cmd_Message& record, PbBuffer* out);
  friend bool operator==(const ACC_C2S_Req_Custom_Cmd_Message&,
                         const ACC_C2S_Req_Custom_Cmd_Message&) = default;
};

// The client takes the result from the head; these are kept as they came.
struct ACC_C2S_Rsp_Custom_Cmd_Message {
  uint64_t uint64_param1 = 0;
  uint32_t uint32_param2 = 0;
  uint32_t uint32_param3 = 0;

  static bool Decode(ACC_C2S_Rsp_Custom_Cmd_Message* record, PbBuffer* in);
  friend bool operator==(const ACC_C2S_Rsp_Custom_Cmd_Message&,
                         const ACC_C2S_Rsp_Custom_Cmd_Message&) = default;
};

struct ACC_S2C_Req_Custom_Cmd_Message {
  std::string str_data;

  static bool Decode(ACC_S2C_Req_Custom_Cmd_Message* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_Custom_Cmd_Message&,
                         const ACC_S2C_Req_Custom_Cmd_Message&) = default;
};

// Filled from the push's head, not its body.
struct ACC_S2C_Rsp_Custom_Cmd_Message {
  // The members are wire fields 1 to 3 in this order. Encode cannot tell an unset member from a
  // real 0, so fill in all three first.
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_cmdid = 0;
  uint32_t uint32_msgseq = 0;

  static bool Encode(const ACC_S2C_Rsp_Custom_Cmd_Message& record, PbBuffer* out);
  friend bool operator==(const ACC_S2C_Rsp_Custom_Cmd_Message&,
                         const ACC_S2C_Rsp_Custom_Cmd_Message&) = default;
};

// One part of a split push. The members follow wire fields 1 to 4; a new field needs its own
// number in Decode as well as a member here.
struct ACC_S2C_Req_SubPacket_Push {
  uint32_t uint32_gid = 0;
  uint32_t uint32_total = 0;
  uint32_t uint32_pindex = 0;
  // Holds raw bytes that may include zero bytes, so use its size and do not treat it as a C
  // string.
  std::string bytes_data;

  static bool Decode(ACC_S2C_Req_SubPacket_Push* record, PbBuffer* in);
  friend bool operator==(const ACC_S2C_Req_SubPacket_Push&,
                         const ACC_S2C_Req_SubPacket_Push&) = default;
};

// Answers one part, named by its group and index; the total is not sent back. Copy both values
// from the part being answered.
struct ACC_S2C_Rsp_SubPacket_Push {
  uint32_t uint32_gid = 0;
  uint32_t uint32_pindex = 0;

  static bool Encode(const ACC_S2C_Rsp_SubPacket_Push& record, PbBuffer* out);
  friend bool operator==(const ACC_S2C_Rsp_SubPacket_Push&,
                         const ACC_S2C_Rsp_SubPacket_Push&) = default;
};

}  // namespace zomirel
