#include "app/QumoApp.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/qumo/QumoCloudProxy.h"
#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "app/QumoDemoAutoRun.h"
#include "app/QumoDeviceMenus.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoNewWindowController.h"
#include "app/QumoSettingWindowController.h"
#include "app/testing/AppTestKit.h"
#include "app/testing/ShellTestKit.h"
#include "qumo/QumoQtMainQueue.h"
#include "tests/support/ThreadsNamed.h"
#include "ui_QumoSettingWindowController.h"

namespace qumo_app_test {


using app_testkit::ShellTest;

TEST_F(ShellTest, LoginEntersTheRoomInTheConferenceWindowAndClosingItBringsTheLoginBackAsItWas) {
  ASSERT_TRUE(Login()->isVisible());
  LogIn("42", "alice");
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr);
  EXPECT_TRUE(conference->isVisible());
  EXPECT_FALSE(Login()->isVisible());
  EXPECT_EQ(app_->roomID(), QString("42"));
  EXPECT_EQ(app_->userID(), QString("alice"));
  EXPECT_EQ(quits_, 0);

  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !network_->Entries().empty(); }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return conference->enterResult().has_value(); }));
  EXPECT_GE(*conference->enterResult(), 0);

  // The device menus' last rows open the settings at the video and audio tabs.
  QumoDeviceMenus* menus = conference->deviceMenus();
  (conference->findChild<QAbstractButton*>("outputDeviceButton"))->click();
  QTableWidget* video = menus->videoSelectView();
  ASSERT_TRUE(video->isVisible());
  ASSERT_EQ(menus->rowView(video, video->rowCount() - 1)->textField()->text(), "视频设置");
  QTest::mouseClick(menus->rowView(video, video->rowCount() - 1), Qt::LeftButton);
  EXPECT_TRUE(app_->settingsWindowController()->isVisible());
  EXPECT_EQ(app_->settingsWindowController()->tabIndex(), 1u);
  EXPECT_FALSE(video->isVisible());
  (conference->findChild<QAbstractButton*>("micDeviceButton"))->click();
  QTableWidget* audio = menus->audioSelectView();
  ASSERT_EQ(menus->rowView(audio, audio->rowCount() - 1)->textField()->text(), "音频设置");
  QTest::mouseClick(menus->rowView(audio, audio->rowCount() - 1), Qt::LeftButton);
  EXPECT_EQ(app_->settingsWindowController()->tabIndex(), 2u);
  app_->settingsWindowController()->close();

  // The dashboard button turns the engine's debug view on and off.
  auto proxy = std::dynamic_pointer_cast<zomirel::api::QumoCloudProxy>(app_->engine());
  ASSERT_NE(proxy, nullptr);
  const auto dashboard = proxy->cloudInstance()->dashBoard();
  ASSERT_NE(dashboard, nullptr);
  auto* logButton = conference->findChild<QAbstractButton*>("logButton");
  logButton->click();
  EXPECT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return dashboard->debugType() == 2; }));
  logButton->click();
  EXPECT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return dashboard->debugType() == 0; }));

  conference->close();
  EXPECT_EQ(app_->mainWindowController(), nullptr);
  EXPECT_TRUE(Login()->isVisible());
  EXPECT_EQ(Login()->roomidField()->text(), "42");
  EXPECT_EQ(Login()->useridField()->text(), "alice");
  EXPECT_FALSE(app_->roomID().has_value());
  EXPECT_EQ(app_->settingsWindowController()->cloudMixURL(), "");
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] {
    const auto calls = calls_->Calls();
    return std::find(calls.begin(), calls.end(), "net.ExitRoom") != calls.end();
  }));
  EXPECT_EQ(quits_, 0);
}

TEST_F(ShellTest, AnUnattendedRunLogsInLikeAUserAndReportsWhatTheConferenceHeard) {
  QumoDemoAutoRun::Options options;
  options.room = "77";
  options.user = "demo";
  options.reportDir = QString::fromStdString(home_.root()) + "/report";
  options.seconds = 1;
  QumoDemoAutoRun run(options, app_.get());
  std::optional<int> finished;
  run.onFinished = [&](int status) { finished = status; };
  run.start();
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr);
  EXPECT_EQ(app_->roomID(), QString("77"));

  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !network_->Entries().empty(); }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  // The window still hears its callbacks, and the run reads them too.
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return conference->enterResult().has_value(); }));
  EXPECT_EQ(run.figures().enterResult, conference->enterResult());

  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return finished.has_value(); }));
  EXPECT_EQ(finished, 0);
  QFile summary(options.reportDir + "/summary.txt");
  ASSERT_TRUE(summary.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(summary.readAll()).split('\n');
  EXPECT_TRUE(lines.contains("entered=yes"));
  EXPECT_TRUE(lines.contains("user=demo"));
  const QImage shot(options.reportDir + "/screenshot.png");
  EXPECT_FALSE(shot.isNull());
  // The conference window is on the screen it took: its toolbar and the
  // tile's frame and panels, around a local tile that stays black here, as
  // the recording camera draws nothing.
  const double nonBlack = run.figures().windowNonBlack;
  EXPECT_GT(nonBlack, 0.05);
  EXPECT_LE(nonBlack, 1.0);
}

// The program's end: the engine ends on a thread of its own while the GUI
// thread goes on serving events, so that an end that needs the GUI thread (a
// view's last frame, a callback on the main queue) finishes at once instead
// of blocking it.
TEST_F(ShellTest, TheEngineEndsOffTheGuiThreadLeavingTheRoomWhileTheGuiThreadServesItsEvents) {
  LogIn("42", "alice");
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !network_->Entries().empty(); }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil(
      [&] { return app_->mainWindowController()->enterResult().has_value(); }));

  const std::thread::id gui = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable served_cv;
  bool served = false;
  std::thread::id worked_on;
  QumoAppTeardown teardown([&] {
    worked_on = std::this_thread::get_id();
    // A holder of the engine that waits for the GUI thread, bounded.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          served = std::this_thread::get_id() == gui;
          served_cv.notify_all();
        },
        Qt::QueuedConnection);
    {
      std::unique_lock<std::mutex> lock(mutex);
      served_cv.wait_for(lock, std::chrono::seconds(20), [&] { return served; });
    }
    zomirel::api::QumoCloud::destroySharedIntance();
  });
  ASSERT_TRUE(teardown.waitServingEvents(std::chrono::seconds(20)));
  EXPECT_NE(worked_on, gui);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(served);
  }
  const auto calls = calls_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "net.ExitRoom"), calls.end());
}

// A teardown that does not end is given up on after the limit, without
// blocking; the thread is joined once it returns.
TEST(QumoAppTeardownTest, AStuckTeardownIsGivenUpOnAfterTheLimitAndJoinedOnceItReturns) {
  QUMO_REQUIRE_QT_APP();
  std::mutex mutex;
  std::condition_variable release_cv;
  bool release = false;
  {
    QumoAppTeardown teardown([&] {
      std::unique_lock<std::mutex> lock(mutex);
      release_cv.wait(lock, [&] { return release; });
    });
    bool timer_fired = false;
    QTimer::singleShot(0, [&] { timer_fired = true; });
    EXPECT_FALSE(teardown.waitServingEvents(std::chrono::milliseconds(50)));
    EXPECT_TRUE(timer_fired);
    EXPECT_FALSE(teardown.done());
    EXPECT_EQ(zomirel::test::ThreadsNamed("QumoAppTeardown"), 1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    release_cv.notify_all();
  }
  EXPECT_EQ(zomirel::test::ThreadsNamed("QumoAppTeardown"), 0);
  // One that is over before the wait starts answers at once.
  QumoAppTeardown quick([] {});
  EXPECT_TRUE(quick.waitServingEvents(std::chrono::seconds(20)));
}

TEST_F(ShellTest, PreferencesMenuItemOpensTheSettingsAndClosingTheLoginWithNoConferenceQuits) {
  Login()->preferencesAction()->trigger();
  EXPECT_TRUE(app_->settingsWindowController()->isVisible());
  app_->settingsWindowController()->close();
  EXPECT_EQ(quits_, 0);
  Login()->close();
  EXPECT_EQ(quits_, 1);
}

TEST_F(ShellTest, AnEmptyTokenEndsInTheEnginesRefusalThroughTheEntryCallback) {
  // What a failed token gives: the parameters carry an empty signature, the
  // engine refuses the entry and the conference window hears it.
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = app_testkit::kFakeAppId;
  params->userId = "bob";
  params->roomId = 42;
  app_->enterRoom(params, false);
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr);
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return conference->enterResult().has_value(); }));
  EXPECT_EQ(*conference->enterResult(), -3320);
  EXPECT_TRUE(network_->Entries().empty());
}

// Screenshots of the login and settings windows, kept beside the test run,
// and their structure: the fields and buttons are there and shown, the
// sidebar has its three rows with titles and icons.
TEST_F(ShellTest, LoginAndSettingsWindowsKeepTheirStructureAndLeaveScreenshots) {
  const QString artefacts = QDir::currentPath() + "/app-screenshots";
  QDir().mkpath(artefacts);
  QumoNewWindowController* login = Login();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(login));
  EXPECT_TRUE(login->grab().save(artefacts + "/login.png"));
  for (const char* name : {"roomidField", "useridField"}) {
    auto* field = login->findChild<QLineEdit*>(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_TRUE(field->isVisible() && field->width() > 40) << name;
  }
  auto* enter = login->findChild<QPushButton*>("enterButton");
  ASSERT_NE(enter, nullptr);
  EXPECT_EQ(enter->text(), "进入房间");
  EXPECT_TRUE(login->preferencesAction()->text().startsWith("Preferences"));

  app_->showPreference();
  QumoSettingWindowController* settings = app_->settingsWindowController();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
  EXPECT_TRUE(settings->grab().save(artefacts + "/settings.png"));
  QListWidget* sidebar = settings->ui()->sidebarMenu;
  ASSERT_EQ(sidebar->count(), 3);
  const QStringList titles{"常规设置", "视频设置", "声音设置"};
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(sidebar->item(row)->text(), titles[row]);
    EXPECT_FALSE(sidebar->item(row)->icon().isNull()) << row;
  }
  EXPECT_TRUE(settings->ui()->generalSettingView->isVisible());
  EXPECT_TRUE(settings->ui()->shareButton->isVisible());
  EXPECT_EQ(settings->ui()->resolutionItems->count(), 8);
  EXPECT_EQ(settings->ui()->fpsItems->count(), 3);
  // The devices come from the engine, the current one chosen.
  EXPECT_EQ(settings->ui()->micItems->currentText(), "mic two");
  settings->close();
}

}  // namespace qumo_app_test
