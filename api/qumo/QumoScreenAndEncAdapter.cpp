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
void QumoScreenAndEncAdapter::lockOutput(bool lock) { module_->lockOutput(lock); }
void QumoScreenAndEncAdapter::setVideoSize(ZoSize size) { module_->setVideoSize(size); }
void QumoScreenAndEncAdapter::setVideoFPS(int32_t fps) { module_->setVideoFPS(fps); }
void QumoScreenAndEncAdapter::setVideoBitrate(int64_t kbps) { module_->setVideoBitrate(kbps); }
void QumoScreenAndEncAdapter::setRcMethod(int32_t method) { module_->setRcMethod(method); }

void QumoScreenAndEncAdapter::setWatermarkNormalization(ZoRect rect) { module_->setWatermarkNormalization(rect); }
void QumoScreenAndEncAdapter::setWatermark(std::shared_ptr<platform::Image> image) {
  module_->setWatermark(std::move(image));
}
void QumoScreenAndEncAdapter::snapshotFrom(uint32_t source, QumoSnapshotBlock completion) {
  module_->snapshotFrom(source, std::move(completion));
}

}  // namespace zomirel::api
