// Every head and body an information server sends, and the token record the
// client keeps, go through these decoders. On any input they must stop
// inside the input; a head or record they accept must encode and decode
// again to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/TokenRecord.h"

namespace {

using namespace zomirel;

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Record>
bool DecodeWithin(std::vector<uint8_t>& bytes, Record* record) {
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  const bool ok = Record::Decode(record, &in);
  Check(in.position <= in.size);
  return ok;
}

// What the record writes reads back as the same record.
template <typename Record, typename Same>
void RoundTrip(const Record& record, size_t input_size, Same same) {
  std::vector<uint8_t> out(input_size * 2 + 4096);
  PbBuffer writer{out.data(), static_cast<uint32_t>(out.size()), 0};
  Check(Record::Encode(record, &writer));
  Check(writer.position <= writer.size);
  out.resize(writer.position);
  Record back;
  Check(DecodeWithin(out, &back));
  Check(same(record, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  switch (selector % 11) {
    case 0: {
      InfoServerHead head;
      if (DecodeWithin(bytes, &head)) {
        // The retry hint is only read, never written.
        head.uint32_retry_after = 0;
        RoundTrip(head, size, [](const InfoServerHead& a, const InfoServerHead& b) { return a == b; });
      }
      break;
    }
    case 1: {
      Wn_Server server;
      PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
      const bool ok = Wn_ServerCodec::Decode(&server, &in);
      Check(in.position <= in.size);
      if (ok) {
        std::vector<uint8_t> out(size * 2 + 256);
        PbBuffer writer{out.data(), static_cast<uint32_t>(out.size()), 0};
        Check(Wn_ServerCodec::Encode(server, &writer));
        PbBuffer again{out.data(), writer.position, 0};
        Wn_Server back;
        Check(Wn_ServerCodec::Decode(&back, &again));
        // The family follows the last of fields 1 and 4 on the wire, and the
        // writer puts 4 last; every other member must come back.
        back.family = server.family;
        Check(Wn_ServerCodec::Same(server, back));
      }
      break;
    }
    case 2: {
      PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
      std::vector<Wn_Server> list;
      while (in.position < in.size && Wn_ServerCodec::DecodeNested(&in, &list)) {
      }
      Check(in.position <= in.size);
      break;
    }
    case 3: {
      AccIpRsp reply;
      DecodeWithin(bytes, &reply);
      break;
    }
    case 4: {
      QueryConfigRsp reply;
      DecodeWithin(bytes, &reply);
      break;
    }
    case 5: {
      RetryTable table;
      DecodeWithin(bytes, &table);
      break;
    }
    case 6: {
      PingPolicy policy;
      DecodeWithin(bytes, &policy);
      break;
    }
    case 7: {
      LogUploadConfig config;
      DecodeWithin(bytes, &config);
      break;
    }
    case 8: {
      CacheConfig config;
      DecodeWithin(bytes, &config);
      VideoConfig video;
      DecodeWithin(bytes, &video);
      break;
    }
    case 9: {
      AudioConfig config;
      DecodeWithin(bytes, &config);
      RetryRuleEntry entry;
      DecodeWithin(bytes, &entry);
      break;
    }
    default: {
      TokenRecord record;
      if (DecodeWithin(bytes, &record)) {
        // Servers' families settle once written (see above), so the record
        // is compared from its first written form on.
        std::vector<uint8_t> out(size * 2 + 4096);
        PbBuffer writer{out.data(), static_cast<uint32_t>(out.size()), 0};
        Check(TokenRecord::Encode(record, &writer));
        out.resize(writer.position);
        TokenRecord written;
        Check(DecodeWithin(out, &written));
        RoundTrip(written, size, [](const TokenRecord& a, const TokenRecord& b) { return a == b; });
      }
      break;
    }
  }
  return 0;
}
