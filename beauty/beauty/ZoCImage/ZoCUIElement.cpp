/*
 * Composes a picture into a transparent CPU canvas, uploads that canvas as a texture and announces
 * it to the targets. The public update calls all end in updateWithTimestamp, differing only in the
 * time they pass on. The framebuffer is kept between updates and fetched again only when the
 * canvas size changes.
 */
#include "beauty/beauty/ZoCImage/ZoCUIElement.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/Clock.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
constexpr int32_t kElementTimescale = 600;

// Copies `picture`, stretched to `frame` and premultiplied, into the BGRA
// canvas; the parts outside the canvas are cut off.
void DrawIntoCanvas(const platform::Image& picture, ZoRect frame, int width, int height, std::vector<uint8_t>* canvas) {
  const int w = static_cast<int>(frame.width);
  const int h = static_cast<int>(frame.height);
  // No scaled copy is made when the sizes already agree; a null result then means the original is
  // used.
  std::shared_ptr<platform::Image> scaled =
      (w == picture.width && h == picture.height) ? nullptr : picture.Scaled(w, h);
  // Null at differing sizes means scaling failed, and nothing is drawn.
  if (w <= 0 || h <= 0 || (!scaled && (w != picture.width || h != picture.height))) return;
  const platform::Image& pixels = scaled ? *scaled : picture;
  const int x0 = static_cast<int>(frame.x);
  const int y0 = static_cast<int>(frame.y);
  // A negative origin skips the picture's hidden rows: with y0 = -5 the loop starts at picture row
  // 5, which lands on canvas row 0.
  for (int y = std::max(0, -y0); y < h && y0 + y < height; ++y) {
    for (int x = std::max(0, -x0); x < w && x0 + x < width; ++x) {
      const uint8_t* from = &pixels.bgra[(static_cast<size_t>(y) * w + x) * 4];
      uint8_t* to = &(*canvas)[(static_cast<size_t>(y0 + y) * width + x0 + x) * 4];
      const int alpha = from[3];
      // Adding 127 rounds the division to the nearest value: colour 255 at alpha 128 gives 32767 /
      // 255 = 128.
      for (int k = 0; k < 3; ++k) to[k] = static_cast<uint8_t>((from[k] * alpha + 127) / 255);
      to[3] = static_cast<uint8_t>(alpha);
    }
  }
}
}  // namespace

std::shared_ptr<ZoCUIElement> ZoCUIElement::init() { return std::shared_ptr<ZoCUIElement>(new ZoCUIElement()); }

void ZoCUIElement::updateWithImage(const std::shared_ptr<platform::Image>& image, ZoRect frame, ZoSize containerSize) {
  image_ = image;
  imageFrame_ = frame;
  imageContainerSize_ = containerSize;
  update();
}

ZoSize ZoCUIElement::layerSizeInPixels() const { return image_ ? imageContainerSize_ : ZoSize{}; }

void ZoCUIElement::update() {
  run_sync_on_video_processing_queue([this] { updateWithTimestamp(platform::MediaTime::Indefinite()); });
}

void ZoCUIElement::updateUsingCurrentTime() {
  const double now = static_cast<double>(platform::UtcMicros()) / 1e6;
  // The first call finds no usable time and starts the clock at 0; later calls add to it.
  if (time_.IsValid() && !time_.IsIndefinite()) {
    const auto elapsed = static_cast<int64_t>(std::llround((now - actualTimeOfLastUpdate_) * kElementTimescale));
    // The stored time is brought to 1/600 s before adding: from 0, half a second later gives 300.
    time_ = platform::MediaTime::Make(time_.value * kElementTimescale / time_.timescale + elapsed, kElementTimescale);
  } else {
    time_ = platform::MediaTime::Make(0, kElementTimescale);
  }
  actualTimeOfLastUpdate_ = now;
  updateWithTimestamp(time_);
}

void ZoCUIElement::updateWithTimestamp(platform::MediaTime time) {
  ZoCContext::useImageProcessingContext();
  const ZoSize size = layerSizeInPixels();
  // Negative or absurd sizes draw nothing rather than allocate.
  const int width = size.width > 0 && size.width < 65536 ? static_cast<int>(size.width) : 0;
  const int height = size.height > 0 && size.height < 65536 ? static_cast<int>(size.height) : 0;
  // Zero bytes mean fully transparent, so pixels the picture does not cover let the background
  // through.
  std::vector<uint8_t> canvas(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (image_ && width > 0 && height > 0) DrawIntoCanvas(*image_, imageFrame_, width, height, &canvas);
  const ZoSize pixelSize{static_cast<double>(width), static_cast<double>(height)};
  if (!outputFramebuffer_ || outputFramebuffer_->size().width != pixelSize.width ||
      outputFramebuffer_->size().height != pixelSize.height) {
    outputFramebuffer_ =
        ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(pixelSize, outputTextureOptions_, true);
    // The element holds this framebuffer over many updates and hands it out each time, so it is
    // taken out of reference counting as soon as it is fetched.
    outputFramebuffer_->disableReferenceCounting();
  }
  if (width > 0 && height > 0) {
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // Rows are width * 4 bytes long, hence always a multiple of 4 and without padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, canvas.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The loop works on copies, so a target that adds or removes targets while being called cannot
  // disturb it.
  const std::vector<std::shared_ptr<ZoCInput>> targets = targets_;
  const std::vector<int64_t> indices = targetTextureIndices_;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].get() == targetToIgnoreForUpdates_) continue;
    // Framebuffer and size go first, because the frame-ready call may make the target draw at
    // once. A zero-sized canvas is announced as well.
    setInputFramebufferForTarget(targets[i].get(), indices[i]);
    targets[i]->setInputSize(pixelSize, indices[i]);
    targets[i]->newFrameReadyAtTime(time, indices[i]);
  }
}

}  // namespace zomirel
