/*
 * Turns picture sizes into reference bitrates and keeps the encode size of the big stream. The
 * rates are fractions of the same square-root figure, so four times the pixels give about twice
 * the bitrate. Strategies take starting values and bounds from here.
 */
#include "qumo/src/Qos/QumoQosDef.h"

#include <algorithm>
#include <cmath>

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {

// floor(sqrt(w x h)) x 1024; the product is taken in 32 bits as the encoder
// configuration carries it.
uint32_t SqrtKbps(uint32_t w, uint32_t h) {
  const uint32_t area = w * h;
  return static_cast<uint32_t>(std::floor(std::sqrt(static_cast<double>(area)))) * 1024u;
}

}  // namespace

void ZoResolutionProxy::setResolutionProfile(uint32_t width, uint32_t height) {
  ZOC_LOGI("ZoResolutionProxy::setResolutionProfile->res width: %d, height: %d", width, height);
  // Equal sides count as landscape.
  portrait_ = width < height;
  profile_width_ = std::max(width, height);
  profile_height_ = std::min(width, height);
  current_width_ = profile_width_;
  current_height_ = profile_height_;
}

void ZoResolutionProxy::getCurrentSize(uint32_t* width, uint32_t* height, bool oriented) const {
  if (portrait_ && oriented) {
    *width = current_height_;
    *height = current_width_;
  } else {
    *width = current_width_;
    *height = current_height_;
  }
}

uint32_t ZoResolutionProxy::getDefaultBitrate() const {
  if (current_width_ == 0 || current_height_ == 0) return 0;
  return SqrtKbps(current_width_, current_height_);
}

uint32_t ZoResolutionProxy::getHalfBitrate(uint32_t w, uint32_t h) { return SqrtKbps(w, h) / 2; }

uint32_t ZoResolutionProxy::getTwoThirdsBitrate(uint32_t w, uint32_t h) {
  return static_cast<uint32_t>(SqrtKbps(w, h) / 1.5);
}

uint32_t ZoResolutionProxy::getMinBitrate(uint32_t w, uint32_t h) {
  const double d = SqrtKbps(w, h);
  // The floors matter for small pictures only: a root of 500 gives d = 512000 and a minimum of
  // 153600, while 501 gives 513024, whose fifth, 102604, is raised to 107520.
  if (d <= 512000) return static_cast<uint32_t>(std::max(0.3 * d, 98304.0));
  return static_cast<uint32_t>(std::max(0.2 * d, 107520.0));
}

}  // namespace zomirel
