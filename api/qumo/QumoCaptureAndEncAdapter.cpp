#include "api/qumo/QumoCaptureAndEncAdapter.h"

#include <utility>

#include "api/common/ZoCCaptureAndEnc.h"

namespace zomirel::api {

QumoCaptureAndEncAdapter::QumoCaptureAndEncAdapter(std::shared_ptr<ZoCCaptureAndEnc> module)
    : module_(std::move(module)) {}

int32_t QumoCaptureAndEncAdapter::streamType() const { return module_->streamType(); }

void QumoCaptureAndEncAdapter::setID(const std::string& id) { module_->setID(id); }

void QumoCaptureAndEncAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}

void QumoCaptureAndEncAdapter::detachDelegates() {
  module_->setDelegate({});
  module_->setNotifyDelegate({});
  module_->setCustomPreprocessDelegate({});
}

void QumoCaptureAndEncAdapter::startPush() { module_->startPush(); }

bool QumoCaptureAndEncAdapter::isPushing() const { return module_->isPushing(); }

void QumoCaptureAndEncAdapter::stop() { module_->stop(); }

void QumoCaptureAndEncAdapter::stopCustomCapture() { module_->stopCustomCapture(); }

bool QumoCaptureAndEncAdapter::isRPSSupported() const { return ZoCCaptureAndEnc::isRPSSupported(); }

}  // namespace zomirel::api
