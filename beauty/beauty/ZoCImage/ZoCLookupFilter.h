// Colour grading through a lookup image: a 512x512 picture of 8x8 tiles of
// 64x64, tile n (row n / 8, column n % 8 from the texture origin) holding
// the colours for input blue n / 63, red along x and green along y. The
// looked-up colour is mixed with the frame's own by the intensity; the
// frame's alpha is kept. Input 0 is the frame, input 1 the lookup image.
#pragma once

#include <atomic>
#include <memory>

#include "beauty/beauty/ZoCImage/ZoCTwoInputFilter.h"
#include "platform/image/Image.h"

namespace zomirel {

class ZoCPicture;

class ZoCLookupFilter : public ZoCTwoInputFilter {
 public:
  // Intensity 1.0.
  static std::shared_ptr<ZoCLookupFilter> init();

  void setIntensity(double intensity);
  double intensity() const { return intensity_; }

  static const char kFragmentShader[];

 protected:
  ZoCLookupFilter() = default;
  void initLookup();

  int32_t intensityUniform_ = -1;
  double intensity_ = 1.0;
};

// The chain's form: owns its lookup image as a picture source and takes the
// strength as a mix level (0 until set, so a new one draws the frame
// unchanged).
class ZoCFilterFilter : public ZoCLookupFilter {
 public:
  static std::shared_ptr<ZoCFilterFilter> init();

  // Read at the next frame; any thread.
  void setFilterMixLevel(float level) { mixDegree_ = level; }
  double mixDegree() const { return mixDegree_; }
  // On the video-processing queue. The same image again changes nothing;
  // null drops the picture and input 1 keeps the table it last had.
  void setFilterImage(const std::shared_ptr<platform::Image>& image);
  const std::shared_ptr<ZoCPicture>& lookupImageSource() const { return lookupImageSource_; }

  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;

 private:
  ZoCFilterFilter() = default;

  std::shared_ptr<ZoCPicture> lookupImageSource_;
  std::atomic<double> mixDegree_{0};
  std::shared_ptr<platform::Image> filterImagae_;
};

// Lets a producer hold a filter as a target without keeping it alive: calls
// reach the filter while it lives and are dropped after.
class ZoMWeakFilterProxy : public ZoCInput {
 public:
  static std::shared_ptr<ZoMWeakFilterProxy> proxyWithTarget(const std::shared_ptr<ZoCInput>& target);

  bool targetAlive() const { return !target_.expired(); }

  void newFrameReadyAtTime(platform::MediaTime time, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<ZoCFramebuffer>& framebuffer, int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() override;
  void setInputSize(ZoSize size, int64_t textureIndex) override;
  void setInputRotation(ZoCRotationMode mode, int64_t textureIndex) override;
  ZoSize maximumOutputSize() override;
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override;
  bool enabled() const override;
  bool wantsMonochromeInput() override;
  void setCurrentlyReceivingMonochromeInput(bool monochrome) override;

 private:
  explicit ZoMWeakFilterProxy(std::weak_ptr<ZoCInput> target) : target_(std::move(target)) {}

  std::weak_ptr<ZoCInput> target_;
};

}  // namespace zomirel
