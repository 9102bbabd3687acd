// The demo as a user meets it, end to end under Xvfb: the whole engine, the
// local demo service in this process, and the simulated second member
// (qumo-demo-member, a program of its own on the public API that publishes
// the virtual test-pattern camera and a tone from a virtual microphone) in
// one room. What shows is read back from the X server, since a widget grab
// misses what GL draws.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <vector>

#include "app/QumoDemoDelegateTee.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoMemberListView.h"
#include "app/QumoUserConfig.h"
#include "app/QumoUserManager.h"
#include "app/ZoRenderView.h"
#include "app/testing/DemoMemberKit.h"
#include "app/testing/ShellTestKit.h"
#include "platform/ServiceConfig.h"
#include "service/QumoDemoService.h"
#include "tests/support/TestHome.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_demo_end_to_end_test {

constexpr uint32_t kRoom = 8801;
constexpr char kMember[] = "member";
constexpr char kDemoUser[] = "demo";
// The sanitizer build starts two engines, encoders and GL at once.
constexpr std::chrono::seconds kLimit(90);
// Volume reports the demo asks for every 300 ms: ten cover three seconds,
// well past the second a noise suppressor takes to learn a steady tone.
constexpr size_t kSteadyReports = 10;

// Share of the pixels in `area` with any channel above near-black.
double NonBlackShare(const QImage& image, const QRect& area) {
  const QRect clipped = area.intersected(image.rect());
  if (clipped.isEmpty()) return 0;
  int lit = 0, total = 0;
  for (int y = clipped.top(); y <= clipped.bottom(); y += 2) {
    for (int x = clipped.left(); x <= clipped.right(); x += 2) {
      const QRgb p = image.pixel(x, y);
      ++total;
      if (qRed(p) > 16 || qGreen(p) > 16 || qBlue(p) > 16) ++lit;
    }
  }
  return total ? static_cast<double>(lit) / total : 0;
}

// Where `widget` lies on the screen.
QRect ScreenRect(const QWidget* widget) { return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()); }

QImage WholeScreen() {
  // Window 0 is the root window: GL surfaces included.
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// The member's voice volume in each report the demo got, in order.
struct VolumeReports {
  std::vector<uint64_t> member;
};

class DemoEndToEndTest : public app_testkit::ShellTest {
 protected:
  void SetUp() override {
    // The demo's devices are the virtual ones, its microphone silent; read
    // when its engine starts.
    ASSERT_TRUE(zomirel::test::WriteFile(home_.config() + "/qumo/audio.json",
                                         R"({"backend": "virtual", "virtual": {"input": "silence"}})"));
    ShellTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(service_.Start(&error)) << error;
    // Replaces the fake account the shell fixture wrote.
    ASSERT_TRUE(service_.WriteConfig(home_.config() + "/qumo", &error)) << error;
    zomirel::platform::ServiceConfig::Load();
    ASSERT_TRUE(app_testkit::StartDemoMember(member_, MemberBase(), service_, kRoom, kMember, kLimit, &error))
        << error;
  }
  void TearDown() override {
    EXPECT_TRUE(app_testkit::StopDemoMember(member_)) << "the member did not end on SIGTERM";
    ShellTest::TearDown();
  }
  zomirel::api::QumoEngineServices Services() override { return app_testkit::LoopbackEngineServices(); }

  std::string MemberBase() const { return home_.root() + "/member"; }
  std::string MemberLogTail() const {
    const std::string log = zomirel::test::ReadFile(MemberBase() + "/member.log.err");
    return log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }

  // Stands in front of the window's delegate, as the demo's unattended run
  // does, to see the volume reports the window gets.
  std::shared_ptr<VolumeReports> WatchVolumes() {
    auto reports = std::make_shared<VolumeReports>();
    QumoDemoDelegateTee::Observer observer;
    observer.voiceVolume = [reports](const auto& volumes) {
      uint64_t level = 0;
      for (const auto& info : volumes) {
        if (info && info->userId == kMember) level = info->volume;
      }
      reports->member.push_back(level);
    };
    tee_ = std::make_shared<QumoDemoDelegateTee>(app_->engine()->delegate(), std::move(observer));
    app_->engine()->setDelegate(tee_);
    return reports;
  }

  zomirel::test::QumoDemoService service_;
  QProcess member_;
  std::shared_ptr<QumoDemoDelegateTee> tee_;
};

TEST_F(DemoEndToEndTest, TheMembersPictureVoiceAndPlaceInTheListShowInTheConferenceWindow) {
  LogIn(QString::number(kRoom), kDemoUser);
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr) << "no conference window; alerts: " << AlertMessages().join("; ").toStdString();
  conference->resize(960, 600);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(conference));
  auto reports = WatchVolumes();
  conference->ui()->memberButton->click();
  QumoUserManager* members = conference->userManager();

  ZoRenderView* remote = nullptr;
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil(
      [&] {
        auto entry = members->config(kMember);
        remote = entry ? entry->renderView() : nullptr;
        return remote && remote->isVisible() && entry->isVideoOn() &&
               NonBlackShare(WholeScreen(), ScreenRect(remote->contentView())) > 0.5;
      },
      kLimit))
      << "the member's tile " << (remote ? "stayed dark" : "never came") << "; member log: " << MemberLogTail();
  EXPECT_TRUE(remote->avatarView()->isHidden());

  // The meter of the member's tile moves with his tone.
  EXPECT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return remote->volumeView()->value() > 0; }, kLimit))
      << "the member's volume meter stayed at 0";
  // And keeps moving: still heard three seconds after the first report that
  // heard him, and in most reports between, not only while the member's
  // audio processing was settling (a suppressor that learns the tone leaves
  // every later report silent). A report or two may be silent when the
  // machine starves one of the two processes for a moment.
  size_t first_heard = 0;
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil(
      [&] {
        const auto& got = reports->member;
        while (first_heard < got.size() && got[first_heard] == 0) ++first_heard;
        return first_heard < got.size() && got.size() - first_heard > kSteadyReports && got.back() > 0;
      },
      kLimit))
      << "the member was not heard again three seconds after he was first heard: "
      << ::testing::PrintToString(reports->member);
  const std::vector<uint64_t> steady(reports->member.begin() + static_cast<std::ptrdiff_t>(first_heard),
                                     reports->member.begin() + static_cast<std::ptrdiff_t>(first_heard + kSteadyReports));
  EXPECT_LE(std::count(steady.begin(), steady.end(), uint64_t{0}), static_cast<std::ptrdiff_t>(kSteadyReports / 2))
      << "the member was mostly silent: " << ::testing::PrintToString(steady);

  // The window's structure: its bars and list, two tiles in the gallery,
  // the list counting the demo's user and the member.
  EXPECT_TRUE(conference->ui()->functionBar->isVisible());
  EXPECT_TRUE(conference->memberListView()->isVisible());
  EXPECT_EQ(conference->memberListView()->userCountLabel()->text(), "成员(2人)");
  const auto tiles = conference->videoLayoutView()->findChildren<ZoRenderView*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(tiles.size(), 2);
  QStringList ids;
  for (ZoRenderView* tile : tiles) {
    EXPECT_TRUE(tile->isVisible()) << tile->userId().toStdString();
    ids << tile->userId();
  }
  ids.sort();
  EXPECT_EQ(ids, (QStringList{kDemoUser, kMember}));

  // The screenshot, saved and read back: the member's tile lit where it
  // lies on the screen.
  QCoreApplication::processEvents();
  const QString artefacts = QDir::currentPath() + "/app-screenshots";
  QDir().mkpath(artefacts);
  // Written under a name of this process's own and then moved into place,
  // so that runs side by side in one folder never read each other's picture.
  const QString path = artefacts + "/conference-live.png";
  const QString own = QString("%1.%2").arg(path).arg(QCoreApplication::applicationPid());
  ASSERT_TRUE(WholeScreen().save(own, "PNG"));
  const QImage saved(own);
  ASSERT_FALSE(saved.isNull());
  std::error_code moved;
  std::filesystem::rename(own.toStdString(), path.toStdString(), moved);
  EXPECT_FALSE(moved) << moved.message();
  EXPECT_GT(NonBlackShare(saved, ScreenRect(remote->contentView())), 0.5);
  EXPECT_GT(NonBlackShare(saved, ScreenRect(conference->ui()->functionBar)), 0.0);

  conference->close();
}

}  // namespace qumo_demo_end_to_end_test
