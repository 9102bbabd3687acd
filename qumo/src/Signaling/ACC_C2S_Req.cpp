/*
 * Ties each command code to a field number and a member of the request body, once for writing and
 * once for reading. Encode writes the application id and then the member its switch selects.
 * Decode hands ReadFields a callback that is asked about each field and accepts the application id
 * or the one field belonging to the command. Neither direction derives the command from the bytes,
 * so it has to be set in the record first.
 */
#include "qumo/src/Signaling/ACC_C2S_Req.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

// The chosen member is written even if nobody filled it in, so the peer still sees its field:
// 0x2013 with application id 5 gives 08 05 92 01 00, an empty field 18.
bool ACC_C2S_Req::Encode(const ACC_C2S_Req& body, PbBuffer* out) {
  if (!PutUInt(out, 1, body.uint32_sdkappid)) return false;
  switch (body.command) {
    case 0x2001:
      return PutRecord(out, 2, body.msg_enter_room);
    case 0x2003:
      return PutRecord(out, 3, body.msg_heart_beat);
    case 0x2005:
      return PutRecord(out, 4, body.msg_video_seat);
    case 0x2007:
      return PutRecord(out, 5, body.msg_change_ability);
    case 0x2009:
      return PutRecord(out, 6, body.msg_video_data);
    case 0x200B:
      return PutRecord(out, 7, body.msg_iframe);
    case 0x200D:
      return PutRecord(out, 8, body.msg_quit_room);
    // Field numbers do not follow the command order. The step from 8 to 14 leaves room for the
    // pushes read in Decode, which use 9, 10, 11 and 13.
    case 0x200F:
      return PutRecord(out, 14, body.msg_arq);
    case 0x2011:
      return PutRecord(out, 16, body.msg_status_report);
    case 0x2013:
      return PutRecord(out, 18, body.msg_close_video);
    case 0x2015:
      return PutRecord(out, 19, body.msg_set_video_receive);
    case 0x2017:
      return PutRecord(out, 21, body.msg_connect_other_room);
    case 0x2019:
      return PutRecord(out, 22, body.msg_disconnect_other_room);
    case 0x201B:
      return PutRecord(out, 23, body.msg_send_custom_json_cmd);
    case 0x201D:
      return PutRecord(out, 24, body.msg_change_role);
    case 0x2021:
      return PutRecord(out, 28, body.msg_start_publish_cdn);
    case 0x2023:
      return PutRecord(out, 29, body.msg_stop_publish_cdn);
    case 0x2025:
      return PutRecord(out, 32, body.msg_start_mcu_mix);
    case 0x2027:
      return PutRecord(out, 33, body.msg_stop_mcu_mix);
    case 0x2029:
      return PutRecord(out, 34, body.msg_start_publishing);
    case 0x202B:
      return PutRecord(out, 35, body.msg_stop_publishing);
    // This code lies among the push codes, yet the client sends it, so it belongs here and not in
    // Decode.
    case 0x210C:
      return PutRecord(out, 30, body.msg_video_full_list);
    case 0x2401:
      return PutRecord(out, 17, body.msg_custom_cmd_msg);
    default:
      return true;
  }
}

bool ACC_C2S_Req::Decode(ACC_C2S_Req* body, PbBuffer* in) {
  const uint32_t command = body->command;
  // The callback's result steers the walk: StepOf passes on whether the getter succeeded, and
  // kUnlisted leaves the field to be skipped by its wire type.
  return ReadFields(in, [body, command](uint32_t field, PbBuffer* in) {
    if (field == 1) return StepOf(GetU32(in, &body->uint32_sdkappid));
    switch (command) {
      case 0x2100:
        if (field == 9) return StepOf(GetRecord(in, &body->msg_qos_push));
        break;
      case 0x2102:
        if (field == 10) return StepOf(GetRecord(in, &body->msg_user_list_push));
        break;
      case 0x2104:
        if (field == 11) return StepOf(GetRecord(in, &body->msg_iframe_push));
        break;
      case 0x2106:
        if (field == 15) return StepOf(GetRecord(in, &body->msg_arq_push));
        break;
      case 0x2108:
        if (field == 20) return StepOf(GetRecord(in, &body->msg_inc_sync_user_status_push));
        break;
      case 0x210A:
        if (field == 26) return StepOf(GetRecord(in, &body->msg_kick_out_push));
        break;
      case 0x2300:
        if (field == 13) return StepOf(GetRecord(in, &body->msg_sub_packet_push));
        break;
      // Field 17 fills the push member here, never the msg_custom_cmd_msg that Encode writes under
      // the same number.
      case 0x2403:
        if (field == 17) return StepOf(GetRecord(in, &body->msg_custom_cmd_msg_push));
        break;
      default:
        break;
    }
    // Reached for a field that does not fit the command and for a command with no case. A push
    // such as 0x210E therefore decodes successfully with just its application id.
    return Step::kUnlisted;
  });
}

}  // namespace zomirel
