#include "api/qumo/QumoScreenAndEncAdapter.h"

#include <utility>

#include "api/common/ZoCScreenAndEnc.h"

namespace zomirel::api {

QumoScreenAndEncAdapter::QumoScreenAndEncAdapter(std::shared_ptr<ZoCScreenAndEnc> module)
    : module_(std::move(module)) {}

void QumoScreenAndEncAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}

void QumoScreenAndEncAdapter::detachDelegates() {
  module_->setDelegate({});
  module_->setNotifyDelegate({});
}

void QumoScreenAndEncAdapter::stopVideoCapture() { module_->stopVideoCapture(); }

}  // namespace zomirel::api
