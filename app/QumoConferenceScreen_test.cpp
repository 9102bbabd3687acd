// The demo under Xvfb with the engine's own render modules: the login, the
// conference window, and a remote member whose decoded pictures his render
// module draws through GL into the native surface of his tile. The room is
// the engine's recording facade, which reports the member as the core would;
// the camera is the recording one. What shows is read back from the X
// server, since a widget grab misses what GL draws.
#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <cstring>
#include <mutex>

#include "api/common/ZoCRenderAndDec.h"
#include "api/qumo/QumoEngineServices.h"
#include "api/qumo/QumoRemoteRender.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "app/QumoApp.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoMemberListView.h"
#include "app/QumoNewWindowController.h"
#include "app/QumoUserManager.h"
#include "app/testing/ShellTestKit.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/QumoQtMainQueue.h"
#include "ui_QumoMainWindowController.h"

namespace qumo_conference_screen_test {

constexpr uint64_t kBobTinyId = 5001;

// A mid-grey and orange picture, as a decoder hands it over (full-range
// NV12): far from black wherever it is sampled.
std::shared_ptr<zomirel::platform::SampleBuffer> OrangeFrame() {
  using namespace zomirel::platform;
  auto picture = PixelBuffer::Create(320, 240, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  if (!picture || picture->Lock(0) != kMediaSuccess) return nullptr;
  for (int y = 0; y < 240; ++y) std::memset(picture->BaseAddressOfPlane(0) + y * picture->BytesPerRowOfPlane(0), 160, 320);
  for (int y = 0; y < 120; ++y) {
    uint8_t* row = picture->BaseAddressOfPlane(1) + y * picture->BytesPerRowOfPlane(1);
    for (int x = 0; x < 160; ++x) {
      row[2 * x] = 60;
      row[2 * x + 1] = 200;
    }
  }
  picture->Unlock(0);
  return SampleBuffer::CreateForImageBuffer(picture, SampleTimingInfo{});
}

// The X server's pixels under `widget`.
QImage ScreenPixels(QWidget* widget) {
  const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height())
      .toImage();
}

// Share of sampled pixels brighter than near-black.
double LitShare(const QImage& image) {
  if (image.isNull()) return 0;
  int lit = 0, total = 0;
  for (int y = image.height() / 8; y < image.height() * 7 / 8; y += 4) {
    for (int x = image.width() / 8; x < image.width() * 7 / 8; x += 4) {
      ++total;
      if (qGray(image.pixel(x, y)) > 24) ++lit;
    }
  }
  return total ? static_cast<double>(lit) / total : 0;
}

class ConferenceScreenTest : public app_testkit::ShellTest {
 protected:
  zomirel::api::QumoEngineServices Services() override {
    zomirel::api::QumoEngineServices services = zomirel::api::MakeEngineServices();
    services.make_network = [this](uint32_t, uint32_t) -> std::shared_ptr<zomirel::api::ZoINetworkFacade> {
      return network_;
    };
    services.make_capture = [this](int32_t type) -> std::shared_ptr<zomirel::api::ZoICaptureAndEnc> {
      return std::make_shared<zomirel::api::testkit::FakeCapture>(type, calls_);
    };
    services.audio_engine = nullptr;
    services.play_manager = nullptr;
    services.make_remote_render = [this]() -> std::shared_ptr<zomirel::api::ZoIRemoteRender> {
      auto module = zomirel::api::ZoCRenderAndDec::init();
      std::lock_guard<std::mutex> lock(mutex_);
      modules_.push_back(module);
      return std::make_shared<zomirel::api::QumoRenderAndDecAdapter>(module);
    };
    return services;
  }
  // The render module of the member's main video that draws into a view.
  std::shared_ptr<zomirel::api::ZoCRenderAndDec> DrawingModule() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& module : modules_) {
      if (module->renderView()) return module;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<zomirel::api::ZoCRenderAndDec>> modules_;
};

TEST_F(ConferenceScreenTest, TwoTilesWithTheRemotePictureOnScreenAndTheMemberListCountingTwo) {
  LogIn("42", "alice");
  QumoMainWindowController* conference = app_->mainWindowController();
  ASSERT_NE(conference, nullptr);
  conference->resize(960, 600);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(conference));
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return !network_->Entries().empty(); }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  QumoUserManager* members = conference->userManager();
  zomirel::AVUserInfo bob = zomirel::api::testkit::Member(
      "bob", kBobTinyId, zomirel::AVUserInfo::kBigVideo | zomirel::AVUserInfo::kAudio);
  // As the core reports a member who sends: the room's list, his streams,
  // then his first picture.
  ASSERT_TRUE(network_->Raise([&](zomirel::QumoNetworkListener& l) { l.onWholeUserListChange({bob}, {}); }));
  ASSERT_TRUE(network_->Raise([&](zomirel::QumoNetworkListener& l) { l.onAVUserListChange({bob}, {}, {}); }));
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] { return members->config("bob") != nullptr; }));
  ASSERT_TRUE(network_->Raise([](zomirel::QumoNetworkListener& l) { l.onRecvFirstVideo(kBobTinyId, 2); }));

  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil([&] {
    auto entry = members->config("bob");
    return entry && entry->isVideoOn() && DrawingModule() != nullptr;
  })) << "bob " << (members->config("bob") ? "present" : "absent") << " video "
      << (members->config("bob") && members->config("bob")->isVideoOn()) << " modules " << modules_.size();
  ZoRenderView* remote = members->config("bob")->renderView();
  ZoRenderView* local = members->config("alice")->renderView();
  ASSERT_NE(remote, nullptr);
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(remote->avatarView()->isHidden());

  conference->ui()->memberButton->click();

  // Decoded pictures keep coming, as from a member's stream, until the
  // tile shows them.
  auto module = DrawingModule();
  auto frame = OrangeFrame();
  ASSERT_NE(frame, nullptr);
  uint64_t index = 0;
  ASSERT_TRUE(zomirel::test::ProcessQtEventsUntil(
      [&] {
        ++index;
        module->onDecodeFrame(frame, 1, index, index * 33, index * 33, 0, 0);
        QTest::qWait(30);
        return LitShare(ScreenPixels(remote->contentView())) > 0.9;
      },
      std::chrono::seconds(30)))
      << "the remote tile stayed dark";

  // Structure: the window's parts, two tiles in the gallery, the member
  // list counting both members.
  EXPECT_TRUE(conference->memberListView()->isVisible());
  EXPECT_EQ(conference->memberListView()->userCountLabel()->text(), "成员(2人)");
  const auto tiles = conference->videoLayoutView()->findChildren<ZoRenderView*>(QString(), Qt::FindDirectChildrenOnly);
  EXPECT_EQ(tiles.size(), 2);
  for (ZoRenderView* tile : tiles) EXPECT_TRUE(tile->isVisible()) << tile->userId().toStdString();
  EXPECT_TRUE(conference->ui()->functionBar->isVisible());
  EXPECT_EQ(local->geometry().y(), remote->geometry().y());
  EXPECT_LT(local->geometry().x(), remote->geometry().x());

  QCoreApplication::processEvents();
  const QImage screen = ScreenPixels(conference);
  const QString artefacts = QDir::currentPath() + "/app-screenshots";
  QDir().mkpath(artefacts);
  EXPECT_TRUE(screen.save(artefacts + "/conference.png"));
  // The saved picture holds the remote tile lit where it lies in the window.
  const QRect remoteArea(remote->contentView()->mapTo(conference, QPoint(0, 0)), remote->contentView()->size());
  EXPECT_GT(LitShare(screen.copy(remoteArea)), 0.9);

  conference->close();
}

}  // namespace qumo_conference_screen_test
