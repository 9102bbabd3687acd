// A token an information server issued: who it is for, the channel key that
// goes with it and until when both hold. The signaling client and the room
// core keep it; the application stores its encoding and hands it back at the
// next start, so a room entry can skip the key agreement.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/Wn_Server.h"

namespace zomirel {

struct TokenRecord {
  static constexpr uint32_t kTextScratch = 1024;

  uint32_t uint32_sdkappid = 0;        // 1
  std::string str_identifier;          // 2, the user id
  uint32_t uint32_key_len = 0;         // 3, GCM tag length of the key
  uint64_t uint64_tinyid = 0;          // 4
  uint64_t uint64_expire_time = 0;     // 5, UTC seconds
  std::string bytes_key;               // 6, raw key bytes
  std::string bytes_token;             // 7
  std::vector<Wn_Server> rpt_servers;  // 8
  uint32_t uint32_env = 0;             // 9, environment code at issue
  // 10, the media sequence allocator of the key (MediaSeqAllocator::State);
  // empty in records stored before it existed.
  std::string bytes_seq_state;
  // 11 and 12, the request sequences reserved under the key: every run
  // numbers its signaling requests inside base .. base + used (mod 2^32), in
  // a part no earlier run reserved. Both 0 in records stored before them.
  uint32_t uint32_signal_seq_base = 0;
  uint32_t uint32_signal_seq_used = 0;

  // Every field, texts included when empty.
  static bool Encode(const TokenRecord& record, PbBuffer* out);
  // Into a record as constructed; false on malformed bytes (the record then
  // holds what was read before the fault).
  static bool Decode(TokenRecord* record, PbBuffer* in);
  friend bool operator==(const TokenRecord& a, const TokenRecord& b);
};

}  // namespace zomirel
