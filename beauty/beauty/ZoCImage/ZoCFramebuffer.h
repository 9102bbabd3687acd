// An image of the filter graph: a GL texture of one size and set of options,
// usually the colour attachment of a framebuffer object that a filter draws
// into. Its GL objects are made and deleted on the video-processing queue;
// its life follows its owners (the output that drew it and the targets it
// was handed to).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

struct GPUTextureOptions {
  uint32_t minFilter;
  uint32_t magFilter;
  uint32_t wrapS;
  uint32_t wrapT;
  uint32_t internalFormat;
  uint32_t format;
  uint32_t type;
};

// Linear filtering, clamped edges, RGBA storage read as BGRA bytes.
GPUTextureOptions ZoCDefaultTextureOptions();

// RGBA pixels, 8 bits each, not premultiplied; rows in GL order, the bottom
// row first (that is the frame's first row, as the graph draws it).
struct ZoCRGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

class ZoCFramebuffer {
 public:
  ZoCFramebuffer(ZoSize size, const GPUTextureOptions& options, bool onlyTexture);
  explicit ZoCFramebuffer(ZoSize size);
  // Wraps a texture of someone else's: no GL object is made or deleted.
  ZoCFramebuffer(ZoSize size, uint32_t overriddenTexture);
  ~ZoCFramebuffer();
  ZoCFramebuffer(const ZoCFramebuffer&) = delete;
  ZoCFramebuffer& operator=(const ZoCFramebuffer&) = delete;

  // Binds the framebuffer object and sets the viewport to its size. On the
  // video-processing queue.
  void activateFramebuffer();
  void lock();
  // At zero the framebuffer goes back to the shared cache.
  void unlock();
  void clearAllLocks() { framebufferReferenceCount_ = 0; }
  void disableReferenceCounting() { referenceCountingDisabled_ = true; }
  void enableReferenceCounting() { referenceCountingDisabled_ = false; }
  // The pixels as BGRA bytes read now, bottom row first; valid until the next
  // call. Allocates only when the size changed. On the video-processing queue.
  uint8_t* byteBuffer();
  // The same, reading only the first `rows` rows (all of them for a count
  // outside 1..height); the rest of the buffer keeps what it held.
  uint8_t* byteBuffer(int rows);
  uint32_t bytesPerRow() const;
  uint8_t* byteBufferTest() const { return rawBytes_.empty() ? nullptr : const_cast<uint8_t*>(rawBytes_.data()); }
  // Read-back buffers allocated so far.
  int byteBufferAllocations() const { return rawAllocations_; }
  // A new image of the contents; unlocks the framebuffer.
  std::shared_ptr<ZoCRGBAImage> newCGImageFromFramebufferContents();
  // Framebuffers are never backed by pixel buffers here.
  void* pixelBuffer() const { return nullptr; }
  void restoreRenderTarget() {}
  void lockForReading() {}
  void unlockAfterReading() {}

  uint32_t framebuffer() const { return framebuffer_; }
  uint64_t framebufferReferenceCount() const { return framebufferReferenceCount_; }
  bool referenceCountingDisabled() const { return referenceCountingDisabled_; }
  bool isOverrideTexture() const { return isOverrideTexture_; }
  bool missingFramebuffer() const { return missingFramebuffer_; }
  uint32_t texture() const { return texture_; }
  void setTexture(uint32_t texture) { texture_ = texture; }
  uint32_t modifyTexture() const { return modifyTexture_; }
  void setModifyTexture(uint32_t texture) { modifyTexture_ = texture; }
  ZoSize size() const { return size_; }
  const GPUTextureOptions& textureOptions() const { return textureOptions_; }

 private:
  void generateTexture();
  void generateFramebuffer();

  uint32_t framebuffer_ = 0;
  uint64_t framebufferReferenceCount_ = 0;
  bool referenceCountingDisabled_ = false;
  bool isOverrideTexture_ = false;
  std::vector<uint8_t> rawBytes_;
  ZoSize rawSize_;
  int rawAllocations_ = 0;
  bool missingFramebuffer_ = false;
  uint32_t texture_ = 0;
  uint32_t modifyTexture_ = 0;
  ZoSize size_;
  GPUTextureOptions textureOptions_;
};

}  // namespace zomirel
