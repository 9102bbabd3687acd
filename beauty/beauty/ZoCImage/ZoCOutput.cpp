/*
 * Keeps one producer's list of targets, hands them its framebuffer and turns drawn output back
 * into pictures. targets_ and targetTextureIndices_ are parallel vectors, so adding and removing
 * change both inside one block on the video-processing queue. A target receives the current
 * framebuffer when it is added and again through notifyTargetsAboutNewOutputTexture; when it is
 * removed, its size and rotation are reset. The picture functions depend on
 * newCGImageFromCurrentlyProcessedOutput, whose base version returns null, and that null passes
 * through to the caller.
 */
#include "beauty/beauty/ZoCImage/ZoCOutput.h"

#include <algorithm>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCPicture.h"
#include "platform/gl/GL.h"

namespace zomirel {

// True for the four modes that include a quarter turn, where a 640x480 frame comes out as 480x640;
// any other mode gives false.
bool ZoCRotationSwapsWidthAndHeight(ZoCRotationMode mode) {
  return mode == kZoCRotateLeft || mode == kZoCRotateRight || mode == kZoCRotateRightFlipVertical ||
         mode == kZoCRotateRightFlipHorizontal;
}

namespace {
// Read-back pixels are RGBA with the frame's first row first, as the
// graph draws it; the engine's pictures are BGRA in the same row order.
std::shared_ptr<platform::Image> OutputPictureOf(const std::shared_ptr<ZoCRGBAImage>& read) {
  // A null or empty read-back becomes a null picture here, so callers pass their result in
  // unchecked.
  if (!read || read->width <= 0 || read->height <= 0) return nullptr;
  std::vector<uint8_t> bgra(read->bytes.size());
  for (size_t i = 0; i + 3 < read->bytes.size(); i += 4) {
    // Red and blue trade places while green and alpha stay: bytes 10, 20, 30, 255 become 30, 20,
    // 10, 255.
    bgra[i] = read->bytes[i + 2];
    bgra[i + 1] = read->bytes[i + 1];
    bgra[i + 2] = read->bytes[i];
    bgra[i + 3] = read->bytes[i + 3];
  }
  return platform::Image::FromBgra(read->width, read->height, std::move(bgra));
}
}  // namespace

ZoCOutput::ZoCOutput() : outputTextureOptions_(ZoCDefaultTextureOptions()) {}

std::shared_ptr<platform::Image> ZoCOutput::imageFromCurrentFramebuffer() {
  return OutputPictureOf(newCGImageFromCurrentlyProcessedOutput());
}

std::shared_ptr<platform::Image> ZoCOutput::imageFromCurrentFramebufferWithOrientation(int /*orientation*/) {
  return imageFromCurrentFramebuffer();
}

std::shared_ptr<ZoCRGBAImage> ZoCOutput::newCGImageByFilteringCGImage(const std::shared_ptr<platform::Image>& image) {
  // The cast goes sideways from the output base to the input base, so it succeeds only for a stage
  // that derives from both. shared_from_this needs the stage to be owned by a shared_ptr already.
  std::shared_ptr<ZoCInput> self = std::dynamic_pointer_cast<ZoCInput>(shared_from_this());
  if (!self) return nullptr;
  std::shared_ptr<ZoCPicture> picture = ZoCPicture::initWithImage(image);
  if (!picture) return nullptr;
  // Asked for before the hand-over, so that the frame drawn for this picture is the one kept.
  useNextFrameForImageCapture();
  picture->addTarget(self);
  // Only queues the hand-over. The queued block holds the picture weakly, so the local pointer has
  // to stay alive until the read below has returned.
  picture->processImage();
  std::shared_ptr<ZoCRGBAImage> filtered = newCGImageFromCurrentlyProcessedOutput();
  // Undoes the temporary link, which also resets this stage's size and rotation for that input and
  // calls its endProcessing.
  picture->removeTarget(self);
  return filtered;
}

std::shared_ptr<platform::Image> ZoCOutput::imageByFilteringImage(const std::shared_ptr<platform::Image>& image) {
  return OutputPictureOf(newCGImageByFilteringCGImage(image));
}

bool ZoCOutput::regionTargetsReadAtSize(ZoSize size, bool askIgnoredTarget, ZoRect* region) {
  if (frameProcessingCompletionBlock_ || usingNextFrameForImageCapture_) return false;
  RegionBounds bounds;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (!askIgnoredTarget && targets_[i].get() == targetToIgnoreForUpdates_) continue;
    ZoRect r;
    // One target that cannot name its region means the whole output is needed; `region` is left
    // unwritten on any false return.
    if (!targets_[i]->readsOnlyInputRegion(size, targetTextureIndices_[i], &r)) return false;
    bounds.add(r);
  }
  // No target was asked, for example because the only one listed is the ignored one, so there is
  // no region to report.
  if (!bounds.any) return false;
  *region = bounds.rect();
  return true;
}

void ZoCOutput::RegionBounds::add(const ZoRect& r) {
  // The first rectangle replaces the initial zeros; otherwise the origin would be part of every
  // union. Adding {10, 10, 20, 20} and then {40, 5, 10, 10} gives edges 10, 5, 50, 30, so rect()
  // returns {10, 5, 40, 25}.
  x0 = any ? std::min(x0, r.x) : r.x;
  y0 = any ? std::min(y0, r.y) : r.y;
  x1 = any ? std::max(x1, r.x + r.width) : r.x + r.width;
  y1 = any ? std::max(y1, r.y + r.height) : r.y + r.height;
  any = true;
}

ZoCOutput::~ZoCOutput() {
  // Not virtual dispatch here: a group's members are gone by now.
  ZoCOutput::removeAllTargets();
}

void ZoCOutput::addTarget(const std::shared_ptr<ZoCInput>& target) {
  if (!target) return;
  const int64_t index = target->nextAvailableTextureIndex();
  // A virtual call, so a subclass that overrides the two-argument form, as ZoCPicture does, also
  // sees targets added this way.
  addTarget(target, index);
  if (target->shouldIgnoreUpdatesToThisTarget()) setTargetToIgnoreForUpdates(target.get());
}

void ZoCOutput::addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) {
  if (!target) return;
  run_sync_on_video_processing_queue([&] {
    for (const auto& listed : targets_) {
      // The location is not compared: a target listed at input 0 is not added again at input 1.
      if (listed == target) return;
    }
    cachedMaximumOutputSize_ = ZoSize{};
    setInputFramebufferForTarget(target.get(), textureLocation);
    targets_.push_back(target);
    targetTextureIndices_.push_back(textureLocation);
    // One target that does not want monochrome input turns the flag off for the whole list.
    allTargetsWantMonochromeData_ = allTargetsWantMonochromeData_ && target->wantsMonochromeInput();
  });
}

void ZoCOutput::removeTarget(const std::shared_ptr<ZoCInput>& target) {
  if (!target) return;
  run_sync_on_video_processing_queue([&] {
    size_t position = 0;
    while (position < targets_.size() && targets_[position] != target) ++position;
    if (position == targets_.size()) return;
    // The pointer owns nothing, so it must not outlast the listing: a later object at the same
    // address would compare equal.
    if (targetToIgnoreForUpdates_ == target.get()) targetToIgnoreForUpdates_ = nullptr;
    cachedMaximumOutputSize_ = ZoSize{};
    const int64_t index = targetTextureIndices_[position];
    target->setInputSize(ZoSize{}, index);
    target->setInputRotation(kZoCNoRotation, index);
    targetTextureIndices_.erase(targetTextureIndices_.begin() + static_cast<std::ptrdiff_t>(position));
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(position));
    // Comes last, when the target is already off the list and its input has been reset.
    target->endProcessing();
  });
}

void ZoCOutput::removeAllTargets() {
  if (targets_.empty()) return;
  run_sync_on_video_processing_queue([&] {
    cachedMaximumOutputSize_ = ZoSize{};
    for (size_t i = 0; i < targets_.size(); ++i) {
      targets_[i]->setInputSize(ZoSize{}, targetTextureIndices_[i]);
      targets_[i]->setInputRotation(kZoCNoRotation, targetTextureIndices_[i]);
    }
    targets_.clear();
    targetTextureIndices_.clear();
    allTargetsWantMonochromeData_ = true;
  });
}

std::vector<std::shared_ptr<ZoCInput>> ZoCOutput::targets() const {
  std::vector<std::shared_ptr<ZoCInput>> copy;
  // Copied on the queue, so the caller can walk the result while targets are being added or
  // removed.
  run_sync_on_video_processing_queue([&] { copy = targets_; });
  return copy;
}

void ZoCOutput::setInputFramebufferForTarget(ZoCInput* target, int64_t index) {
  // Goes through the virtual getter rather than outputFramebuffer_, so a subclass can supply a
  // different framebuffer.
  target->setInputFramebuffer(framebufferForOutput(), index);
}

void ZoCOutput::notifyTargetsAboutNewOutputTexture() {
  for (size_t i = 0; i < targets_.size(); ++i) setInputFramebufferForTarget(targets_[i].get(), targetTextureIndices_[i]);
}

void ZoCOutput::setOutputTextureOptions(const GPUTextureOptions& options) {
  outputTextureOptions_ = options;
  run_sync_on_video_processing_queue([this] {
    // Without a texture the options are just kept. An existing texture takes over the two wrap
    // modes only.
    if (!outputFramebuffer_ || outputFramebuffer_->texture() == 0) return;
    ZoCContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(outputTextureOptions_.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(outputTextureOptions_.wrapT));
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

}  // namespace zomirel
