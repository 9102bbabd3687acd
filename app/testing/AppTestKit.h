// What the demo's tests share: a settings engine that records every call
// (and keeps the device tests' callbacks for the test to raise), an alert
// recorder, the service account file with obviously fake values, and a
// fixture with its own HOME and XDG folders and the Qt application.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/QumoAlert.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoSettingEngine.h"
#include "app/QumoSettingWindowController.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace app_testkit {

// Calls become short texts under a mutex, and queries return fixed answers that no setter changes.
// A test compares the texts and raises the stored callbacks itself to play the device's part.
class RecordingSettingEngine : public QumoSettingEngine {
 public:
  // Two devices for each kind, with the kind in the id: a microphone gives "mic-1" named "mic one"
  // and "mic-2" named "mic two".
  std::vector<QumoSettingDevice> devices(QumoDeviceKind kind) override {
    const char* prefix = kind == QumoDeviceKind::camera ? "cam" : kind == QumoDeviceKind::mic ? "mic" : "spk";
    return {{QString("%1-1").arg(prefix), QString("%1 one").arg(prefix)},
            {QString("%1-2").arg(prefix), QString("%1 two").arg(prefix)}};
  }
  // The second device is current, so code that simply takes the first one shows up.
  QumoSettingDevice currentDevice(QumoDeviceKind kind) override { return devices(kind)[1]; }
  // The kind is not recorded, but an id from devices() carries it, as in "setCurrentDevice:cam-1".
  void setCurrentDevice(QumoDeviceKind, const QString& id) override { Add("setCurrentDevice:" + id); }
  int32_t deviceVolume(QumoDeviceKind kind) override { return kind == QumoDeviceKind::mic ? 40 : 60; }
  // Leaves no entry in Calls(), and deviceVolume goes on returning 40 or 60.
  void setDeviceVolume(QumoDeviceKind, int32_t) override {}
  void startCameraDeviceTest(QWidget*) override { Add("startCameraDeviceTest"); }
  void stopCameraDeviceTest() override { Add("stopCameraDeviceTest"); }
  void startMicDeviceTest(int32_t interval, std::function<void(int32_t)> onVolume) override {
    Add(QString("startMicDeviceTest:%1").arg(interval));
    // Taken only after Add has released it: std::mutex is not recursive, so calling Add while
    // holding it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    micCallback = std::move(onVolume);
  }
  // The stored callback stays, so a test can still raise it after the stop.
  void stopMicDeviceTest() override { Add("stopMicDeviceTest"); }
  void startSpeakerDeviceTest(const QString& path, std::function<void(int32_t, bool)> onVolume) override {
    // Only the file name is kept, so expectations don't depend on the folder: "/a/b/tone.wav" is
    // recorded as "tone.wav".
    Add("startSpeakerDeviceTest:" + path.section('/', -1));
    std::lock_guard<std::mutex> lock(mutex_);
    speakerCallback = std::move(onVolume);
  }
  void stopSpeakerDeviceTest() override { Add("stopSpeakerDeviceTest"); }
  void setVideoEncoderParam(std::shared_ptr<zomirel::api::QumoVideoEncParam> p) override {
    // The order is resolution, frame rate, bitrate, resMode. `p` must not be null here, unlike in
    // enableEncSmallVideoStream.
    Add(QString("setVideoEncoderParam:%1/%2/%3/%4").arg(p->videoResolution).arg(p->videoFps).arg(p->videoBitrate).arg(p->resMode));
  }
  void enableEncSmallVideoStream(bool enable, std::shared_ptr<zomirel::api::QumoVideoEncParam> p) override {
    // The flag is written as 1 or 0, and missing parameters as "none": switching off without them
    // gives "enableEncSmallVideoStream:0:none".
    Add(p ? QString("enableEncSmallVideoStream:%1:%2/%3/%4/%5")
                .arg(int{enable}).arg(p->videoResolution).arg(p->videoFps).arg(p->videoBitrate).arg(p->resMode)
          : QString("enableEncSmallVideoStream:%1:none").arg(int{enable}));
  }
  void setPriorRemoteVideoStreamType(int64_t type) override { Add(QString("setPriorRemoteVideoStreamType:%1").arg(type)); }
  void setNetworkQosParam(std::shared_ptr<zomirel::api::QumoNetworkQosParam> p) override {
    Add(QString("setNetworkQosParam:%1/%2").arg(p->preference).arg(p->controlMode));
  }
  void setBGMVolume(int32_t v) override { Add(QString("setBGMVolume:%1").arg(v)); }
  void setBGMPublishVolume(int32_t v) override { Add(QString("setBGMPublishVolume:%1").arg(v)); }
  void setBGMPlayoutVolume(int32_t v) override { Add(QString("setBGMPlayoutVolume:%1").arg(v)); }
  void playBGM(const QString& path) override { Add("playBGM:" + path.section('/', -1)); }
  void stopBGM() override { Add("stopBGM"); }

  // Hands out a copy made under the lock, so the caller can walk it while further calls are being
  // added.
  QStringList Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  bool Called(const QString& call) { return Calls().contains(call); }
  // The newest call that starts with `prefix`, or a null string when there is none. Keep the colon
  // in the prefix where one call's name begins another's.
  QString Last(const QString& prefix) {
    // One copy for the whole search: rbegin() and rend() must come from the same list.
    const QStringList calls = Calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->startsWith(prefix)) return *it;
    }
    return QString();
  }

  // Empty until the matching start call stores one; calling an empty std::function throws.
  std::function<void(int32_t)> micCallback;
  std::function<void(int32_t, bool)> speakerCallback;

 private:
  void Add(const QString& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.append(call);
  }
  std::mutex mutex_;
  QStringList calls_;
};

struct Alert {
  QString message;
  QString informative;
};

// The service account of every demo test: obviously fake.
inline constexpr uint32_t kFakeAppId = 1400000001;
// WriteFakeServiceConfig repeats this table and the mask in decimal, since JSON has no hexadecimal
// numbers (0x11111111 is 286331153). Change both places together.
inline const std::array<uint32_t, 8> kFakeKeyTable = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                                                      0x55555555, 0x66666666, 0x77777777, 0x88888888};
inline constexpr uint32_t kFakeKeyMask = 0x0badf00d;

// The conference windows' room: user "me" in room 42 of the fake account.
inline std::shared_ptr<zomirel::api::QumoParams> ConferenceParams() {
  // A new object on each call, so a test can alter its parameters without touching another's.
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = kFakeAppId;
  params->userId = "me";
  params->userSig = "sig";
  params->roomId = 42;
  return params;
}

// Writes below the test's own config folder, and has to run before the code that reads the
// account: ShellTest calls it before starting the app.
inline void WriteFakeServiceConfig(const zomirel::test::ScopedTestHome& home) {
  zomirel::test::WriteFile(home.config() + "/qumo/service.json",
                           R"({"demo": {"sdkAppId": 1400000001,
                                        "userSigKeyTable": [286331153, 572662306, 858993459, 1145324612,
                                                            1431655765, 1717986918, 2004318071, 2290649224],
                                        "userSigKeyMask": 195948557,
                                        "livePlayHost": "play.example.test"}})");
}

// The conference window of "me" in room 42 over `engine`, shown at 960 x 600
// (showing enters the room).
inline std::unique_ptr<QumoMainWindowController> ShowConferenceWindow(std::shared_ptr<zomirel::api::QumoCloud> engine) {
  auto window = std::make_unique<QumoMainWindowController>(std::move(engine), ConferenceParams(), 0, false);
  // Sized before it is shown, so the window first appears at the size the tests count on.
  window->resize(960, 600);
  window->show();
  return window;
}

// A fresh home, the Qt application, the class-level settings read from the
// (empty) store, and alerts recorded instead of shown.
class AppTest : public zomirel::test::TestWithHome {
 protected:
  void SetUp() override {
    // This can skip the test and return from here, so a derived SetUp must check IsSkipped()
    // before it builds on this one, as ShellTest does.
    QUMO_REQUIRE_QT_APP();
    QumoSettingWindowController::loadSettings();
    // The presenter captures this fixture and is installed globally, so it must not outlive the
    // test; TearDown takes it away.
    QumoSetAlertPresenter([this](QWidget*, const QString& message, const QString& informative) {
      alerts_.push_back({message, informative});
    });
  }
  // A derived TearDown has to call this one, or a later alert would reach a destroyed fixture.
  void TearDown() override { QumoSetAlertPresenter(nullptr); }

  // Messages only, in the order they were raised; the informative texts remain in alerts_.
  QStringList AlertMessages() const {
    QStringList messages;
    for (const auto& alert : alerts_) messages.append(alert.message);
    return messages;
  }

  std::vector<Alert> alerts_;
};

}  // namespace app_testkit
