// Received frames are split into NAL units before the decoder sees them.
// The first byte chooses H.264 or HEVC and the frame's type; every unit
// handed out must lie inside the frame, after the one before, and be
// non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "basic/utils/zog_logger.h"
#include "videodecoder/ZoCVideoDecoderUtil.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  if (size < 1) return 0;
  ZoSFrame frame;
  frame.codecId = data[0] & 1;
  frame.frameType = (data[0] >> 1) & 1;
  if (size > 1) frame.frameData = ZoCopyOnWriteBuffer(data + 1, size - 1);
  const uint8_t* base = frame.frameData.cdata();
  const uint8_t* end = base + frame.frameData.size();
  const uint8_t* last_end = base;
  ZoCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* payload, int64_t length, int32_t kind) {
    Check(length > 0);
    Check(payload >= last_end + 3 && payload + length <= end);
    Check(kind >= -1 && kind <= 5 && kind != 2);
    last_end = payload + length;
  });
  int64_t length = 0;
  int32_t kind = 0;
  int64_t code = 0;
  const uint8_t* first =
      ZoCVideoDecoderUtil::getFirstNalu(data, static_cast<int64_t>(size), &length, &kind, &code, frame.codecId == 1);
  if (first != nullptr) Check(first >= data + code && first + length <= data + size && length >= 0);
  return 0;
}
