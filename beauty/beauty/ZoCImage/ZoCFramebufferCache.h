// Where the graph asks for framebuffers. It keeps none: every fetch makes a
// new one, whose life then follows its owners.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/ZoCImage/ZoCFramebuffer.h"

namespace zomirel {

class ZoCFramebufferCache : public std::enable_shared_from_this<ZoCFramebufferCache> {
 public:
  ZoCFramebufferCache() = default;
  ZoCFramebufferCache(const ZoCFramebufferCache&) = delete;
  ZoCFramebufferCache& operator=(const ZoCFramebufferCache&) = delete;

  std::shared_ptr<ZoCFramebuffer> fetchFramebufferForSize(ZoSize size, const GPUTextureOptions& options,
                                                          bool onlyTexture);
  std::shared_ptr<ZoCFramebuffer> fetchFramebufferForSize(ZoSize size, bool onlyTexture);
  // Only clears the framebuffer's locks.
  void returnFramebufferToCache(ZoCFramebuffer* framebuffer);
  void purgeAllUnassignedFramebuffers();
  void addFramebufferToActiveImageCaptureList(const std::shared_ptr<ZoCFramebuffer>& framebuffer);
  void removeFramebufferFromActiveImageCaptureList(const std::shared_ptr<ZoCFramebuffer>& framebuffer);
  // The key a cache would file the framebuffer under.
  static std::string hashForSize(ZoSize size, const GPUTextureOptions& options, bool onlyTexture);

 private:
  std::vector<std::shared_ptr<ZoCFramebuffer>> activeImageCaptureList_;
};

}  // namespace zomirel
