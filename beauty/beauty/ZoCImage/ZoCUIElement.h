// A source that draws a picture placed in a canvas into a texture on every
// update and hands it to its targets. Widgets have no engine form: the
// application renders one into an image and places that. The canvas keeps
// premultiplied alpha, as a bitmap context would.
#pragma once

#include <memory>

#include "beauty/beauty/ZoCImage/ZoCOutput.h"
#include "platform/image/Image.h"

namespace zomirel {

class ZoCUIElement : public ZoCOutput {
 public:
  static std::shared_ptr<ZoCUIElement> init();

  // `frame` in pixels of a canvas of `containerSize`, origin at the top
  // left; then `update`.
  void updateWithImage(const std::shared_ptr<platform::Image>& image, ZoRect frame, ZoSize containerSize);
  // The canvas size; zero without a picture.
  ZoSize layerSizeInPixels() const;
  // Synchronously on the video-processing queue, with an indefinite time.
  void update();
  // Advances the element's clock by the wall-clock time since the last call
  // (in 1/600 s) and updates with it; on the video-processing queue.
  void updateUsingCurrentTime();
  // Draws and hands over; on the video-processing queue.
  void updateWithTimestamp(platform::MediaTime time);

  platform::MediaTime time() const { return time_; }
  const std::shared_ptr<platform::Image>& image() const { return image_; }

 private:
  ZoCUIElement() = default;

  std::shared_ptr<platform::Image> image_;
  ZoRect imageFrame_;
  ZoSize imageContainerSize_;
  ZoSize previousLayerSizeInPixels_;
  platform::MediaTime time_;
  double actualTimeOfLastUpdate_ = 0;
};

}  // namespace zomirel
