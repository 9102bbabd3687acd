/*
 * Runs the display capturer against a private X server with a 1440 x 900 display and checks the
 * input it hands the session, the frames that come back and the events. The fixture builds a
 * configured capturer for each test, and a recording delegate counts the frames and keeps them.
 * Frames arrive asynchronously, so a changed setting is checked at once on the input, and on the
 * picture only after waiting for a frame that shows it.
 */
#include "capturer/capturer/src/ZoCScreenCapturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "basic/datareport/monitor_api.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XvfbServer.h"

namespace zomirel {
namespace zo_c_screen_capturer_test {

using capturer_test::LumaAt;
using capturer_test::LumaOf;
using platform::capture::XDisplayConnection;
using platform::capture::XWindowServer;

constexpr uint32_t kRed = 0xFF0000;
constexpr std::chrono::seconds kWaitLimit{20};

class ScreenCapturerTest : public ::testing::Test {
 protected:
  // UsePrivateXServer returns the reason it can't be used, or an empty string. After a skip
  // capturer_ is still null and mapped_ empty, which is why TearDown tests the pointer and doesn't
  // reach windows_.
  void SetUp() override {
    const std::string why = capturer_test::UsePrivateXServer(&windows_);
    if (!why.empty()) GTEST_SKIP() << why << "; screen capture not tested";
    const auto displays = XWindowServer::Displays();
    ASSERT_FALSE(displays.empty());
    display_id_ = displays.front().id;
    mirel::monitor::ResetForTesting();
    queue_ = platform::DispatchQueue::CreateSerial("com.kestrin.screenCapturer");
    capturer_ = ZoCScreenCapturer::Create(queue_);
    capturer_->setID("screen-capturer-test");
    capturer_->setStreamType(7);
    capturer_->setDelegate(delegate_);
    capturer_->setNotifyDelegate(events_);
    capturer_->setDisplayID(display_id_);
    capturer_->setMaxFPS(30);
  }
  void TearDown() override {
    if (capturer_) capturer_->stop();
    capturer_.reset();
    for (uint64_t w : mapped_) windows_->Destroy(w);
  }

  // Waits for a frame that `want` accepts; frames made before a change may
  // still be on their way.
  bool WaitForFrame(const std::function<bool(const capturer_test::SeenScreenFrame&)>& want) {
    // One deadline covers the whole wait, however many frames are turned down on the way.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const int64_t next = delegate_->frames_counter().count() + 1;
      if (!delegate_->frames_counter().WaitFor(next, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - std::chrono::steady_clock::now()))) {
        return false;
      }
      // last() may be newer than the frame waited for when several arrive close together, so
      // `want` can miss one in between. It should describe a lasting state, not a single frame.
      if (want(delegate_->last())) return true;
    }
    return false;
  }
  uint64_t Map(const std::string& name, int x, int y, int w, int h, uint32_t rgb) {
    const uint64_t id = windows_->Map(name, x, y, w, h, rgb);
    mapped_.push_back(id);
    return id;
  }

  std::unique_ptr<test::XTestWindows> windows_;
  std::vector<uint64_t> mapped_;
  int64_t display_id_ = 0;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<capturer_test::RecordingMediaDelegate> delegate_ =
      std::make_shared<capturer_test::RecordingMediaDelegate>();
  std::shared_ptr<capturer_test::RecordingEvents> events_ = std::make_shared<capturer_test::RecordingEvents>();
  std::shared_ptr<ZoCScreenCapturer> capturer_;
};

TEST_F(ScreenCapturerTest, DisplayIsScaledIntoTheTargetAndFramedFromTheTopLeft) {
  test::LogCapture log;
  // Set before there is an input: the input keeps its own defaults.
  capturer_->setVideoSize(ZoSize{1280, 720});
  capturer_->start();
  EXPECT_TRUE(log.Contains("VideoCapture[" + test::PointerText(capturer_.get()) + "]: start screen"));
  ASSERT_TRUE(WaitForFrame([](const auto& f) { return f.width == 1440; }));
  platform::capture::ScreenInput input;
  ASSERT_TRUE(capturer_->videoInput(&input));
  EXPECT_DOUBLE_EQ(input.scale_factor, 1.0);
  EXPECT_TRUE(input.crop.IsEmpty());
  std::vector<capturer_test::SeenScreenFrame> frames = delegate_->frames();
  EXPECT_EQ(frames.front().frameIndex, 1);
  EXPECT_EQ(frames.front().format, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // k = max(1440/1280, 900/720) = 1.25.
  EXPECT_DOUBLE_EQ(frames.front().cropRect.width, 1600);
  // The target times k: 1280 x 1.25 = 1600 wide, and 720 x 1.25 = 900 high.
  EXPECT_DOUBLE_EQ(frames.front().cropRect.height, 900);

  // With an input, the size sets the scale: min(1280/1440, 720/900) = 0.8.
  capturer_->setVideoSize(ZoSize{1280, 720});
  ASSERT_TRUE(capturer_->videoInput(&input));
  EXPECT_DOUBLE_EQ(input.scale_factor, 0.8);
  // 1440 x 0.8 = 1152 and 900 x 0.8 = 720. The picture then meets the target in height, so k is
  // max(1152/1280, 720/720) = 1 and the crop below is the target itself, starting at 0, 0 rather
  // than centred.
  ASSERT_TRUE(WaitForFrame([](const auto& f) { return f.width == 1152; }));
  const capturer_test::SeenScreenFrame scaled = delegate_->last();
  EXPECT_EQ(scaled.height, 720);
  EXPECT_DOUBLE_EQ(scaled.cropRect.x, 0);
  EXPECT_DOUBLE_EQ(scaled.cropRect.y, 0);
  EXPECT_DOUBLE_EQ(scaled.cropRect.width, 1280);
  EXPECT_DOUBLE_EQ(scaled.cropRect.height, 720);
  EXPECT_EQ(scaled.encodeSize.width, 1280);

  // The first-frame event is the capturer's, not the start's.
  capturer_->stop();
  capturer_->start();
  // Two more frames after the restart leave time for a second 1003 to show up if one were sent.
  const int64_t seen = delegate_->frames_counter().count();
  ASSERT_TRUE(delegate_->frames_counter().WaitFor(seen + 2));
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003}));
  EXPECT_EQ(events_->messages(), (std::vector<std::string>{"First video frame has been captured"}));
  frames = delegate_->frames();
  // Numbering runs on over the stop and start: the n-th frame recorded has index n.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].frameIndex, static_cast<int64_t>(i + 1));
}

TEST_F(ScreenCapturerTest, CropGoesToTheInputBottomLeftAndReadsTheSamePartOfTheScreen) {
  // Same size as the crops below, so the scale comes out as min(800/800, 600/600) = 1 and picture
  // points are screen points less the crop's origin.
  capturer_->setVideoSize(ZoSize{800, 600});
  capturer_->start();
  // The example of the input's convention: 900 - (100 + 600) = 200.
  capturer_->setCropRect(ZoRect{100, 100, 800, 600});
  platform::capture::ScreenInput input;
  ASSERT_TRUE(capturer_->videoInput(&input));
  EXPECT_EQ(input.crop.x, 100);
  EXPECT_EQ(input.crop.y, 200);
  EXPECT_EQ(input.crop.width, 800);
  EXPECT_EQ(input.crop.height, 600);
  EXPECT_DOUBLE_EQ(input.scale_factor, 1.0);

  // The owner's crop is top-left; the input's bottom-left y is 900 - 850 = 50,
  // and the session reads from the top-left y 250 again.
  Map("screen-crop-red", 100, 250, 200, 150, kRed);
  capturer_->setCropRect(ZoRect{100, 250, 800, 600});
  ASSERT_TRUE(capturer_->videoInput(&input));
  EXPECT_EQ(input.crop.y, 50);
  // The window starts at the crop's own corner and so fills 0 to 200 by 0 to 150 of the picture;
  // 100, 75 is its centre. A y that was not flipped back would show another part of the screen.
  ASSERT_TRUE(WaitForFrame([](const auto& f) {
    return f.width == 800 && f.height == 600 && f.image && std::abs(LumaAt(*f.image, 100, 75) - LumaOf(kRed)) <= 2;
  }));
  const capturer_test::SeenScreenFrame frame = delegate_->last();
  // The window's marker: its top-left corner is ours.
  EXPECT_EQ(LumaAt(*frame.image, 2, 2), 255);
  // Row 200 lies below the window's 150 rows, so red must be gone there.
  EXPECT_GT(std::abs(LumaAt(*frame.image, 100, 200) - LumaOf(kRed)), 2);
}

TEST_F(ScreenCapturerTest, UnknownDisplayGivesNoFramesAndALogLine) {
  test::LogCapture log;
  capturer_->setDisplayID(987654);
  capturer_->start();
  // Polled, so the line may also come after start has returned.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!log.Contains("display 987654 cannot be read") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Contains("display 987654 cannot be read"));
  capturer_->stop();
  EXPECT_EQ(delegate_->frames_counter().count(), 0);
  EXPECT_TRUE(events_->codes().empty());
}

TEST_F(ScreenCapturerTest, WithoutAnXDisplayStartFailsWithALogLine) {
  test::LogCapture log;
  // Each name is reported once: a new one per run of the test.
  static int run = 0;
  const std::string missing = ":" + std::to_string(65000 + run++);
  // Set through a static call and put back on the last line. Only EXPECTs stand in between,
  // because an ASSERT would return early and leave later tests with the missing display.
  XDisplayConnection::SetDisplayName(missing);
  std::shared_ptr<ZoCScreenCapturer> orphan = ZoCScreenCapturer::Create(queue_);
  orphan->setDelegate(delegate_);
  orphan->setVideoSize(ZoSize{1280, 720});
  orphan->setCropRect(ZoRect{0, 0, 100, 100});
  orphan->start();
  EXPECT_TRUE(log.Contains("no X display \"" + missing + "\""));
  EXPECT_TRUE(log.Contains("screen capture failed to start: no X display"));
  EXPECT_TRUE(XWindowServer::Displays().empty());
  EXPECT_TRUE(XWindowServer::Windows(false).empty());
  orphan->stop();
  XDisplayConnection::SetDisplayName(test::XvfbServer::Process().display_name());
}

TEST_F(ScreenCapturerTest, ZeroTargetTakesTheWholePicture) {
  std::shared_ptr<platform::PixelBuffer> image =
      platform::PixelBuffer::Create(1440, 900, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  std::shared_ptr<platform::SampleBuffer> buffer =
      platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{});
  // One zero side is enough: 0 x 720 must give the whole 1440 x 900 as the crop.
  capturer_->setVideoSize(ZoSize{0, 720});
  ZoSVFrame frame;
  // genVFrame is called on the work queue because the capturer's counters belong to it.
  queue_->Sync([&] { frame = capturer_->genVFrame(buffer.get()); });
  EXPECT_DOUBLE_EQ(frame.cropRect.width, 1440);
  EXPECT_DOUBLE_EQ(frame.cropRect.height, 900);
}

}  // namespace zo_c_screen_capturer_test
}  // namespace zomirel
