// Custom processing in BGRA (format 3): the hook receives the input frame
// in a BGRA pixel buffer (the source record's sample buffer, presented at
// the frame's time stamp in 1/600 s) and a second buffer of the same size
// that already holds a copy of it (the result record's); whatever that
// second buffer holds after the hook becomes the stage's output. So a hook
// that writes nothing passes the frame on unchanged. Without a hook the
// frame is drawn through.
#pragma once

#include <memory>

#include "beauty/beauty/Custom/ZoCCustomProcessable.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel {

class ZoCCustomProcessRgbaFilter : public ZoCCustomProcessDrawStage {
 public:
  static std::shared_ptr<ZoCCustomProcessRgbaFilter> initWithFormat(
      int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
      std::shared_ptr<platform::DispatchQueue> delegateQueue);

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // The input read into the source buffer and copied into the result buffer;
  // false when the input cannot be read at the output's size.
  bool prepareFrames();

  const std::shared_ptr<ZoSVFrame>& preProcessFrame() const { return preProcessFrame_; }
  void setPreProcessFrame(std::shared_ptr<ZoSVFrame> frame) { preProcessFrame_ = std::move(frame); }

 private:
  ZoCCustomProcessRgbaFilter(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                             std::shared_ptr<platform::DispatchQueue> delegateQueue)
      : ZoCCustomProcessDrawStage(format, std::move(delegate), std::move(delegateQueue)) {}
  // Pixel buffers of the output's size, with the result's sample buffer.
  void makeBuffers();
  void uploadResult();

  std::shared_ptr<ZoSVFrame> preProcessFrame_ = std::make_shared<ZoSVFrame>();
  std::shared_ptr<platform::PixelBuffer> prePixels_;
  std::shared_ptr<platform::PixelBuffer> postPixels_;
  std::shared_ptr<platform::SampleBuffer> preSample_;
  std::shared_ptr<platform::SampleBuffer> postSample_;
};

}  // namespace zomirel
