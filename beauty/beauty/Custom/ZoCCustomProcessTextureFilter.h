// Custom processing on GL textures (format 4), without a copy: the hook
// receives the input's texture in the source record and the stage's own
// output texture in the result record. It may draw into that texture or
// name a texture of its own there; the stage's targets then sample
// whichever the result names. Every frame offers the stage's own texture
// again. Without a hook the frame is drawn through.
#pragma once

#include <cstdint>
#include <memory>

#include "beauty/beauty/Custom/ZoCCustomProcessable.h"

namespace zomirel {

class ZoCCustomProcessTextureFilter : public ZoCCustomProcessDrawStage {
 public:
  static std::shared_ptr<ZoCCustomProcessTextureFilter> initWithFormat(
      int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
      std::shared_ptr<platform::DispatchQueue> delegateQueue);
  // The output framebuffer gets its own texture back, so that it deletes
  // that one and never the hook's.
  ~ZoCCustomProcessTextureFilter() override;

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  void prepareFrames();

  uint32_t outputTextureId() const { return outputTextureId_; }
  void setOutputTextureId(uint32_t texture) { outputTextureId_ = texture; }

 protected:
  void willReplaceOutputFramebuffer() override;

 private:
  ZoCCustomProcessTextureFilter(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                                std::shared_ptr<platform::DispatchQueue> delegateQueue)
      : ZoCCustomProcessDrawStage(format, std::move(delegate), std::move(delegateQueue)) {}

  uint32_t outputTextureId_ = 0;
};

}  // namespace zomirel
