// A separable Gaussian blur: the first stage blurs along the image's
// vertical axis, the second along the horizontal one, both with one shader
// pair generated from a sample radius and a sigma. The reduced-tap form
// reads two neighbouring taps at once, at their weighted mean position,
// through linear filtering; up to 7 such pairs travel as varyings, further
// ones are read at coordinates the fragment stage computes.
//
// Setting a radius in pixels r (rounded) makes sigma r and the sample
// radius at which that Gaussian falls to 1/256, made even. Shaders are
// generated only when the rounded radius changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCTwoPassFilter.h"

namespace zomirel {

class ZoCGaussianBlurFilter : public ZoCTwoPassTextureSamplingFilter {
 public:
  // The reduced-tap shaders of sample radius 4 and sigma 2.
  static std::shared_ptr<ZoCGaussianBlurFilter> init();
  static std::shared_ptr<ZoCGaussianBlurFilter> initWithFirstStageVertexShaderFromString(
      const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
      const std::string& secondFragment);

  // w(0..radius), normalised so that all 2 radius + 1 taps sum to 1; 32-bit
  // arithmetic throughout.
  static std::vector<float> weightsForRadius(uint32_t radius, double sigma);
  // Radius 0 gives the pass-through texts.
  static std::string vertexShaderForStandardBlurOfRadius(uint32_t radius, double sigma);
  static std::string fragmentShaderForStandardBlurOfRadius(uint32_t radius, double sigma);
  // For even radii (the only ones callers make); an odd radius ends in a
  // single tap rather than a pair.
  static std::string vertexShaderForOptimizedBlurOfRadius(uint32_t radius, double sigma);
  static std::string fragmentShaderForOptimizedBlurOfRadius(uint32_t radius, double sigma);
  // The even sample radius of a whole pixel radius; 0 below 1, -1 from
  // kMaximumPixelRadius on, where the Gaussian never falls to 1/256 within
  // reach and the rule has no value.
  static int sampleRadiusForPixelRadius(double radius);
  static constexpr double kMaximumPixelRadius = 103;

  // Any thread; returns once the new shaders are in place. A radius of
  // kMaximumPixelRadius or more (or not a number) is refused with a log.
  void setBlurRadiusInPixels(double radius);
  // Negative values are ignored; the radius then follows the image size.
  void setBlurRadiusAsFractionOfImageWidth(double fraction);
  void setBlurRadiusAsFractionOfImageHeight(double fraction);
  void setTexelSpacingMultiplier(double multiplier);
  void setupFilterForSize(ZoSize size) override;
  // Both stages from one pair (one shared program); on the queue, waits.
  void switchToVertexShader(const std::string& vertex, const std::string& fragment);

  double blurRadiusInPixels() const { return blurRadiusInPixels_; }
  double texelSpacingMultiplier() const { return texelSpacingMultiplier_; }
  double blurRadiusAsFractionOfImageWidth() const { return blurRadiusAsFractionOfImageWidth_; }
  double blurRadiusAsFractionOfImageHeight() const { return blurRadiusAsFractionOfImageHeight_; }
  bool shouldResizeBlurRadiusWithImageSize() const { return shouldResizeBlurRadiusWithImageSize_; }
  // Stored only: further passes would have no defined source.
  void setBlurPasses(uint64_t passes) { blurPasses_ = passes; }
  uint64_t blurPasses() const { return blurPasses_; }
  // The pair the stages were last built from.
  const std::string& vertexShader() const { return vertexShader_; }
  const std::string& fragmentShader() const { return fragmentShader_; }

 private:
  ZoCGaussianBlurFilter() = default;
  void initBlur(const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
                const std::string& secondFragment);
  void applyBlurRadius(double radius);

  bool shouldResizeBlurRadiusWithImageSize_ = false;
  double blurRadiusInPixels_ = 2.0;
  double texelSpacingMultiplier_ = 1.0;
  double blurRadiusAsFractionOfImageWidth_ = 0;
  double blurRadiusAsFractionOfImageHeight_ = 0;
  uint64_t blurPasses_ = 0;
  std::string vertexShader_;
  std::string fragmentShader_;
};

}  // namespace zomirel
