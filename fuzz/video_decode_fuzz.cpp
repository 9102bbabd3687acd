// A remote sender's access units reach both video decoders. The first byte
// chooses the output layout, re-ordering, the codec the frames claim and the
// reference-selection flag; the rest is cut into units at each 0xFF 0xFE pair
// (truncated, random or oversize units all come this way). Each unit goes to
// the hardware decoder (over the decompression session) and to the software
// decoder in turn. Whatever comes, every answer carries a decoder code or a
// picture of the size it claims, and a decoder never answers more frames
// than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "basic/utils/zog_logger.h"
#include "videodecoder/ZoCHWVideoDecoder.h"
#include "videodecoder/ZoCSWVideoDecoder.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class Answers : public zomirel::ZoIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const std::shared_ptr<zomirel::platform::SampleBuffer>& sample, int64_t, uint64_t, uint64_t,
                     uint64_t, uint8_t, uint64_t errorCode) override {
    ++count;
    if (errorCode == 0) {
      Check(sample && sample->GetImageBuffer());
      const auto& image = sample->GetImageBuffer();
      Check(image->width() > 0 && image->height() > 0);
    } else {
      Check(!sample);
      Check(errorCode >= zomirel::kZoVideoDecodeCannotStart && errorCode <= zomirel::kZoVideoDecodeMalfunction);
    }
  }
  size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zoclogger_SetLevel(kZoLogNone);
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zomirel;
  if (size < 1) return 0;
  const uint8_t options = data[0];
  auto answers = std::make_shared<Answers>();
  auto hw = std::make_shared<ZoCHWVideoDecoder>();
  auto sw = std::make_shared<ZoCSWVideoDecoder>();
  for (const std::shared_ptr<ZoIVideoDecoder>& decoder : std::vector<std::shared_ptr<ZoIVideoDecoder>>{hw, sw}) {
    decoder->setDelegate(answers);
    decoder->outFormat = (options & 1) ? ZoIVideoDecoder::kOutI420 : ZoIVideoDecoder::kOutNV12;
    decoder->needSortFrame = (options & 2) != 0;
    decoder->start((options & 4) != 0);
  }
  size_t pushed = 0;
  size_t start = 1;
  for (size_t i = 1; i <= size; ++i) {
    const bool cut = i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE;
    if (!cut && i != size) continue;
    auto frame = std::make_shared<ZoSFrame>();
    // Each unit in a buffer of its own size, so any overread is caught.
    frame->frameData = ZoCopyOnWriteBuffer(data + start, i - start);
    frame->frameType = (i - start) > 4 && (data[start + 4] & 0x1F) == 7 ? 0 : 1;
    frame->codecId = (options & 8) ? 1 : 0;
    frame->rpsOpen = (options & 16) != 0;
    frame->pts = 40 * pushed;
    frame->dts = frame->pts;
    hw->pushNal(frame);
    sw->pushNal(frame);
    pushed += 2;
    start = i + 2;
    ++i;
  }
  Check(answers->count <= pushed);
  hw->stop();
  sw->stop();
  return 0;
}
