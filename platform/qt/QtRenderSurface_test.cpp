#include "platform/qt/QtRenderSurface.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/gl/View.h"
#include "qumo/QumoQtRenderView.h"
#include "tests/qt/QtTestApp.h"

namespace zomirel::platform {
namespace qt_render_surface_test {

class QtRenderSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { QUMO_REQUIRE_QT_APP(); }
};

// The view is the widget's own X11 window, follows its size in device
// pixels and ends with it.
TEST_F(QtRenderSurfaceTest, ViewIsTheWidgetsWindowFollowsItsSizeAndEndsWithIt) {
  QWidget window;
  window.resize(320, 240);
  auto* surface = new QtRenderSurface(&window);
  surface->setGeometry(10, 10, 160, 120);
  window.show();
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
