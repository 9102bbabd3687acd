/*
 * Takes each frame through CPU memory: the input framebuffer's bytes are copied into one BGRA
 * pixel buffer, duplicated into a second, shown to the hook, and the second buffer is then
 * uploaded into the output framebuffer's texture. renderToTextureWithVertices drives this in a
 * fixed order, since the buffers take their size from the output framebuffer and the upload needs
 * the hook to have finished. When the input cannot be prepared, the base class draws the frame
 * instead.
 */
#include "beauty/beauty/Custom/ZoCCustomProcessRgbaFilter.h"

#include <cstring>

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "platform/gl/GL.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel {

std::shared_ptr<ZoCCustomProcessRgbaFilter> ZoCCustomProcessRgbaFilter::initWithFormat(
    int64_t format, std::weak_ptr<ZoIVideoPreprocessorDelegateEx> delegate,
    std::shared_ptr<platform::DispatchQueue> delegateQueue) {
  std::shared_ptr<ZoCCustomProcessRgbaFilter> stage(
      new ZoCCustomProcessRgbaFilter(format, std::move(delegate), std::move(delegateQueue)));
  stage->initWithShaders(ZoCDefaultVertexShader(), kZoCPassthroughFragmentShader);
  return stage;
}

// Needs outputFramebuffer_ to exist, so it runs only after createOutputBufferIfNeeded. The result
// record gets a bare pointer; postSample_ is what keeps that sample buffer alive between frames.
void ZoCCustomProcessRgbaFilter::makeBuffers() {
  const ZoSize size = outputFramebuffer_->size();
  const auto w = static_cast<int>(size.width);
  const auto h = static_cast<int>(size.height);
  prePixels_ = ZoCVideoUtils::createPixelBuffer(w, h, platform::kPixelFormat_32BGRA);
  postPixels_ = ZoCVideoUtils::createPixelBuffer(w, h, platform::kPixelFormat_32BGRA);
  postSample_ = ZoCVideoUtils::createSampleBufferFromPixelBuffer(postPixels_, platform::MediaTime::Make(0, 600));
  postProcessFrame()->sampleBuffer = postSample_.get();
}

void ZoCCustomProcessRgbaFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_ || !hasHook()) {
    // Nothing to hand over: the frame goes on as it came.
    ZoCFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  // The left side must run first because it makes the framebuffer that makeBuffers measures. The
  // right side tries again on a later frame when an earlier attempt left no source buffer.
  if (createOutputBufferIfNeeded() || !prePixels_) makeBuffers();
  finishDraw();
  if (prepareFrames()) {
    // If the receiver has gone since hasHook, this calls nothing and the copy made by
    // prepareFrames is uploaded, so the frame still passes unchanged.
    callDelegate(preProcessFrame_.get());
    uploadResult();
  } else {
    ZoCFilter::renderToTextureWithVertices(vertices, textureCoordinates);
    return;
  }
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
}

bool ZoCCustomProcessRgbaFilter::prepareFrames() {
  const platform::MediaTime time = platform::MediaTime::Make(static_cast<int64_t>(vFrame()->timeStamp), 600);
  // The record's bare pointer is cleared before the sample it names is released, so the early
  // returns below cannot leave it dangling.
  preProcessFrame_->sampleBuffer = nullptr;
  preSample_.reset();
  if (!firstInputFramebuffer_ || !prePixels_ || !postPixels_) return false;
  const ZoSize size = outputFramebuffer_->size();
  // The row copy uses one width and height for both sides, so differing sizes would read or write
  // out of bounds.
  if (firstInputFramebuffer_->size().width != size.width || firstInputFramebuffer_->size().height != size.height) {
    return false;
  }
  const uint8_t* bytes = firstInputFramebuffer_->byteBuffer();
  if (bytes == nullptr) return false;
  const size_t sourcePitch = firstInputFramebuffer_->bytesPerRow();
  const auto rowBytes = static_cast<size_t>(size.width) * 4;
  if (prePixels_->Lock(0) != platform::kMediaSuccess) return false;
  uint8_t* destination = prePixels_->BaseAddressOfPlane(0);
  const size_t pitch = prePixels_->BytesPerRowOfPlane(0);
  // The read-back's first row is the frame's first row, as in the buffer.
  for (int y = 0; y < static_cast<int>(size.height); ++y) {
    // Rows are copied one by one because the two pitches may differ. At width 90 a row has 360
    // bytes; with a destination pitch of 384, row 2 starts at byte 768 and the 24 padding bytes
    // stay untouched.
    std::memcpy(destination + y * pitch, bytes + y * sourcePitch, rowBytes);
  }
  prePixels_->Unlock(0);
  ZoCVideoUtils::copyPixelBufferToSame(prePixels_.get(), postPixels_.get());
  preSample_ = ZoCVideoUtils::createSampleBufferFromPixelBuffer(prePixels_, time);
  preProcessFrame_->sampleBuffer = preSample_.get();
  preProcessFrame_->frameIndex = vFrame()->frameIndex;
  return true;
}

void ZoCCustomProcessRgbaFilter::uploadResult() {
  if (postPixels_->Lock(platform::kPixelBufferLock_ReadOnly) != platform::kMediaSuccess) return;
  const ZoSize size = outputFramebuffer_->size();
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // GL counts the row length in pixels, not bytes: a pitch of 384 gives 96, so a 90-pixel picture
  // skips 6 pixels per row.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(postPixels_->BytesPerRowOfPlane(0) / 4));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height),
                  GL_BGRA, GL_UNSIGNED_BYTE, postPixels_->BaseAddressOfPlane(0));
  // Unpack state belongs to the context and outlives this call; left set, it would skew later
  // uploads of other widths.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  postPixels_->Unlock(platform::kPixelBufferLock_ReadOnly);
}

}  // namespace zomirel
