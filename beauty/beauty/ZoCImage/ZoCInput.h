// What every consumer of frames in the filter graph answers to: a producer
// hands each target its framebuffer and size, then tells it the frame is
// ready. All calls come on the video-processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/video/MediaTypes.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoCFramebuffer;

// The eight rotation modes of the graph; any other value draws as mode 0.
using ZoCRotationMode = int32_t;
inline constexpr ZoCRotationMode kZoCNoRotation = 0;
inline constexpr ZoCRotationMode kZoCRotateLeft = 1;
inline constexpr ZoCRotationMode kZoCRotateRight = 2;
inline constexpr ZoCRotationMode kZoCFlipVertical = 3;
inline constexpr ZoCRotationMode kZoCFlipHorizonal = 4;
inline constexpr ZoCRotationMode kZoCRotateRightFlipVertical = 5;
inline constexpr ZoCRotationMode kZoCRotateRightFlipHorizontal = 6;
inline constexpr ZoCRotationMode kZoCRotate180 = 7;

bool ZoCRotationSwapsWidthAndHeight(ZoCRotationMode mode);

class ZoCInput {
 public:
  virtual ~ZoCInput() = default;
  virtual void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) = 0;
  virtual void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) = 0;
  virtual int64_t nextAvailableTextureIndex() = 0;
  virtual void setInputSize(ZoSize size, int64_t textureIndex) = 0;
  virtual void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) = 0;
  // Zero for no cap.
  virtual ZoSize maximumOutputSize() = 0;
  virtual void endProcessing() = 0;
  virtual bool shouldIgnoreUpdatesToThisTarget() const = 0;
  virtual bool enabled() const = 0;
  virtual bool wantsMonochromeInput() = 0;
  virtual void setCurrentlyReceivingMonochromeInput(bool monochrome) = 0;
  // Whether this target can take its next frame as a region of the
  // framebuffer it is handed, so that a producer that would only cut, turn
  // or scale can pass its own input on and save a draw. False (the
  // default): the target needs the frame drawn.
  virtual bool takesInputTextureRegion(int64_t /*textureIndex*/) const { return false; }
  // For the next frame only: `coordinates` (bottom-left, bottom-right,
  // top-left, top-right, as a crop would draw with) map the target's input,
  // of the size it was told, into the framebuffer's texture. Only called on
  // a target that takes regions.
  virtual void setInputTextureRegion(const float* /*coordinates*/, int64_t /*textureIndex*/) {}
  // Whether the next frame, given in a framebuffer of `inputSize`, will be
  // read only inside `region` (its pixels, the first row 0), so that its
  // producer may leave the rest undrawn. False (the default): all of it.
  virtual bool readsOnlyInputRegion(ZoSize /*inputSize*/, int64_t /*textureIndex*/, ZoRect* /*region*/) {
    return false;
  }
};

}  // namespace zomirel
