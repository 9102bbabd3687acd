// What the conference window's tiles cost around the video they show: 4, 9
// and 16 remote members' pictures (640x360, 30 fps, handed to their render
// modules as decoded frames) drawn into the members' tiles of the gallery,
// beside the same modules drawing the same frames into as many bare native
// windows of the tiles' size in a plain window, with nothing around them. Under Xvfb on the
// software rasteriser. Per count: frames drawn per second per tile and the
// process's CPU per second for both, and the CPU ratio (tiles / bare) over
// alternating rounds, min / median / max.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "app/QumoMainWindowController.h"
#include "app/QumoUserManager.h"
#include "app/testing/RecordingCloud.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/RatioBench.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/QumoQtMainQueue.h"
#include "qumo/QumoQtRenderView.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace {

using zomirel::api::ZoCRenderAndDec;

constexpr int kFps = 30;

std::shared_ptr<zomirel::platform::SampleBuffer> Frame() {
  using namespace zomirel::platform;
  auto picture = PixelBuffer::Create(640, 360, kPixelFormat_420YpCbCr8BiPlanarFullRange);
  picture->Lock(0);
  for (int y = 0; y < 360; ++y) {
    uint8_t* row = picture->BaseAddressOfPlane(0) + y * picture->BytesPerRowOfPlane(0);
    for (int x = 0; x < 640; ++x) row[x] = static_cast<uint8_t>((x + y) & 0xFF);
  }
  for (int y = 0; y < 180; ++y) std::memset(picture->BaseAddressOfPlane(1) + y * picture->BytesPerRowOfPlane(1), 100, 640);
  picture->Unlock(0);
  return SampleBuffer::CreateForImageBuffer(picture, SampleTimingInfo{});
}

std::shared_ptr<ZoCRenderAndDec> ModuleDrawingInto(const std::shared_ptr<zomirel::platform::View>& view, int index) {
  auto module = ZoCRenderAndDec::init();
  module->setID(std::to_string(1000 + index));
  module->setStreamType(2);
  module->renderToView(view, 0);
  return module;
}

// The modules go before their windows, and their GL surfaces with them
// (on the GL thread): X windows destroyed under a live surface make the
// software rasteriser lose what it holds for them.
void ReleaseModules(std::vector<std::shared_ptr<ZoCRenderAndDec>>* modules) {
  modules->clear();
  QEventLoop loop;
  QTimer::singleShot(300, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Run {
  double fpsPerTile = 0;
  double cpuPerSecond = 0;  // ms of CPU per second of wall time
};

// Frames at 30 fps to every module for `seconds`, from Qt's event loop.
Run Drive(const std::vector<std::shared_ptr<ZoCRenderAndDec>>& modules, double seconds) {
  auto frame = Frame();
  // Let views settle (surfaces made, first frame's programs built).
  QElapsedTimer settle;
  settle.start();
  uint64_t index = 0;
  while (settle.elapsed() < 300) {
    ++index;
    for (const auto& m : modules) m->onDecodeFrame(frame, 1, index, index, index, 0, 0);
    QApplication::processEvents(QEventLoop::AllEvents, 30);
  }
  std::vector<int64_t> before;
  for (const auto& m : modules) before.push_back(m->renderStats()->frameCount());
  const double cpuStart = zomirel::bench::ProcessCpuMs();
  QElapsedTimer wall;
  wall.start();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++index;
    for (const auto& m : modules) m->onDecodeFrame(frame, 1, index, index * 33, index * 33, 0, 0);
  });
  ticker.start(1000 / kFps);
  // The event loop sleeps between ticks, as the application's does.
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  ticker.stop();
  const double elapsed = static_cast<double>(wall.elapsed()) / 1000.0;
  const double cpu = zomirel::bench::ProcessCpuMs() - cpuStart;
  int64_t drawn = 0;
  for (size_t i = 0; i < modules.size(); ++i) drawn += std::max<int64_t>(0, modules[i]->renderStats()->frameCount() - before[i]);
  for (const auto& m : modules) m->stop();
  QApplication::processEvents();
  return {static_cast<double>(drawn) / elapsed / static_cast<double>(modules.size()), cpu / elapsed};
}

// The members' tiles in the conference window's gallery.
Run Tiles(int members, double seconds) {
  auto engine = std::make_shared<app_testkit::RecordingCloud>();
  auto params = std::make_shared<zomirel::api::QumoParams>();
  params->userId = "me";
  params->roomId = 1;
  QumoMainWindowController window(engine, params, 0, false);
  window.resize(1280, 800);
  window.show();
  for (int i = 0; i < members; ++i) window.cloudDelegate()->onRemoteUserEnterRoom("m" + std::to_string(i));
  QApplication::processEvents();
  std::vector<std::shared_ptr<ZoCRenderAndDec>> modules;
  for (int i = 0; i < members; ++i) {
    ZoRenderView* tile = window.userManager()->config(QString("m%1").arg(i))->renderView();
    tile->setVideoOn(true);
    modules.push_back(ModuleDrawingInto(tile->renderTarget(), i));
  }
  Run run = Drive(modules, seconds);
  ReleaseModules(&modules);
  window.close();
  return run;
}

// The same number of bare native windows, each the size of a tile, in one
// plain window with nothing else in it.
Run BareWindows(int members, double seconds) {
  // The gallery's cell for members + the local user in a 1280x~740 area.
  int columns = 1;
  while (columns * columns < members + 1) ++columns;
  const int rows = (members + 1 + columns - 1) / columns;
  const int width = 1280 / columns;
  const int height = 740 / rows;
  QWidget window;
  window.resize(1280, 800);
  std::vector<QWidget*> surfaces;
  std::vector<std::shared_ptr<ZoCRenderAndDec>> modules;
  for (int i = 0; i < members; ++i) {
    surfaces.push_back(zomirel::api::QumoCreateRenderSurface(&window));
    surfaces.back()->setGeometry((i % columns) * width, (i / columns) * height, width, height);
  }
  window.show();
  QApplication::processEvents();
  for (int i = 0; i < members; ++i) {
    modules.push_back(ModuleDrawingInto(zomirel::api::QumoRenderSurfaceView(surfaces[i]), i));
  }
  Run run = Drive(modules, seconds);
  ReleaseModules(&modules);
  window.close();
  return run;
}

}  // namespace

int main() {
  zomirel::test::ScopedTestHome home;
  std::string failure;
  if (!zomirel::test::QtTestApplication(&failure)) {
    std::printf("no Qt application: %s\n", failure.c_str());
    return 1;
  }
  zomirel::api::QumoCloud::setConsoleEnabled(false);
  // The engine's main queue runs from Qt's event loop, as in the application.
  zomirel::api::QumoQtMainQueue main_queue;
  const double seconds = zomirel::bench::SmokeOr(3.0, 0.3);
  const int rounds = zomirel::bench::SmokeOr(3, 1);
  std::printf("conference tiles at %d fps, 640x360 frames, %.1f s per run, %d rounds\n", kFps, seconds, rounds);
  for (int members : {4, 9, 16}) {
    std::vector<double> ratios, tileFps, bareFps, tileCpu, bareCpu;
    for (int round = 0; round < rounds; ++round) {
      Run tiles, bare;
      if (round % 2 == 0) {
        tiles = Tiles(members, seconds);
        bare = BareWindows(members, seconds);
      } else {
        bare = BareWindows(members, seconds);
        tiles = Tiles(members, seconds);
      }
      tileFps.push_back(tiles.fpsPerTile);
      bareFps.push_back(bare.fpsPerTile);
      tileCpu.push_back(tiles.cpuPerSecond);
      bareCpu.push_back(bare.cpuPerSecond);
      ratios.push_back(bare.cpuPerSecond > 0 ? tiles.cpuPerSecond / bare.cpuPerSecond : 0);
    }
    using zomirel::bench::Median;
    std::printf("%2d tiles: drawn fps/tile ours %.1f bare %.1f; CPU ms/s ours %.0f bare %.0f; "
                "CPU ratio min %.2f median %.2f max %.2f%s\n",
                members, Median(tileFps), Median(bareFps), Median(tileCpu), Median(bareCpu),
                *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
                *std::max_element(ratios.begin(), ratios.end()), zomirel::bench::Smoke() ? " (smoke run)" : "");
    std::fflush(stdout);
  }
  return 0;
}
