/*
 * Writes and reads the heads of signaling frames as numbered protobuf fields. ACCHead is the outer
 * record: its type selects which sub-head is written or opened, and that sub-head's own Encode or
 * Decode handles the fields inside. Encoders stop at the first field that does not fit, and
 * decoders give ReadFields a function that stores one field at a time. Field numbers are the
 * contract with the server, so they must not be renumbered to match the order of the struct
 * members.
 */
#include "qumo/src/Signaling/ACCHead.h"

#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

// The chain ends at the first failed write and returns false, with the earlier fields possibly
// already in the buffer, so the output is of no use after a failure.
bool ReqHead::Encode(const ReqHead& head, PbBuffer* out) {
  return PutUInt(out, 1, head.uint32_seq) && PutUInt(out, 2, head.uint32_cmd) &&
         PutUInt(out, 3, head.uint64_tinyid) && PutUInt(out, 4, head.uint32_roomid) &&
         PutUInt(out, 5, head.uint32_roomnum) && PutUInt(out, 6, head.uint32_locationid) &&
         PutString(out, 7, head.bytes_signature) && PutString(out, 8, head.bytes_token);
}

// Stores the fields that are present and leaves the other members as they were. Pass a fresh head,
// or values from an earlier frame remain; after false it may be partly filled.
bool RspHead::Decode(RspHead* head, PbBuffer* in) {
  return ReadFields(in, [head](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &head->uint32_seq));
      case 2:
        return StepOf(GetU32(in, &head->uint32_cmd));
      case 3:
        return StepOf(GetU64(in, &head->uint64_tinyid));
      case 4:
        // Read as signed, since a failure code may be negative.
        return StepOf(GetI32(in, &head->int32_result));
      case 5:
        return StepOf(GetString(in, &head->bytes_msg, kScratch1024));
      case 6:
        return StepOf(GetU32(in, &head->uint32_client_ip));
      case 7:
        return StepOf(GetU32(in, &head->uint32_client_port));
      default:
        return Step::kUnlisted;
    }
  });
}

// Numbers belong to one kind of head: field 4 is the room id here but the result in RspHead, so
// cases cannot be copied between them.
bool PushHead::Decode(PushHead* head, PbBuffer* in) {
  return ReadFields(in, [head](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &head->uint32_seq));
      case 2:
        return StepOf(GetU32(in, &head->uint32_cmd));
      case 3:
        return StepOf(GetU64(in, &head->uint64_tinyid));
      case 4:
        return StepOf(GetU32(in, &head->uint32_roomid));
      case 5:
        return StepOf(GetU32(in, &head->uint32_roomnum));
      case 6:
        return StepOf(GetU32(in, &head->uint32_locationid));
      default:
        return Step::kUnlisted;
    }
  });
}

// This head has no room id, so the room number is field 4 and the location id field 5, one lower
// than in PushHead.
bool PushRspHead::Encode(const PushRspHead& head, PbBuffer* out) {
  return PutUInt(out, 1, head.uint32_seq) && PutUInt(out, 2, head.uint32_cmd) &&
         PutUInt(out, 3, head.uint64_tinyid) && PutUInt(out, 4, head.uint32_roomnum) &&
         PutUInt(out, 5, head.uint32_locationid) && PutString(out, 6, head.bytes_param6);
}

// The sequence goes first. A signal frame's IV is made of the head's first
// eight bytes, and behind the type and the record's length only four are
// left: written after the command id, the sequence gave the IV its low seven
// bits alone, and every 128th message under one key reused a nonce. Readers
// take the fields in any order.
bool MsgHead::Encode(const MsgHead& head, PbBuffer* out) {
  if (!(PutUInt(out, 2, head.uint32_seq) && PutUInt(out, 1, head.uint32_cmdid) &&
        PutUInt(out, 3, head.uint32_cmd) && PutUInt(out, 4, head.uint64_tinyid) &&
        PutUInt(out, 5, head.uint32_roomid) && PutUInt(out, 6, head.uint32_roomnum) &&
        PutUInt(out, 7, head.uint32_locationid) && PutString(out, 8, head.bytes_text) &&
        PutUInt(out, 9, head.uint8_reliable) && PutUInt(out, 10, head.uint8_ordered) &&
        PutUInt(out, 11, head.uint32_msgseq) && PutInt32(out, 100, head.int32_result))) {
    return false;
  }
  // Leaving out an empty result message counts as success. The text in field 8 has no such test
  // and is passed on even when empty.
  return head.bytes_result_msg.empty() || PutString(out, 101, head.bytes_result_msg);
}

// The client both writes and reads this head, so a field added to Encode needs its case here with
// the same number and a matching type, as PutInt32 and GetI32 are for field 100.
bool MsgHead::Decode(MsgHead* head, PbBuffer* in) {
  return ReadFields(in, [head](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &head->uint32_cmdid));
      case 2:
        return StepOf(GetU32(in, &head->uint32_seq));
      case 3:
        return StepOf(GetU32(in, &head->uint32_cmd));
      case 4:
        return StepOf(GetU64(in, &head->uint64_tinyid));
      case 5:
        return StepOf(GetU32(in, &head->uint32_roomid));
      case 6:
        return StepOf(GetU32(in, &head->uint32_roomnum));
      case 7:
        return StepOf(GetU32(in, &head->uint32_locationid));
      case 8:
        return StepOf(GetString(in, &head->bytes_text, kScratch1024));
      case 9:
        return StepOf(GetU8(in, &head->uint8_reliable));
      case 10:
        return StepOf(GetU8(in, &head->uint8_ordered));
      case 11:
        return StepOf(GetU32(in, &head->uint32_msgseq));
      case 100:
        return StepOf(GetI32(in, &head->int32_result));
      case 101:
        return StepOf(GetString(in, &head->bytes_result_msg, kScratch1024));
      default:
        return Step::kUnlisted;
    }
  });
}

// The type goes first because Decode opens a sub-head only after it has read the type. The
// sub-head's field number is the type plus one: a push answer has type 4 and goes into field 5.
bool ACCHead::Encode(const ACCHead& head, PbBuffer* out) {
  if (!PutUInt(out, 1, head.uint32_type)) return false;
  switch (head.uint32_type) {
    case kTypeRequest:
      return PutRecord(out, 2, head.req_head);
    case kTypePushAnswer:
      return PutRecord(out, 5, head.push_rsp_head);
    case kTypeCustomMessage:
      return PutRecord(out, 6, head.msg_head);
    // Replies, pushes and unknown types end up as field 1 alone, and that is reported as success.
    default:
      return true;
  }
}

bool ACCHead::Decode(ACCHead* head, PbBuffer* in) {
  // A sub-head counts only when the type before it announced it; writers put
  // field 1 first, so a sub-head of another kind is skipped, not misread.
  return ReadFields(in, [head](uint32_t field, PbBuffer* in) {
    // Read again for each field, so it reflects a field 1 that came earlier. Before that it is
    // whatever the caller's head held, 0 in a fresh one, which opens no sub-head.
    const uint32_t type = head->uint32_type;
    if (field == 1) return StepOf(GetU32(in, &head->uint32_type));
    // With type 2, field 3 is opened as the reply head, while a field 4 in the same frame falls
    // through to kUnlisted.
    if (field == 3 && type == kTypeReply) return StepOf(GetRecord(in, &head->rsp_head));
    if (field == 4 && type == kTypePush) return StepOf(GetRecord(in, &head->push_head));
    if (field == 6 && type == kTypeCustomMessage) return StepOf(GetRecord(in, &head->msg_head));
    // Fields 2 and 5 end here too, since requests and push answers are only written by the client.
    return Step::kUnlisted;
  });
}

}  // namespace zomirel
