// Filters that sample two or three inputs in one program. A frame is drawn
// once every input has announced one; an input fed by a still picture
// (indefinite time) or with its check disabled counts as always present, so
// video on the other input is drawn at once. The output size follows input 0.
#pragma once

#include <memory>
#include <string>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCTwoInputFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCTwoInputFilter> initWithFragmentShaderFromString(const std::string& fragment);
  static std::shared_ptr<ZoCTwoInputFilter> initWithVertexShaderFromString(const std::string& vertex,
                                                                           const std::string& fragment);

  // There is no way back: a held input stays held for the filter's life.
  void disableFirstFrameCheck() { firstFrameCheckDisabled_ = true; }
  void disableSecondFrameCheck() { secondFrameCheckDisabled_ = true; }

  // ZoCInput
  int64_t nextAvailableTextureIndex() override { return hasSetFirstTexture_ ? 1 : 0; }
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  ZoSize rotatedSize(ZoSize size, int64_t textureIndex) const override;

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

  const std::shared_ptr<ZoCFramebuffer>& firstInputFramebuffer() const { return firstInputFramebuffer_; }
  const std::shared_ptr<ZoCFramebuffer>& secondInputFramebuffer() const { return secondInputFramebuffer_; }

  // The built-in vertex stage copying both coordinate sets.
  static const char kVertexShader[];

 protected:
  ZoCTwoInputFilter() = default;
  void initTwoInput(const std::string& vertex, const std::string& fragment);
  void initializeAttributes() override;
  ZoCRotationMode inputRotationOf(int64_t textureIndex) const override {
    return textureIndex == 0 ? inputRotation_ : inputRotation2_;
  }
  // Binds the inputs after the first and points their coordinates.
  virtual void bindFurtherInputs();
  // After a draw (or instead of one): one-draw textures reset, unheld
  // inputs unlocked.
  virtual void releaseInputs();
  void drawInputs(const float* vertices, const float* textureCoordinates);

  std::shared_ptr<ZoCFramebuffer> secondInputFramebuffer_;
  int32_t filterSecondTextureCoordinateAttribute_ = -1;
  int32_t filterInputTextureUniform2_ = -1;
  ZoCRotationMode inputRotation2_ = kZoCNoRotation;
  platform::MediaTime firstFrameTime_;
  platform::MediaTime secondFrameTime_;
  bool hasSetFirstTexture_ = false;
  bool hasReceivedFirstFrame_ = false;
  bool hasReceivedSecondFrame_ = false;
  bool firstFrameWasVideo_ = false;
  bool secondFrameWasVideo_ = false;
  bool firstFrameCheckDisabled_ = false;
  bool secondFrameCheckDisabled_ = false;
};

class ZoCThreeInputFilter : public ZoCTwoInputFilter {
 public:
  static std::shared_ptr<ZoCThreeInputFilter> initWithFragmentShaderFromString(const std::string& fragment);
  static std::shared_ptr<ZoCThreeInputFilter> initWithVertexShaderFromString(const std::string& vertex,
                                                                             const std::string& fragment);

  void disableThirdFrameCheck() { thirdFrameCheckDisabled_ = true; }

  int64_t nextAvailableTextureIndex() override;
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  ZoSize rotatedSize(ZoSize size, int64_t textureIndex) const override;

  static const char kVertexShader[];

 protected:
  ZoCThreeInputFilter() = default;
  void initThreeInput(const std::string& vertex, const std::string& fragment);
  void initializeAttributes() override;
  ZoCRotationMode inputRotationOf(int64_t textureIndex) const override {
    return textureIndex < 2 ? ZoCTwoInputFilter::inputRotationOf(textureIndex) : inputRotation3_;
  }
  void bindFurtherInputs() override;
  void releaseInputs() override;

  std::shared_ptr<ZoCFramebuffer> thirdInputFramebuffer_;
  int32_t filterThirdTextureCoordinateAttribute_ = -1;
  int32_t filterInputTextureUniform3_ = -1;
  ZoCRotationMode inputRotation3_ = kZoCNoRotation;
  uint32_t filterSourceTexture3_ = 0;
  platform::MediaTime thirdFrameTime_;
  bool hasSetSecondTexture_ = false;
  bool hasReceivedThirdFrame_ = false;
  bool thirdFrameWasVideo_ = false;
  bool thirdFrameCheckDisabled_ = false;
};

}  // namespace zomirel
