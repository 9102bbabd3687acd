/*
 * Runs a frame through a packing filter, the hook and a converting filter, joined by callbacks
 * rather than by links in the group. The packing filter's completion block enters
 * packedFrameReady, which fills the source buffer, calls the hook and, if it ran, sends the result
 * record's buffer to the second filter. Both sample buffers are made on first need and dropped by
 * setInputSize when the size changes.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessYuvFilter.h"

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel {

std::shared_ptr<ZoCCustomProcessYuvFilter> ZoCCustomProcessYuvFilter::initWithFormat(
    int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
    std::shared_ptr<platform::DispatchQueue> delegateQueue) {
  std::shared_ptr<ZoCCustomProcessYuvFilter> stage(
      new ZoCCustomProcessYuvFilter(format, std::move(delegate), std::move(delegateQueue)));
  // The filters are made here and not in the constructor because weak_from_this gives an empty
  // pointer until a shared_ptr owns the stage.
  stage->preProcessFilter_ = stage->createPreProcessFilter();
  stage->postProcessFilter_ = stage->createPostProcessFilter();
  stage->setInitialFilters({stage->preProcessFilter_});
  stage->setTerminalFilter(stage->postProcessFilter_);
  return stage;
}

// shared_from_this gives the output side of the object; casting down to the concrete class first
// lets the pointer convert to the input side.
std::shared_ptr<ZoCInput> ZoCCustomProcessYuvFilter::input() {
  return std::static_pointer_cast<ZoCCustomProcessYuvFilter>(shared_from_this());
}

std::shared_ptr<ZoCRGB2YUVOutput> ZoCCustomProcessYuvFilter::createPreProcessFilter() {
  std::shared_ptr<ZoCRGB2YUVOutput> pre = ZoCRGB2YUVOutput::init();
  pre->setDataType(format());
  // Sizes off the packing's multiples still give gapless planes.
  pre->setPacksAtRoundedSize(true);
  std::weak_ptr<ZoCOutput> weakStage = weak_from_this();
  std::weak_ptr<ZoCOutput> weakPre = pre;
  // The stage owns the filter and the filter holds this block, so a strong capture would form a
  // cycle that frees neither. The locked stage pointer keeps the stage alive while the frame is
  // handled.
  pre->setFrameProcessingCompletionBlock([weakStage, weakPre](ZoCOutput*, platform::MediaTime) {
    std::shared_ptr<ZoCOutput> stage = weakStage.lock();
    if (!stage || !weakPre.lock()) return;
    static_cast<ZoCCustomProcessYuvFilter*>(stage.get())->packedFrameReady();
  });
  return pre;
}

std::shared_ptr<ZoCYUV2RGBInput> ZoCCustomProcessYuvFilter::createPostProcessFilter() {
  std::shared_ptr<ZoCYUV2RGBInput> post = ZoCYUV2RGBInput::init();
  post->setDataType(format());
  return post;
}

void ZoCCustomProcessYuvFilter::packedFrameReady() {
  ZoCContext::useImageProcessingContext();
  glFlush();
  std::shared_ptr<ZoCFramebuffer> packed = preProcessFilter_->framebufferForOutput();
  if (!packed) return;
  const uint8_t* bytes = packed->byteBuffer();
  const ZoSize size = preProcessFilter_->pictureSize();
  prepareBuffersWithSize(size);
  if (!preProcessBuffer_ || !postProcessBuffer_) {
    // A size the pixel buffers cannot take (odd sides): the hook is not
    // handed empty records.
    if (!reportedMissingBuffers_) {
      // The flag is not cleared by a new size, so a stage logs this once in its lifetime.
      ZOC_LOGW("no %lldx%lld buffers for custom processing", static_cast<long long>(size.width),
               static_cast<long long>(size.height));
    }
    reportedMissingBuffers_ = true;
    return;
  }
  copyBytesToPreProcessBuffer(bytes, size, preProcessFilter_->sizeOfFBO());
  if (callDelegate(vFrame().get())) processPostBuffer();
}

void ZoCCustomProcessYuvFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  ZoCFilterGroup::setInputSize(size, textureIndex);
  // An unchanged size keeps the buffers, so repeated calls with 1280x720 allocate nothing new.
  if (size.width == inputSize_.width && size.height == inputSize_.height) return;
  inputSize_ = size;
  releaseBuffers();
}

void ZoCCustomProcessYuvFilter::prepareBuffersWithSize(ZoSize size) {
  const auto type = static_cast<int32_t>(format());
  // An existing buffer is not checked against `size`. Going from 640x360 to 1280x720 works because
  // setInputSize has released the old pair, which makes both missing here.
  if (!preProcessBuffer_) preProcessBuffer_ = ZoCVideoUtils::createSampleBufferWithFormat(type, size.width, size.height);
  if (!postProcessBuffer_) {
    postProcessBuffer_ = ZoCVideoUtils::createSampleBufferWithFormat(type, size.width, size.height);
  }
  // Set again for each frame, since the pre-processor may have put in a new source record and the
  // hook may have changed the result record's pointer.
  vFrame()->sampleBuffer = preProcessBuffer_.get();
  postProcessFrame()->sampleBuffer = postProcessBuffer_.get();
}

void ZoCCustomProcessYuvFilter::copyBytesToPreProcessBuffer(const uint8_t* bytes, ZoSize size, ZoSize packedSize) {
  if (!preProcessBuffer_) return;
  ZoCRgb2YuvConverter::copyPackedPicture(bytes, size, packedSize, format(), preProcessBuffer_->GetImageBuffer().get());
}

void ZoCCustomProcessYuvFilter::releaseBuffers() {
  // Only pointers to this stage's own buffers are cleared; a record naming another buffer is left
  // alone. This must come before the resets, or the comparison would be with null and the records
  // would keep dangling pointers.
  if (vFrame() && vFrame()->sampleBuffer == preProcessBuffer_.get()) vFrame()->sampleBuffer = nullptr;
  if (postProcessFrame()->sampleBuffer == postProcessBuffer_.get()) postProcessFrame()->sampleBuffer = nullptr;
  preProcessBuffer_.reset();
  postProcessBuffer_.reset();
}

void ZoCCustomProcessYuvFilter::processPostBuffer() {
  // Reads the pointer from the record, not postProcessBuffer_, so a buffer the hook put there
  // instead is the one uploaded.
  postProcessFilter_->processSampleBuffer(postProcessFrame()->sampleBuffer);
}

}  // namespace zomirel
