/*
 * Follows one panel through its life against real Qt widgets: it is created for a host in no
 * window, gets a widget once the host sits under a surface's view, follows that surface, hides
 * when its text is empty and takes its widget along when it ends.
 */
#include "platform/qt/QtTextPanel.h"

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/gl/View.h"
#include "platform/qt/QtRenderSurface.h"
#include "tests/qt/QtTestApp.h"

namespace zomirel::platform {
namespace qt_text_panel_test {

class QtTextPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { QUMO_REQUIRE_QT_APP(); }
  // The panel factory is shared state, so it is removed here even when an assertion ended the test
  // early.
  void TearDown() override { QtTextPanel::Uninstall(); }
};

// The rectangles of a QRegion do not overlap, so their areas simply add up.
int Area(const QRegion& region) {
  int area = 0;
  for (const QRect& rect : region) area += rect.width() * rect.height();
  return area;
}

// Frames count from the host's bottom edge; the widget stands over the
// surface at the same place, shows only its glyphs and follows the surface.
TEST_F(QtTextPanelTest, PanelOverASurfaceIsPlacedFromTheBottomEdgeMaskedToItsTextAndFollowsTheSurface) {
  ASSERT_TRUE(QtTextPanel::Install());
  QWidget window;
  window.resize(400, 300);
  auto* surface = new QtRenderSurface(&window);
  surface->setGeometry(30, 20, 320, 240);
  window.show();
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return surface->isVisible(); }));
  auto host = View::CreateOffscreen(View::Kind::kFramebuffer, 320, 240);

  auto panel = TextPanel::Create(host);
  auto* qt_panel = dynamic_cast<QtTextPanel*>(panel.get());
  ASSERT_NE(qt_panel, nullptr);
  panel->SetText("RTT: 12ms\nRECV: 800kbps");
  panel->SetFrame({10, 20, 100, 50});
  EXPECT_EQ(qt_panel->widget(), nullptr) << "a host in no window shows nothing";
  EXPECT_EQ(panel->text(), "RTT: 12ms\nRECV: 800kbps");

  ASSERT_TRUE(surface->view()->AddSubview(host, View::Place::kAbove));
  // The widget is looked up again by the panel's setters, so the frame is set once more after the
  // host has moved into a window.
  panel->SetFrame({10, 20, 100, 50});
  QPointer<QWidget> widget = qt_panel->widget();
  ASSERT_NE(widget, nullptr);
  // Left is 30 + 10 = 40; the top within the surface is 240 - (20 + 50) = 170, which the surface's
  // own 20 moves to 190.
  EXPECT_EQ(widget->geometry(), QRect(40, 20 + 240 - 70, 100, 50));
  EXPECT_TRUE(widget->isVisible());
  const int shown = Area(widget->mask());
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, 100 * 50 / 2) << "the panel covers the video between its glyphs";

  surface->move(50, 10);
  EXPECT_EQ(widget->geometry(), QRect(60, 10 + 170, 100, 50));
  panel->SetText("");
  EXPECT_FALSE(widget->isVisible());

  panel.reset();
  EXPECT_TRUE(widget.isNull());
}

}  // namespace qt_text_panel_test
}  // namespace zomirel::platform
