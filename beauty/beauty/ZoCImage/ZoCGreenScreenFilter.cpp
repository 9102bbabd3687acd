/*
 * Builds a filter from the default vertex shader and the passthrough fragment shader, whatever
 * path the caller gives.
 */
#include "beauty/beauty/ZoCImage/ZoCGreenScreenFilter.h"

namespace zomirel {

std::shared_ptr<ZoCGreenScreenFilter> ZoCGreenScreenFilter::initWithPath(const std::string& /*path*/) {
  std::shared_ptr<ZoCGreenScreenFilter> filter(new ZoCGreenScreenFilter());
  filter->initWithShaders(ZoCDefaultVertexShader(), kZoCPassthroughFragmentShader);
  return filter;
}

}  // namespace zomirel
