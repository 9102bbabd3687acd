#include "platform/qt/QtRenderSurface.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/gl/GL.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/GLPixelFormat.h"
#include "platform/gl/View.h"
#include "qumo/QumoQtRenderView.h"
#include "tests/qt/QtTestApp.h"

namespace zomirel::platform {
namespace qt_render_surface_test {

class QtRenderSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { QUMO_REQUIRE_QT_APP(); }

  // A 160x120 surface at (10, 10) in the shown 320x240 `window`.
  static QtRenderSurface* ShownSurface(QWidget& window) {
    window.resize(320, 240);
    auto* surface = new QtRenderSurface(&window);
    surface->setGeometry(10, 10, 160, 120);
    window.show();
    return surface;
  }
};

// The view is the widget's own X11 window, follows its size in device
// pixels and ends with it.
TEST_F(QtRenderSurfaceTest, ViewIsTheWidgetsWindowFollowsItsSizeAndEndsWithIt) {
  QWidget window;
  QtRenderSurface* surface = ShownSurface(window);
  std::shared_ptr<View> view = surface->view();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->kind(), View::Kind::kWindow);
  EXPECT_EQ(view->native_window(), static_cast<uint64_t>(surface->winId()));
  EXPECT_NE(view->native_window(), static_cast<uint64_t>(window.winId()));
  const double scale = surface->devicePixelRatioF();
  EXPECT_EQ(view->width(), static_cast<int>(160 * scale));
  EXPECT_EQ(surface->view(), view);

  surface->resize(200, 100);
  EXPECT_EQ(view->width(), static_cast<int>(200 * scale));
  EXPECT_EQ(view->height(), static_cast<int>(100 * scale));

  delete surface;
  EXPECT_TRUE(view->destroyed());
}

// A context presenting into the surface lets go of the window when the
// widget ends, before Qt destroys the window: later frames draw into
// nothing instead of into a dead window, and the dead view is refused.
TEST_F(QtRenderSurfaceTest, AContextDrawingIntoTheSurfaceLetsGoOfItWhenTheWidgetEnds) {
  QWidget window;
  QtRenderSurface* surface = ShownSurface(window);
  std::shared_ptr<View> view = surface->view();
  ASSERT_NE(view, nullptr);
  auto format = gl::GLPixelFormat::Create(
      {gl::kGLPixelFormatDoubleBuffer, gl::kGLPixelFormatAccelerated, 0}, View::Kind::kWindow);
  ASSERT_NE(format, nullptr);
  std::shared_ptr<gl::GLContext> context = gl::GLContext::Create(format, nullptr);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(context->SetView(view));
  ASSERT_TRUE(context->MakeCurrent());
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  context->FlushBuffer();

  delete surface;
  EXPECT_EQ(context->view(), nullptr);
  // The next frame, as a render thread still holding the context would draw.
  EXPECT_TRUE(context->MakeCurrent());
  glClear(GL_COLOR_BUFFER_BIT);
  context->FlushBuffer();
  gl::GLContext::ClearCurrent();
  EXPECT_FALSE(context->SetView(view));
  EXPECT_EQ(context->view(), nullptr);
}

TEST_F(QtRenderSurfaceTest, PublicCallsGiveViewsOnlyForSurfaces) {
  QWidget window;
  QWidget* surface = api::QumoCreateRenderSurface(&window);
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->parentWidget(), &window);
  EXPECT_NE(api::QumoRenderSurfaceView(surface), nullptr);
  EXPECT_EQ(api::QumoRenderSurfaceView(&window), nullptr);
  EXPECT_EQ(api::QumoRenderSurfaceView(nullptr), nullptr);
}

}  // namespace qt_render_surface_test
}  // namespace zomirel::platform
