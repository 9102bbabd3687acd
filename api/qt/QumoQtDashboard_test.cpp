// The dashboard as a user of a Qt program sees it: drawn over a render
// surface, read back from the screen.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "api/qumo/QumoDashBoard.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/GL.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/GLPixelFormat.h"
#include "platform/gl/View.h"
#include "qumo/QumoQtMainQueue.h"
#include "qumo/QumoQtRenderView.h"
#include "tests/qt/QtTestApp.h"

namespace zomirel::api {
namespace qumo_qt_dashboard_test {

// Pixels of the dashboard's text colour (red 255, green 64, blue 129).
int TextPixels(const QImage& shot, const QRect& area) {
  int count = 0;
  const QRect clipped = area.intersected(shot.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      const QRgb p = shot.pixel(x, y);
      if (qRed(p) >= 235 && std::abs(qGreen(p) - 64) <= 20 && std::abs(qBlue(p) - 129) <= 20) ++count;
    }
  }
  return count;
}

// Pixels of the video's colour (a dark blue) in `area`.
int VideoPixels(const QImage& shot, const QRect& area) {
  int count = 0;
  const QRect clipped = area.intersected(shot.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) {
      const QRgb p = shot.pixel(x, y);
      if (qRed(p) <= 8 && std::abs(qGreen(p) - 51) <= 8 && std::abs(qBlue(p) - 102) <= 8) ++count;
    }
  }
  return count;
}

// Stands in for the renderer: one frame of a plain dark blue picture.
class VideoFrames {
 public:
  explicit VideoFrames(const std::shared_ptr<platform::View>& view) {
    auto format = platform::gl::GLPixelFormat::Create(
        {platform::gl::kGLPixelFormatDoubleBuffer, platform::gl::kGLPixelFormatAccelerated, 0},
        platform::View::Kind::kWindow);
    if (format) context_ = platform::gl::GLContext::Create(format, nullptr);
    if (context_ && !context_->SetView(view)) context_.reset();
  }
  ~VideoFrames() { platform::gl::GLContext::ClearCurrent(); }
  bool Draw() {
    if (!context_ || !context_->MakeCurrent()) return false;
    glClearColor(0.0f, 0.2f, 0.4f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    context_->FlushBuffer();
    return true;
  }

 private:
  std::shared_ptr<platform::gl::GLContext> context_;
};

QImage Screen() {
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

class QumoQtDashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUMO_REQUIRE_QT_APP();
    platform::DispatchQueue::DrainMainQueue();
  }
  void TearDown() override { platform::DispatchQueue::SetMainQueueWaker(nullptr); }
};

// A 320x240 surface in a shown window; the dashboard's panel over it keeps
// the left and right quarters and the upper half free.
TEST_F(QumoQtDashboardTest, TheShownDashboardDrawsItsTextsWhereThePanelIsAndNothingOnceHidden) {
  QumoQtMainQueue main_queue;
  ASSERT_TRUE(main_queue.running());
  QWidget window;
  window.resize(360, 280);
  QWidget* surface = QumoCreateRenderSurface(&window);
  surface->setGeometry(20, 20, 320, 240);
  window.show();
  auto view = QumoRenderSurfaceView(surface);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return surface->isVisible() && view->width() == 320; }));

  VideoFrames video(view);
  ASSERT_TRUE(video.Draw());
  const QPoint origin = surface->mapToGlobal(QPoint(0, 0));
  const QRect whole(origin, QSize(320, 240));
  const QRect above(origin, QSize(320, 120));
  const QRect left(origin + QPoint(0, 120), QSize(80, 120));
  const QRect right(origin + QPoint(240, 120), QSize(80, 120));
  // The statistics strip: a third of the surface's height (80) from the
  // area's top; the log below it.
  const QRect status(origin + QPoint(80, 120), QSize(160, 80));
  const QRect log(origin + QPoint(80, 202), QSize(160, 38));
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return VideoPixels(Screen(), whole) == 320 * 240; }));
  ASSERT_EQ(TextPixels(Screen(), whole), 0);

  auto dashboard = QumoDashBoard::Create("1.2.3");
  dashboard->setCpuSource([] { return QumoDashBoard::CpuLoad{7, 42}; });
  dashboard->addRemote("bob", view, "1234");
  dashboard->setDebugViewMargin("bob", QumoEdgeInsets{0.5, 0.25, 0.0, 0.25});
  dashboard->appendRemoteLog("bob", "Start pulling remote video");
  dashboard->showDebugView(2);
  dashboard->updateStatus();
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] {
    const QImage shot = Screen();
    return TextPixels(shot, status) > 20 && TextPixels(shot, log) > 20;
  })) << "status " << TextPixels(Screen(), status) << ", log " << TextPixels(Screen(), log);
  const QImage shown = Screen();
  EXPECT_EQ(TextPixels(shown, above), 0);
  EXPECT_EQ(TextPixels(shown, left), 0);
  EXPECT_EQ(TextPixels(shown, right), 0);
  // Between the glyphs the video shows.
  EXPECT_GT(VideoPixels(shown, status), 160 * 80 / 2);

  // Hidden, the next frame of the video leaves no text over it. (Without a
  // compositing manager nothing else redraws the surface under a panel that
  // went away.)
  dashboard->showDebugView(0);
  EXPECT_TRUE(test::ProcessQtEventsUntil([&] { return video.Draw() && TextPixels(Screen(), whole) == 0; }))
      << TextPixels(Screen(), whole) << " pixels of text remain";

  // Shown again, the same member's panel comes back at once.
  dashboard->showDebugView(1);
  dashboard->updateStatus();
  EXPECT_TRUE(test::ProcessQtEventsUntil([&] { return TextPixels(Screen(), whole) > 20; }));
  dashboard->stop();
  EXPECT_TRUE(test::ProcessQtEventsUntil([&] { return video.Draw() && TextPixels(Screen(), whole) == 0; }));
}

}  // namespace qumo_qt_dashboard_test
}  // namespace zomirel::api
