// The conference window's source picker: opened over the window for every
// share request, its choice handed to onSelectScreenCaptureSource.
#include "QumoMainWindowController.h"
#include "ZoCaptureSourceWindowController.h"

ZoCaptureSourceWindowController* QumoMainWindowController::captureSourceWindowController() const {
  return captureSourceWindowController_;
}

void QumoMainWindowController::onClickScreenCapture() {
  // Not called from inside the old picker: it can go at once.
  delete captureSourceWindowController_.data();
  auto* picker = new ZoCaptureSourceWindowController(engine_, this);
  QPointer<QumoMainWindowController> self(this);
  picker->onSelectSource = [self](ZoCaptureSourceWindowController::Source source) {
    if (self) self->onPickCaptureSource(source);
  };
  captureSourceWindowController_ = picker;
  picker->setGeometry(geometry());
  picker->open();
}

void QumoMainWindowController::onPickCaptureSource(
    const std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo>& source) {
  if (!engine_) return;
  const bool bigStream = captureSourceWindowController_ && captureSourceWindowController_->usesBigStream();
  onSelectScreenCaptureSource(source ? std::optional(*source) : std::nullopt, bigStream);
  // Closed, not deleted: this runs inside the picker's own click. The next
  // share request replaces it.
  if (captureSourceWindowController_) captureSourceWindowController_->close();
}
