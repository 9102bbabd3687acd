// The settings window, and as a class the application's store of user
// settings: thirteen class-level values that every window reads through the
// static accessors, loaded from the demo's user defaults (QumoDemoDefaults)
// by loadSettings() at start-up and written back when the window closes
// (unless "Qumo_ShouldSaveToDefaults" is off). Registered defaults are a
// table here and are never written.
//
// The window's controls change the values at once and push video, QoS,
// device and music choices to the engine through QumoSettingEngine. Changes
// of `mixMode` and `isAudience` made in the window are announced by the
// class notifier's signals.
#pragma once

#include <QList>
#include <QString>
#include <QMenu>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "QumoSettingBitrateTable.h"
#include "QumoSettingEngine.h"

namespace Ui {
class QumoSettingWindowController;
}

// Observers of the class-level values subscribe here.
class QumoSettingNotifier : public QObject {
  Q_OBJECT
 signals:
  void mixModeChanged(qint64 mixMode);
  void isAudienceChanged(bool isAudience);
};

class QumoSettingWindowController : public QWidget {
  Q_OBJECT

 public:
  // ---- the class-level store ----
  static bool shouldSaveToDefaults();
  static void setShouldSaveToDefaults(bool value);
  static int64_t scene();
  static void setScene(int64_t value);
  static bool showVolume();
  static void setShowVolume(bool value);
  static bool isAudience();
  static void setIsAudience(bool value);
  static int64_t resolutionMode();
  static void setResolutionMode(int64_t value);
  static int64_t mixMode();
  static void setMixMode(int64_t value);
  static int32_t fps();
  static void setFps(int32_t value);
  static int64_t resolution();
  static void setResolution(int64_t value);
  static int32_t bitrate();
  static void setBitrate(int32_t value);
  static int64_t qosPreference();
  static void setQosPreference(int64_t value);
  static int64_t qosControlMode();
  static void setQosControlMode(int64_t value);
  static bool pushDoubleStream();
  static void setPushDoubleStream(bool value);
  static bool playSmallStream();
  static void setPlaySmallStream(bool value);

  // Registers the defaults, then reads every key into its class value.
  static void loadSettings();
  // The registered keys, in table order.
  static QList<QString> registeredKeys();
  static QumoSettingNotifier* classNotifier();

  // The eight rows in the order of the resolution list.
  static const std::array<QumoSettingBitrateTable, 8>& bitrateTable();
  static const std::array<const char*, 8>& resolutionLabels();
  // Index above 7 gives 62; a code without a row gives the empty text.
  static int32_t resolutionCodeForIndex(int index);
  static QString labelForResolution(int64_t code);
  // 15, 20, 24; else 0.
  static int32_t fpsForIndex(int index);

  // ---- the window ----
  QumoSettingWindowController(std::shared_ptr<QumoSettingEngine> engine, QWidget* parent = nullptr);
  ~QumoSettingWindowController() override;

  void setUserID(const std::optional<QString>& userID) { userID_ = userID; }
  void setRoomID(const std::optional<QString>& roomID) { roomID_ = roomID; }
  unsigned tabIndex() const { return tabIndex_; }
  void setTabIndex(unsigned tabIndex);
  // Shows the window, pushes the video configuration and reads the device
  // volumes into the sliders.
  void showWindow();
  // The play URL of the cloud-mixed stream; empty before a room.
  QString cloudMixURL() const;

  // Instance setters that tell the class notifier's observers.
  void changeMixMode(int64_t value);
  void changeIsAudience(bool value);
  // Instance setters that push the video configuration.
  void changePushDoubleStream(bool value);
  void changePlaySmallStream(bool value);

  Ui::QumoSettingWindowController* ui() const { return ui_.get(); }
  // The sharing picker of the cloud-mix URL; null until first shown.
  QMenu* sharePicker() const { return sharePicker_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void setUpWindow();
  void configureTabs();
  void fillDevices();
  void setBitrateValue(double value);
  void pushVideoConfig();
  void pushQosParam();

  void onSelectScene(int tag);
  void onRoleBtnClicked(QObject* sender);
  void onSelectResolutionMode(int tag);
  void onSelectDevice(QumoDeviceKind kind, int index);
  void onSelectResolution(int index);
  void onSelectFps(int index);
  void onSelectBitrate(int value);
  void onClickMicTest(bool on);
  void onClickSpeakerTest(bool on);
  void onPlayBGM();
  void onSetBGMVolume(int value);
  void onClickShowCloudMixURL();
  void writeBack();

  std::unique_ptr<Ui::QumoSettingWindowController> ui_;
  std::shared_ptr<QumoSettingEngine> engine_;
  std::optional<QString> userID_;
  std::optional<QString> roomID_;
  unsigned tabIndex_ = 0;
  QMenu* sharePicker_ = nullptr;
  // Device tests hand their volumes back to the GUI thread; the window may be
  // gone by then.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
