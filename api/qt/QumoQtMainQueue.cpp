#include "qumo/QumoQtMainQueue.h"

#include "platform/DispatchQueue.h"
#include "platform/qt/QtMainQueueWaker.h"
#include "platform/qt/QtTextPanel.h"

namespace zomirel::api {

QumoQtMainQueue::QumoQtMainQueue() : waker_(std::make_unique<platform::QtMainQueueWaker>()) {
  // The views' overlays (the dashboard's texts) are drawn by Qt widgets
  // over the render surfaces.
  if (waker_->installed()) text_panels_ = platform::QtTextPanel::Install();
}

QumoQtMainQueue::~QumoQtMainQueue() {
  // Work posted after the event loop ended (the engine's teardown removing
  // its views' panels, say) runs now, on the GUI thread with the application
  // still there, not never or among the program's static destructors.
  if (waker_->installed()) {
    for (int round = 0; round < kFinalDrainRounds && platform::DispatchQueue::DrainMainQueue() > 0; ++round) {
    }
  }
  if (text_panels_) platform::QtTextPanel::Uninstall();
}

bool QumoQtMainQueue::running() const { return waker_->installed(); }

}  // namespace zomirel::api
