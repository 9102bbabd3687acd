// Every media datagram a remote sender or an attacker can send goes through
// the packet readers, and every received frame through the SEI parser. None
// may read outside the bytes given, and what they hand back must lie inside
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/UDT/UdtPkgParser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && p + n <= base + size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  // The fuzzer's buffer is exactly `size` long, so any overread is caught.
  UdtDatagramHead head;
  const uint8_t* body = data;
  size_t body_length = size;
  if (UdtPkgParser::ReadUdtHead(data, size, &head)) {
    Check(Inside(head.body, head.body_length, data, size));
    body = head.body;
    body_length = head.body_length;
  }
  ContrlPkgHead control;
  if (UdtPkgParser::ReadContrlPkgHead(body, body_length, true, &control)) {
    RtpPackHead rtp;
    if (UdtPkgParser::ReadRtpPackHead(body + 6, body_length - 6, &rtp) == UdtPkgParser::kOk) {
      Check(rtp.payload_length > 0);
      Check(Inside(rtp.payload, rtp.payload_length, body + 6, body_length - 6));
      Check(rtp.raw_count <= 200 && rtp.fec_count <= 128);
      FrameHead frame_head;
      UdtPkgParser::ReadFrameHead(rtp.payload, rtp.payload_length, &frame_head);
    }
  }
  FrameHead frame_head;
  UdtPkgParser::ReadFrameHead(data, size, &frame_head);

  // The down stream's check of a datagram of either head form.
  MediaDatagram media;
  if (UdtPkgParser::ReadMediaDatagram(data, size, &media) == UdtPkgParser::kMediaOk) {
    Check(media.payload_length > 0);
    Check(Inside(media.contrl_head, 6, data, size));
    Check(Inside(media.payload, media.payload_length, data, size - 1));
  }

  ZoSVideoFrame frame;
  if (size > 0) frame.data = ZoCopyOnWriteBuffer(data, size);
  QumoSEIMessage sei;
  std::vector<ZoSVideoFrame> records;
  Check(sei.parseSEIBuffer(&frame, &records) == 0);
  for (const ZoSVideoFrame& r : records) Check(r.data.size() <= size);
  return 0;
}
