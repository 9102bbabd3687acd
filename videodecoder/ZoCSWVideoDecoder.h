// Decodes H.264 in software (FFH264Decoder) into pixel buffers of the format
// the facade asks for: NV12 or I420, full range when the stream says so
// ('420f', 'f420'), video range otherwise ('420v', 'y420'). A stream that
// selects reference pictures is decoded with the stop-at-minor-errors flag;
// the switch happens at a key frame. HEVC is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/video/PixelBuffer.h"
#include "videodecoder/FFH264Decoder.h"
#include "videodecoder/ZoIVideoDecoder.h"

namespace zomirel {

class ZoCSWVideoDecoder;

// Hands the core's pictures to the module-layer decoder.
class CFF264DecoderListenerAdpt : public IZoCVideoDecoder {
 public:
  using Handler = std::function<void(tagDecInfoParam* info, int length)>;
  void OnDecodeResult(tagDecInfoParam* info, int length) override {
    if (m_DecodeHandler) m_DecodeHandler(info, length);
  }
  Handler m_DecodeHandler;
};

class ZoCSWVideoDecoder : public ZoIVideoDecoder {
 public:
  ZoCSWVideoDecoder();
  ~ZoCSWVideoDecoder() override;

  int32_t start(bool isHEVC) override;
  int32_t stop() override;
  int32_t pushNal(const std::shared_ptr<ZoSFrame>& frame) override;

  // For tests: the core's state.
  const FFH264Decoder& core() const { return ff264Decoder_; }
  bool rpsOpen() const { return rpsOpen_; }

 private:
  void releaseDecoder();
  void callDecodeResult(tagDecInfoParam* info, int length);
  void callDecodeError(int32_t code, uint64_t index);
  std::shared_ptr<platform::PixelBuffer> createPixelBuffer(int width, int height, uint32_t format);

  static constexpr int kInputTypeYuvj420 = 4;
  FFH264Decoder ff264Decoder_;
  CFF264DecoderListenerAdpt ff264DecListenerAdpt_;
  uint64_t frameIndex_ = 0;
  bool rpsOpen_ = false;
  std::shared_ptr<platform::PixelBufferPool> pixelBufferPool_;
};

}  // namespace zomirel
