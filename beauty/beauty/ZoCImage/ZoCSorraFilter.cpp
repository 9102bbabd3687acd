/*
 * Builds the filter around a passthrough fragment shader, so drawing copies the input picture as
 * it is.
 */
#include "beauty/beauty/ZoCImage/ZoCSorraFilter.h"

namespace zomirel {

std::shared_ptr<ZoCSorraFilter> ZoCSorraFilter::init() {
  std::shared_ptr<ZoCSorraFilter> filter(new ZoCSorraFilter());
  filter->initWithShaders(ZoCDefaultVertexShader(), kZoCPassthroughFragmentShader);
  return filter;
}

}  // namespace zomirel
