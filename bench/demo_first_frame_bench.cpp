// How long the demo takes from entering a room to the first picture of a
// member drawn in his tile, beside a bare client of the engine's public API
// (no window of its own but the surface it hands startRemoteView) from its
// enterRoom to onFirstVideoFrame. Both enter the same room of the same local
// demo service in this process, where the simulated second member
// (qumo-demo-member, a process of its own) publishes the virtual test-pattern
// camera all along; they take turns, each on a fresh shared engine, under
// Xvfb. The rounds start once the member sends video: its camera's first
// frame comes seconds after its entry here, and whoever went first would
// otherwise wait for it.
//
// The demo's time runs from its login button (which opens the conference
// window, whose showing calls enterRoom) to the member's picture seen on the
// X server in the member's tile. For orientation it also prints when the
// engine told the demo of that first frame, and when the bare client's
// picture showed on its surface. The ratio is demo (on screen) / bare client
// (onFirstVideoFrame), paired per round; min / median / max over the rounds.
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/qumo/QumoEngineServices.h"
#include "app/QumoApp.h"
#include "app/QumoDemoDelegateTee.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoNewWindowController.h"
#include "app/QumoSettingWindowController.h"
#include "app/QumoUserConfig.h"
#include "app/QumoUserManager.h"
#include "app/ZoRenderView.h"
#include "app/testing/DemoMemberKit.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "platform/ServiceConfig.h"
#include "qumo/QumoCloud.h"
#include "qumo/QumoQtMainQueue.h"
#include "qumo/QumoQtRenderView.h"
#include "service/QumoDemoService.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace {

using Clock = std::chrono::steady_clock;
using zomirel::api::QumoCloud;

constexpr uint32_t kRoom = 8802;
constexpr char kMember[] = "member";
constexpr std::chrono::seconds kLimit(60);
// The bare client's surface, about the size of a tile of a two-member
// gallery in the demo's window.
constexpr int kSurfaceWidth = 480;
constexpr int kSurfaceHeight = 300;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Share of the screen's pixels under `widget` with any channel above
// near-black, sampled every fourth pixel.
double NonBlackOnScreen(const QWidget* widget) {
  const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
  const QImage image = QGuiApplication::primaryScreen()
                           ->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height())
                           .toImage()
                           .convertToFormat(QImage::Format_RGB32);
  if (image.isNull()) return 0;
  int lit = 0, total = 0;
  for (int y = 0; y < image.height(); y += 4) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); x += 4) {
      ++total;
      if (qRed(line[x]) > 16 || qGreen(line[x]) > 16 || qBlue(line[x]) > 16) ++lit;
    }
  }
  return total ? static_cast<double>(lit) / total : 0;
}

bool PictureShown(const QWidget* widget) { return widget && widget->isVisible() && NonBlackOnScreen(widget) > 0.5; }

struct Round {
  double shown_ms = -1;  // picture on screen
  double event_ms = -1;  // onFirstVideoFrame
};

class BareClient : public zomirel::api::QumoImplementing<BareClient, zomirel::api::QumoCloudDelegate> {
 public:
  BareClient(std::shared_ptr<zomirel::platform::View> view, Clock::time_point* start, Round* round)
      : view_(std::move(view)), start_(start), round_(round) {}
  std::weak_ptr<QumoCloud> engine;
  std::optional<int64_t> entered;
  bool exited = false;

  void onEnterRoom(int64_t result) override { entered = result; }
  void onExitRoom(int64_t) override { exited = true; }
  void onUserVideoAvailable(const std::string& userId, bool available) override {
    auto cloud = engine.lock();
    if (userId == kMember && available && cloud) cloud->startRemoteView(userId, view_);
  }
  void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t, int32_t) override {
    if (userId == kMember && streamType == zomirel::api::QumoVideoStreamTypeBig && round_->event_ms < 0) {
      round_->event_ms = MsSince(*start_);
    }
  }

 private:
  std::shared_ptr<zomirel::platform::View> view_;
  Clock::time_point* start_;
  Round* round_;
};

// `surface` lasts the whole run: a render view may still be drawing its
// last frame while the engine ends, so its window is only hidden between
// rounds, never destroyed.
std::optional<Round> RunBareClient(uint32_t app_id, const std::string& user, QWidget* surface) {
  Round round;
  surface->show();
  if (!zomirel::test::ProcessQtEventsUntil(
          [&] { return surface->windowHandle() && surface->windowHandle()->isExposed(); })) {
    return std::nullopt;
  }
  Clock::time_point start;
  auto delegate = std::make_shared<BareClient>(zomirel::api::QumoRenderSurfaceView(surface), &start, &round);
  std::shared_ptr<QumoCloud> engine = QumoCloud::sharedInstance();
  delegate->engine = engine;
  engine->setDelegate(delegate);
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->sdkAppId = app_id;
  params->roomId = kRoom;
  params->userId = user;
  // The local demo service takes any signature.
  params->userSig = "bench";
  start = Clock::now();
  engine->enterRoom(params, zomirel::api::QumoAppSceneVideoCall);
  const bool done = zomirel::test::ProcessQtEventsUntil(
      [&] {
        // The surface may still show the last round's picture: it counts
        // once the engine reported this round's first frame.
        if (round.shown_ms < 0 && round.event_ms >= 0 && PictureShown(surface)) round.shown_ms = MsSince(start);
        return round.shown_ms >= 0 && round.event_ms >= 0;
      },
      kLimit);
  engine->exitRoom();
  zomirel::test::ProcessQtEventsUntil([&] { return delegate->exited; }, std::chrono::seconds(10));
  engine->setDelegate(std::weak_ptr<zomirel::api::QumoCloudDelegate>());
  engine.reset();
  QumoCloud::destroySharedIntance();
  surface->hide();
  if (!done) std::fprintf(stderr, "bare client %s: no picture (entered %lld)\n", user.c_str(),
                          static_cast<long long>(delegate->entered.value_or(-999999)));
  return done ? std::optional<Round>(round) : std::nullopt;
}

std::optional<Round> RunDemo(const std::string& user) {
  Round round;
  auto app = std::make_unique<QumoApp>();
  app->start();
  QumoNewWindowController* login = app->loginWindowController();
  login->roomidField()->setText(QString::number(kRoom));
  login->useridField()->setText(QString::fromStdString(user));
  const Clock::time_point start = Clock::now();
  login->enter();
  QumoMainWindowController* conference = app->mainWindowController();
  if (!conference) return std::nullopt;
  // The engine's own word on the first frame, seen in front of the window's
  // delegate as the demo's unattended run sees it.
  QumoDemoDelegateTee::Observer observer;
  observer.firstVideoFrame = [&round, start](const std::string& userId, int32_t, int32_t) {
    if (userId == kMember && round.event_ms < 0) round.event_ms = MsSince(start);
  };
  auto tee = std::make_shared<QumoDemoDelegateTee>(app->engine()->delegate(), std::move(observer));
  app->engine()->setDelegate(tee);
  const bool done = zomirel::test::ProcessQtEventsUntil(
      [&] {
        auto entry = conference->userManager()->config(kMember);
        ZoRenderView* tile = entry ? entry->renderView() : nullptr;
        if (round.shown_ms < 0 && tile && PictureShown(tile->contentView())) round.shown_ms = MsSince(start);
        return round.shown_ms >= 0;
      },
      kLimit);
  // Whatever else the round saw, the event is not waited for past the picture.
  conference->close();
  app.reset();
  tee.reset();
  QumoCloud::destroySharedIntance();
  if (!done) std::fprintf(stderr, "demo %s: no picture in the member's tile\n", user.c_str());
  return done ? std::optional<Round>(round) : std::nullopt;
}

void PrintSeries(const char* name, const std::vector<double>& values, const char* unit) {
  std::printf("%-44s min %8.1f  median %8.1f  max %8.1f %s (%zu rounds)\n", name,
              zomirel::bench::Percentile(values, 0), zomirel::bench::Percentile(values, 0.5),
              zomirel::bench::Percentile(values, 1), unit, values.size());
}

}  // namespace

int main() {
  std::string failure;
  if (!zomirel::test::QtTestApplication(&failure)) {
    std::fprintf(stderr, "demo_first_frame_bench: no Qt application: %s\n", failure.c_str());
    return 1;
  }
  zomirel::test::ScopedTestHome home;
  if (!zomirel::test::WriteFile(home.config() + "/qumo/audio.json",
                                R"({"backend": "virtual", "virtual": {"input": "silence"}})")) {
    return 1;
  }
  zomirel::test::QumoDemoService service;
  std::string error;
  if (!service.Start(&error) || !service.WriteConfig(home.config() + "/qumo", &error)) {
    std::fprintf(stderr, "demo_first_frame_bench: the local demo service: %s\n", error.c_str());
    return 1;
  }
  zomirel::platform::ServiceConfig::Load();
  zomirel::api::SetSharedEngineServicesFactory(app_testkit::LoopbackEngineServices);
  zomirel::api::QumoQtMainQueue main_queue;
  QumoSettingWindowController::loadSettings();

  // The member publishes from its own folders for the whole run.
  QProcess member;
  const bool member_ready =
      app_testkit::StartDemoMember(member, home.root() + "/member", service, kRoom, kMember, kLimit, &error,
                                   app_testkit::MemberReady::kSendingVideo);
  int status = 0;
  if (!member_ready) {
    std::fprintf(stderr, "demo_first_frame_bench: %s\n", error.c_str());
    status = 1;
  } else {
    const int rounds = zomirel::bench::SmokeOr(7, 1);
    std::unique_ptr<QWidget> surface(zomirel::api::QumoCreateRenderSurface(nullptr));
    surface->resize(kSurfaceWidth, kSurfaceHeight);
    std::vector<double> demo_shown, demo_event, bare_event, bare_shown, ratios;
    // The first demo and the first bare client of the process pay for what
    // it does once (the GL driver's and the window system's start, the
    // codecs' set-up), and only one of them can go first: a round of each
    // runs untimed before the timed ones.
    const int warm_up = zomirel::bench::SmokeOr(1, 0);
    for (int i = -warm_up; i < rounds && status == 0; ++i) {
      const std::string suffix = i < 0 ? "w" : std::to_string(i);
      std::optional<Round> demo, bare;
      // Alternating order, so that neither side always meets a warmer
      // machine (caches, the member's encoder after a key-frame request).
      if (i % 2 == 0) {
        demo = RunDemo("demo-" + suffix);
        bare = RunBareClient(service.sdk_app_id(), "bare-" + suffix, surface.get());
      } else {
        bare = RunBareClient(service.sdk_app_id(), "bare-" + suffix, surface.get());
        demo = RunDemo("demo-" + suffix);
      }
      if (!demo || !bare) {
        status = 1;
        break;
      }
      if (i < 0) {
        std::printf("warm-up round (not counted): demo tile %.1f ms, bare client event %.1f ms\n", demo->shown_ms,
                    bare->event_ms);
        std::fflush(stdout);
        continue;
      }
      demo_shown.push_back(demo->shown_ms);
      if (demo->event_ms >= 0) demo_event.push_back(demo->event_ms);
      bare_event.push_back(bare->event_ms);
      bare_shown.push_back(bare->shown_ms);
      ratios.push_back(demo->shown_ms / bare->event_ms);
      std::printf("round %d: demo tile %.1f ms (event %.1f ms), bare client event %.1f ms (shown %.1f ms), ratio %.2f\n",
                  i, demo->shown_ms, demo->event_ms, bare->event_ms, bare->shown_ms, ratios.back());
      std::fflush(stdout);
    }
    if (status == 0) {
      const char* smoke = zomirel::bench::Smoke() ? " (smoke run)" : "";
      std::printf("enterRoom to the member's first picture%s\n", smoke);
      PrintSeries("demo: login to picture in the tile", demo_shown, "ms");
      PrintSeries("demo: login to onFirstVideoFrame", demo_event, "ms");
      PrintSeries("bare client: enterRoom to onFirstVideoFrame", bare_event, "ms");
      PrintSeries("bare client: enterRoom to picture on surface", bare_shown, "ms");
      PrintSeries("ratio demo tile / bare onFirstVideoFrame", ratios, "x");
      std::printf("goal: ratio at most 1.5 (median %.2f)\n", zomirel::bench::Percentile(ratios, 0.5));
      std::fflush(stdout);
    }
  }
  app_testkit::StopDemoMember(member);
  zomirel::api::SetSharedEngineServicesFactory(nullptr);
  return status;
}
