// Filters of two programs run one after the other, the second reading the
// first's output; the input's rotation acts in the first stage only. The
// texel-sampling kind hands each stage the offset of one texel along its
// axis: the first pass samples vertically, the second horizontally.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCTwoPassFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCTwoPassFilter> initWithFirstStageVertexShaderFromString(
      const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
      const std::string& secondFragment);
  static std::shared_ptr<ZoCTwoPassFilter> initWithFirstStageFragmentShaderFromString(
      const std::string& firstFragment, const std::string& secondFragment);

  std::shared_ptr<ZoCFramebuffer> framebufferForOutput() const override { return secondOutputFramebuffer_; }
  void removeOutputFramebuffer() override { secondOutputFramebuffer_.reset(); }
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  // Kept per program: a value set for the second program is set again
  // whenever the second stage draws.
  void setAndExecuteUniformStateCallbackAtIndex(int32_t uniform, const std::shared_ptr<ZoCProgram>& program,
                                                std::function<void()> block) override;
  void setUniformsForProgramAtIndex(uint32_t index) override;

  const std::shared_ptr<ZoCProgram>& secondFilterProgram() const { return secondFilterProgram_; }
  // The first stage's output.
  const std::shared_ptr<ZoCFramebuffer>& firstStageFramebuffer() const { return outputFramebuffer_; }

 protected:
  ZoCTwoPassFilter() = default;
  void initTwoPass(const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
                   const std::string& secondFragment);
  virtual void initializeSecondaryAttributes();

  std::shared_ptr<ZoCFramebuffer> secondOutputFramebuffer_;
  std::shared_ptr<ZoCProgram> secondFilterProgram_;
  int32_t secondFilterPositionAttribute_ = 0;
  int32_t secondFilterTextureCoordinateAttribute_ = 1;
  int32_t secondFilterInputTextureUniform_ = -1;
  int32_t secondFilterInputTextureUniform2_ = -1;
  std::map<int32_t, std::function<void()>> secondProgramUniformStateRestorationBlocks_;
};

class ZoCTwoPassTextureSamplingFilter : public ZoCTwoPassFilter {
 public:
  static std::shared_ptr<ZoCTwoPassTextureSamplingFilter> initWithFirstStageVertexShaderFromString(
      const std::string& firstVertex, const std::string& firstFragment, const std::string& secondVertex,
      const std::string& secondFragment);

  // In pixels; each recomputes the offsets for the current size.
  void setVerticalTexelSpacing(double spacing);
  void setHorizontalTexelSpacing(double spacing);
  double verticalTexelSpacing() const { return verticalTexelSpacing_; }
  double horizontalTexelSpacing() const { return horizontalTexelSpacing_; }

  void setupFilterForSize(ZoSize size) override;
  void setUniformsForProgramAtIndex(uint32_t index) override;

  // Texture-coordinate units: (width, height) per pass.
  float verticalPassTexelWidthOffset() const { return verticalPassTexelWidthOffset_; }
  float verticalPassTexelHeightOffset() const { return verticalPassTexelHeightOffset_; }
  float horizontalPassTexelWidthOffset() const { return horizontalPassTexelWidthOffset_; }
  float horizontalPassTexelHeightOffset() const { return horizontalPassTexelHeightOffset_; }

 protected:
  ZoCTwoPassTextureSamplingFilter() = default;
  void initTextureSampling(const std::string& firstVertex, const std::string& firstFragment,
                           const std::string& secondVertex, const std::string& secondFragment);

  int32_t verticalPassTexelWidthOffsetUniform_ = -1;
  int32_t verticalPassTexelHeightOffsetUniform_ = -1;
  int32_t horizontalPassTexelWidthOffsetUniform_ = -1;
  int32_t horizontalPassTexelHeightOffsetUniform_ = -1;
  float verticalPassTexelWidthOffset_ = 0;
  float verticalPassTexelHeightOffset_ = 0;
  float horizontalPassTexelWidthOffset_ = 0;
  float horizontalPassTexelHeightOffset_ = 0;
  double verticalTexelSpacing_ = 1.0;
  double horizontalTexelSpacing_ = 1.0;
};

}  // namespace zomirel
