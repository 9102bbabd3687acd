// The conference window's local screen share: the source picker it opens,
// what a choice in the picker asks of the engine, and the window title that
// says what is being shared.
#include <QTimer>

#include "QumoMainWindowController.h"
#include "ZoCaptureSourceWindowController.h"
#include "ui_QumoMainWindowController.h"

namespace {
// Keys of a window source's description, as the window list writes them.
constexpr char kShareWindowOwnerKey[] = "ownerName";
constexpr char kShareWindowNameKey[] = "name";

QString ShareInfoText(const std::shared_ptr<const std::map<std::string, std::string>>& info, const char* key) {
  if (!info) return QString();
  const auto found = info->find(key);
  return found == info->end() ? QString() : QString::fromStdString(found->second);
}
}  // namespace

ZoCaptureSourceWindowController* QumoMainWindowController::captureSourceWindowController() const {
  return captureSourceWindowController_;
}

void QumoMainWindowController::onClickScreenCapture() {
  // Not called from inside the old picker: it can go at once.
  delete captureSourceWindowController_.data();
  auto* picker = new ZoCaptureSourceWindowController(engine_, this);
  QPointer<QumoMainWindowController> self(this);
  picker->onSelectSource = [self](ZoCaptureSourceWindowController::Source source) {
    if (self) self->onSelectCaptureSource(std::move(source));
  };
  captureSourceWindowController_ = picker;
  picker->setGeometry(geometry());
  picker->open();
}

void QumoMainWindowController::onSelectCaptureSource(
    std::shared_ptr<const zomirel::api::QumoScreenCaptureSourceInfo> source) {
  if (!engine_) return;
  engine_->stopScreenCapture();
  if (source && source->type != zomirel::api::QumoScreenCaptureSourceTypeUnknown) {
    // A shared window is outlined on the screen; the pointer shows only in a
    // shared screen.
    if (source->type == zomirel::api::QumoScreenCaptureSourceTypeWindow) {
      engine_->selectScreenCaptureTarget(*source, zomirel::api::QumoRect{}, false, true);
    } else if (source->type == zomirel::api::QumoScreenCaptureSourceTypeScreen) {
      engine_->selectScreenCaptureTarget(*source, zomirel::api::QumoRect{}, true, false);
    }
    if (captureSourceWindowController_ && captureSourceWindowController_->usesBigStream()) {
      engine_->startScreenCapture(nullptr, zomirel::api::QumoVideoStreamTypeBig, nullptr);
    } else {
      engine_->startScreenCapture(nullptr);
    }
  }
  screenCaptureInfo_ = std::move(source);
  updateWindowTitle();
  // Closed, not deleted: this runs inside the picker's own click. The next
  // share request replaces it.
  if (captureSourceWindowController_) captureSourceWindowController_->close();
}

void QumoMainWindowController::updateWindowTitle() {
  QString title = QString("房间%1").arg(params_->roomId);
  if (!presentingScreenCaptureUid_.isEmpty()) {
    title += QString(" %1 正在分享屏幕").arg(presentingScreenCaptureUid_);
  } else if (screenCaptureInfo_) {
    const bool screen = screenCaptureInfo_->type == zomirel::api::QumoScreenCaptureSourceTypeScreen;
    QString name;
    if (screenCaptureInfo_->type == zomirel::api::QumoScreenCaptureSourceTypeWindow) {
      name = QString("%1 - %2").arg(ShareInfoText(screenCaptureInfo_->extInfo, kShareWindowOwnerKey),
                                    ShareInfoText(screenCaptureInfo_->extInfo, kShareWindowNameKey));
    } else if (screenCaptureInfo_->sourceName) {
      name = QString::fromStdString(*screenCaptureInfo_->sourceName);
    }
    title += QString(" 您正在分享%1 (%2)").arg(screen ? "屏幕" : "窗口", name);
  }
  setWindowTitle(title);
}
