// A still picture at the head of the filter graph: uploaded into a texture
// once, at creation, and handed to the targets on request with an
// indefinite time, which multi-input filters take for a still. A target
// added after a hand-over gets the picture at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "platform/DispatchQueue.h"
#include "platform/image/Image.h"

namespace zomirel {

class ZoCFilter;

class ZoCPicture : public ZoCOutput {
 public:
  // File URLs only: any other scheme is refused (logged) rather than
  // fetched on the video-processing queue. Null when nothing decodes.
  static std::shared_ptr<ZoCPicture> initWithURL(const std::string& url);
  static std::shared_ptr<ZoCPicture> initWithData(const std::vector<uint8_t>& data);
  // Smooth scaling rounds the texture up to powers of two and mipmaps it.
  // A picture larger than the texture limit (`maximumTextureSize`, 0 for
  // the device's) is redrawn at the size that fits. Null without an image.
  static std::shared_ptr<ZoCPicture> initWithImage(const std::shared_ptr<platform::Image>& image,
                                                   bool smoothlyScaleOutput = false, int maximumTextureSize = 0);

  bool processImage() { return processImageWithCompletionHandler(nullptr); }
  // Hands the picture to every target, asynchronously on the
  // video-processing queue; false (nothing handed) while a hand-over is in
  // flight.
  bool processImageWithCompletionHandler(std::function<void()> completion);
  // Keeps `filter`'s next frame and hands over; the block receives that
  // frame. False as above.
  bool processImageUpToFilter(const std::shared_ptr<ZoCFilter>& filter,
                              std::function<void(std::shared_ptr<ZoCRGBAImage>)> completion);
  ZoSize outputImageSize() const { return pixelSizeOfImage_; }
  bool hasProcessedImage() const { return hasProcessedImage_; }

  void addTarget(const std::shared_ptr<ZoCInput>& target) override { ZoCOutput::addTarget(target); }
  void addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) override;
  void removeAllTargets() override;

 private:
  ZoCPicture() = default;
  bool upload(const platform::Image& image, bool smoothlyScaleOutput, int maximumTextureSize);

  ZoSize pixelSizeOfImage_;
  bool hasProcessedImage_ = false;
  std::shared_ptr<platform::DispatchSemaphore> imageUpdateSemaphore_ = std::make_shared<platform::DispatchSemaphore>(1);
};

}  // namespace zomirel
