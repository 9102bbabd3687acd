// Every head and body an access server sends goes through these decoders. On
// any input they must stop inside the input, and what they accept must encode
// again (the client's writers take every record the readers fill).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basic/utils/zog_pb.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every reply and push code the client reads, and one it does not.
constexpr uint32_t kReplyCodes[] = {0x2002, 0x2004, 0x2006, 0x2008, 0x200A, 0x200C, 0x200E,
                                    0x2010, 0x2014, 0x2016, 0x2018, 0x201A, 0x201C, 0x201E,
                                    0x2022, 0x2024, 0x2026, 0x2028, 0x202A, 0x202C, 0x210D,
                                    0x2402, 0x2012};
constexpr uint32_t kPushCodes[] = {0x2100, 0x2102, 0x2104, 0x2106, 0x2108,
                                   0x210A, 0x210E, 0x2300, 0x2403};

template <typename Decode>
void DecodeWithin(std::vector<uint8_t>& bytes, Decode decode) {
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  decode(&in);
  Check(in.position <= in.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  if (size < 1 || size > 1 << 16) return 0;
  // The first byte picks the command the body is read for.
  const uint8_t selector = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);

  ACCHead head;
  DecodeWithin(bytes, [&head](PbBuffer* in) { return ACCHead::Decode(&head, in); });

  ACC_C2S_Rsp reply;
  reply.command = kReplyCodes[selector % (sizeof(kReplyCodes) / sizeof(kReplyCodes[0]))];
  DecodeWithin(bytes, [&reply](PbBuffer* in) { return ACC_C2S_Rsp::Decode(&reply, in); });

  ACC_S2C_Req push;
  push.command = kPushCodes[selector % (sizeof(kPushCodes) / sizeof(kPushCodes[0]))];
  DecodeWithin(bytes, [&push](PbBuffer* in) { return ACC_S2C_Req::Decode(&push, in); });

  // A custom-message head the client reads is one it can write back.
  std::vector<uint8_t> out(bytes.size() * 2 + 64);
  PbBuffer writer{out.data(), static_cast<uint32_t>(out.size()), 0};
  Check(MsgHead::Encode(head.msg_head, &writer));
  Check(writer.position <= writer.size);
  return 0;
}
