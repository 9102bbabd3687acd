// Anything that produces frames in the filter graph: it draws into its
// output framebuffer, keeps it from frame to frame and hands it to its
// targets in the order they were added. Target changes reach the
// video-processing queue synchronously, so they are complete on return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"
#include "beauty/beauty/ZoCImage/ZoCInput.h"
#include "platform/image/Image.h"

namespace zomirel {

class ZoCOutput : public std::enable_shared_from_this<ZoCOutput> {
 public:
  // Called once per frame, before any target hears of it.
  using CompletionBlock = std::function<void(ZoCOutput* output, platform::MediaTime time)>;

  // Removes every target first.
  virtual ~ZoCOutput();
  ZoCOutput(const ZoCOutput&) = delete;
  ZoCOutput& operator=(const ZoCOutput&) = delete;

  // At the target's next free input; a target that ignores updates becomes
  // the one target to skip.
  virtual void addTarget(const std::shared_ptr<ZoCInput>& target);
  // Nothing for a target already listed; otherwise hands it the current
  // output framebuffer.
  virtual void addTarget(const std::shared_ptr<ZoCInput>& target, int64_t textureLocation);
  // The target hears a zero size, rotation 0 and endProcessing.
  virtual void removeTarget(const std::shared_ptr<ZoCInput>& target);
  // Every target hears a zero size and rotation 0 only.
  virtual void removeAllTargets();
  virtual std::vector<std::shared_ptr<ZoCInput>> targets() const;
  void setInputFramebufferForTarget(ZoCInput* target, int64_t index);
  virtual std::shared_ptr<ZoCFramebuffer> framebufferForOutput() const { return outputFramebuffer_; }
  virtual void removeOutputFramebuffer() { outputFramebuffer_.reset(); }
  void notifyTargetsAboutNewOutputTexture();
  void setOutputTextureOptions(const GPUTextureOptions& options);
  const GPUTextureOptions& outputTextureOptions() const { return outputTextureOptions_; }
  virtual void forceProcessingAtSize(ZoSize) {}
  virtual void forceProcessingAtSizeRespectingAspectRatio(ZoSize) {}
  virtual void useNextFrameForImageCapture() {}
  virtual std::shared_ptr<ZoCRGBAImage> newCGImageFromCurrentlyProcessedOutput() { return nullptr; }
  // The current output read back as a picture (BGRA, first row first);
  // null as newCGImageFromCurrentlyProcessedOutput gives nothing. The
  // orientation is not used.
  std::shared_ptr<platform::Image> imageFromCurrentFramebuffer();
  std::shared_ptr<platform::Image> imageFromCurrentFramebufferWithOrientation(int orientation);
  // `image` run through this stage as its next frame: a still picture made
  // of it is handed to this stage, and what the stage draws is read back.
  // Null for no image, a stage that takes no input (a source), or a frame
  // that did not come within the stage's capture timeout. Not called from
  // inside a frame's hand-off: the picture's hand-over is a frame of its own.
  std::shared_ptr<ZoCRGBAImage> newCGImageByFilteringCGImage(const std::shared_ptr<platform::Image>& image);
  std::shared_ptr<platform::Image> imageByFilteringImage(const std::shared_ptr<platform::Image>& image);
  bool providesMonochromeOutput() const { return false; }

  bool shouldSmoothlyScaleOutput() const { return shouldSmoothlyScaleOutput_; }
  void setShouldSmoothlyScaleOutput(bool value) { shouldSmoothlyScaleOutput_ = value; }
  virtual bool shouldIgnoreUpdatesToThisTarget() const { return shouldIgnoreUpdatesToThisTarget_; }
  void setShouldIgnoreUpdatesToThisTarget(bool value) { shouldIgnoreUpdatesToThisTarget_ = value; }
  ZoCInput* targetToIgnoreForUpdates() const { return targetToIgnoreForUpdates_; }
  virtual void setTargetToIgnoreForUpdates(ZoCInput* target) { targetToIgnoreForUpdates_ = target; }
  virtual CompletionBlock frameProcessingCompletionBlock() const { return frameProcessingCompletionBlock_; }
  virtual void setFrameProcessingCompletionBlock(CompletionBlock block) {
    frameProcessingCompletionBlock_ = std::move(block);
  }
  virtual bool enabled() const { return enabled_; }
  void setEnabled(bool value) { enabled_ = value; }
  bool allTargetsWantMonochromeData() const { return allTargetsWantMonochromeData_; }
  ZoSize inputTextureSize() const { return inputTextureSize_; }

 protected:
  ZoCOutput();
  // The part of an output of `size` that the targets read, united
  // (ZoCInput::readsOnlyInputRegion), when every one of them says and no
  // completion block or image capture reads the output itself. The target
  // to ignore for updates is asked only with `askIgnoredTarget`: a producer
  // that hands it the framebuffer without the frame must ask it too.
  bool regionTargetsReadAtSize(ZoSize size, bool askIgnoredTarget, ZoRect* region);
  // The smallest rectangle holding every rectangle added.
  struct RegionBounds {
    bool any = false;
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    void add(const ZoRect& r);
    ZoRect rect() const { return ZoRect{x0, y0, x1 - x0, y1 - y0}; }
  };

  std::shared_ptr<ZoCFramebuffer> outputFramebuffer_;
  std::vector<std::shared_ptr<ZoCInput>> targets_;
  std::vector<int64_t> targetTextureIndices_;
  ZoSize inputTextureSize_;
  ZoSize cachedMaximumOutputSize_;
  ZoSize forcedMaximumSize_;
  bool overrideInputSize_ = false;
  bool allTargetsWantMonochromeData_ = true;
  bool usingNextFrameForImageCapture_ = false;
  bool shouldSmoothlyScaleOutput_ = false;
  bool shouldIgnoreUpdatesToThisTarget_ = false;
  bool enabled_ = true;
  // Compared only, never called through: not an owner.
  ZoCInput* targetToIgnoreForUpdates_ = nullptr;
  CompletionBlock frameProcessingCompletionBlock_;
  GPUTextureOptions outputTextureOptions_;
};

}  // namespace zomirel
