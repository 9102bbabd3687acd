// Beauty style 0: a skin mask at a reduced size, a 5x5 box mean with a
// weight that falls with the local variance and rises with the mask, the
// pixel moved towards its mean by that weight, whitening and ruddiness at
// full size, and sharpening where the pixel was not smoothed.
//
//   group input -> mask (reduced) -> horizontal -> vertical (0)
//                  mask -> vertical (1); vertical -> mix (0)
//   group input -> mix (1) -> sharpen
//
// The reduction d halves the longer side until it is below 960 pixels; one
// blur step spans k full-size pixels, k = 4 for 16:9 frames (3 for 4:3,
// 2.25 for square ones).
#pragma once

#include <atomic>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCMaskFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"
#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"

namespace zomirel {

// The blur step of a reduced size (w, h) and reduction d, in texture units:
// (k / d / w, k / d / h).
ZoSize ZoCSmoothTexelOffsets(ZoSize reduced, double downSampleFactor);

class ZoCSmoothHorizontalFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCSmoothHorizontalFilter> init();
  void setSampleFactor(double factor) { downSampleFactor_ = factor; }
  double downSampleFactor() const { return downSampleFactor_; }
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  // As last sent.
  ZoSize texelOffsets() const { return texelOffsets_; }

 protected:
  // Two steps to either side, across.
  bool inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const override;
  bool drawsOnlyWhatTargetsRead() const override { return true; }
  // A step of whole texels (16:9 frames) puts every tap on a texel centre.
  bool samplesTexelCentresOf(int64_t textureIndex) const override;

 private:
  ZoCSmoothHorizontalFilter() = default;

  int32_t texelWidthOffsetUniform_ = -1;
  int32_t texelHeightOffsetUniform_ = -1;
  double downSampleFactor_ = 1.0;
  ZoSize texelOffsets_;
};

// Input 0 the horizontal mean, input 1 the mask.
class ZoCSmoothVerticalFilter : public ZoCTwoInputFilter {
 public:
  static std::shared_ptr<ZoCSmoothVerticalFilter> init();
  void setSmoothDegree(double degree);
  void setSampleFactor(double factor) { downSampleFactor_ = factor; }
  double downSampleFactor() const { return downSampleFactor_; }
  // Offsets follow any input's size.
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  ZoSize texelOffsets() const { return texelOffsets_; }

 protected:
  // Two steps up and down on the mean; on the mask also two across.
  bool inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const override;
  bool drawsOnlyWhatTargetsRead() const override { return true; }
  // As the horizontal mean's, for the steps each input is sampled with.
  bool samplesTexelCentresOf(int64_t textureIndex) const override;

 private:
  ZoCSmoothVerticalFilter() = default;

  int32_t smoothDegreeUniform_ = -1;
  int32_t texelWidthOffsetUniform_ = -1;
  int32_t texelHeightOffsetUniform_ = -1;
  double downSampleFactor_ = 1.0;
  ZoSize texelOffsets_;
};

// Input 0 the smoothing output, input 1 the full-size frame.
class ZoCSmoothMixFilter : public ZoCTwoInputFilter {
 public:
  static std::shared_ptr<ZoCSmoothMixFilter> init();
  void setWhiteDegree(double degree);
  void setRuddyDegree(double degree);

 protected:
  // Each input is read at the fragment's own position.
  bool samplesTexelCentresOf(int64_t) const override { return true; }
  bool drawsOnlyWhatTargetsRead() const override { return true; }
  bool inputReach(int64_t textureIndex, ZoSize, ZoSize* reach) const override {
    *reach = ZoSize{};
    return textureIndex == 0 || textureIndex == 1;
  }

 private:
  ZoCSmoothMixFilter() = default;

  int32_t whiteDegreeUniform_ = -1;
  int32_t ruddyDegreeUniform_ = -1;
};

class ZoCSmoothBeautifyFilter : public ZoCBeautifyFilter {
 public:
  static std::shared_ptr<ZoCSmoothBeautifyFilter> init() { return initWithSharpnessEnhancement(false); }
  // The flag is kept only: this style always sharpens.
  static std::shared_ptr<ZoCSmoothBeautifyFilter> initWithSharpnessEnhancement(bool enable);

  // Any thread; read at the next frame.
  void setBeautyLevel(float level) override { smoothDegree_ = level; }
  void setWhitenessLevel(float level) override { whiteDegree_ = level; }
  void setRuddinessLevel(float level) override { ruddyDegree_ = level; }

  // The reduction and the forced sizes follow every frame's size.
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;

  double smoothDegree() const { return smoothDegree_; }
  // The group's input is the mix's second input.
  int64_t initialFilterTextureIndex(const ZoCInput* filter, int64_t textureIndex) const override;
  double whiteDegree() const { return whiteDegree_; }
  double ruddyDegree() const { return ruddyDegree_; }
  ZoSize imageSize() const { return imageSize_; }
  double downSampleFactor() const { return downSampleFactor_; }
  double sharpFactor() const { return sharpFactor_; }
  bool enableSharpnessEnhancement() const { return enableSharpnessEnhancement_; }
  const std::shared_ptr<ZoCMaskFilter>& maskFilter() const { return maskFilter_; }
  const std::shared_ptr<ZoCSmoothHorizontalFilter>& smoothHorizontalFilter() const { return smoothHorizontalFilter_; }
  const std::shared_ptr<ZoCSmoothVerticalFilter>& smoothVerticalFilter() const { return smoothVerticalFilter_; }
  const std::shared_ptr<ZoCSmoothMixFilter>& smoothMixFilter() const { return smoothMixFilter_; }
  const std::shared_ptr<ZoCSharpFilter>& sharpenFilter() const { return sharpenFilter_; }

 private:
  ZoCSmoothBeautifyFilter() = default;

  std::atomic<double> smoothDegree_{0};
  std::atomic<double> whiteDegree_{0};
  std::atomic<double> ruddyDegree_{0};
  ZoSize imageSize_;
  double downSampleFactor_ = 1.0;
  double sharpFactor_ = 1.0;
  std::shared_ptr<ZoCMaskFilter> maskFilter_;
  std::shared_ptr<ZoCSmoothHorizontalFilter> smoothHorizontalFilter_;
  std::shared_ptr<ZoCSmoothVerticalFilter> smoothVerticalFilter_;
  std::shared_ptr<ZoCSmoothMixFilter> smoothMixFilter_;
  std::shared_ptr<ZoCSharpFilter> sharpenFilter_;
  bool enableSharpnessEnhancement_ = false;
};

}  // namespace zomirel
