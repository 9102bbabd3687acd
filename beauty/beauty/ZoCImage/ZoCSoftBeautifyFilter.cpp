/*
 * Builds the one-pass smoothing filter and the group around it, with a sharpen filter behind it on
 * request. The frame size sets the sampling step, while the levels wait in the group until a frame
 * arrives, go to the filters, and are followed by the base group's drawing.
 */
#include "beauty/beauty/ZoCImage/ZoCSoftBeautifyFilter.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"

namespace zomirel {

std::shared_ptr<ZoCSoftSmoothFilter> ZoCSoftSmoothFilter::init() {
  std::shared_ptr<ZoCSoftSmoothFilter> filter(new ZoCSoftSmoothFilter());
  filter->initWithShaders(ZoCDefaultVertexShader(), "zoc_soft_beauty_f");
  run_sync_on_video_processing_queue([&] {
    // Without a program both uniform indices stay -1, and the filter is still returned.
    if (!filter->filterProgram_) return;
    ZoCContext::useImageProcessingContext();
    filter->singleStepOffsetUniform_ =
        static_cast<int32_t>(filter->filterProgram_->uniformIndex("singleStepOffset"));
    filter->paramsUniform_ = static_cast<int32_t>(filter->filterProgram_->uniformIndex("params"));
  });
  return filter;
}

void ZoCSoftSmoothFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  ZoCFilter::setInputSize(size, textureIndex);
  // An empty size would divide by zero, so the last step is kept. 1280x720 gives 2 / 1280 and 2 /
  // 720.
  if (size.width <= 0 || size.height <= 0) return;
  inputTextureSize_ = size;
  singleStepOffset_ = ZoSize{2.0 / size.width, 2.0 / size.height};
  setSize(singleStepOffset_, singleStepOffsetUniform_, filterProgram_);
}

void ZoCSoftSmoothFilter::setBeautyLevel(double level) {
  beautyLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

void ZoCSoftSmoothFilter::setBrightLevel(double level) {
  brightLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

void ZoCSoftSmoothFilter::setToneLevel(double level) {
  toneLevel_ = level;
  setParams(beautyLevel_, brightLevel_, toneLevel_);
}

// Sends without storing: the next level setter sends the stored levels again and replaces these.
void ZoCSoftSmoothFilter::setParams(double beauty, double white, double tone) {
  setVec4(ZoSVector4{static_cast<float>(beauty), static_cast<float>(white), static_cast<float>(tone), 1.0f},
          paramsUniform_, filterProgram_);
}

std::shared_ptr<ZoCSoftBeautifyFilter> ZoCSoftBeautifyFilter::initWithSharpnessEnhancement(bool enable) {
  std::shared_ptr<ZoCSoftBeautifyFilter> group(new ZoCSoftBeautifyFilter());
  group->enableSharpnessEnhancement_ = enable;
  group->smoothFilter_ = ZoCSoftSmoothFilter::init();
  group->addFilter(group->smoothFilter_);
  group->setInitialFilters({group->smoothFilter_});
  if (enable) {
    group->sharpenFilter_ = ZoCSharpFilter::init();
    group->addFilter(group->sharpenFilter_);
    group->smoothFilter_->addTarget(group->sharpenFilter_);
    group->setTerminalFilter(group->sharpenFilter_);
  } else {
    group->setTerminalFilter(group->smoothFilter_);
  }
  return group;
}

void ZoCSoftBeautifyFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  // Each setter sends all three levels, so only the last call carries the complete new set. All of
  // it has to precede the base call, which passes the frame on. Beauty 0.5 gives sharpness 0.5 *
  // 0.4 = 0.2.
  smoothFilter_->setToneLevel(ruddyDegree_);
  smoothFilter_->setBrightLevel(whiteDegree_);
  smoothFilter_->setBeautyLevel(smoothDegree_);
  if (sharpenFilter_) sharpenFilter_->setSharpness(smoothDegree_ * sharpFactor_);
  ZoCFilterGroup::newFrameReadyAtTime(time, textureIndex);
}

}  // namespace zomirel
