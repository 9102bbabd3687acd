/*
 * Checks the shared-area geometry with plain numbers, then the border and pointer overlay against
 * real windows on a private X server. The geometry tests call static functions and need no server;
 * the fixture's tests skip when none can be had. Settings are queued, so tests call Settle before
 * relying on them, and most ticks are made by calling onScreenTimer directly. Expected positions
 * switch between desktop coordinates, with the origin at the bottom left, and server coordinates,
 * with it at the top left.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "api/common/ZoCBorderWindow.h"
#include "api/common/ZoCDesktop.h"
#include "api/common/ZoCScreenAndEnc.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/capture/XWindowServer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::api {
namespace zo_c_screen_and_enc_tracking_test {

using platform::capture::CaptureRect;
using platform::capture::XWindowServer;

void ExpectRect(ZoRect actual, ZoRect expected, const char* what) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x) << what;
  EXPECT_DOUBLE_EQ(actual.y, expected.y) << what;
  EXPECT_DOUBLE_EQ(actual.width, expected.width) << what;
  EXPECT_DOUBLE_EQ(actual.height, expected.height) << what;
}

// The box around the opaque pixels of an overlay: x, y (from the top), w, h.
ZoRect OpaqueBox(const platform::Image& image) {
  // The edges start inverted, so the first opaque pixel sets all four, and right stays at -1 when
  // there is none.
  int left = image.width, top = image.height, right = -1, bottom = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Offset 3 is the alpha byte; colour is ignored, so the arrow's black and white pixels count
      // alike.
      if (image.bgra[(static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 4 + 3] ==
          0) {
        continue;
      }
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  // The edges are inclusive, hence the added one.
  return ZoRect{static_cast<double>(left), static_cast<double>(top), static_cast<double>(right - left + 1),
                static_cast<double>(bottom - top + 1)};
}

TEST(ScreenShareGeometryTest, SharedAreasInDesktopCoordinates) {
  ExpectRect(ZoCScreenAndEnc::windowShareFrame({}, ZoRect{100, 50, 800, 600}, ZoRect{0, 0, 1440, 900}),
             ZoRect{95, 245, 810, 610}, "window, no crop, with the margin");
  ExpectRect(ZoCScreenAndEnc::screenShareFrame(ZoRect{10, 10, 100, 100}, ZoRect{1440, 0, 1920, 1080}),
             ZoRect{1450, 970, 100, 100}, "crop on a second display");
  ExpectRect(ZoCScreenAndEnc::screenShareFrame({}, ZoRect{0, 0, 1440, 900}), ZoRect{0, 0, 1440, 900},
             "a whole display");
  ExpectRect(ZoCScreenAndEnc::getCroppedShareFrame(ZoRect{700, 500, 400, 400}, ZoRect{100, 50, 800, 600}),
             ZoRect{800, 550, 100, 100}, "crop cut to the window");
  ExpectRect(ZoCScreenAndEnc::screenShareFrame(ZoRect{2000, 0, 10, 10}, ZoRect{0, 0, 1440, 900}), ZoRect{},
             "crop outside: nothing");
  // And back to the server's top-left coordinates, whole pixels.
  const CaptureRect main{0, 0, 1440, 900};
  // The inverse flip: 900 - (245 + 610) = 45, which is the window's top at 50 less the margin of
  // 5.
  const CaptureRect server = ZoCDesktop::ToServer(ZoRect{95, 245, 810, 610}, main);
  EXPECT_EQ(server.x, 95);
  EXPECT_EQ(server.y, 45);
  EXPECT_EQ(server.width, 810);
  EXPECT_EQ(server.height, 610);
  ExpectRect(ZoCDesktop::FromServer(server, main), ZoRect{95, 245, 810, 610}, "round trip");
}

TEST(ScreenShareGeometryTest, PointerOverlayIsTheFittedPictureWithTheArrowScaledAtThePointer) {
  const ZoRect area{95, 245, 810, 610};
  // The pointer at the area's centre.
  auto overlay = ZoCScreenAndEnc::pointerOverlay(area, ZoSize{1280, 720}, 95 + 405, 245 + 305);
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->width, 956);
  EXPECT_EQ(overlay->height, 720);
  const platform::Image& arrow = ZoCScreenAndEnc::arrowImage();
  const double k = 720.0 / 610.0;  // about 1.18
  const ZoRect box = OpaqueBox(*overlay);
  // Truncated as pointerOverlay does it, giving 14 by 22. The box matches only if scaling leaves
  // an opaque pixel along each outer edge of the arrow.
  EXPECT_EQ(box.width, static_cast<int>(arrow.width * k));
  EXPECT_EQ(box.height, static_cast<int>(arrow.height * k));
  // The pointer lands at (478, 360) of the canvas (from the top); the
  // arrow's tip, its top-left corner, a quarter of its width to the left and
  // a quarter of its height above: 478 - 14 / 4 and 360 - (22 - 3 * 22 / 4).
  EXPECT_EQ(box.x, 475);
  EXPECT_EQ(box.y, 354);

  // Beyond the picture the arrow is cut; an empty area has no overlay.
  auto corner = ZoCScreenAndEnc::pointerOverlay(area, ZoSize{1280, 720}, 95, 245);
  // With the pointer on the area's bottom-left corner the arrow starts at x -3 and its top row is
  // 714 of 720, so three columns and all but six rows are cut.
  ASSERT_NE(corner, nullptr);
  EXPECT_LT(OpaqueBox(*corner).width, box.width);
  EXPECT_EQ(ZoCScreenAndEnc::pointerOverlay(ZoRect{}, ZoSize{1280, 720}, 0, 0), nullptr);
  EXPECT_EQ(ZoCScreenAndEnc::pointerOverlay(area, ZoSize{}, 0, 0), nullptr);
}

// Gives each test its own module on a private X server, and removes the windows listed in mapped_
// once the module has been released.
class ScreenShareTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = capturer_test::UsePrivateXServer(&windows_);
    // A skip here leaves module_ null and mapped_ empty, which TearDown has to cope with.
    if (!why.empty()) GTEST_SKIP() << why << "; the border is not tested";
    module_ = ZoCScreenAndEnc::init();
  }
  void TearDown() override {
    if (module_) {
      module_->hideBorderWindow();
      module_.reset();
    }
    // Main-queue work still pending runs before the windows it may refer to are destroyed.
    platform::DispatchQueue::DrainMainQueue();
    for (uint64_t w : mapped_) windows_->Destroy(w);
  }
  // Empty work waits behind everything queued earlier, so all settings made before this call have
  // taken effect. It does not run the main queue.
  void Settle() { module_->RunOnCaptureQueueAndWait([] {}); }
  // Where the border window is on the server, when it is shown, and whether
  // it lies right above `window` in the stacking order.
  std::optional<CaptureRect> ShownBorder(uint64_t above = 0) {
    // borderWindow() creates the window if there is none yet, so this can be asked before the
    // first tick.
    const uint64_t number = module_->borderWindow()->windowNumber();
    const auto windows = XWindowServer::Windows(true);
    for (size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].id != number) continue;
      // The list runs from the top of the stack down, so the next entry is the window directly
      // beneath the border. Zero skips the check.
      if (above != 0) {
        EXPECT_LT(i + 1, windows.size());
        // EXPECT_LT does not end the function, so the index needs its own guard.
        if (i + 1 < windows.size()) {
          EXPECT_EQ(windows[i + 1].id, above) << "stacked just above the shared window";
        }
      }
      return windows[i].bounds;
    }
    return std::nullopt;
  }

  test::FakeClock clock_;
  std::unique_ptr<test::XTestWindows> windows_;
  std::vector<uint64_t> mapped_;
  std::shared_ptr<ZoCScreenAndEnc> module_;
};

TEST_F(ScreenShareTrackingTest, BorderFollowsAWindowHidesWhileItMovesAndNeverShowsWithoutHighlight) {
  const uint64_t shared = windows_->Map("shared", 100, 50, 800, 600, 0x405060);
  mapped_.push_back(shared);
  // Overlaps the shared window from above. A border raised over everything would have this window,
  // not the shared one, as its next lower neighbour.
  const uint64_t front = windows_->Map("front", 600, 500, 300, 200, 0x605040);
  mapped_.push_back(front);
  module_->setDisplayID(static_cast<int64_t>(shared));
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceWindows);
  Settle();

  module_->onScreenTimer();
  // ShownBorder searches by this number, so a zero would make the hidden checks pass without
  // proving anything.
  ASSERT_NE(module_->borderWindow()->windowNumber(), 0u);
  EXPECT_FALSE(ShownBorder()) << "highlight off";

  module_->setHighlight(true);
  module_->onScreenTimer();
  EXPECT_FALSE(ShownBorder()) << "the first sight of the frame counts as a move";
  // Hiding clears the flag again, so it is false once the tick has returned.
  EXPECT_FALSE(module_->isPausingOnWindowFrameChange());
  module_->onScreenTimer();
  const auto shown = ShownBorder(shared);
  ASSERT_TRUE(shown);
  // The window's corner at 100, 50 less the margin of 5; each side grows by 10.
  EXPECT_EQ(shown->x, 95);
  EXPECT_EQ(shown->y, 45);
  EXPECT_EQ(shown->width, 810);
  EXPECT_EQ(shown->height, 610);
  ExpectRect(module_->borderWindow()->frame(), ZoRect{95, 245, 810, 610}, "desktop frame");
  // Shaped to its ring: the shared window shows through its middle.
  auto screen = XWindowServer::ImageOfScreen(*shown, false);
  ASSERT_NE(screen, nullptr);
  // Pixel 2, 2 lies within the 5-wide margin and shows the ring. Pixel 400, 300 is at 495, 345 on
  // the screen, clear of the front window, and must show the shared window's own colour.
  EXPECT_EQ(capturer_test::LumaAt(*screen, 2, 2), capturer_test::LumaOf(ZoCBorderWindow::kRingColour));
  EXPECT_EQ(capturer_test::LumaAt(*screen, 400, 300), capturer_test::LumaOf(0x405060));

  windows_->MoveTo(shared, 200, 60);
  // The frame differs from the stored one, so this tick hides the border and stores the new frame;
  // the next finds them equal.
  module_->onScreenTimer();
  EXPECT_FALSE(ShownBorder()) << "hidden while the window moves";
  module_->onScreenTimer();
  const auto moved = ShownBorder(shared);
  ASSERT_TRUE(moved) << "back one tick after it rests";
  EXPECT_EQ(moved->x, 195);

  module_->setHighlight(false);
  module_->onScreenTimer();
  EXPECT_FALSE(ShownBorder());

  // A closed window: no frame, no border.
  module_->setHighlight(true);
  windows_->Unmap(shared);
  // An unmapped window yields an empty frame even though its number is still set.
  module_->onScreenTimer();
  EXPECT_FALSE(ShownBorder());
}

TEST_F(ScreenShareTrackingTest, DisplayBorderSitsOnTopAndAnUnknownDisplayHidesIt) {
  const auto displays = XWindowServer::Displays();
  ASSERT_FALSE(displays.empty());
  // Covers the cropped area, so the border has a window to be raised above.
  const uint64_t top = windows_->Map("top", 0, 0, 200, 200, 0x102030);
  mapped_.push_back(top);
  module_->setDisplayID(displays.front().id);
  module_->setCropRect(ZoRect{10, 10, 100, 100});
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceDisplay);
  module_->setHighlight(true);
  Settle();
  module_->onScreenTimer();
  // The first tick stores the frame and the second, finding it unchanged, shows the border.
  module_->onScreenTimer();
  const auto shown = ShownBorder();
  ASSERT_TRUE(shown);
  // A display's area gets no margin, so the border starts at the crop's own corner, 10 and not 5.
  EXPECT_EQ(shown->x, 10);
  EXPECT_EQ(shown->y, 10);
  EXPECT_EQ(XWindowServer::Windows(true).front().id, module_->borderWindow()->windowNumber()) << "above everything";

  module_->setDisplayID(987654);
  // The id is stored on the capture queue, so without this wait the tick could still see the old
  // display.
  Settle();
  module_->onScreenTimer();
  EXPECT_FALSE(ShownBorder());
  module_->stopVideoCapture();
  module_->setVideoInputSource(0);
  Settle();
}

TEST_F(ScreenShareTrackingTest, CaptureStartAndStopRunTheTimerAndTheOverlayFollowsThePointer) {
  const uint64_t shared = windows_->Map("shared", 100, 50, 800, 600, 0x405060);
  mapped_.push_back(shared);
  module_->setDisplayID(static_cast<int64_t>(shared));
  module_->setVideoSize(ZoSize{1280, 720});
  Settle();
  module_->startVideoCapture();
  Settle();
  // Order matters: the start runs on the capture queue and the timer belongs to the main queue, so
  // the first must finish before the second is drained.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_TRUE(module_->hasScreenTimer());

  // The pointer in the window's middle: the arrow lands in the overlay's.
  windows_->WarpPointer(500, 350);
  module_->setVideoInputSource(ZoCScreenAndEnc::kSourceWindows);
  Settle();
  // Server point 500, 350 is the centre of a window spanning 100 to 900 and 50 to 650. The margin
  // is even on all sides, so the centre stays put and the arrow lands as in the geometry test.
  auto overlay = module_->appendMouseCursor();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->width, 956);
  const ZoRect box = OpaqueBox(*overlay);
  EXPECT_EQ(box.x, 475);
  EXPECT_EQ(box.y, 354);

  module_->stopVideoCapture();
  Settle();
  // The same order as at the start: the stop finishes on the capture queue, then the main queue
  // drops the timer.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_FALSE(module_->hasScreenTimer());
  module_->setVideoInputSource(0);
  Settle();
}

}  // namespace zo_c_screen_and_enc_tracking_test
}  // namespace zomirel::api
