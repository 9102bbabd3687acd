#include "beauty/beauty/ZoCImage/ZoCOutput.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"

namespace zomirel {

bool ZoCRotationSwapsWidthAndHeight(ZoCRotationMode mode) {
  return mode == kZoCRotateLeft || mode == kZoCRotateRight || mode == kZoCRotateRightFlipVertical ||
         mode == kZoCRotateRightFlipHorizontal;
}

ZoCOutput::ZoCOutput() : outputTextureOptions_(ZoCDefaultTextureOptions()) {}

ZoCOutput::~ZoCOutput() {
  // Not virtual dispatch here: a group's members are gone by now.
  ZoCOutput::removeAllTargets();
}

void ZoCOutput::addTarget(const std::shared_ptr<ZoCInput>& target) {
  if (!target) return;
  const int64_t index = target->nextAvailableTextureIndex();
  addTarget(target, index);
  if (target->shouldIgnoreUpdatesToThisTarget()) setTargetToIgnoreForUpdates(target.get());
}

void ZoCOutput::addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation) {
  if (!target) return;
  run_sync_on_video_processing_queue([&] {
    for (const auto& listed : targets_) {
      if (listed == target) return;
    }
    cachedMaximumOutputSize_ = ZoSize{};
    setInputFramebufferForTarget(target.get(), textureLocation);
    targets_.push_back(target);
    targetTextureIndices_.push_back(textureLocation);
    allTargetsWantMonochromeData_ = allTargetsWantMonochromeData_ && target->wantsMonochromeInput();
  });
}

void ZoCOutput::removeTarget(const std::shared_ptr<ZoCInput>& target) {
  if (!target) return;
  run_sync_on_video_processing_queue([&] {
    size_t position = 0;
    while (position < targets_.size() && targets_[position] != target) ++position;
    if (position == targets_.size()) return;
    if (targetToIgnoreForUpdates_ == target.get()) targetToIgnoreForUpdates_ = nullptr;
    cachedMaximumOutputSize_ = ZoSize{};
    const int64_t index = targetTextureIndices_[position];
    target->setInputSize(ZoSize{}, index);
    target->setInputRotation(kZoCNoRotation, index);
    targetTextureIndices_.erase(targetTextureIndices_.begin() + static_cast<std::ptrdiff_t>(position));
    targets_.erase(targets_.begin() + static_cast<std::ptrdiff_t>(position));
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
  run_sync_on_video_processing_queue([&] { copy = targets_; });
  return copy;
}

void ZoCOutput::setInputFramebufferForTarget(ZoCInput* target, int64_t index) {
  target->setInputFramebuffer(framebufferForOutput(), index);
}

void ZoCOutput::notifyTargetsAboutNewOutputTexture() {
  for (size_t i = 0; i < targets_.size(); ++i) setInputFramebufferForTarget(targets_[i].get(), targetTextureIndices_[i]);
}

void ZoCOutput::setOutputTextureOptions(const GPUTextureOptions& options) {
  outputTextureOptions_ = options;
  run_sync_on_video_processing_queue([this] {
    if (!outputFramebuffer_ || outputFramebuffer_->texture() == 0) return;
    ZoCContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(outputTextureOptions_.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(outputTextureOptions_.wrapT));
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

}  // namespace zomirel
