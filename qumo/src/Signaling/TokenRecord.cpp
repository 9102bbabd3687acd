/*
 * Writes a TokenRecord as protobuf fields, reads one back and compares two. Encode puts the fields
 * out in ascending order and stops at the first that fails, when earlier ones have already been
 * put. Decode picks the member by field number, so it does not depend on that order. Encode,
 * Decode and the comparison each spell out the whole record, so a new member has to be added to
 * all three.
 */
#include "qumo/src/Signaling/TokenRecord.h"

#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/SignalWire.h"

namespace zomirel {

using namespace sigwire;

bool TokenRecord::Encode(const TokenRecord& r, PbBuffer* out) {
  if (!(PutUInt(out, 1, r.uint32_sdkappid) && PutString(out, 2, r.str_identifier) &&
        PutUInt(out, 3, r.uint32_key_len) && PutUInt(out, 4, r.uint64_tinyid) &&
        PutUInt(out, 5, r.uint64_expire_time) && PutString(out, 6, r.bytes_key) &&
        PutString(out, 7, r.bytes_token))) {
    return false;
  }
  // Each server becomes a field 8 of its own, so an empty list leaves no trace in the bytes.
  for (const Wn_Server& server : r.rpt_servers) {
    const bool written =
        PutMessage(out, 8, [&server](PbBuffer* o) { return Wn_ServerCodec::Encode(server, o); });
    if (!written) return false;
  }
  return PutUInt(out, 9, r.uint32_env) && PutString(out, 10, r.bytes_seq_state) &&
         PutUInt(out, 11, r.uint32_signal_seq_base) && PutUInt(out, 12, r.uint32_signal_seq_used);
}

bool TokenRecord::Decode(TokenRecord* r, PbBuffer* in) {
  return ReadFields(in, [r](uint32_t field, PbBuffer* in) {
    switch (field) {
      case 1:
        return StepOf(GetU32(in, &r->uint32_sdkappid));
      case 2:
        // kTextScratch is the bound on a text: 1024 bytes are read, 1025 fail the whole decode.
        return StepOf(GetString(in, &r->str_identifier, kTextScratch));
      case 3:
        return StepOf(GetU32(in, &r->uint32_key_len));
      case 4:
        return StepOf(GetU64(in, &r->uint64_tinyid));
      case 5:
        return StepOf(GetU64(in, &r->uint64_expire_time));
      case 6:
        return StepOf(GetString(in, &r->bytes_key, kTextScratch));
      case 7:
        return StepOf(GetString(in, &r->bytes_token, kTextScratch));
      case 8:
        // Each occurrence of field 8 adds one server to the list.
        return Wn_ServerCodec::DecodeNested(in, &r->rpt_servers) ? Step::kRead : Step::kFailed;
      case 9:
        return StepOf(GetU32(in, &r->uint32_env));
      case 10:
        return StepOf(GetString(in, &r->bytes_seq_state, kTextScratch));
      case 11:
        return StepOf(GetU32(in, &r->uint32_signal_seq_base));
      case 12:
        return StepOf(GetU32(in, &r->uint32_signal_seq_used));
      default:
        // An unknown number is reported as unlisted, not as failed, which keeps it apart from
        // malformed input.
        return Step::kUnlisted;
    }
  });
}

bool operator==(const TokenRecord& a, const TokenRecord& b) {
  // Wn_Server declares no operator==, so the server lists are compared through SameList.
  return a.uint32_sdkappid == b.uint32_sdkappid && a.str_identifier == b.str_identifier &&
         a.uint32_key_len == b.uint32_key_len && a.uint64_tinyid == b.uint64_tinyid &&
         a.uint64_expire_time == b.uint64_expire_time && a.bytes_key == b.bytes_key &&
         a.bytes_token == b.bytes_token && Wn_ServerCodec::SameList(a.rpt_servers, b.rpt_servers) &&
         a.uint32_env == b.uint32_env && a.bytes_seq_state == b.bytes_seq_state &&
         a.uint32_signal_seq_base == b.uint32_signal_seq_base &&
         a.uint32_signal_seq_used == b.uint32_signal_seq_used;
}

}  // namespace zomirel
