// Writes a skin-and-brightness mask into the frame's alpha ("zoc_mask_f")
// and leaves its colour as it came: the brightness of a contrast-raised,
// logarithmically lifted copy of the pixel, raised halfway to 1 where the
// pixel passes the skin test. The smooth beauty style reads it from alpha.
#pragma once

#include <memory>

#include "beauty/beauty/ZoCImage/ZoCFilter.h"

namespace zomirel {

class ZoCMaskFilter : public ZoCFilter {
 public:
  static std::shared_ptr<ZoCMaskFilter> init();

 protected:
  // One sample, at the fragment's own place.
  bool inputReach(int64_t textureIndex, ZoSize, ZoSize* reach) const override {
    *reach = ZoSize{};
    return textureIndex == 0;
  }
  bool drawsOnlyWhatTargetsRead() const override { return true; }

 private:
  ZoCMaskFilter() = default;
};

}  // namespace zomirel
