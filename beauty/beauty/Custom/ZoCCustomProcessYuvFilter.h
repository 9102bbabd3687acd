// Custom processing in NV12 or I420 (formats 1 and 2): the frame is packed
// on the GPU, read back into the source record's pixel buffer, the hook
// writes its result into the result record's pixel buffer, and that is
// uploaded and converted back to RGB for the stage's targets. The packing
// and the upload are not linked: without a hook no frame leaves the stage.
// Both pixel buffers are kept while the input size stays.
#pragma once

#include <cstdint>
#include <memory>

#include "beauty/beauty/Custom/ZoCCustomProcessable.h"
#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel {

class ZoCCustomProcessYuvFilter : public ZoCFilterGroup, public ZoCCustomProcessable {
 public:
  static std::shared_ptr<ZoCCustomProcessYuvFilter> initWithFormat(
      int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
      std::shared_ptr<platform::DispatchQueue> delegateQueue);

  std::shared_ptr<ZoCInput> input() override;
  std::shared_ptr<ZoCOutput> output() override { return shared_from_this(); }

  std::shared_ptr<ZoCRGB2YUVOutput> createPreProcessFilter();
  std::shared_ptr<ZoCYUV2RGBInput> createPostProcessFilter();
  // A new size lets both pixel buffers go.
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  // Makes the missing buffers and points both records at them.
  void prepareBuffersWithSize(ZoSize size);
  // `bytes`: the pre filter's read-back, laid out at `packedSize`, which
  // may exceed the picture's `size`.
  void copyBytesToPreProcessBuffer(const uint8_t* bytes, ZoSize size, ZoSize packedSize);
  void releaseBuffers();
  // The result uploaded and handed on.
  void processPostBuffer();

  const std::shared_ptr<platform::SampleBuffer>& preProcessBuffer() const { return preProcessBuffer_; }
  const std::shared_ptr<platform::SampleBuffer>& postProcessBuffer() const { return postProcessBuffer_; }
  ZoSize inputSize() const { return inputSize_; }
  const std::shared_ptr<ZoCRGB2YUVOutput>& preProcessFilter() const { return preProcessFilter_; }
  const std::shared_ptr<ZoCYUV2RGBInput>& postProcessFilter() const { return postProcessFilter_; }

 private:
  ZoCCustomProcessYuvFilter(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                            std::shared_ptr<platform::DispatchQueue> delegateQueue)
      : ZoCCustomProcessable(format, std::move(delegate), std::move(delegateQueue)) {}
  // The read-back of a packed frame; on the video-processing queue.
  void packedFrameReady();

  std::shared_ptr<platform::SampleBuffer> preProcessBuffer_;
  std::shared_ptr<platform::SampleBuffer> postProcessBuffer_;
  std::shared_ptr<ZoCRGB2YUVOutput> preProcessFilter_;
  std::shared_ptr<ZoCYUV2RGBInput> postProcessFilter_;
  ZoSize inputSize_;
  bool reportedMissingBuffers_ = false;
};

}  // namespace zomirel
