// Cuts a rectangle out of its input, turns and mirrors it, and scales it to
// a requested size in one draw: the cut and the turn are texture
// coordinates, the scale is the size of the output framebuffer. A rectangle
// larger than the input fits the whole input into the output instead,
// keeping its aspect ratio, with the filter's background colour around it.
// A crop that would copy its input unchanged (the whole input, unturned, at
// its own size) draws nothing: its targets get the input's framebuffer. Nor
// does one whose targets all take a region of their input
// (ZoCInput::takesInputTextureRegion): they get the input's framebuffer and
// the crop's texture coordinates, and sample through them what the draw
// would have made.
#pragma once

#include <array>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCCropFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCCropFilter> init();

  // In pixels of the input as received, before the turn.
  void setCropRegion(ZoRect region) { cropRegion_ = region; }
  ZoRect cropRegion() const { return cropRegion_; }
  // Before the turn; zero follows the (turned) input size.
  void setOutputSize(ZoSize size) { outputSize_ = size; }
  ZoSize outputSize() const { return outputSize_; }
  // Takes effect with the next input size.
  void setOutputAngle(ZoCRotationMode mode) { outputAngle_ = mode; }
  ZoCRotationMode outputAngle() const { return outputAngle_; }
  void setInputSize(ZoSize size) { inputSize_ = size; }
  ZoSize inputSize() const { return inputSize_; }

  // ZoCInput
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  // A cut inside the input reads its rectangle and the linear filter's
  // neighbours; the whole input, or more, reads all of it.
  bool readsOnlyInputRegion(ZoSize inputSize, int64_t textureIndex, ZoRect* region) override;

  ZoSize swapSize(ZoSize size) const;
  ZoRect swapRect(ZoRect rect) const;
  void calculateOutputSize();
  void useStandardTextureCoordinates();
  void calculateCropTextureCoordinates();
  static ZoRect getCropRegion(ZoSize size, ZoRect rect);
  // Bottom-left, bottom-right, top-left, top-right of the last draw.
  const std::array<float, 8>& cropTextureCoordinates() const { return cropTextureCoordinates_; }
  const std::array<float, 8>& cropVertices() const { return vertices_; }
  // The crop's own table: the graph's rotation table with modes 5 and 6
  // exchanged. Null outside 0..7.
  static const float* standardTextureCoordinates(ZoCRotationMode mode);
  // Whether the last frame was handed on as it came, without a draw.
  bool passedThrough() const { return passedThrough_; }
  // Whether the last frame went to the targets as a region of the input.
  bool handedOnRegion() const { return regionHandedOn_; }

 private:
  ZoCCropFilter() = default;
  // The whole input, unturned, at its own size, from a framebuffer of that
  // size: a draw would copy it texel for texel.
  bool isIdentity() const;
  // Every target that hears of frames takes a region, and nothing else
  // needs this filter's own picture.
  bool targetsTakeRegion() const;

  std::array<float, 8> cropTextureCoordinates_{};
  std::array<float, 8> vertices_{};
  ZoCRotationMode outputAngle_ = kZoCNoRotation;
  ZoSize outputSize_;
  ZoSize inputSize_;
  ZoRect cropRegion_;
  // The framebuffer this filter draws into; outputFramebuffer_ is the
  // input's while frames are handed on undrawn.
  std::shared_ptr<ZoCFramebuffer> drawnFramebuffer_;
  bool passedThrough_ = false;
  bool regionHandedOn_ = false;
};

}  // namespace zomirel
