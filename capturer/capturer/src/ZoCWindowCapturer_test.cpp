/*
 * Checks the window capturer, its included-window and filtered-screen variants and the window
 * server's list against a private X server and a fake clock. Ticks steps the clock one interval at
 * a time and drains the work queue, so frames, pauses and stops can be counted exactly without
 * waiting. Test windows are plain colours with a marker of luma 255 in the top-left corner, and
 * one luma sample tells which window is visible at a point. The static fitting function is tested
 * on its own, with no server.
 */
#include "capturer/capturer/src/ZoCWindowCapturer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "capturer/capturer/src/ZoCFilteredScreenCapturer.h"
#include "capturer/capturer/src/ZoCIncludedWindowCapturer.h"
#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XvfbServer.h"

namespace zomirel {
namespace zo_c_window_capturer_test {

using capturer_test::LumaAt;
using capturer_test::LumaOf;
using platform::capture::WindowInfo;
using platform::capture::XDisplayConnection;
using platform::capture::XWindowServer;

constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00C000;
constexpr uint32_t kBlue = 0x0000FF;
// The same integer division as in startTimer, so one step of the clock makes one more tick due.
constexpr int64_t kTickNanos = 1000000000LL / 30;

bool Near(int a, int b) { return std::abs(a - b) <= 2; }

// A BGRA picture, left half `left`, right half `right` (0xRRGGBB).
std::shared_ptr<platform::PixelBuffer> TwoColours(int width, int height, uint32_t left, uint32_t right) {
  std::shared_ptr<platform::PixelBuffer> image =
      platform::PixelBuffer::Create(width, height, platform::kPixelFormat_32BGRA);
  image->Lock(0);
  for (int y = 0; y < height; ++y) {
    // The row is found by stride; on an odd width the middle column goes to the right colour.
    uint32_t* row = reinterpret_cast<uint32_t*>(image->BaseAddressOfPlane(0) + y * image->BytesPerRowOfPlane(0));
    for (int x = 0; x < width; ++x) row[x] = 0xFF000000u | (x < width / 2 ? left : right);
  }
  image->Unlock(0);
  return image;
}

TEST(WindowPixelBufferTest, FitsTheCropInsideTheTargetWithItsAspect) {
  const std::shared_ptr<platform::PixelBuffer> image = TwoColours(1440, 900, kRed, kBlue);
  struct Case {
    const char* what;
    ZoRect crop;
    ZoSize size;
    int width, height;  // 0: no buffer
    uint32_t colour;    // at the centre
  };
  // Worked sizes: the left quarter scales by min(1280/720, 720/450) = 1.6 to 1152 x 720. The crop
  // at 1340, 800 is cut to the 100 x 100 that lies inside the picture, and min(12.8, 7.2) = 7.2
  // makes it 720 x 720.
  const Case cases[] = {
      {"whole picture, k 0.8", {}, {1280, 720}, 1152, 720, 0},
      {"left quarter, k 1.6", {0, 0, 720, 450}, {1280, 720}, 1152, 720, kRed},
      {"right part", {720, 0, 720, 450}, {720, 450}, 720, 450, kBlue},
      {"crop half outside", {1340, 800, 200, 200}, {1280, 720}, 720, 720, kBlue},
      {"crop wholly outside: black of the target", {2000, 2000, 10, 10}, {1280, 720}, 1280, 720, 0x000000},
      {"zero target", {}, {0, 0}, 0, 0, 0},
      {"zero width", {}, {0, 720}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<platform::PixelBuffer> out = ZoCWindowCapturer::newPixelBufferFromCGImage(image, c.crop, c.size);
    if (c.width == 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->format(), platform::kPixelFormat_32BGRA);
    EXPECT_EQ(out->width(), c.width);
    EXPECT_EQ(out->height(), c.height);
    // Colour 0 means both unchecked and black, and the word "black" in the case's name tells them
    // apart. The whole picture goes unchecked because its centre lies on the seam of red and blue.
    // A black case without that word would lose its colour check.
    if (c.colour != 0 || std::string(c.what).find("black") != std::string::npos) {
      EXPECT_TRUE(Near(LumaAt(*out, c.width / 2, c.height / 2), LumaOf(c.colour)));
    }
  }
  EXPECT_EQ(ZoCWindowCapturer::newPixelBufferFromCGImage(nullptr, {}, {1280, 720}), nullptr);
}

class WindowCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = capturer_test::UsePrivateXServer(&windows_);
    if (!why.empty()) GTEST_SKIP() << why << "; window capture not tested";
    mirel::monitor::ResetForTesting();
    queue_ = platform::DispatchQueue::CreateSerial("com.kestrin.screenCapturer");
  }
  void TearDown() override {
    // Capturers are stopped before the windows go, so no tick sees a window vanish in the
    // clean-up.
    for (auto& c : capturers_) c->stop();
    capturers_.clear();
    for (uint64_t w : mapped_) windows_->Destroy(w);
  }

  // Held in the list as the base type for TearDown, returned as the concrete type so that a test
  // can call the variant's own setters.
  template <typename Capturer>
  std::shared_ptr<Capturer> Make(std::shared_ptr<Capturer> capturer) {
    capturer->setID("window-capturer-test");
    capturer->setStreamType(7);
    capturer->setDelegate(delegate_);
    capturer->setNotifyDelegate(events_);
    capturers_.push_back(capturer);
    return capturer;
  }
  uint64_t Map(const std::string& name, int x, int y, int w, int h, uint32_t rgb, bool override_redirect = false) {
    const uint64_t id = windows_->Map(name, x, y, w, h, rgb, override_redirect);
    mapped_.push_back(id);
    return id;
  }
  // Runs the tick that is due now, then `more` ticks one interval apart.
  void Ticks(int more) {
    // An empty block on a serial queue returns after the work queued ahead of it, so the tick due
    // now has finished. A fresh start has one due at once, which makes Ticks(n) after it run n + 1
    // ticks.
    queue_->Sync([] {});
    for (int i = 0; i < more; ++i) {
      clock_.SetMonotonicNanos(clock_.MonotonicNanos() + kTickNanos);
      queue_->Sync([] {});
    }
  }

  // Declared first and so destroyed last: the clock outlasts the queue and capturers held below.
  test::FakeClock clock_;
  std::unique_ptr<test::XTestWindows> windows_;
  std::vector<uint64_t> mapped_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::vector<std::shared_ptr<ZoCWindowCapturer>> capturers_;
  std::shared_ptr<capturer_test::RecordingMediaDelegate> delegate_ =
      std::make_shared<capturer_test::RecordingMediaDelegate>();
  std::shared_ptr<capturer_test::RecordingEvents> events_ = std::make_shared<capturer_test::RecordingEvents>();
};

TEST_F(WindowCapturerTest, WindowIsFittedIntoTheTargetLetterBoxedAndReadEvenWhenCovered) {
  test::LogCapture log;
  const uint64_t window = Map("window-big", 0, 0, 1440, 900, kGreen);
  auto capturer = Make(ZoCWindowCapturer::Create(queue_));
  capturer->setDisplayID(static_cast<int64_t>(window));
  capturer->start();
  Ticks(0);
  EXPECT_TRUE(log.Contains("VideoCapture[" + test::PointerText(capturer.get()) + "]: start window"));
  ASSERT_EQ(delegate_->frames().size(), 1u);
  capturer_test::SeenScreenFrame frame = delegate_->last();
  EXPECT_EQ(frame.frameIndex, 1);
  EXPECT_EQ(frame.format, platform::kPixelFormat_32BGRA);
  // 1440 x 900 fits by min(1280/1440, 720/900) = 0.8; the crop then starts at (1152 - 1280) / 2 =
  // -64, which leaves equal bars left and right.
  EXPECT_EQ(frame.width, 1152);
  EXPECT_EQ(frame.height, 720);
  EXPECT_DOUBLE_EQ(frame.cropRect.x, -64);
  EXPECT_DOUBLE_EQ(frame.cropRect.y, 0);
  EXPECT_DOUBLE_EQ(frame.cropRect.width, 1280);
  EXPECT_DOUBLE_EQ(frame.cropRect.height, 720);
  EXPECT_EQ(frame.timeStamp, 0u);  // ms since the start
  EXPECT_TRUE(Near(LumaAt(*frame.image, 576, 360), LumaOf(kGreen)));
  EXPECT_TRUE(Near(LumaAt(*frame.image, 2, 2), 255));  // the marker, top-left
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003}));

  // Covered by another window, it still reads as itself.
  Map("window-cover", 0, 0, 1440, 900, kBlue);
  Ticks(1);
  frame = delegate_->last();
  EXPECT_EQ(frame.frameIndex, 2);
  // One interval is 33,333,333 ns, cut to whole milliseconds.
  EXPECT_EQ(frame.timeStamp, 33u);
  EXPECT_TRUE(Near(LumaAt(*frame.image, 576, 360), LumaOf(kGreen)));

  // A second start while running only logs; the first-frame event is once per capturer.
  capturer->start();
  capturer->stop();
  capturer->start();
  // The restart's immediate tick is number 1, this step brings number 2.
  Ticks(1);
  EXPECT_EQ(delegate_->last().frameIndex, 2);  // counted again from the start
  EXPECT_EQ(events_->codes(), (std::vector<int32_t>{1003}));
}

TEST_F(WindowCapturerTest, UnmappingPausesOnceMappingResumesAndAGoneWindowStopsAtEveryTick) {
  const uint64_t window = Map("window-pause", 10, 10, 320, 240, kRed);
  auto capturer = Make(ZoCWindowCapturer::Create(queue_));
  capturer->setDisplayID(static_cast<int64_t>(window));
  capturer->setVideoSize(ZoSize{320, 240});
  capturer->start();
  Ticks(1);
  EXPECT_EQ(delegate_->frames().size(), 2u);

  windows_->Unmap(window);
  // Three ticks without a picture give one pause notice: only the first changes the state.
  Ticks(3);
  EXPECT_EQ(delegate_->pauses(), 1);
  EXPECT_EQ(delegate_->resumes(), 0);
  EXPECT_EQ(delegate_->frames().size(), 2u);
  EXPECT_TRUE(capturer->isPausing());

  windows_->MapAgain(window);
  Ticks(2);
  EXPECT_EQ(delegate_->pauses(), 1);
  EXPECT_EQ(delegate_->resumes(), 1);
  EXPECT_EQ(delegate_->frames().size(), 4u);
  // Two ticks with frames, three paused, two with frames again: 2 + 3 + 2 = 7.
  EXPECT_EQ(delegate_->last().frameIndex, 7);  // ticks without a picture count too

  windows_->Destroy(window);
  // Already destroyed, so TearDown must not destroy it again.
  mapped_.clear();
  Ticks(3);
  // The capturer doesn't stop itself: three ticks, three notices.
  EXPECT_EQ(delegate_->stops(), 3);
  EXPECT_EQ(delegate_->frames().size(), 4u);
}

// A tick asks whether the window still exists on its id alone: what it asks
// the X server does not grow with the number of other windows.
TEST_F(WindowCapturerTest, ATickAsksTheServerTheSameWhateverTheNumberOfWindows) {
  const uint64_t window = Map("window-count", 10, 10, 64, 48, kRed);
  auto capturer = Make(ZoCWindowCapturer::Create(queue_));
  capturer->setDisplayID(static_cast<int64_t>(window));
  capturer->setVideoSize(ZoSize{64, 48});
  capturer->start();
  // The first frame sends the 1003 event and may do work that later ones don't, so it is kept out
  // of the measurement.
  Ticks(1);
  std::shared_ptr<XDisplayConnection> connection = XDisplayConnection::Shared();
  ASSERT_NE(connection, nullptr);
  const auto requests_of_a_tick = [&] {
    // The serial grows by one with each request on the connection, so the difference counts them.
    // Windows are mapped between the measurements, outside the lambda, and so don't add to either.
    const unsigned long before = connection->NextRequestSerial();
    Ticks(1);
    return connection->NextRequestSerial() - before;
  };
  const unsigned long few = requests_of_a_tick();
  for (int i = 0; i < 40; ++i) Map("window-count-other", 100 + i, 100, 8, 8, kBlue);
  const unsigned long many = requests_of_a_tick();
  // Without this, two zeros would pass as equal.
  EXPECT_GT(few, 0u);
  EXPECT_EQ(many, few);
  EXPECT_EQ(delegate_->stops(), 0);

  // Existence is all it asks: an unmapped window exists, a destroyed one not.
  EXPECT_TRUE(XWindowServer::WindowExists(window));
  windows_->Unmap(window);
  EXPECT_TRUE(XWindowServer::WindowExists(window));
  windows_->Destroy(window);
  // The window under test was mapped first; the other 40 stay listed for TearDown.
  mapped_.erase(mapped_.begin());
  EXPECT_FALSE(XWindowServer::WindowExists(window));
  EXPECT_FALSE(XWindowServer::WindowExists(0));
  EXPECT_FALSE(XWindowServer::WindowExists(0x7ffffff0));
}

TEST_F(WindowCapturerTest, ZeroTargetLogsEveryTickAndNoRateMakesNoTimer) {
  test::LogCapture log;
  const uint64_t window = Map("window-zero", 0, 0, 200, 100, kRed);
  auto capturer = Make(ZoCWindowCapturer::Create(queue_));
  capturer->setDisplayID(static_cast<int64_t>(window));
  capturer->setVideoSize(ZoSize{0, 0});
  capturer->start();
  Ticks(2);
  const std::string line = "WindowID: " + std::to_string(static_cast<int>(window)) + " failed to generate sampleBuffer";
  // The tick due at start and two more, each with its own error.
  EXPECT_EQ(log.Count(kZoLogError, line), 3);
  EXPECT_TRUE(delegate_->frames().empty());
  EXPECT_TRUE(events_->codes().empty());

  auto idle = Make(ZoCWindowCapturer::Create(queue_));
  idle->setDisplayID(static_cast<int64_t>(window));
  idle->setMaxFPS(0);
  idle->start();
  EXPECT_FALSE(idle->hasTimer());
  // With one capturer stopped and the other without a timer, three more steps must add neither an
  // error nor a frame.
  capturer->stop();
  Ticks(3);
  EXPECT_TRUE(delegate_->frames().empty());
  EXPECT_EQ(log.Count(kZoLogError, line), 3);
}

TEST_F(WindowCapturerTest, IncludedWindowsAreComposedInStackingOrder) {
  const uint64_t main = Map("included-main", 100, 100, 400, 300, kRed);
  const uint64_t included = Map("included-extra", 300, 250, 400, 300, kBlue);
  const uint64_t other = Map("included-other", 100, 100, 100, 100, kGreen);
  auto capturer = Make(ZoCIncludedWindowCapturer::Create(queue_));
  capturer->setDisplayID(static_cast<int64_t>(main));
  // The target equals the main window, so picture points are screen points less 100, 100. At 300,
  // 250 the main and included windows overlap; at 50, 50 the third window covers the main one on
  // screen but is not in the set.
  capturer->setVideoSize(ZoSize{400, 300});
  EXPECT_FALSE(capturer->includedWindowIds().has_value());
  capturer->start();
  Ticks(0);
  // Never given a set: the window alone.
  capturer_test::SeenScreenFrame frame = delegate_->last();
  ASSERT_EQ(frame.width, 400);
  EXPECT_TRUE(Near(LumaAt(*frame.image, 300, 250), LumaOf(kRed)));
  EXPECT_TRUE(Near(LumaAt(*frame.image, 50, 50), LumaOf(kRed)));

  capturer->setIncludedWindowIds(std::set<uint64_t>{included});
  Ticks(1);
  frame = delegate_->last();
  EXPECT_TRUE(Near(LumaAt(*frame.image, 300, 250), LumaOf(kBlue)));  // above the main window
  EXPECT_TRUE(Near(LumaAt(*frame.image, 50, 50), LumaOf(kRed)));     // the other one is left out
  EXPECT_EQ(LumaAt(*frame.image, 2, 2), 255);

  // Raising reverses the overlap, so the order comes from the server's stacking and not from the
  // set.
  windows_->Raise(main);
  Ticks(1);
  frame = delegate_->last();
  EXPECT_TRUE(Near(LumaAt(*frame.image, 300, 250), LumaOf(kRed)));

  // Off screen, the main window pauses the capture.
  windows_->Unmap(main);
  Ticks(1);
  EXPECT_EQ(delegate_->pauses(), 1);
  EXPECT_EQ(capturer->getDisplayWindowBounds().width, 0);
  (void)other;
}

TEST_F(WindowCapturerTest, FilteredScreenLeavesOutTheListedWindows) {
  const uint64_t back = Map("filtered-back", 100, 100, 400, 300, kRed);
  const uint64_t front = Map("filtered-front", 100, 100, 100, 100, kGreen);
  const uint64_t hidden = Map("filtered-hidden", 100, 100, 400, 300, kBlue);
  // Covers the same area as the back window and was on top when mapped; unmapped, it must not show
  // up, listed or not.
  windows_->Unmap(hidden);
  const int64_t display = XWindowServer::Displays().front().id;
  auto capturer = Make(ZoCFilteredScreenCapturer::Create(queue_));
  EXPECT_TRUE(capturer->excludedWindowIds().empty());
  capturer->setDisplayID(display);
  EXPECT_EQ(capturer->screenBounds().width, 1440);
  // Target equals display, so picture points are screen points: 150, 150 lies in both visible
  // windows, 300, 300 in the back one alone.
  capturer->setVideoSize(ZoSize{1440, 900});
  capturer->start();
  Ticks(0);
  capturer_test::SeenScreenFrame frame = delegate_->last();
  ASSERT_EQ(frame.width, 1440);
  EXPECT_TRUE(Near(LumaAt(*frame.image, 150, 150), LumaOf(kGreen)));
  EXPECT_TRUE(Near(LumaAt(*frame.image, 300, 300), LumaOf(kRed)));

  capturer->setExcludedWindowIds({front});
  Ticks(1);
  frame = delegate_->last();
  EXPECT_TRUE(Near(LumaAt(*frame.image, 150, 150), LumaOf(kRed)));  // what lies beneath
  // Excluding a window that is not on screen changes nothing.
  capturer->setExcludedWindowIds({front, hidden});
  Ticks(1);
  EXPECT_TRUE(Near(LumaAt(*delegate_->last().image, 150, 150), LumaOf(kRed)));
  EXPECT_TRUE(Near(LumaAt(*delegate_->last().image, 300, 300), LumaOf(kRed)));

  // A display that is not there: a stop notice at every tick.
  capturer->setDisplayID(424242);
  EXPECT_TRUE(capturer->screenBounds().IsEmpty());
  // Read as a baseline so that the check counts just the two ticks that follow.
  const int stops = delegate_->stops();
  Ticks(2);
  EXPECT_EQ(delegate_->stops(), stops + 2);
  (void)back;
}

TEST_F(WindowCapturerTest, WindowListIsFrontToBackWithOverrideRedirectOffLayerZero) {
  const uint64_t first = Map("list-first", 0, 0, 50, 50, kRed);
  const uint64_t second = Map("list-second", 60, 0, 50, 50, kBlue);
  const uint64_t menu = Map("list-menu", 120, 0, 50, 50, kGreen, true);
  const uint64_t hidden = Map("list-hidden", 180, 0, 50, 50, kGreen);
  windows_->Unmap(hidden);
  // Index in the list, 0 being frontmost, or -1 when absent.
  auto position = [](const std::vector<WindowInfo>& list, uint64_t id) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<WindowInfo> on_screen = XWindowServer::Windows(true);
  // Needed before the comparisons: an absent menu would give -1 and pass as less. With the menu
  // present, each step of the chain also shows that the next window is listed.
  ASSERT_GE(position(on_screen, menu), 0);
  EXPECT_LT(position(on_screen, menu), position(on_screen, second));
  EXPECT_LT(position(on_screen, second), position(on_screen, first));
  EXPECT_EQ(position(on_screen, hidden), -1);
  EXPECT_GE(position(XWindowServer::Windows(false), hidden), 0);
  for (const WindowInfo& w : on_screen) {
    if (w.id == menu) {
      EXPECT_NE(w.layer, 0);
    }
    if (w.id == second) {
      EXPECT_EQ(w.layer, 0);
      EXPECT_EQ(w.name, "list-second");
      EXPECT_EQ(w.bounds.x, 60);
      EXPECT_EQ(w.bounds.width, 50);
    }
  }
  // Raising the first window moves it ahead of the second in a freshly read list; the list held
  // before is a snapshot.
  windows_->Raise(first);
  on_screen = XWindowServer::Windows(true);
  EXPECT_LT(position(on_screen, first), position(on_screen, second));
}

TEST_F(WindowCapturerTest, FramedWindowIsListedAndReadOutOfItsFrame) {
  // As under a window manager: clients in frames, listed by the root's property.
  const uint64_t framed = windows_->MapFramed("framed-red", 200, 200, 300, 200, kRed);
  const uint64_t cover = windows_->MapFramed("framed-cover", 150, 150, 500, 400, kBlue);
  // MapFramed goes past the fixture's Map, so the ids are recorded here for TearDown.
  mapped_.insert(mapped_.end(), {cover, framed});
  const std::vector<WindowInfo> listed = XWindowServer::Windows(true);
  ASSERT_EQ(listed.size(), 2u);  // the clients only, front to back
  EXPECT_EQ(listed[0].id, cover);
  EXPECT_EQ(listed[1].id, framed);
  EXPECT_EQ(listed[1].name, "framed-red");
  EXPECT_EQ(listed[1].bounds.x, 200);
  EXPECT_EQ(listed[1].bounds.y, 200);

  auto capturer = Make(ZoCWindowCapturer::Create(queue_));
  // The cover spans 150 to 650 by 150 to 550, which takes in the whole client at 200, 200 with 300
  // x 200.
  capturer->setDisplayID(static_cast<int64_t>(framed));
  capturer->setVideoSize(ZoSize{300, 200});
  capturer->start();
  Ticks(0);
  const capturer_test::SeenScreenFrame frame = delegate_->last();
  ASSERT_EQ(frame.width, 300);
  ASSERT_EQ(frame.height, 200);
  // The client's own top-left corner, not the frame's title bar; covered, and still itself.
  EXPECT_EQ(LumaAt(*frame.image, 2, 2), 255);
  EXPECT_TRUE(Near(LumaAt(*frame.image, 150, 100), LumaOf(kRed)));
}

}  // namespace zo_c_window_capturer_test
}  // namespace zomirel
