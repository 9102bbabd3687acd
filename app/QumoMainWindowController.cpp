#include "QumoMainWindowController.h"

#include <QCloseEvent>
#include <QPointer>

#include "ui_QumoMainWindowController.h"

// Callbacks arrive on the GUI thread (the main queue, run by Qt's event
// loop); the window may already be gone.
class QumoMainWindowDelegate
    : public zomirel::api::QumoImplementing<QumoMainWindowDelegate, zomirel::api::QumoCloudDelegate> {
 public:
  explicit QumoMainWindowDelegate(QumoMainWindowController* window) : window_(window) {}
  void onEnterRoom(int64_t result) override {
    if (window_) window_->onEnterRoom(result);
  }
  void onError(int32_t code, const std::string& message, const void*) override {
    if (window_) window_->onError(code, QString::fromStdString(message));
  }

 private:
  QPointer<QumoMainWindowController> window_;
};

QumoMainWindowController::QumoMainWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine,
                                                   std::shared_ptr<zomirel::api::QumoParams> params, int64_t scene,
                                                   bool audioOnly, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::QumoMainWindowController>()),
      engine_(std::move(engine)),
      params_(std::move(params)),
      scene_(scene),
      audioOnly_(audioOnly),
      delegate_(std::make_shared<QumoMainWindowDelegate>(this)) {
  ui_->setupUi(this);
  ui_->roomTitleLabel->setText(QString("房间 %1 · %2%3")
                                   .arg(params_->roomId)
                                   .arg(QString::fromStdString(params_->userId))
                                   .arg(audioOnly_ ? " · 纯音频" : ""));
  connect(ui_->audioSettingsButton, &QPushButton::clicked, this, [this] {
    if (onAudioSettingsButton) onAudioSettingsButton();
  });
  connect(ui_->videoSettingsButton, &QPushButton::clicked, this, [this] {
    if (onVideoSettingsButton) onVideoSettingsButton();
  });
  connect(ui_->leaveButton, &QPushButton::clicked, this, [this] { close(); });
}

QumoMainWindowController::~QumoMainWindowController() = default;

QAction* QumoMainWindowController::preferencesAction() const { return ui_->actionPreferences; }
QString QumoMainWindowController::statusText() const { return ui_->statusLabel->text(); }

void QumoMainWindowController::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (entered_) return;
  entered_ = true;
  engine_->setDelegate(delegate_);
  engine_->enterRoom(params_, scene_);
}

void QumoMainWindowController::closeEvent(QCloseEvent* event) {
  if (entered_) engine_->exitRoom();
  QMainWindow::closeEvent(event);
}

void QumoMainWindowController::onEnterRoom(int64_t result) {
  enterResult_ = result;
  ui_->statusLabel->setText(result >= 0 ? QString("已进入房间（%1 ms）").arg(result)
                                        : QString("进房失败：%1").arg(result));
}

void QumoMainWindowController::onError(int32_t code, const QString& message) {
  ui_->statusLabel->setText(QString("错误 %1：%2").arg(code).arg(message));
}
