// Blends an overlay (input 1) over the frame (input 0) by the overlay's
// alpha times a mix level, keeping the frame's alpha. The watermark blend
// takes a premultiplied overlay and places it at the rectangle of its
// aspect ratio centred in the frame, leaving the frame alone outside it.
#pragma once

#include <array>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"

namespace zomirel {

class ZoCAlphaBlendFilter : public ZoCTwoInputFilter {
 public:
  // Mix 0.5.
  static std::shared_ptr<ZoCAlphaBlendFilter> init();

  void setMix(double mix);
  double mix() const { return mix_; }

  static const char kFragmentShader[];

 protected:
  ZoCAlphaBlendFilter() = default;
  void initBlend(const char* fragment, double mix);

  int32_t mixUniform_ = -1;
  double mix_ = 0.5;
};

class ZoCWaterBlendFilter : public ZoCAlphaBlendFilter {
 public:
  // Mix 1.0.
  static std::shared_ptr<ZoCWaterBlendFilter> init();

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // Input-1 coordinates of an overlay of size `overlay` over a frame of
  // `canvas` under `rotation`; a mode outside 0..7 keeps the last ones.
  void calculateCropTextureCoordinates(ZoSize overlay, ZoSize canvas, ZoCRotationMode rotation);
  const std::array<float, 8>& cropTextureCoordinates() const { return cropTextureCoordinates_; }

  static const char kFragmentShader[];

 protected:
  void bindFurtherInputs() override;

 private:
  ZoCWaterBlendFilter() = default;

  std::array<float, 8> cropTextureCoordinates_{0, 0, 1, 0, 0, 1, 1, 1};
};

}  // namespace zomirel
