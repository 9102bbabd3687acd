/*
 * Turns a file URL, encoded bytes or a decoded image into one texture and hands it to the targets.
 * The creation functions meet in initWithImage, which gives out a picture only after upload has
 * succeeded. Hand-overs run on the video-processing queue, and imageUpdateSemaphore_, taken by the
 * caller and given back by the queued block, admits one at a time. Targets are told
 * pixelSizeOfImage_, which can be smaller than the texture under smooth scaling.
 * hasProcessedImage_ decides whether a newly added target is served at once.
 */
#include "beauty/beauty/ZoCImage/ZoCPicture.h"

#include <cmath>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/gl/GL.h"

namespace zomirel {

namespace {
constexpr char kFileScheme[] = "file://";

// Gives -1 for anything that is not a hex digit, which the caller uses to test an escape before
// decoding it.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a file URL, percent escapes undone; false for another scheme
// or a host other than this one.
bool PathOfFileUrl(const std::string& url, std::string* path) {
  if (url.compare(0, sizeof(kFileScheme) - 1, kFileScheme) != 0) return false;
  std::string rest = url.substr(sizeof(kFileScheme) - 1);
  if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') return false;
  path->clear();
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both digits must lie inside the string. "%20" becomes 2 * 16 + 0 = 32, a space, while a
    // cut-off or malformed escape such as "%2" or "%zz" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size() && HexDigitValue(rest[i + 1]) >= 0 && HexDigitValue(rest[i + 2]) >= 0) {
      path->push_back(static_cast<char>(HexDigitValue(rest[i + 1]) * 16 + HexDigitValue(rest[i + 2])));
      i += 2;
    } else {
      path->push_back(rest[i]);
    }
  }
  return true;
}

// Rounds up by doubling from 1: 100 gives 128, 64 stays 64, and zero or less gives 1.
int PowerOfTwoAtLeast(double value) {
  int power = 1;
  while (power < value) power *= 2;
  return power;
}
}  // namespace

std::shared_ptr<ZoCPicture> ZoCPicture::initWithURL(const std::string& url) {
  std::string path;
  if (!PathOfFileUrl(url, &path)) {
    ZOC_LOGW("picture: only file URLs are read, not %s", url.c_str());
    return nullptr;
  }
  return initWithImage(platform::Image::ContentsOfFile(path));
}

std::shared_ptr<ZoCPicture> ZoCPicture::initWithData(const std::vector<uint8_t>& data) {
  return initWithImage(platform::Image::FromEncodedBytes(data));
}

std::shared_ptr<ZoCPicture> ZoCPicture::initWithImage(const std::shared_ptr<platform::Image>& image,
                                                      bool smoothlyScaleOutput, int maximumTextureSize) {
  if (!image) return nullptr;
  std::shared_ptr<ZoCPicture> picture(new ZoCPicture());
  if (!picture->upload(*image, smoothlyScaleOutput, maximumTextureSize)) return nullptr;
  return picture;
}

bool ZoCPicture::upload(const platform::Image& image, bool smoothlyScaleOutput, int maximumTextureSize) {
  shouldSmoothlyScaleOutput_ = smoothlyScaleOutput;
  pixelSizeOfImage_ = ZoSize{static_cast<double>(image.width), static_cast<double>(image.height)};
  const ZoSize fitted = maximumTextureSize > 0
                            ? ZoCContext::sizeThatFitsWithinATextureForSize(pixelSizeOfImage_, maximumTextureSize)
                            : ZoCContext::sizeThatFitsWithinATextureForSize(pixelSizeOfImage_);
  bool redraw = false;
  if (fitted.width != pixelSizeOfImage_.width || fitted.height != pixelSizeOfImage_.height) {
    // From here on the picture reports the fitted size; the original size is no longer kept.
    pixelSizeOfImage_ = fitted;
    redraw = true;
  }
  ZoSize textureSize = pixelSizeOfImage_;
  if (smoothlyScaleOutput) {
    // Only the texture grows. A 100x60 picture gets a 128x64 texture and still reports 100x60 to
    // its targets.
    textureSize = ZoSize{static_cast<double>(PowerOfTwoAtLeast(textureSize.width)),
                         static_cast<double>(PowerOfTwoAtLeast(textureSize.height))};
    // Compared with the source image, so one that already has power-of-two sides and fits the
    // limit is uploaded without a redraw.
    redraw = redraw || textureSize.width != image.width || textureSize.height != image.height;
  }
  std::shared_ptr<platform::Image> redrawn;
  if (redraw) {
    redrawn = image.Scaled(static_cast<int>(textureSize.width), static_cast<int>(textureSize.height));
    if (!redrawn) return false;
  }
  const platform::Image& pixels = redrawn ? *redrawn : image;
  // Synchronous, because the block reads the caller's image and locals by reference.
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    outputFramebuffer_ = ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(textureSize, true);
    // The picture keeps this one framebuffer and passes it out again on every hand-over, so it is
    // taken out of reference counting.
    outputFramebuffer_->disableReferenceCounting();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    if (smoothlyScaleOutput) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    // A BGRA row is a multiple of four bytes, so this alignment adds no padding between rows. It
    // is set here because it is context state that other uploads may have changed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pixels.width, pixels.height, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                 pixels.bgra.data());
    // Must follow the upload, since the smaller levels are computed from level 0. The mipmap
    // filter chosen above needs them for the texture to be complete.
    if (smoothlyScaleOutput) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
  return true;
}

bool ZoCPicture::processImageWithCompletionHandler(std::function<void()> completion) {
  hasProcessedImage_ = true;
  // Does not block: if the single slot is taken, the call gives up and the completion is dropped
  // without being run.
  if (!imageUpdateSemaphore_->Wait(0)) return false;
  // A queued hand-over does not keep the picture alive. The semaphore is held separately so that
  // the block can signal it even when the picture is gone.
  std::weak_ptr<ZoCOutput> weak = weak_from_this();
  std::shared_ptr<platform::DispatchSemaphore> semaphore = imageUpdateSemaphore_;
  run_async_on_video_processing_queue([weak, semaphore, completion = std::move(completion)] {
    if (std::shared_ptr<ZoCOutput> self = weak.lock()) {
      auto* picture = static_cast<ZoCPicture*>(self.get());
      // Works on copies, so a target that changes the list while handling its frame does not
      // disturb the loop.
      const std::vector<std::shared_ptr<ZoCInput>> targets = picture->targets_;
      const std::vector<int64_t> indices = picture->targetTextureIndices_;
      for (size_t i = 0; i < targets.size(); ++i) {
        targets[i]->setCurrentlyReceivingMonochromeInput(false);
        targets[i]->setInputSize(picture->pixelSizeOfImage_, indices[i]);
        targets[i]->setInputFramebuffer(picture->outputFramebuffer_, indices[i]);
        // Size and framebuffer have to be in place first, because this call is what makes the
        // target use them.
        targets[i]->newFrameReadyAtTime(platform::MediaTime::Indefinite(), indices[i]);
      }
    }
    // Released before the completion runs, so the completion can start the next hand-over itself.
    // Both steps happen even if the picture no longer exists.
    semaphore->Signal();
    if (completion) completion();
  });
  return true;
}

bool ZoCPicture::processImageUpToFilter(const std::shared_ptr<ZoCFilter>& filter,
                                        std::function<void(std::shared_ptr<ZoCRGBAImage>)> completion) {
  // Requested before the hand-over is queued, so the filter already knows to keep the frame when
  // it draws it.
  filter->useNextFrameForImageCapture();
  // The completion runs on the queue after the hand-over drew the frame, so
  // the read does not wait.
  return processImageWithCompletionHandler([filter, completion = std::move(completion)] {
    std::shared_ptr<ZoCRGBAImage> image = filter->newCGImageFromCurrentlyProcessedOutput();
    if (completion) completion(image);
  });
}

void ZoCPicture::addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) {
  ZoCOutput::addTarget(target, textureLocation);
  if (!target || !hasProcessedImage_) return;
  // The base call has already passed the framebuffer, so size and frame are what remains. Being
  // synchronous, the frame has been delivered when addTarget returns.
  run_sync_on_video_processing_queue([&] {
    target->setInputSize(pixelSizeOfImage_, textureLocation);
    target->newFrameReadyAtTime(platform::MediaTime::Indefinite(), textureLocation);
  });
}

void ZoCPicture::removeAllTargets() {
  ZoCOutput::removeAllTargets();
  // Targets added after this wait for the next hand-over instead of being served at once.
  hasProcessedImage_ = false;
}

}  // namespace zomirel
