// Decodes H.264 and HEVC access units with the platform's decompression
// session. Each Annex-B unit is rebuilt length-prefixed; its parameter sets
// (SPS and PPS, with a VPS for HEVC) create the session, and a different
// complete set re-creates it. Pictures may be re-ordered by pts (up to four
// wait for later ones) and are answered as NV12, or copied to I420.
//
// Runs on the facade's decode queue; the session answers on that queue too,
// from inside DecodeFrame.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/video/DecompressionSession.h"
#include "platform/video/FormatDescription.h"
#include "videodecoder/ZoIVideoDecoder.h"

namespace zomirel {

struct ZoSHWVideoDecoderFrameInfo {
  std::shared_ptr<platform::SampleBuffer> sampleBuffer;
  uint64_t pts = 0;
  uint64_t dts = 0;
  uint8_t rotation = 0;
  int64_t frameType = 0;  // 1 the pushed frame was IDR, 2 any other
  uint64_t frameIndex = 0;
};

class ZoCHWVideoDecoder : public ZoIVideoDecoder, public std::enable_shared_from_this<ZoCHWVideoDecoder> {
 public:
  // Pictures waiting for re-ordering before the lowest pts goes out.
  static constexpr size_t kSortDepth = 5;

  ZoCHWVideoDecoder();
  ~ZoCHWVideoDecoder() override;

  int32_t start(bool isHEVC) override;
  int32_t stop() override;
  int32_t pushNal(const std::shared_ptr<ZoSFrame>& frame) override;
  static bool isSupportHevc();

 private:
  int32_t createDecoder(bool hevc);
  void releaseDecoder(bool all);
  void onDecodeCallBack(const std::shared_ptr<ZoSHWVideoDecoderFrameInfo>& info, int32_t status,
                        const std::shared_ptr<platform::PixelBuffer>& image);
  void callDecodeResult(const std::shared_ptr<ZoSHWVideoDecoderFrameInfo>& info);
  void callDecodeError(int32_t code, uint64_t frameIndex, int64_t frameType);
  static std::shared_ptr<platform::PixelBuffer> nv12ToI420PixelBuffer(platform::PixelBuffer* nv12);

  std::recursive_mutex releaseMutex_;
  std::shared_ptr<platform::DecompressionSession> decompressionSession_;
  std::shared_ptr<platform::FormatDescription> formatDesc_;
  std::vector<uint8_t> lastSpsPps_;
  std::vector<uint8_t> curSpsPps_;
  std::vector<uint8_t> nalBufferForDec_;
  std::vector<std::vector<uint8_t>> curSpsPpsArray_;
  // Highest pts first; the last one goes out next.
  std::deque<std::shared_ptr<ZoSHWVideoDecoderFrameInfo>> frameArrayForSort_;
  uint64_t frameIndex_ = 0;
};

}  // namespace zomirel
