// Sample buffers: one media sample with its timing, its format and either an
// image (a pixel buffer) or bytes (a block buffer), plus the per-sample
// attachment dictionaries (kSampleAttachmentKey_NotSync marks a frame that
// is not a sync sample).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/video/BlockBuffer.h"
#include "platform/video/FormatDescription.h"
#include "platform/video/MediaTypes.h"
#include "platform/video/PixelBuffer.h"

namespace zomirel::platform {

inline constexpr char kSampleAttachmentKey_NotSync[] = "NotSync";
inline constexpr char kSampleAttachmentKey_DependsOnOthers[] = "DependsOnOthers";

struct SampleTimingInfo {
  MediaTime duration = MediaTime::Invalid();
  MediaTime presentation_time = MediaTime::Invalid();
  MediaTime decode_time = MediaTime::Invalid();
};

// A holder of a raw pointer takes its own reference with shared_from_this,
// as the platform's retain does.
class SampleBuffer : public std::enable_shared_from_this<SampleBuffer> {
 public:
  // The format describes the image when null. Null for a null image.
  static std::shared_ptr<SampleBuffer> CreateForImageBuffer(std::shared_ptr<PixelBuffer> image,
                                                            const SampleTimingInfo& timing,
                                                            std::shared_ptr<FormatDescription> format = nullptr);
  // Null for a null block.
  static std::shared_ptr<SampleBuffer> CreateWithBlockBuffer(std::shared_ptr<BlockBuffer> block,
                                                             std::shared_ptr<FormatDescription> format,
                                                             const SampleTimingInfo& timing);

  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  const std::shared_ptr<PixelBuffer>& GetImageBuffer() const { return image_; }
  const std::shared_ptr<BlockBuffer>& GetDataBuffer() const { return block_; }
  const std::shared_ptr<FormatDescription>& GetFormatDescription() const { return format_; }
  const SampleTimingInfo& timing() const { return timing_; }
  MediaTime GetPresentationTimeStamp() const { return timing_.presentation_time; }
  MediaTime GetDecodeTimeStamp() const { return timing_.decode_time; }
  MediaTime GetDuration() const { return timing_.duration; }

  // The attachments of each sample (one here). Without `create`, null when
  // none were ever made; with it, an array of one empty dictionary then.
  std::shared_ptr<std::vector<MediaDictionary>> GetSampleAttachmentsArray(bool create);

 private:
  SampleBuffer() = default;
  std::shared_ptr<PixelBuffer> image_;
  std::shared_ptr<BlockBuffer> block_;
  std::shared_ptr<FormatDescription> format_;
  SampleTimingInfo timing_;
  std::mutex mutex_;
  std::shared_ptr<std::vector<MediaDictionary>> attachments_;
};

}  // namespace zomirel::platform
