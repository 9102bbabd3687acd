#include "platform/capture/XWindowServer.h"

#include <gtest/gtest.h>

#include "platform/capture/XDisplayConnection.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::platform::capture {
namespace x_window_server_test {

class XWindowServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::XvfbServer& server = test::XvfbServer::Process();
    if (!server.started()) GTEST_SKIP() << "no private X server, X capture not tested: " << server.failure();
    XDisplayConnection::SetDisplayName(server.display_name());
    ASSERT_NE(XDisplayConnection::Shared(), nullptr);
  }
};

TEST_F(XWindowServerTest, DisplaysComeFromRandRAndTheScreenReadsWithOrWithoutThePointer) {
  const std::vector<DisplayInfo> displays = XWindowServer::Displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].bounds.width, test::XvfbServer::kDefaultWidth);
  EXPECT_EQ(displays[0].bounds.height, test::XvfbServer::kDefaultHeight);
  CaptureRect bounds;
  EXPECT_TRUE(XWindowServer::DisplayBounds(displays[0].id, &bounds));
  EXPECT_FALSE(XWindowServer::DisplayBounds(displays[0].id + 1000, &bounds));

  // The pointer starts in the middle of the screen.
  const CaptureRect around{test::XvfbServer::kDefaultWidth / 2 - 32, test::XvfbServer::kDefaultHeight / 2 - 32, 64, 64};
  std::shared_ptr<PixelBuffer> bare = XWindowServer::ImageOfScreen(around, false);
  std::shared_ptr<PixelBuffer> with = XWindowServer::ImageOfScreen(around, true);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(with, nullptr);
  EXPECT_EQ(with->width(), 64);
  bare->Lock(kPixelBufferLock_ReadOnly);
  with->Lock(kPixelBufferLock_ReadOnly);
  int differing = 0;
  for (int y = 0; y < 64; ++y) {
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
  EXPECT_EQ(edge->width(), 10);
  EXPECT_EQ(XWindowServer::ImageOfScreen({5000, 5000, 10, 10}, false), nullptr);
  EXPECT_EQ(XWindowServer::ImageOfWindow(0x7ffffff0), nullptr);  // no such window
}

}  // namespace x_window_server_test
}  // namespace zomirel::platform::capture
