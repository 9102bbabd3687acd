/*
 * Calls the hook and restores GL state for the custom-processing stages, and gives the drawing
 * ones a lasting output framebuffer. Those stages first call createOutputBufferIfNeeded, then
 * finishDraw, then callDelegate, so the hook sees a sized output and submitted input.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessable.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/gl/GL.h"

namespace zomirel {

ZoCCustomProcessable::ZoCCustomProcessable(int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
                                           std::shared_ptr<platform::DispatchQueue> delegateQueue)
    : format_(format),
      delegate_(std::move(delegate)),
      delegateQueue_(std::move(delegateQueue)),
      vFrame_(std::make_shared<ZoSVFrame>()),
      postProcessFrame_(std::make_shared<ZoSVFrame>()) {}

bool ZoCCustomProcessable::hasHook() const {
  std::shared_ptr<ZoIVideoPreprocessorDelegateEx> receiver = delegate_.lock();
  return receiver && receiver->respondsToCustomProcessFrame();
}

bool ZoCCustomProcessable::callDelegate(ZoSVFrame* source) {
  // The delegate is held weakly, so this local pointer keeps the receiver alive until the hook
  // returns.
  std::shared_ptr<ZoIVideoPreprocessorDelegateEx> receiver = delegate_.lock();
  if (!receiver || !receiver->respondsToCustomProcessFrame()) return false;
  receiver->onCustomProcessFrame(source, postProcessFrame_.get(), format_);
  restoreGlState();
  return true;
}

void ZoCCustomProcessable::restoreGlState() {
  // The context comes first because glDisable acts on whichever is current, and the hook may have
  // switched it.
  ZoCContext::useImageProcessingContext();
  glDisable(GL_BLEND);
}

std::shared_ptr<ZoCInput> ZoCCustomProcessDrawStage::input() {
  return std::static_pointer_cast<ZoCCustomProcessDrawStage>(shared_from_this());
}

bool ZoCCustomProcessDrawStage::createOutputBufferIfNeeded() {
  const ZoSize size = sizeOfFBO();
  if (outputFramebuffer_ && outputFramebuffer_->size().width == size.width &&
      outputFramebuffer_->size().height == size.height) {
    return false;
  }
  // The subclass is told while outputFramebuffer_ is still the old one, its last chance to put
  // that framebuffer's state back.
  if (outputFramebuffer_) willReplaceOutputFramebuffer();
  outputFramebuffer_ = ZoCContext::sharedFramebufferCache()->fetchFramebufferForSize(size, outputTextureOptions_, false);
  // The stage holds this framebuffer from frame to frame, so its lifetime must not follow the
  // targets' locks and unlocks.
  outputFramebuffer_->disableReferenceCounting();
  return true;
}

void ZoCCustomProcessDrawStage::finishDraw() {
  ZoCContext::useImageProcessingContext();
  ZoCContext::sharedImageProcessingContext()->setCurrentShaderProgram(nullptr);
  glFlush();
}

}  // namespace zomirel
