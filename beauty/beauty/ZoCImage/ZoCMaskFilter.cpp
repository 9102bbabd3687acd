/*
 * Builds a filter from the default vertex shader and the fragment shader named "zoc_mask_f".
 */
#include "beauty/beauty/ZoCImage/ZoCMaskFilter.h"

namespace zomirel {

std::shared_ptr<ZoCMaskFilter> ZoCMaskFilter::init() {
  std::shared_ptr<ZoCMaskFilter> filter(new ZoCMaskFilter());
  filter->initWithShaders(ZoCDefaultVertexShader(), "zoc_mask_f");
  return filter;
}

}  // namespace zomirel
