/*
 * Creates, binds, reads back and deletes a GL texture, either alone or attached to a framebuffer
 * object. Construction, destruction and the image snapshot move to the video processing queue and
 * make the image processing context current themselves; activating and byteBuffer do not, so their
 * caller must already be there. A lock count decides when the object goes back to the shared
 * cache, except for one wrapped around an existing texture, which is neither counted nor the owner
 * of that texture.
 */
#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"

#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "platform/gl/GL.h"

namespace zomirel {

GPUTextureOptions ZoCDefaultTextureOptions() {
  return GPUTextureOptions{GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, GL_RGBA, GL_BGRA, GL_UNSIGNED_BYTE};
}

ZoCFramebuffer::ZoCFramebuffer(ZoSize size, const GPUTextureOptions& options, bool onlyTexture)
    : missingFramebuffer_(onlyTexture), size_(size), textureOptions_(options) {
  // Runs synchronously, so the GL names are set when the constructor returns and capturing `this`
  // is valid.
  run_sync_on_video_processing_queue([this, onlyTexture] {
    ZoCContext::useImageProcessingContext();
    if (onlyTexture) {
      generateTexture();
    } else {
      generateFramebuffer();
    }
  });
}

ZoCFramebuffer::ZoCFramebuffer(ZoSize size) : ZoCFramebuffer(size, ZoCDefaultTextureOptions(), false) {}

ZoCFramebuffer::ZoCFramebuffer(ZoSize size, uint32_t overriddenTexture)
    : referenceCountingDisabled_(true),
      isOverrideTexture_(true),
      texture_(overriddenTexture),
      size_(size),
      textureOptions_(ZoCDefaultTextureOptions()) {}

ZoCFramebuffer::~ZoCFramebuffer() {
  const GLuint framebuffer = framebuffer_;
  // A wrapped texture is treated as 0 and left to its owner. With nothing to delete, the queue is
  // not entered at all.
  const GLuint texture = isOverrideTexture_ ? 0 : texture_;
  if (framebuffer == 0 && texture == 0) return;
  run_sync_on_video_processing_queue([framebuffer, texture] {
    ZoCContext::useImageProcessingContext();
    if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    if (texture != 0) glDeleteTextures(1, &texture);
  });
}

void ZoCFramebuffer::generateTexture() {
  // Leaves texture unit 1 active with the new texture bound, and allocates no pixel storage.
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(textureOptions_.minFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(textureOptions_.magFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(textureOptions_.wrapS));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(textureOptions_.wrapT));
}

void ZoCFramebuffer::generateFramebuffer() {
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  generateTexture();
  glBindTexture(GL_TEXTURE_2D, texture_);
  // The null pointer reserves storage without filling it, so the contents are undefined until
  // something is drawn.
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(textureOptions_.internalFormat), static_cast<GLsizei>(size_.width),
               static_cast<GLsizei>(size_.height), 0, textureOptions_.format, textureOptions_.type, nullptr);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void ZoCFramebuffer::activateFramebuffer() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, static_cast<GLsizei>(size_.width), static_cast<GLsizei>(size_.height));
}

void ZoCFramebuffer::lock() {
  if (referenceCountingDisabled_) return;
  ++framebufferReferenceCount_;
}

void ZoCFramebuffer::unlock() {
  if (referenceCountingDisabled_) return;
  // A surplus unlock is ignored; without this check the count would go below zero.
  if (framebufferReferenceCount_ == 0) return;
  if (--framebufferReferenceCount_ == 0) ZoCContext::sharedFramebufferCache()->returnFramebufferToCache(this);
}

uint32_t ZoCFramebuffer::bytesPerRow() const { return static_cast<uint32_t>(size_.width) * 4; }

uint8_t* ZoCFramebuffer::byteBuffer() { return byteBuffer(0); }

// Reads `rows` rows from row 0; a value outside 1 to height - 1 means the full height. The
// returned memory belongs to this object and is overwritten by the next call.
uint8_t* ZoCFramebuffer::byteBuffer(int rows) {
  activateFramebuffer();
  const auto width = static_cast<GLsizei>(size_.width);
  const auto height = static_cast<GLsizei>(size_.height);
  // The buffer is sized for the full height and reused until the size changes. An empty size
  // leaves it empty, and null is returned.
  if (size_.width != rawSize_.width || size_.height != rawSize_.height || rawBytes_.empty()) {
    rawSize_ = size_;
    rawBytes_ = std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    ++rawAllocations_;
  }
  if (rawBytes_.empty()) return nullptr;
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  const GLsizei read = rows >= 1 && rows < height ? rows : height;
  glReadPixels(0, 0, width, read, GL_BGRA, GL_UNSIGNED_BYTE, rawBytes_.data());
  return rawBytes_.data();
}

std::shared_ptr<ZoCRGBAImage> ZoCFramebuffer::newCGImageFromFramebufferContents() {
  auto image = std::make_shared<ZoCRGBAImage>();
  run_sync_on_video_processing_queue([&] {
    ZoCContext::useImageProcessingContext();
    image->width = static_cast<int>(size_.width);
    image->height = static_cast<int>(size_.height);
    image->bytes.resize(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 4);
    activateFramebuffer();
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (!image->bytes.empty()) {
      glReadPixels(0, 0, image->width, image->height, GL_RGBA, GL_UNSIGNED_BYTE, image->bytes.data());
    }
    // Gives up one lock held by the caller. It must follow the read, since reaching zero hands the
    // framebuffer to the cache for reuse.
    unlock();
  });
  return image;
}

}  // namespace zomirel
