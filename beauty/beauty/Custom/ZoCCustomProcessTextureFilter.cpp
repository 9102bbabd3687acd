/*
 * Passes texture names instead of pixels: the hook gets the input's name and the stage's own, and
 * the name it leaves in the result record is put on the output framebuffer. outputTextureId_
 * remembers the framebuffer's own texture meanwhile, and that one is restored before each render,
 * before a replacement and on destruction.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessTextureFilter.h"

namespace zomirel {

std::shared_ptr<ZoCCustomProcessTextureFilter> ZoCCustomProcessTextureFilter::initWithFormat(
    int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
    std::shared_ptr<platform::DispatchQueue> delegateQueue) {
  std::shared_ptr<ZoCCustomProcessTextureFilter> stage(
      new ZoCCustomProcessTextureFilter(format, std::move(delegate), std::move(delegateQueue)));
  stage->initWithShaders(ZoCDefaultVertexShader(), kZoCPassthroughFragmentShader);
  return stage;
}

ZoCCustomProcessTextureFilter::~ZoCCustomProcessTextureFilter() {
  if (outputFramebuffer_) outputFramebuffer_->setTexture(outputTextureId_);
}

void ZoCCustomProcessTextureFilter::willReplaceOutputFramebuffer() {
  outputFramebuffer_->setTexture(outputTextureId_);
}

void ZoCCustomProcessTextureFilter::renderToTextureWithVertices(const float* vertices,
                                                                const float* textureCoordinates) {
  // willReplaceOutputFramebuffer runs inside this call, while outputTextureId_ still names the old
  // framebuffer's texture; only afterwards is the new name stored.
  if (createOutputBufferIfNeeded()) outputTextureId_ = outputFramebuffer_->texture();
  outputFramebuffer_->setTexture(outputTextureId_);
  if (preventRendering_ || !hasHook() || !firstInputFramebuffer_) {
    ZoCFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  finishDraw();
  prepareFrames();
  callDelegate(vFrame().get());
  // With own texture 7, a hook that leaves the record alone keeps 7 here, while one that writes 12
  // makes the targets sample 12.
  outputFramebuffer_->setTexture(static_cast<uint32_t>(postProcessFrame()->texture));
  firstInputFramebuffer_->unlock();
}

void ZoCCustomProcessTextureFilter::prepareFrames() {
  ZoSVFrame* source = vFrame().get();
  source->texture = static_cast<int32_t>(firstInputFramebuffer_->texture());
  source->textureSize = firstInputFramebuffer_->size();
  ZoSVFrame* result = postProcessFrame().get();
  result->texture = static_cast<int32_t>(outputTextureId_);
  result->textureSize = outputFramebuffer_->size();
}

}  // namespace zomirel
