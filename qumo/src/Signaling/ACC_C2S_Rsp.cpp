/*
 * Ties each reply code to the field the client reads, and each push answer code to the field it
 * writes. Encode puts out the application id and then either a filled record or an empty
 * sub-message. Decode first looks up whether the reply has a field to be passed over unread, then
 * walks the fields with a callback that accepts the application id, that unread field, or the one
 * record belonging to the command.
 */
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

namespace {

// The callback writes nothing and reports success, which leaves the tag and a zero length: field 9
// becomes 4A 00. The field thus stays visible to the peer.
bool PutEmpty(PbBuffer* out, uint32_t field) {
  return PutMessage(out, field, [](PbBuffer*) { return true; });
}

// Replies whose sub-message the client never looks into: the field is
// stepped over as length-delimited, whatever wire type its tag claims.
uint32_t UnreadFieldOf(uint32_t command) {
  // A reply code is its request's code plus one and uses the request's field number: 0x2005 sends
  // field 4, so 0x2006 returns 4. None of these codes may also have a case in Decode's switch for
  // the same field, because the unread check runs first.
  switch (command) {
    case 0x2006:
      return 4;
    case 0x200A:
      return 6;
    case 0x200E:
      return 8;
    case 0x2014:
      return 18;
    case 0x2016:
      return 19;
    case 0x2018:
      return 21;
    case 0x201A:
      return 22;
    case 0x2022:
      return 28;
    case 0x2024:
      return 29;
    case 0x2026:
      return 32;
    case 0x2028:
      return 33;
    case 0x202A:
      return 34;
    case 0x202C:
      return 35;
    default:
      // Zero can stand for "none" because protobuf field numbers start at 1.
      return 0;
  }
}

}  // namespace

bool ACC_C2S_Rsp::Encode(const ACC_C2S_Rsp& body, PbBuffer* out) {
  if (!PutUInt(out, 1, body.uint32_sdkappid)) return false;
  switch (body.command) {
    case 0x2101:
      return PutEmpty(out, 9);
    case 0x2103:
      return PutEmpty(out, 10);
    case 0x2105:
      return PutRecord(out, 11, body.msg_iframe_push);
    case 0x2107:
      return PutRecord(out, 15, body.msg_arq_push);
    case 0x2109:
      return PutEmpty(out, 20);
    case 0x210B:
      return PutEmpty(out, 26);
    case 0x2301:
      return PutRecord(out, 13, body.msg_sub_packet_push);
    case 0x2404:
      return PutRecord(out, 17, body.msg_custom_cmd_msg_push);
    default:
      return true;
  }
}

bool ACC_C2S_Rsp::Decode(ACC_C2S_Rsp* body, PbBuffer* in) {
  const uint32_t command = body->command;
  // Looked up once, since the command stays the same during the whole walk.
  const uint32_t unread_field = UnreadFieldOf(command);
  return ReadFields(in, [body, command, unread_field](uint32_t field, PbBuffer* in) {
    if (field == 1) return StepOf(GetU32(in, &body->uint32_sdkappid));
    // Must come before kUnlisted is returned, which would skip by wire type. With a varint tag
    // followed by 03 "abc", that would consume just the 03 and then read "abc" as further tags,
    // while SkipMessage passes over all three bytes.
    if (unread_field != 0 && field == unread_field) return StepOf(SkipMessage(in));
    switch (command) {
      case 0x2002:
        if (field == 2) return StepOf(GetRecord(in, &body->msg_enter_room));
        break;
      case 0x2004:
        if (field == 3) return StepOf(GetRecord(in, &body->msg_heart_beat));
        break;
      case 0x2008:
        if (field == 5) return StepOf(GetRecord(in, &body->msg_change_ability));
        break;
      case 0x200C:
        if (field == 7) return StepOf(GetRecord(in, &body->msg_iframe));
        break;
      case 0x2010:
        if (field == 14) return StepOf(GetRecord(in, &body->msg_arq));
        break;
      case 0x2012:
        if (field == 16) return StepOf(GetRecord(in, &body->msg_status_report));
        break;
      case 0x201C:
        if (field == 23) return StepOf(GetRecord(in, &body->msg_send_custom_json_cmd));
        break;
      case 0x210D:
        if (field == 30) return StepOf(GetRecord(in, &body->msg_video_full_list));
        break;
      case 0x2402:
        if (field == 17) return StepOf(GetRecord(in, &body->msg_custom_cmd_msg));
        break;
      default:
        break;
    }
    // Covers fields that do not fit the command as well as replies with no case, such as 0x201E,
    // whose field 24 is skipped by its own wire type.
    return Step::kUnlisted;
  });
}

}  // namespace zomirel
