/*
 * Smooths a picture by pulling each pixel towards a local mean where the mask varies little, then
 * whitens, reddens and sharpens it. The group makes a mask at a size that may be reduced, blurs it
 * horizontally and then vertically, mixes the result with the original at full size and sharpens
 * that. Each incoming framebuffer fixes the reduction factor, from which the blur filters derive
 * their steps, so the factor is set before the picture goes down the chain. The degrees are kept
 * in the group and handed to the filters as each frame arrives.
 */
#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"

#include <cmath>

#include "beauty/beauty/ZoCImage/ZoCContext.h"

namespace zomirel {

namespace {
// The frame's aspect at which one step spans 4 pixels.
constexpr double kWideAspect = 1.7777777777777777;
// The reduced size's longer side stays below this.
constexpr double kSmoothReducedSideLimit = 960;

// Whether a step of `offset` (texture units) along a side of `size` texels
// is a whole number of texels: taps from a texel centre then fall on texel
// centres.
bool WholeTexels(double offset, double size) {
  // Offsets have been through float, so the product can miss a whole number slightly, hence the
  // tolerance. A step of 2/640 on 640 texels gives 2 and passes; a 4:3 frame reduced by 2 has a
  // step of 1.5 texels and fails.
  const double texels = offset * size;
  return std::abs(texels - std::round(texels)) < 1e-3;
}

// Makes the GL context current before asking, so callers run it on the video-processing queue. A
// missing program gives -1, a location GL ignores.
int32_t SmoothUniform(const std::shared_ptr<ZoCProgram>& program, const char* name) {
  if (!program) return -1;
  ZoCContext::useImageProcessingContext();
  return static_cast<int32_t>(program->uniformIndex(name));
}
}  // namespace

// k is the step in full-size pixels: 4 at 16:9, in either orientation, and 3 at 4:3. Dividing by
// the factor turns it into reduced texels, dividing by a side into texture units. For 640x360 with
// factor 2 that is 2 texels, so 2/640 across and 2/360 down. An empty size or a factor of zero
// gives an empty result instead of a division by zero.
ZoSize ZoCSmoothTexelOffsets(ZoSize reduced, double downSampleFactor) {
  const double w = reduced.width;
  const double h = reduced.height;
  if (w <= 0 || h <= 0 || downSampleFactor <= 0) return ZoSize{};
  const double aspect = w > h ? w / h : h / w;
  const auto q = static_cast<float>(kWideAspect / aspect);
  const double k = 4.0 / q;
  return ZoSize{static_cast<float>(k / downSampleFactor / w), static_cast<float>(k / downSampleFactor / h)};
}

std::shared_ptr<ZoCSmoothHorizontalFilter> ZoCSmoothHorizontalFilter::init() {
  std::shared_ptr<ZoCSmoothHorizontalFilter> filter(new ZoCSmoothHorizontalFilter());
  filter->initWithShaders("zoc_smooth_horizontal_v", "zoc_smooth_horizontal_f");
  run_sync_on_video_processing_queue([&] {
    filter->texelWidthOffsetUniform_ = SmoothUniform(filter->filterProgram_, "texelWidthOffset");
    filter->texelHeightOffsetUniform_ = SmoothUniform(filter->filterProgram_, "texelHeightOffset");
  });
  return filter;
}

void ZoCSmoothHorizontalFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  ZoCFilter::setInputSize(size, textureIndex);
  texelOffsets_ = ZoCSmoothTexelOffsets(sizeOfFBO(), downSampleFactor_);
  setFloat(static_cast<float>(texelOffsets_.width), texelWidthOffsetUniform_, filterProgram_);
  setFloat(static_cast<float>(texelOffsets_.height), texelHeightOffsetUniform_, filterProgram_);
}

bool ZoCSmoothHorizontalFilter::inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const {
  if (textureIndex != 0) return false;
  // The outermost taps lie two steps away: at 640 texels with a step of 2/640, the reach is 4
  // texels to either side and none up or down.
  const ZoSize step = ZoCSmoothTexelOffsets(inputTextureSize_, downSampleFactor_);
  *reach = ZoSize{2 * step.width * inputSize.width, 0};
  return true;
}

bool ZoCSmoothHorizontalFilter::samplesTexelCentresOf(int64_t textureIndex) const {
  return textureIndex == 0 && WholeTexels(texelOffsets_.width, inputTextureSize_.width);
}

std::shared_ptr<ZoCSmoothVerticalFilter> ZoCSmoothVerticalFilter::init() {
  std::shared_ptr<ZoCSmoothVerticalFilter> filter(new ZoCSmoothVerticalFilter());
  filter->initTwoInput("zoc_smooth_vertical_v", "zoc_smooth_vertical_f");
  run_sync_on_video_processing_queue([&] {
    filter->texelWidthOffsetUniform_ = SmoothUniform(filter->filterProgram_, "texelWidthOffset");
    filter->texelHeightOffsetUniform_ = SmoothUniform(filter->filterProgram_, "texelHeightOffset");
    filter->smoothDegreeUniform_ = SmoothUniform(filter->filterProgram_, "smoothDegree");
  });
  return filter;
}

void ZoCSmoothVerticalFilter::setSmoothDegree(double degree) {
  setFloat(static_cast<float>(degree), smoothDegreeUniform_, filterProgram_);
}

void ZoCSmoothVerticalFilter::setInputSize(ZoSize size, int64_t textureIndex) {
  ZoCTwoInputFilter::setInputSize(size, textureIndex);
  texelOffsets_ = ZoCSmoothTexelOffsets(sizeOfFBO(), downSampleFactor_);
  setFloat(static_cast<float>(texelOffsets_.width), texelWidthOffsetUniform_, filterProgram_);
  setFloat(static_cast<float>(texelOffsets_.height), texelHeightOffsetUniform_, filterProgram_);
}

bool ZoCSmoothVerticalFilter::inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const {
  // Input 0, the horizontal mean, is tapped vertically only; input 1, the mask, is tapped in a
  // cross and so reaches both ways.
  if (textureIndex != 0 && textureIndex != 1) return false;
  const ZoSize step = ZoCSmoothTexelOffsets(inputTextureSize_, downSampleFactor_);
  *reach = ZoSize{textureIndex == 0 ? 0 : 2 * step.width * inputSize.width, 2 * step.height * inputSize.height};
  return true;
}

bool ZoCSmoothVerticalFilter::samplesTexelCentresOf(int64_t textureIndex) const {
  const bool down = WholeTexels(texelOffsets_.height, inputTextureSize_.height);
  if (textureIndex == 0) return down;
  return textureIndex == 1 && down && WholeTexels(texelOffsets_.width, inputTextureSize_.width);
}

std::shared_ptr<ZoCSmoothMixFilter> ZoCSmoothMixFilter::init() {
  std::shared_ptr<ZoCSmoothMixFilter> filter(new ZoCSmoothMixFilter());
  filter->initTwoInput(kVertexShader, "zoc_smooth_mix_f");
  run_sync_on_video_processing_queue([&] {
    filter->whiteDegreeUniform_ = SmoothUniform(filter->filterProgram_, "whiteDegree");
    filter->ruddyDegreeUniform_ = SmoothUniform(filter->filterProgram_, "ruddyDegree");
  });
  return filter;
}

// Degree 0 leaves the colour as mixed. The blend towards the lifted colour stops growing at 0.8,
// while contrast and lift go on rising with the degree.
void ZoCSmoothMixFilter::setWhiteDegree(double degree) {
  setFloat(static_cast<float>(degree), whiteDegreeUniform_, filterProgram_);
}

void ZoCSmoothMixFilter::setRuddyDegree(double degree) {
  setFloat(static_cast<float>(degree), ruddyDegreeUniform_, filterProgram_);
}

std::shared_ptr<ZoCSmoothBeautifyFilter> ZoCSmoothBeautifyFilter::initWithSharpnessEnhancement(bool enable) {
  std::shared_ptr<ZoCSmoothBeautifyFilter> group(new ZoCSmoothBeautifyFilter());
  group->enableSharpnessEnhancement_ = enable;
  group->maskFilter_ = ZoCMaskFilter::init();
  group->smoothHorizontalFilter_ = ZoCSmoothHorizontalFilter::init();
  group->smoothVerticalFilter_ = ZoCSmoothVerticalFilter::init();
  group->smoothMixFilter_ = ZoCSmoothMixFilter::init();
  group->sharpenFilter_ = ZoCSharpFilter::init();
  // The two-input filters number their inputs in the order added.
  group->maskFilter_->addTarget(group->smoothHorizontalFilter_);
  // Must come before the mask is added to the same filter: the blurred mean has to be input 0 and
  // the mask input 1, as the shader reads them.
  group->smoothHorizontalFilter_->addTarget(group->smoothVerticalFilter_);
  group->maskFilter_->addTarget(group->smoothVerticalFilter_);
  group->smoothVerticalFilter_->addTarget(group->smoothMixFilter_);
  group->smoothMixFilter_->addTarget(group->sharpenFilter_);
  group->addFilter(group->maskFilter_);
  group->addFilter(group->smoothMixFilter_);
  // The mask filter is listed first because setInputFramebuffer() sets the mixing filter's size
  // when it meets the mask filter, before the mixing filter gets its framebuffer.
  group->setInitialFilters({group->maskFilter_, group->smoothMixFilter_});
  group->setTerminalFilter(group->sharpenFilter_);
  return group;
}

// The mixing filter takes the group's picture as input 1, the original, since its input 0 comes
// from the vertical blur.
int64_t ZoCSmoothBeautifyFilter::initialFilterTextureIndex(const ZoCInput* filter, int64_t textureIndex) const {
  return filter == static_cast<const ZoCInput*>(smoothMixFilter_.get()) ? 1 : textureIndex;
}

void ZoCSmoothBeautifyFilter::setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer,
                                                  int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    if (filter.get() == static_cast<ZoCInput*>(maskFilter_.get()) && framebuffer) {
      imageSize_ = framebuffer->size();
      const double w = imageSize_.width;
      const double h = imageSize_.height;
      const double longer = w > h ? w : h;
      if (w > 0 && h > 0) sharpFactor_ = (w > h ? (w / h) / kWideAspect : (h / w) / 0.5625) * 0.6;
      // Halves until the longer side is strictly below the limit: 1280 gives factor 2 (640x360
      // from 1280x720), 1920 gives 4, and exactly 960 still gives 2.
      double d = 1;
      while (longer / d >= kSmoothReducedSideLimit) d *= 2;
      downSampleFactor_ = d;
      maskFilter_->forceProcessingAtSize(ZoSize{w / d, h / d});
      // Mixing runs at full size, so the original keeps its detail while only the mask and the
      // blurs work on fewer pixels.
      smoothMixFilter_->forceProcessingAtSize(imageSize_);
      smoothHorizontalFilter_->setSampleFactor(d);
      smoothVerticalFilter_->setSampleFactor(d);
    }
    filter->setInputFramebuffer(framebuffer, initialFilterTextureIndex(filter.get(), textureIndex));
  }
}

void ZoCSmoothBeautifyFilter::newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) {
  // Read once, so smoothing and sharpening use the same degree within a frame. At 0 the sharpness
  // is 0 too, and the last filter passes colours through.
  const double smooth = smoothDegree_;
  smoothVerticalFilter_->setSmoothDegree(smooth);
  smoothMixFilter_->setWhiteDegree(whiteDegree_);
  smoothMixFilter_->setRuddyDegree(ruddyDegree_);
  sharpenFilter_->setSharpness(smooth * sharpFactor_);
  for (const auto& filter : initialFilters_) {
    if (filter == inputFilterToIgnoreForUpdates_) continue;
    filter->newFrameReadyAtTime(time, initialFilterTextureIndex(filter.get(), textureIndex));
  }
}

}  // namespace zomirel
