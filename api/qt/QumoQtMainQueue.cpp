#include "qumo/QumoQtMainQueue.h"

#include "platform/qt/QtMainQueueWaker.h"

namespace zomirel::api {

QumoQtMainQueue::QumoQtMainQueue() : waker_(std::make_unique<platform::QtMainQueueWaker>()) {}

QumoQtMainQueue::~QumoQtMainQueue() = default;

bool QumoQtMainQueue::running() const { return waker_->installed(); }

}  // namespace zomirel::api
