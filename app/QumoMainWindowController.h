// The conference window, in its first form: it enters the room when it is
// first shown, shows how the entry went, offers the audio and video settings
// and leaves the room when it closes.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "qumo/QumoCloud.h"

namespace Ui {
class QumoMainWindowController;
}
class QumoMainWindowDelegate;

class QumoMainWindowController : public QMainWindow {
 public:
  QumoMainWindowController(std::shared_ptr<zomirel::api::QumoCloud> engine,
                           std::shared_ptr<zomirel::api::QumoParams> params, int64_t scene, bool audioOnly,
                           QWidget* parent = nullptr);
  ~QumoMainWindowController() override;

  std::function<void()> onAudioSettingsButton;
  std::function<void()> onVideoSettingsButton;

  QAction* preferencesAction() const;
  QString statusText() const;
  // The entry's result once the engine has answered.
  std::optional<int64_t> enterResult() const { return enterResult_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class QumoMainWindowDelegate;
  void onEnterRoom(int64_t result);
  void onError(int32_t code, const QString& message);

  std::unique_ptr<Ui::QumoMainWindowController> ui_;
  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  std::shared_ptr<zomirel::api::QumoParams> params_;
  int64_t scene_;
  bool audioOnly_;
  bool entered_ = false;
  std::optional<int64_t> enterResult_;
  std::shared_ptr<QumoMainWindowDelegate> delegate_;
};
