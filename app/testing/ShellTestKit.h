// The demo's shell over the shared engine, whose facade records and reports
// instead of reaching a service; callbacks arrive through Qt's event loop.
// A test that wants more of the engine real overrides Services().
#pragma once

#include <QPushButton>
#include <memory>

#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "app/QumoApp.h"
#include "app/QumoNewWindowController.h"
#include "app/testing/AppTestKit.h"
#include "qumo/QumoQtMainQueue.h"

namespace app_testkit {

class ShellTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped()) return;
    WriteFakeServiceConfig(home_);
    zomirel::api::SetSharedEngineServicesFactory([this] { return Services(); });
    main_queue_ = std::make_unique<zomirel::api::QumoQtMainQueue>();
    app_ = std::make_unique<QumoApp>(setting_engine_);
    app_->onQuit = [this] { ++quits_; };
    app_->start();
  }
  void TearDown() override {
    app_.reset();
    main_queue_.reset();
    zomirel::api::SetSharedEngineServicesFactory(nullptr);
    AppTest::TearDown();
  }
  virtual zomirel::api::QumoEngineServices Services() {
    return zomirel::api::testkit::RecordingServicesWithNetwork(calls_, network_);
  }
  QumoNewWindowController* Login() { return app_->loginWindowController(); }
  void LogIn(const QString& room, const QString& user) {
    Login()->roomidField()->setText(room);
    Login()->useridField()->setText(user);
    (Login()->findChild<QPushButton*>("enterButton"))->click();
  }

  std::shared_ptr<zomirel::api::testkit::CallLog> calls_ = std::make_shared<zomirel::api::testkit::CallLog>();
  std::shared_ptr<zomirel::api::testkit::RecordingNetwork> network_ =
      std::make_shared<zomirel::api::testkit::RecordingNetwork>(calls_);
  std::shared_ptr<RecordingSettingEngine> setting_engine_ = std::make_shared<RecordingSettingEngine>();
  std::unique_ptr<zomirel::api::QumoQtMainQueue> main_queue_;
  std::unique_ptr<QumoApp> app_;
  int quits_ = 0;
};

}  // namespace app_testkit
