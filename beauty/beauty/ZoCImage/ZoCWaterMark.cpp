/*
 * Wraps one blend filter as a group: video frames enter at input 0, and a UI element feeds the
 * watermark canvas to input 1. The blend is both the initial and the terminal filter, so its
 * output is the group's. The forwarding overrides replace the caller's index with 0, which keeps
 * producers off the canvas input.
 */
#include "beauty/beauty/ZoCImage/ZoCWaterMark.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"

namespace zomirel {

std::shared_ptr<ZoCWaterMark> ZoCWaterMark::init() {
  std::shared_ptr<ZoCWaterMark> group(new ZoCWaterMark());
  group->alphaBlendFilter_ = ZoCWaterBlendFilter::init();
  group->alphaBlendFilter_->setMix(1.0);
  group->alphaBlendFilter_->disableSecondFrameCheck();
  group->uiElement_ = ZoCUIElement::init();
  group->uiElement_->addTarget(group->alphaBlendFilter_, 1);
  group->addFilter(group->alphaBlendFilter_);
  group->setInitialFilters({group->alphaBlendFilter_});
  group->setTerminalFilter(group->alphaBlendFilter_);
  return group;
}

void ZoCWaterMark::setWaterMarkImage(const std::shared_ptr<platform::Image>& image, ZoRect frame,
                                     ZoSize containerSize) {
  uiElement_->updateWithImage(image, frame, containerSize);
}

ZoCRotationMode ZoCWaterMark::getRotation(int64_t quarterTurns, bool mirror) {
  if (mirror) {
    switch (quarterTurns) {
      case 0:
        return kZoCFlipHorizonal;
      case 1:
        return kZoCRotateRightFlipVertical;
      case 2:
        return kZoCFlipVertical;
      case 3:
        return kZoCRotateRightFlipHorizontal;
      // Outside 0..3 the mirror flag is lost too: four turns with mirror give no rotation.
      default:
        return kZoCNoRotation;
    }
  }
  switch (quarterTurns) {
    case 1:
      return kZoCRotateRight;
    case 2:
      return kZoCRotate180;
    case 3:
      return kZoCRotateLeft;
    default:
      return kZoCNoRotation;
  }
}

void ZoCWaterMark::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t) {
  ZoCFilterGroup::setInputFramebuffer(framebuffer, 0);
}

void ZoCWaterMark::setInputSize(ZoSize size, int64_t) {
  // The mirror flag is read here, so a change shows once a size is next announced. With zero turns
  // the canvas is either flipped horizontally or left as it is; the video's own rotation is
  // untouched.
  alphaBlendFilter_->setInputRotation(getRotation(0, waterMirror_), 1);
  ZoCFilterGroup::setInputSize(size, 0);
}

void ZoCWaterMark::setInputRotation(ZoCRotationMode mode, int64_t) { ZoCFilterGroup::setInputRotation(mode, 0); }

void ZoCWaterMark::newFrameReadyAtTime(platform::MediaTime time, int64_t) {
  ZoCFilterGroup::newFrameReadyAtTime(time, 0);
}

}  // namespace zomirel
