// The render view's delegate: kept by the view for its owner; the view
// itself calls none of it.
#pragma once

namespace zomirel {

class ZoIRenderViewDelegate {
 public:
  virtual ~ZoIRenderViewDelegate() = default;
};

}  // namespace zomirel
