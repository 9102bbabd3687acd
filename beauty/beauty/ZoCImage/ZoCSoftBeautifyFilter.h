// Beauty style 1: one-pass smoothing of the green channel's high pass,
// whitening and ruddiness ("zoc_soft_beauty_f"), optionally followed by the
// sharpen filter. The levels are kept by the group and reach the shaders at
// the start of the next frame.
#pragma once

#include <atomic>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCSharpFilter.h"

namespace zomirel {

class ZoCSoftSmoothFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCSoftSmoothFilter> init();

  // The taps lie in units of two input pixels, counted on the input as it
  // arrives (not turned by the input's rotation).
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  // Each stores its level and sends all three.
  void setBeautyLevel(double level);
  void setBrightLevel(double level);
  void setToneLevel(double level);
  // "params" = (beauty, white, tone, 1).
  void setParams(double beauty, double white, double tone);
  void setMixratio(double ratio) { mixratio_ = ratio; }
  double beautyLevel() const { return beautyLevel_; }
  double brightLevel() const { return brightLevel_; }
  double toneLevel() const { return toneLevel_; }
  double mixratio() const { return mixratio_; }
  // Texture units per step, as last sent.
  ZoSize singleStepOffset() const { return singleStepOffset_; }

 private:
  ZoCSoftSmoothFilter() = default;

  int32_t singleStepOffsetUniform_ = -1;
  int32_t paramsUniform_ = -1;
  double beautyLevel_ = 0;
  double brightLevel_ = 0;
  double toneLevel_ = 0;
  double mixratio_ = 0;
  ZoSize singleStepOffset_;
};

class ZoCSoftBeautifyFilter : public ZoCBeautifyFilter {
 public:
  static std::shared_ptr<ZoCSoftBeautifyFilter> init() { return initWithSharpnessEnhancement(false); }
  static std::shared_ptr<ZoCSoftBeautifyFilter> initWithSharpnessEnhancement(bool enable);

  // Any thread; read at the next frame.
  void setBeautyLevel(float level) override { smoothDegree_ = level; }
  void setWhitenessLevel(float level) override { whiteDegree_ = level; }
  void setRuddinessLevel(float level) override { ruddyDegree_ = level; }
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;

  double smoothDegree() const { return smoothDegree_; }
  double whiteDegree() const { return whiteDegree_; }
  double ruddyDegree() const { return ruddyDegree_; }
  double sharpFactor() const { return sharpFactor_; }
  bool enableSharpnessEnhancement() const { return enableSharpnessEnhancement_; }
  const std::shared_ptr<ZoCSoftSmoothFilter>& smoothFilter() const { return smoothFilter_; }
  // Null without sharpness enhancement.
  const std::shared_ptr<ZoCSharpFilter>& sharpenFilter() const { return sharpenFilter_; }

 private:
  ZoCSoftBeautifyFilter() = default;

  std::atomic<double> smoothDegree_{0};
  std::atomic<double> whiteDegree_{0};
  std::atomic<double> ruddyDegree_{0};
  double sharpFactor_ = 0.4;
  std::shared_ptr<ZoCSoftSmoothFilter> smoothFilter_;
  std::shared_ptr<ZoCSharpFilter> sharpenFilter_;
  bool enableSharpnessEnhancement_ = false;
};

}  // namespace zomirel
