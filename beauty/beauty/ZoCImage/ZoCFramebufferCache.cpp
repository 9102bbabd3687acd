/*
 * Hands out framebuffers by constructing one per fetch, so two requests of equal size and options
 * never share GL objects. The shorter fetch fills in the default options and goes through the
 * longer one. The list of captured images is the only state, and it is touched only in tasks on
 * the video-processing queue, which is why no mutex guards it. Those tasks hold the cache weakly,
 * so the cache must be owned by a shared_ptr for them to do anything.
 */
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"

#include <algorithm>
#include <charconv>

#include "beauty/beauty/ZoCImage/ZoCContext.h"

namespace zomirel {

std::shared_ptr<ZoCFramebuffer> ZoCFramebufferCache::fetchFramebufferForSize(ZoSize size,
                                                                             const GPUTextureOptions& options,
                                                                             bool onlyTexture) {
  return std::make_shared<ZoCFramebuffer>(size, options, onlyTexture);
}

std::shared_ptr<ZoCFramebuffer> ZoCFramebufferCache::fetchFramebufferForSize(ZoSize size, bool onlyTexture) {
  return fetchFramebufferForSize(size, ZoCDefaultTextureOptions(), onlyTexture);
}

void ZoCFramebufferCache::returnFramebufferToCache(ZoCFramebuffer* framebuffer) {
  if (framebuffer != nullptr) framebuffer->clearAllLocks();
}

void ZoCFramebufferCache::purgeAllUnassignedFramebuffers() {
  // Nothing is ever filed, so there is nothing to purge.
}

void ZoCFramebufferCache::addFramebufferToActiveImageCaptureList(const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
  std::weak_ptr<ZoCFramebufferCache> weak = weak_from_this();
  // The task carries its own shared pointer, so the framebuffer outlives the caller's reference
  // until it is listed.
  run_async_on_video_processing_queue([weak, framebuffer] {
    if (std::shared_ptr<ZoCFramebufferCache> self = weak.lock()) self->activeImageCaptureList_.push_back(framebuffer);
  });
}

void ZoCFramebufferCache::removeFramebufferFromActiveImageCaptureList(
    const std::shared_ptr<ZoCFramebuffer>& framebuffer) {
  std::weak_ptr<ZoCFramebufferCache> weak = weak_from_this();
  run_async_on_video_processing_queue([weak, framebuffer] {
    std::shared_ptr<ZoCFramebufferCache> self = weak.lock();
    if (!self) return;
    auto& list = self->activeImageCaptureList_;
    // Erases all equal entries, so a framebuffer added twice leaves the list with one removal; an
    // absent one changes nothing.
    list.erase(std::remove(list.begin(), list.end(), framebuffer), list.end());
  });
}

std::string ZoCFramebufferCache::hashForSize(ZoSize size, const GPUTextureOptions& options, bool onlyTexture) {
  // Formatted apart from the process locale, which may use a decimal comma.
  auto one_decimal = [](double value) {
    char text[48];
    auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
  };
  std::string hash = one_decimal(size.width) + "x" + one_decimal(size.height) + "-";
  const uint32_t values[] = {options.minFilter, options.magFilter, options.wrapS, options.wrapT,
                             options.internalFormat, options.format, options.type};
  for (size_t i = 0; i < 7; ++i) {
    if (i > 0) hash += ":";
    // Printed as signed, so an option value above INT_MAX would appear negative.
    hash += std::to_string(static_cast<int>(values[i]));
  }
  if (onlyTexture) hash += "-NOFB";
  return hash;
}

}  // namespace zomirel
