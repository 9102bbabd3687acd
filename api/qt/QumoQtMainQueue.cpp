#include "qumo/QumoQtMainQueue.h"

#include "platform/qt/QtMainQueueWaker.h"
#include "platform/qt/QtTextPanel.h"

namespace zomirel::api {

QumoQtMainQueue::QumoQtMainQueue() : waker_(std::make_unique<platform::QtMainQueueWaker>()) {
  // The views' overlays (the dashboard's texts) are drawn by Qt widgets
  // over the render surfaces.
  if (waker_->installed()) text_panels_ = platform::QtTextPanel::Install();
}

QumoQtMainQueue::~QumoQtMainQueue() {
  if (text_panels_) platform::QtTextPanel::Uninstall();
}

bool QumoQtMainQueue::running() const { return waker_->installed(); }

}  // namespace zomirel::api
