// Sharpening by a five-tap Laplacian: the centre weighted 1 + 4 x sharpness,
// each of its four neighbours -sharpness. The input's alpha says where it
// applies (the result is mixed in by it); the output is opaque.
#pragma once

#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCSharpFilter : public ZoCFilter {
 public:
  // Sharpness 0.
  static std::shared_ptr<ZoCSharpFilter> init();

  // Kept and set again before every draw.
  void setSharpness(double sharpness);
  double sharpness() const { return sharpness_; }
  // One texel of the input across and down, turned with the input.
  void setupFilterForSize(ZoSize size) override;
  float imageWidthFactor() const { return imageWidthFactor_; }
  float imageHeightFactor() const { return imageHeightFactor_; }

 protected:
  // Filters of this kind share one program: each sets its own steps.
  void setUniformsAfterInputTexture() override;
  // The neighbours are one texel away.
  bool samplesTexelCentresOf(int64_t textureIndex) const override { return textureIndex == 0; }
  bool drawsOnlyWhatTargetsRead() const override { return true; }
  // Its neighbours are one texel of its own size away.
  bool inputReach(int64_t textureIndex, ZoSize inputSize, ZoSize* reach) const override;

 private:
  ZoCSharpFilter() = default;

  int32_t sharpnessUniform_ = -1;
  int32_t imageWidthFactorUniform_ = -1;
  int32_t imageHeightFactorUniform_ = -1;
  double sharpness_ = 0;
  float imageWidthFactor_ = 0;
  float imageHeightFactor_ = 0;
};

}  // namespace zomirel
