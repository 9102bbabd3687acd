/*
 * Wraps either a picture or a block of bytes, together with its format and timing, into one
 * sample. Both factories refuse a null payload with a null sample. The attachments array is made
 * later, on first request, and then shared by its callers.
 */
#include "platform/video/SampleBuffer.h"

#include <utility>

namespace zomirel::platform {

std::shared_ptr<SampleBuffer> SampleBuffer::CreateForImageBuffer(std::shared_ptr<PixelBuffer> image,
                                                                 const SampleTimingInfo& timing,
                                                                 std::shared_ptr<FormatDescription> format) {
  if (!image) return nullptr;
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  // Has to come before `image` is moved away below, since the derived description reads the
  // picture.
  sample->format_ = format ? std::move(format) : FormatDescription::CreateForImageBuffer(*image);
  sample->image_ = std::move(image);
  sample->timing_ = timing;
  return sample;
}

std::shared_ptr<SampleBuffer> SampleBuffer::CreateWithBlockBuffer(std::shared_ptr<BlockBuffer> block,
                                                                  std::shared_ptr<FormatDescription> format,
                                                                  const SampleTimingInfo& timing) {
  if (!block) return nullptr;
  std::shared_ptr<SampleBuffer> sample(new SampleBuffer());
  sample->block_ = std::move(block);
  sample->format_ = std::move(format);
  sample->timing_ = timing;
  return sample;
}

std::shared_ptr<std::vector<MediaDictionary>> SampleBuffer::GetSampleAttachmentsArray(bool create) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One dictionary, for the single sample held. The mutex guards only this creation; callers edit
  // the returned array outside it.
  if (!attachments_ && create) attachments_ = std::make_shared<std::vector<MediaDictionary>>(1);
  return attachments_;
}

}  // namespace zomirel::platform
