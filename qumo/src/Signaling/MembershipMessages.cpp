/*
 * Translates membership and room command records to and from their numbered wire fields. Each
 * decoder gives ReadFields a callback that picks the member for a field number, turns the getter's
 * result into a step with StepOf, and returns Step::kUnlisted for numbers it does not know.
 * Encoders with fields write them in ascending order and stop at the first Put call that fails.
 * The field numbers here are the wire contract and have to match the peer's.
 */
#include "qumo/src/Signaling/MembershipMessages.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

// A body without field 1 leaves the list as it was, and no check here demands one. The inner `in`
// hides the outer one on purpose of the callback's signature: ReadFields supplies it for each
// field.
bool ACC_S2C_Req_UserList_Push::Decode(ACC_S2C_Req_UserList_Push* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetRepeated(in, &record->rpt_msg_user_list)) : Step::kUnlisted;
  });
}

bool SyncUserState::Decode(SyncUserState* record, PbBuffer* in) {
  // The switch goes by field number, so fields may come in any order. One that is absent leaves
  // its member as it was, which is the default only if the caller passed a fresh record.
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU64(in, &record->uint64_tinyid));
      case 2:
        return StepOf(GetU32(in, &record->exit_reason));
      case 3:
        return StepOf(GetString(in, &record->str_userid, kScratch2048));
      case 4:
        return StepOf(GetU32(in, &record->uint32_role));
      case 5:
        return StepOf(GetU32(in, &record->uint32_action));
      default:
        return Step::kUnlisted;
    }
  });
}

// Lists the members in wire order on one line. The user id goes in unescaped, so the text is for
// reading, not for parsing back. A default record gives "SyncUserState:(uint64_tinyid:0
// exit_reason:0 str_userid: uint32_role:0 uint32_action:0)".
std::string SyncUserState::ToString(const SyncUserState& record) {
  return "SyncUserState:(uint64_tinyid:" + std::to_string(record.uint64_tinyid) +
         " exit_reason:" + std::to_string(record.exit_reason) +
         " str_userid:" + record.str_userid +
         " uint32_role:" + std::to_string(record.uint32_role) +
         " uint32_action:" + std::to_string(record.uint32_action) + ")";
}

bool ACC_S2C_Req_IncSyncUserStatus_Push::Decode(ACC_S2C_Req_IncSyncUserStatus_Push* record,
                                                PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        // The nested state is decoded in place inside this record, and its result passes through
        // StepOf like that of a plain field.
        return StepOf(GetRecord(in, &record->msg_user_state));
      case 2:
        return StepOf(GetU32(in, &record->uint32_seq));
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_S2C_Req_KickOut_Push::Decode(ACC_S2C_Req_KickOut_Push* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_code));
      case 2:
        // The scratch constant is chosen per field: this text uses kScratch1024, user ids
        // kScratch2048 and the data of a split push kScratch1500.
        return StepOf(GetString(in, &record->str_reason, kScratch1024));
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_C2S_Req_QuitRoom::Encode(const ACC_C2S_Req_QuitRoom& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_reason);
}

bool ACC_C2S_Req_ChangeRole::Encode(const ACC_C2S_Req_ChangeRole& record, PbBuffer* out) {
  return PutUInt(out, 1, record.uint32_role);
}

bool ACC_C2S_Req_ConnectOtherRoom::Encode(const ACC_C2S_Req_ConnectOtherRoom& record,
                                          PbBuffer* out) {
  // The && chain fixes the order 1, 2, 3 and skips the rest after a failure, so on false `out` may
  // hold only the leading fields.
  return PutString(out, 1, record.str_roomid) && PutString(out, 2, record.str_userid) &&
         PutString(out, 3, record.str_sign);
}

// This command has no fields: an empty body is its full encoding and counts as success.
bool ACC_C2S_Req_DisconnectOtherRoom::Encode(const ACC_C2S_Req_DisconnectOtherRoom&, PbBuffer*) {
  return true;
}

bool ACC_C2S_Req_Send_Custom_JsonCMD::Encode(const ACC_C2S_Req_Send_Custom_JsonCMD& record,
                                             PbBuffer* out) {
  // The JSON is passed on as plain text; its syntax is not checked here.
  return PutString(out, 1, record.str_json);
}

bool ACC_C2S_Rsp_Send_Custom_JsonCMD::Decode(ACC_C2S_Rsp_Send_Custom_JsonCMD* record,
                                             PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetString(in, &record->str_res, kScratch2048)) : Step::kUnlisted;
  });
}

bool ACC_C2S_Req_Custom_Cmd_Message::Encode(const ACC_C2S_Req_Custom_Cmd_Message& record,
                                            PbBuffer* out) {
  return PutString(out, 1, record.str_data);
}

bool ACC_C2S_Rsp_Custom_Cmd_Message::Decode(ACC_C2S_Rsp_Custom_Cmd_Message* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        // Field 1 is read as 64 bits, the other two as 32.
        return StepOf(GetU64(in, &record->uint64_param1));
      case 2:
        return StepOf(GetU32(in, &record->uint32_param2));
      case 3:
        return StepOf(GetU32(in, &record->uint32_param3));
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_S2C_Req_Custom_Cmd_Message::Decode(ACC_S2C_Req_Custom_Cmd_Message* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    return field == 1 ? StepOf(GetString(in, &record->str_data, kScratch2048)) : Step::kUnlisted;
  });
}

bool ACC_S2C_Rsp_Custom_Cmd_Message::Encode(const ACC_S2C_Rsp_Custom_Cmd_Message& record,
                                            PbBuffer* out) {
  // The 64-bit id and the 32-bit numbers go through the same PutUInt; only the field number tells
  // them apart on the wire.
  return PutUInt(out, 1, record.uint64_tinyid) && PutUInt(out, 2, record.uint32_cmdid) &&
         PutUInt(out, 3, record.uint32_msgseq);
}

// Reads one part of a split push and does no joining. The index is not compared with the total at
// this level.
bool ACC_S2C_Req_SubPacket_Push::Decode(ACC_S2C_Req_SubPacket_Push* record, PbBuffer* in) {
  return ReadFields(in, [record](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &record->uint32_gid));
      case 2:
        return StepOf(GetU32(in, &record->uint32_total));
      case 3:
        return StepOf(GetU32(in, &record->uint32_pindex));
      case 4:
        return StepOf(GetString(in, &record->bytes_data, kScratch1500));
      default:
        return Step::kUnlisted;
    }
  });
}

bool ACC_S2C_Rsp_SubPacket_Push::Encode(const ACC_S2C_Rsp_SubPacket_Push& record, PbBuffer* out) {
  // Field 2 is the part index here, whereas in the push field 2 is the total and the index is
  // field 3.
  return PutUInt(out, 1, record.uint32_gid) && PutUInt(out, 2, record.uint32_pindex);
}

}  // namespace zomirel
