// The end of a filter chain: packs the RGB frame it receives into the bytes
// of an NV12 or I420 picture laid out inside an RGBA framebuffer, so that one
// read-back (ZoCFramebuffer::byteBuffer) yields the planes one after the
// other: Y (W x H), then UV (W x H/2) or U and V (W/2 x H/2 each). W must be
// a multiple of 8, H of 4 (NV12) or 16 (I420), unless the output packs at
// the size rounded up to them (setPacksAtRoundedSize): the picture then sits
// at the top left of each plane and the rest of a row is padding. Type 3
// draws the picture unchanged, so the read-back is BGRA. Its input may be a
// region of a larger texture (a crop handing on its input with the texture
// coordinates it would have drawn with): the packing then samples the
// picture through them, and the crop's draw is saved. It has no targets:
// its owner reads the frame in its completion block, on the
// video-processing queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCRGB2YUVOutput : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCRGB2YUVOutput> init();
  ~ZoCRGB2YUVOutput() override = default;

  // 2 packs I420, 3 draws BGRA, any other value packs NV12. Rebuilds the
  // program when the value changes; set it before the first frame.
  void setDataType(int64_t dataType);
  // The size the planes are laid out at for a picture of `picture`: the
  // picture itself for BGRA, else each side rounded up to the multiples the
  // packing needs (4 x 4 for NV12, 8 x 16 for I420).
  static ZoSize packedSize(ZoSize picture, int64_t dataType);
  // Off by default: the framebuffer is the picture's size.
  void setPacksAtRoundedSize(bool value) { packsAtRoundedSize_ = value; }
  // The framebuffer rows, from the first, that hold the planes: 3/8 of its
  // height rounded up for NV12 and I420 (1.5 bytes a pixel, 4 a texel), all
  // of it for BGRA. A read-back needs no more.
  int rowsHoldingPlanes();
  // The picture's size, which the framebuffer (sizeOfFBO) may exceed.
  ZoSize pictureSize() const { return pictureSize_; }
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  // Draws only the rows that hold planes; the rows below stay cleared.
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  int64_t dataType() const { return dataType_; }
  void reInitFragment();
  // Regions are taken unturned only: the packing lays the planes out along
  // the framebuffer's own axes.
  bool takesInputTextureRegion(int64_t textureIndex) const override;
  void setInputTextureRegion(const float* coordinates, int64_t textureIndex) override;
  // Waits for the GPU first when asked to, then calls the completion block;
  // no target hears of the frame.
  void informTargetsAboutNewFrameAtTime(platform::MediaTime time) override;
  // The next frame waits for the GPU to finish before it is announced.
  void outputFinish() { isNeedFinish_ = true; }
  bool isNeedFinish() const { return isNeedFinish_; }
  void setIsNeedFinish(bool value) { isNeedFinish_ = value; }
  // Program builds so far.
  int programBuilds() const { return programBuilds_; }
  // What waits for the GPU (glFinish unless replaced).
  void setFinishForTesting(std::function<void()> finish) { finish_ = std::move(finish); }

 protected:
  // The packing works in pixels of the framebuffer.
  void setUniformsAfterInputTexture() override;

 private:
  ZoCRGB2YUVOutput() = default;

  int32_t widthUniform_ = -1;
  int32_t heightUniform_ = -1;
  int32_t pictureUniform_ = -1;
  int32_t regionOriginUniform_ = -1;
  int32_t regionAxesUniform_ = -1;
  // The next frame's region: origin (the bottom-left coordinate) and the
  // steps across the picture's width and height.
  bool hasRegion_ = false;
  float region_[8] = {};
  bool packsAtRoundedSize_ = false;
  ZoSize pictureSize_;
  std::atomic<bool> isNeedFinish_{false};
  int64_t dataType_ = 0;
  int programBuilds_ = 0;
  std::function<void()> finish_;
};

}  // namespace zomirel
