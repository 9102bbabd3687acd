// Beauty style 2: a local mean and a local variance of the frame at a
// reduced size (shorter side 360), then at full size in one pass: skin
// pixels blended towards the mean where the variance is low, detail put
// back by a variance-gated high pass, whitening and ruddiness.
//
//   group input -> smoothBlur (mean) -> border (1), smooth (1)
//   group input -> border (0) -> borderBlur (variance) -> smooth (2)
//   group input -> smooth (0)
//
// Levels reach the smooth filter at once and its shader at its next frame;
// the sharpness-enhancement flag plays no part.
#pragma once

#include <atomic>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilterGroup.h"
#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"
#include "beauty/beauty/ZoCImage/ZoCTwoPassFilter.h"

namespace zomirel {

// The size the mean and variance work at: scaled so that the shorter side
// is at most 360, each side rounded to the nearest pixel.
ZoSize FwBeautyReducedSize(ZoSize input);

// A 9-tap box blur, vertical then horizontal, 1.5 texels apart.
class FwBeautyBlurFilter : public ZoCTwoPassTextureSamplingFilter {
 public:
  static std::shared_ptr<FwBeautyBlurFilter> init();
  ZoSize sizeOfFBO() override { return FwBeautyReducedSize(inputTextureSize_); }
  ZoSize outputFrameSize() const override { return FwBeautyReducedSize(inputTextureSize_); }

 private:
  FwBeautyBlurFilter() = default;
};

// The squared, amplified difference between the frame (0) and its mean (1).
class FwBeautyBorderFilter : public ZoCTwoInputFilter {
 public:
  static std::shared_ptr<FwBeautyBorderFilter> init();
  ZoSize sizeOfFBO() override { return FwBeautyReducedSize(inputTextureSize_); }
  ZoSize outputFrameSize() const override { return FwBeautyReducedSize(inputTextureSize_); }

 private:
  FwBeautyBorderFilter() = default;
};

// Input 0 the frame, 1 its mean, 2 its variance.
class FwBeautySmoothFilter : public ZoCThreeInputFilter {
 public:
  static std::shared_ptr<FwBeautySmoothFilter> init();

  // Any of these reaches the shader at the next announcement.
  void setBlurStrength(double value) { blurStrength_ = value; }
  void setSharpenStrength(double value) { sharpenStrength_ = value; }
  void setWhitenStrength(double value) { whitenStrength_ = value; }
  void setRedStrength(double value) { redStrength_ = value; }
  // Neighbour steps of the sharpening are 1 / this size; zero: the output's.
  void setSharpenSize(ZoSize size) { sharpenSize_ = size; }
  double blurStrength() const { return blurStrength_; }
  double sharpenStrength() const { return sharpenStrength_; }
  double whitenStrength() const { return whitenStrength_; }
  double redStrength() const { return redStrength_; }
  ZoSize sharpenSize() const { return sharpenSize_; }

  // "blurStrength" and "sharpenStrength" (0.3 x blur strength squared); the
  // flag is not used.
  void updateBlurAndSharpenStrength(bool force);
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  // The uniform values as last sent, for checks.
  float sentSharpenStrength() const { return sentSharpenStrength_; }
  ZoSize sentTexelOffsets() const { return sentTexelOffsets_; }

 private:
  FwBeautySmoothFilter() = default;

  int32_t blurStrengthUniform_ = -1;
  int32_t sharpenStrengthUniform_ = -1;
  int32_t whitenStrengthUniform_ = -1;
  int32_t redStrengthUniform_ = -1;
  int32_t texelWidthOffsetUniform_ = -1;
  int32_t texelHeightOffsetUniform_ = -1;
  std::atomic<double> blurStrength_{0};
  std::atomic<double> sharpenStrength_{0};
  std::atomic<double> whitenStrength_{0};
  std::atomic<double> redStrength_{0};
  ZoSize sharpenSize_{360, 640};
  float sentSharpenStrength_ = 0;
  ZoSize sentTexelOffsets_;
};

class ZoCFenwaFilter : public ZoCBeautifyFilter {
 public:
  static std::shared_ptr<ZoCFenwaFilter> init();
  // The flag is ignored; all levels 0.
  static std::shared_ptr<ZoCFenwaFilter> initWithSharpnessEnhancement(bool enable);

  void setBeautyLevel(float level) override { smoothFilter_->setBlurStrength(level); }
  void setWhitenessLevel(float level) override { smoothFilter_->setWhitenStrength(level); }
  void setRuddinessLevel(float level) override { smoothFilter_->setRedStrength(level); }
  void setSmoothBlurAlpha(double alpha);
  void setSmoothSharpenSize(ZoSize size);
  void setSmoothSharpenStrength(double strength);
  void updateBlurAndSharpenStrength(bool force) { smoothFilter_->updateBlurAndSharpenStrength(force); }
  // Connects the graph afresh.
  void updateFilterChain();

  double smoothBlurAlpha() const { return smoothBlurAlpha_; }
  double smoothSharpenStrength() const { return smoothSharpenStrength_; }
  ZoSize smoothSharpenSize() const { return smoothSharpenSize_; }
  const std::shared_ptr<FwBeautyBlurFilter>& smoothBlurFilter() const { return smoothBlurFilter_; }
  const std::shared_ptr<FwBeautyBorderFilter>& borderFilter() const { return borderFilter_; }
  const std::shared_ptr<FwBeautyBlurFilter>& borderBlurFilter() const { return borderBlurFilter_; }
  const std::shared_ptr<FwBeautySmoothFilter>& smoothFilter() const { return smoothFilter_; }

 private:
  ZoCFenwaFilter() = default;

  double smoothBlurAlpha_ = 0;
  double smoothSharpenStrength_ = 0;
  std::shared_ptr<FwBeautyBlurFilter> smoothBlurFilter_;
  std::shared_ptr<FwBeautyBorderFilter> borderFilter_;
  std::shared_ptr<FwBeautyBlurFilter> borderBlurFilter_;
  std::shared_ptr<FwBeautySmoothFilter> smoothFilter_;
  ZoSize smoothSharpenSize_{360, 640};
};

}  // namespace zomirel
