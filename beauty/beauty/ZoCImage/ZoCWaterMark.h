// The watermark stage: a picture placed in a canvas, drawn once per change
// by a UI element and blended over every frame that passes. The canvas is a
// held input of the blend, so frames never wait for it.
#pragma once

#include <memory>

#include "beauty/beauty/ZoCImage/ZoCAlphaBlendFilter.h"
#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCUIElement.h"

namespace zomirel {

class ZoCWaterMark : public ZoCFilterGroup {
 public:
  static std::shared_ptr<ZoCWaterMark> init();

  // `frame` in pixels of a canvas of `containerSize`, origin at the top
  // left.
  void setWaterMarkImage(const std::shared_ptr<platform::Image>& image, ZoRect frame, ZoSize containerSize);
  // Applies from the next frame's size.
  void setWaterMirror(bool mirror) { waterMirror_ = mirror; }
  bool waterMirror() const { return waterMirror_; }

  // The group has one input: whatever index a producer uses, the frame is
  // the blend's input 0 (input 1 is the canvas).
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;

  // Quarter turns 0..3 and a mirror flag as a rotation mode.
  static ZoCRotationMode getRotation(int64_t quarterTurns, bool mirror);

  const std::shared_ptr<ZoCWaterBlendFilter>& alphaBlendFilter() const { return alphaBlendFilter_; }
  const std::shared_ptr<ZoCUIElement>& uiElement() const { return uiElement_; }

 private:
  ZoCWaterMark() = default;

  std::shared_ptr<ZoCWaterBlendFilter> alphaBlendFilter_;
  std::shared_ptr<ZoCUIElement> uiElement_;
  bool waterMirror_ = false;
};

}  // namespace zomirel
