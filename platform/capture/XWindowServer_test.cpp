/*
 * Checks displays, screen pictures, icons and raising against a real X server. The fixture points
 * the shared connection at that server before each test body runs. The window tests then create
 * their own windows through XTestWindows, give them process ids and compare what XWindowServer
 * answers with what they set up. They destroy those windows at the end, so the steps inside a test
 * build on each other and their order matters.
 */
#include "platform/capture/XWindowServer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/capture/XDisplayConnection.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::platform::capture {
namespace x_window_server_test {

class XWindowServerTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and a failed ASSERT in SetUp both keep the test body from running, so the bodies
  // can rely on a connected display.
  void SetUp() override {
    test::XvfbServer& server = test::XvfbServer::Process();
    if (!server.started()) GTEST_SKIP() << "no private X server, X capture not tested: " << server.failure();
    // The name goes in before Shared() is first asked here, so that the connection checked on the
    // next line is one to the private server.
    XDisplayConnection::SetDisplayName(server.display_name());
    ASSERT_NE(XDisplayConnection::Shared(), nullptr);
  }
};

TEST_F(XWindowServerTest, DisplaysComeFromRandRAndTheScreenReadsWithOrWithoutThePointer) {
  const std::vector<DisplayInfo> displays = XWindowServer::Displays();
  // Fatal on purpose: displays[0] is read from here on, and an empty list would make that
  // undefined.
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].bounds.width, test::XvfbServer::kDefaultWidth);
  EXPECT_EQ(displays[0].bounds.height, test::XvfbServer::kDefaultHeight);
  CaptureRect bounds;
  EXPECT_TRUE(XWindowServer::DisplayBounds(displays[0].id, &bounds));
  // The list holds a single display, so its id plus 1000 belongs to none.
  EXPECT_FALSE(XWindowServer::DisplayBounds(displays[0].id + 1000, &bounds));

  // The pointer starts in the middle of the screen.
  const CaptureRect around{test::XvfbServer::kDefaultWidth / 2 - 32, test::XvfbServer::kDefaultHeight / 2 - 32, 64, 64};
  std::shared_ptr<PixelBuffer> bare = XWindowServer::ImageOfScreen(around, false);
  // Same rectangle, taken right after the bare one, with the pointer as the only intended
  // difference. Nothing may draw on the screen between the two calls, or the pixel count below
  // would no longer speak for the pointer alone.
  std::shared_ptr<PixelBuffer> with = XWindowServer::ImageOfScreen(around, true);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->width(), 64);
  bare->Lock(kPixelBufferLock_ReadOnly);
  with->Lock(kPixelBufferLock_ReadOnly);
  int differing = 0;
  for (int y = 0; y < 64; ++y) {
    // Rows are found through each buffer's own bytes per row, since a row may be padded beyond 64
    // * 4 = 256 bytes and the two buffers need not agree. One uint32_t covers one BGRA pixel.
    const uint32_t* a =
        reinterpret_cast<const uint32_t*>(bare->BaseAddressOfPlane(0) + y * bare->BytesPerRowOfPlane(0));
    const uint32_t* b =
        reinterpret_cast<const uint32_t*>(with->BaseAddressOfPlane(0) + y * with->BytesPerRowOfPlane(0));
    for (int x = 0; x < 64; ++x) differing += a[x] != b[x] ? 1 : 0;
  }
  with->Unlock(kPixelBufferLock_ReadOnly);
  bare->Unlock(kPixelBufferLock_ReadOnly);
  EXPECT_GT(differing, 0) << "the pointer was not drawn";

  // Clipped to the screen; nothing at all off it.
  std::shared_ptr<PixelBuffer> edge =
      XWindowServer::ImageOfScreen({test::XvfbServer::kDefaultWidth - 10, 0, 100, 20}, false);
  ASSERT_NE(edge, nullptr);
  // The rectangle starts 10 columns before the right edge and asks for 100, so 10 are left.
  EXPECT_EQ(edge->width(), 10);
  EXPECT_EQ(XWindowServer::ImageOfScreen({5000, 5000, 10, 10}, false), nullptr);
  EXPECT_EQ(XWindowServer::ImageOfWindow(0x7ffffff0), nullptr);  // no such window
}

// An application's icon is the largest picture any of its windows lists;
// a picture that claims more pixels than the property holds ends the list.
TEST_F(XWindowServerTest, IconOfAProcessIsItsLargestWindowIcon) {
  test::XTestWindows windows(test::XvfbServer::Process().display_name());
  ASSERT_TRUE(windows.ok());
  const uint64_t first = windows.Map("first", 10, 10, 50, 50, 0x102030);
  const uint64_t second = windows.Map("second", 20, 20, 50, 50, 0x102030);
  const uint64_t other = windows.Map("other", 30, 30, 50, 50, 0x102030);
  windows.SetOwner(first, "Painter", 5101);
  windows.SetOwner(second, "Painter", 5101);
  windows.SetOwner(other, "Other", 5102);
  // One property may list several pictures back to back. The 24 pixel one is appended after the 16
  // pixel one, so finding it means stepping over the first by its stated size.
  std::vector<uint32_t> small = test::XTestWindows::IconItems(16, 0xFF0000FF);
  const std::vector<uint32_t> medium = test::XTestWindows::IconItems(24, 0x80FF0000);
  small.insert(small.end(), medium.begin(), medium.end());
  windows.SetIcon(first, small);
  windows.SetIcon(second, test::XTestWindows::IconItems(32, 0xFF00FF00));
  // 64 x 64 claimed, 4 pixels given.
  windows.SetIcon(other, {64, 64, 1, 2, 3, 4});

  std::shared_ptr<PixelBuffer> icon = XWindowServer::IconOfProcess(5101);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width(), 32);
  EXPECT_EQ(icon->height(), 32);
  EXPECT_EQ(icon->format(), kPixelFormat_32BGRA);
  icon->Lock(kPixelBufferLock_ReadOnly);
  // The pixel at row 5, column 5: five whole rows down, then 5 * 4 = 20 bytes in.
  const uint8_t* pixel = icon->BaseAddressOfPlane(0) + 5 * icon->BytesPerRowOfPlane(0) + 5 * 4;
  // The icon colour 0xFF00FF00 is ARGB in one number. In BGRA byte order it reads blue 0, green
  // 0xFF, red 0, alpha 0xFF.
  EXPECT_EQ((std::vector<uint8_t>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<uint8_t>{0, 0xFF, 0, 0xFF}));
  icon->Unlock(kPixelBufferLock_ReadOnly);

  // With the 32 pixel icon gone, the process is left with the window that lists 16 and 24.
  windows.Destroy(second);
  icon = XWindowServer::IconOfProcess(5101);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->width(), 24) << "the larger of two pictures of one window";
  // This process's one picture claims 64 * 64 = 4096 pixels with 4 behind it, so nothing usable
  // remains and the answer is null.
  EXPECT_EQ(XWindowServer::IconOfProcess(5102), nullptr);
  EXPECT_EQ(XWindowServer::IconOfProcess(5103), nullptr) << "no window of the process";
  // 0 is what owner_pid holds when a window names no process, so it must not match such windows.
  EXPECT_EQ(XWindowServer::IconOfProcess(0), nullptr);
  windows.Destroy(first);
  windows.Destroy(other);
}

// Activating an application brings all of its windows, in their own order,
// above the others'; nothing moves for a process without windows.
TEST_F(XWindowServerTest, ActivatingAProcessRaisesAllItsWindowsInTheirOrder) {
  test::XTestWindows windows(test::XvfbServer::Process().display_name());
  ASSERT_TRUE(windows.ok());
  // Each newly mapped window lands on top, so the order of these four calls is the stacking order
  // from bottom to top.
  const uint64_t low = windows.Map("painter-low", 10, 10, 40, 40, 0x102030);
  const uint64_t other = windows.Map("other", 20, 20, 40, 40, 0x203040);
  const uint64_t high = windows.Map("painter-high", 30, 30, 40, 40, 0x304050);
  const uint64_t top = windows.Map("other-top", 40, 40, 40, 40, 0x405060);
  windows.SetOwner(low, "Painter", 5201);
  windows.SetOwner(high, "Painter", 5201);
  windows.SetOwner(other, "Other", 5202);
  windows.SetOwner(top, "Other", 5202);
  // Keeps just the four windows of this test, so another window on the server cannot upset the
  // comparison.
  const auto order = [&] {
    std::vector<uint64_t> ids;
    for (const WindowInfo& info : XWindowServer::Windows(true)) {
      if (info.id == low || info.id == other || info.id == high || info.id == top) ids.push_back(info.id);
    }
    return ids;  // front to back
  };
  ASSERT_EQ(order(), (std::vector<uint64_t>{top, high, other, low}));

  EXPECT_EQ(XWindowServer::ActivateProcess(5201), 2);
  // Both groups keep their inner order: high stays above low, and top stays above other. Raising
  // the two in the wrong sequence would give low, high instead.
  EXPECT_EQ(order(), (std::vector<uint64_t>{high, low, top, other}));
  EXPECT_EQ(XWindowServer::ActivateProcess(5203), 0);
  EXPECT_EQ(XWindowServer::ActivateProcess(0), 0);
  EXPECT_EQ(order(), (std::vector<uint64_t>{high, low, top, other}));
  for (uint64_t window : {low, other, high, top}) windows.Destroy(window);
}

}  // namespace x_window_server_test
}  // namespace zomirel::platform::capture
