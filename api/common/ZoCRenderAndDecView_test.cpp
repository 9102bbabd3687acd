// The module with a render view, drawn headless: frames into the view,
// rotations, custom rendering beside the view, keeping the last frame, the
// lag probe, HEVC through a renderable view, and a member's video sent
// through the loopback room and drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "platform/video/testing/H264Clip.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "renderer/ZoMirelRenderer/testing/RenderViewPixels.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/TestHome.h"
#include "videodecoder/ZoCHWVideoDecoder.h"

namespace zomirel::api {
namespace zo_c_render_and_dec_view_test {

using namespace testkit;
using platform::View;

constexpr const char* kMember = "77";
constexpr int32_t kBig = 2;

struct Rgb {
  int r, g, b;
};

// Full-range BT.601, the colour space of the decoders' output.
void ToYuv(Rgb c, uint8_t* y, uint8_t* u, uint8_t* v) {
  // Rounds and then clamps, with long bounds to match what `lround` returns. The first quadrant
  // {200, 60, 50} gives y 100.72, u 99.38 and v 198.81, stored as 101, 99 and 199.
  auto level = [](double x) { return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L)); };
  *y = level(0.299 * c.r + 0.587 * c.g + 0.114 * c.b);
  *u = level(128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b);
  *v = level(128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b);
}

// Four quadrants: top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuadrants[4] = {{200, 60, 50}, {40, 170, 70}, {60, 80, 210}, {220, 210, 90}};

// Paints the quadrants into a locked NV12 buffer.
void PaintQuadrants(platform::PixelBuffer& buffer) {
  const int w = buffer.width();
  const int h = buffer.height();
  // The lower half adds 2 and the right half adds 1, which is the order of `kQuadrants`: in a
  // 64x64 picture, (40, 10) is quadrant 1 and (10, 40) is quadrant 2.
  auto quadrant = [&](int x, int y) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = buffer.BaseAddressOfPlane(0) + y * buffer.BytesPerRowOfPlane(0);
    for (int x = 0; x < w; ++x) {
      uint8_t u, v;
      // Luma is kept for each pixel; the chroma computed with it is dropped, as the second plane
      // has its own loop.
      ToYuv(kQuadrants[quadrant(x, y)], &row[x], &u, &v);
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* row = buffer.BaseAddressOfPlane(1) + y * buffer.BytesPerRowOfPlane(1);
    for (int x = 0; x < w / 2; ++x) {
      uint8_t luma;
      // The chroma plane has half the size both ways and interleaves u and v, so sample x sits at
      // bytes 2x and 2x + 1. Doubling the coordinates finds the quadrant: in a 64-high picture
      // chroma row 16 stands for row 32, the first of the lower half.
      ToYuv(kQuadrants[quadrant(2 * x, 2 * y)], &luma, &row[2 * x], &row[2 * x + 1]);
    }
  }
}

std::shared_ptr<platform::SampleBuffer> QuadrantFrame(int width, int height) {
  auto picture = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
  // The plane addresses are used only between Lock and Unlock. A picture that cannot be made or
  // locked gives a null frame.
  if (!picture || picture->Lock(0) != platform::kMediaSuccess) return nullptr;
  PaintQuadrants(*picture);
  picture->Unlock(0);
  return platform::SampleBuffer::CreateForImageBuffer(picture, platform::SampleTimingInfo{});
}

// The GL queue lives as long as the process and reads the engine's clock
// whenever it wakes, so its fake clock stays installed for the process.
test::FakeClock& ProcessClock() {
  // Allocated once and never deleted, so destruction of statics at process exit cannot take the
  // clock away from a GL queue that is still running.
  static test::FakeClock* clock = new test::FakeClock();
  return *clock;
}

class RenderAndDecViewTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping leaves `module_` null, and since TearDown still runs after a skip, it checks for
    // that first.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    module_ = ZoCRenderAndDec::init(engine_, play_);
    module_->SetKeyPointModule(&keyPoints_);
    // The module holds its delegates weakly; the fixture's own pointers are what keep these two
    // alive during a test.
    module_->setNotifyDelegate(events_);
    module_->setDelegate(asks_);
    // Id and stream type are set before the view is asked for, and the first test expects the new
    // view to carry both.
    module_->setID(kMember);
    module_->setStreamType(kBig);
    module_->renderToView(container_, 0);
    EXPECT_EQ(module_->renderView(), nullptr) << "view work waits for the main queue";
    platform::DispatchQueue::DrainMainQueue();
  }
  void TearDown() override {
    if (!module_) return;
    module_->stop();
    platform::DispatchQueue::DrainMainQueue();
    // An empty Sync returns once the work queued before it is done, so no decode item is left to
    // run while the fixture's members are destroyed.
    module_->decodeQueue()->Sync([] {});
  }

  // One decoded frame after a display refresh.
  void Draw(const std::shared_ptr<platform::SampleBuffer>& sample, uint8_t rotation = 0) {
    // The clock moves before the refresh, so successive frames lie 40 ms apart. It is shared by
    // the process and not set back between tests, so expected times must be taken relative to its
    // current reading.
    clock_.AdvanceMs(40);
    displayLink_.Tick();
    // Enters where a decoder would deliver its picture, with error code 0, so no encoded data is
    // needed. The tests read the view's counters right after this call without draining a queue.
    module_->onDecodeFrame(sample, 1, 1, 0, 0, rotation, 0);
  }

  // Each quadrant's centre shows its colour.
  static void ExpectQuadrants(const std::vector<uint8_t>& rgba, int width, int height, int tolerance) {
    // Stops this helper on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(rgba.size(), static_cast<size_t>(width) * height * 4);
    // Centres lie far from the quadrant borders, where halved chroma and scaling may blend
    // neighbouring colours.
    const int centres[4][2] = {{width / 4, height / 4}, {3 * width / 4, height / 4}, {width / 4, 3 * height / 4},
                               {3 * width / 4, 3 * height / 4}};
    for (int q = 0; q < 4; ++q) {
      SCOPED_TRACE(q);
      // Four bytes per pixel, rows from the top: for 64x64 the top-right centre (48, 16) starts at
      // (16 * 64 + 48) * 4 = 4288.
      const size_t i = (static_cast<size_t>(centres[q][1]) * width + centres[q][0]) * 4;
      EXPECT_NEAR(rgba[i], kQuadrants[q].r, tolerance);
      EXPECT_NEAR(rgba[i + 1], kQuadrants[q].g, tolerance);
      EXPECT_NEAR(rgba[i + 2], kQuadrants[q].b, tolerance);
    }
  }

  test::FakeClock& clock_ = ProcessClock();
  test::ManualDisplayLink displayLink_;
  // Declared before the engine, which is given its address, so the device is destroyed after the
  // engine's pointer here is released.
  SilentDevice device_;
  std::shared_ptr<audio::AudioEngine> engine_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<RecordingPlay> play_ = std::make_shared<RecordingPlay>();
  // The module gets only a raw pointer to this object. Members are destroyed in reverse order, so
  // `module_`, declared last, is released first; keep it below everything it uses.
  ZoCKeyPointReportModule keyPoints_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<KeyFrameAsks> asks_ = std::make_shared<KeyFrameAsks>();
  // The same size as the frames most tests draw, so the picture covers the view one to one.
  std::shared_ptr<View> container_ = View::CreateOffscreen(View::Kind::kPbuffer, 64, 64);
  std::shared_ptr<ZoCRenderAndDec> module_;
};

TEST_F(RenderAndDecViewTest, TheViewIsPlacedInItsContainerAndDrawsDecodedFrames) {
  auto view = module_->renderView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->getID(), kMember);
  EXPECT_EQ(view->streamType(), kBig);
  // View and module share one statistics object, so a frame recorded through either shows in the
  // count read below.
  EXPECT_EQ(view->renderStats(), module_->renderStats());
  ASSERT_EQ(container_->subviews().size(), 1u);
  EXPECT_EQ(container_->subviews()[0], view->platformView());
  EXPECT_EQ(view->platformView()->width(), 64);

  module_->startForRealTimePlay(true);
  Draw(QuadrantFrame(64, 64));
  // The small tolerance covers rounding on the way from RGB to YUV and back; no lossy coding is
  // involved here.
  ExpectQuadrants(test::ReadViewPixels(*view), 64, 64, 4);
  EXPECT_EQ(view->renderFrameCount(), 1u);
  EXPECT_EQ(module_->renderStats()->frameCount(), 1);

  // The view follows its container's size.
  container_->SetSize(96, 48);
  // Nothing is drained after the container's resize: the view must have the new size by the time
  // SetSize returns.
  EXPECT_EQ(view->platformView()->width(), 96);
  EXPECT_EQ(view->platformView()->height(), 48);
}

TEST_F(RenderAndDecViewTest, ANewViewGoesBelowTheSubviewAtTheIndexAndReplacesTheOldOne) {
  auto first = module_->renderView();
  ASSERT_NE(first, nullptr);
  auto overlay = View::CreateOffscreen(View::Kind::kPbuffer, 64, 64);
  container_->AddSubview(overlay, View::Place::kAbove);
  struct Case {
    int64_t index;
    size_t position;  // of the new view, bottom first, beside the overlay
  };
  // Each round starts with the old view at 0 and the overlay at 1. Index 1 names the overlay, so
  // the new view goes under it; index 5 is past the end and must still put it at the bottom.
  for (const Case c : {Case{1, 0}, Case{5, 0}}) {
    SCOPED_TRACE(c.index);
    module_->renderToView(container_, c.index);
    platform::DispatchQueue::DrainMainQueue();
    auto view = module_->renderView();
    ASSERT_NE(view, nullptr);
    // `first` still owns the old view, so its address cannot be reused and a different pointer
    // proves a new object.
    EXPECT_NE(view, first);
    const auto children = container_->subviews();
    ASSERT_EQ(children.size(), 2u) << "the old view left";
    EXPECT_EQ(children[c.position], view->platformView());
    // With two children the overlay has the other slot: position 0 for the view leaves 1 for the
    // overlay.
    EXPECT_EQ(children[1 - c.position], overlay);
    // The next round is compared with the view that it replaces, not with the one from SetUp.
    first = view;
  }
  // With index 0 and the overlay at 0, below the overlay as well.
  module_->renderToView(container_, 0);
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(container_->subviews()[0], module_->renderView()->platformView());
}

TEST_F(RenderAndDecViewTest, TheFramesRotationIsAddedToTheModulesAndFourOrMoreIsIgnored) {
  auto view = module_->renderView();
  module_->setRotation(3);
  // A rotation set on the module reaches an existing view at once, without a frame or a drain.
  EXPECT_EQ(view->rotation(), 3);
  struct Case {
    uint8_t frameRotation;
    int64_t viewRotation;
  };
  // The order of the cases matters, because an ignored rotation leaves the view as the previous
  // case set it. With the module at 3: 2 gives (3 + 2) % 4 = 1, 4 is ignored and leaves 1, 0 gives
  // 3, 9 is ignored and leaves 3, and 1 wraps to 0. The module's own 3 stays the base throughout,
  // so frame rotations do not add up.
  for (const Case c : {Case{2, 1}, Case{4, 1}, Case{0, 3}, Case{9, 3}, Case{1, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.frameRotation));
    Draw(QuadrantFrame(64, 64), c.frameRotation);
    EXPECT_EQ(view->rotation(), c.viewRotation);
  }
}

TEST_F(RenderAndDecViewTest, AFrameTheApplicationTakesIsNotDrawnButCounted) {
  class Taker : public ZoICustomRenderDelegate {
   public:
    std::optional<bool> onCustomRender(const std::shared_ptr<platform::PixelBuffer>&) override { return true; }
  };
  // Needs this local owner: the module keeps only a weak reference, and a temporary would be gone
  // before the frame came.
  auto taker = std::make_shared<Taker>();
  module_->setCustomRenderDelegate(taker);
  module_->startForRealTimePlay(true);
  Draw(QuadrantFrame(64, 64));
  auto view = module_->renderView();
  // The view's own counter stays at zero while the stream's statistics below still record the
  // frame.
  EXPECT_EQ(view->renderFrameCount(), 0u);
  EXPECT_EQ(module_->renderStats()->frameCount(), 1);
}

TEST_F(RenderAndDecViewTest, BesideAViewTheCopyCallbackGetsItsOwnSampleOverTheSamePicture) {
  class Copier : public ZoICustomRenderDelegate {
   public:
    void onCustomRender(ZoCRenderAndDec&, const std::shared_ptr<platform::SampleBuffer>& sample, int64_t,
                        uint64_t) override {
      // The one-argument overload is left at its default, which gives no value, and that is what
      // makes the module offer the copy through this one.
      samples.push_back(sample);
    }
    std::vector<std::shared_ptr<platform::SampleBuffer>> samples;
  };
  auto copier = std::make_shared<Copier>();
  module_->setCustomRenderDelegate(copier);
  module_->startForRealTimePlay(true);
  const auto frame = QuadrantFrame(64, 64);
  Draw(frame);
  ASSERT_EQ(copier->samples.size(), 1u);
  // A new sample object around the same pixel buffer: the application can keep its sample apart
  // from the drawn one, yet no pixels are copied.
  EXPECT_NE(copier->samples[0], frame);
  EXPECT_EQ(copier->samples[0]->GetImageBuffer(), frame->GetImageBuffer());
  EXPECT_EQ(module_->renderView()->renderFrameCount(), 1u) << "and the view draws";
}

TEST_F(RenderAndDecViewTest, StoppingWithTheLastFrameKeptLeavesTheViewForTheNextStart) {
  auto view = module_->renderView();
  module_->startForRealTimePlay(true);
  Draw(QuadrantFrame(64, 64));
  module_->stopKeepLastFrame(true);
  // A removal of the view would run on the main queue, so the check below means something only
  // after this drain.
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_EQ(container_->subviews().size(), 1u);
  EXPECT_EQ(container_->subviews()[0], view->platformView());
  ExpectQuadrants(test::ReadViewPixels(*view), 64, 64, 4);

  module_->startForRealTimePlay(true);
  Draw(QuadrantFrame(64, 64));
  EXPECT_EQ(module_->renderView(), view);
  // The same view counts on across the stop: one frame before it and one after.
  EXPECT_EQ(view->renderFrameCount(), 2u);

  // A plain stop takes the view out; the object stays for later frames.
  module_->stop();
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_TRUE(container_->subviews().empty());
  EXPECT_EQ(module_->renderView(), view);
  // The view object outlives its use, so the stop must also cut its link for events back to the
  // module.
  EXPECT_EQ(view->notifyDelegate(), nullptr);
}

TEST_F(RenderAndDecViewTest, TheLagProbeReadsTheMarkOfDrawnFramesWhenSwitchedOn) {
  // 480 wide: 24 cells of 20 pixels; the mark is 10 ms behind the clock.
  const int64_t units = (clock_.UtcMs() / 10) % 8640000 - 1;
  auto marked = [&](int width) {
    auto picture = platform::PixelBuffer::Create(width, 16, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    picture->Lock(0);
    for (int x = 0; x < width; ++x) {
      // For 480 pixels a cell is 20 wide, so x = 45 falls in cell 2. For 238 the division gives 9,
      // and the columns from 216 on have k of 24 or more; the check on the next line leaves them
      // dark and keeps the shift count from going negative.
      const int k = x / (width / 24);
      // Cell 0 holds the highest of the 24 bits. They are enough for a day counted in 10 ms units,
      // as 8640000 is less than 2^24 = 16777216.
      const bool one = k < 24 && ((units >> (23 - k)) & 1);
      // Only the top row is written, as the probe reads nothing else; 240 stands for a one and 10
      // for a zero.
      picture->BaseAddressOfPlane(0)[x] = one ? 240 : 10;
    }
    picture->Unlock(0);
    return platform::SampleBuffer::CreateForImageBuffer(picture, platform::SampleTimingInfo{});
  };
  module_->startForRealTimePlay(true);
  // 777 is a marker that no reading here would give: if it is still there after a frame, the probe
  // wrote nothing.
  module_->setStatusValue(int64_t{777}, 6014);
  Draw(marked(480));
  EXPECT_EQ(module_->intValueForKey(6014), 777) << "switched off";
  module_->setEnableLagDetection(true);
  // Each Draw moves the clock 40 ms: 80 ms since the mark's 10 ms-old unit.
  Draw(marked(480));
  EXPECT_EQ(module_->intValueForKey(6014), 90);
  module_->setStatusValue(int64_t{777}, 6014);
  // 238 is just below the 240 pixels the probe needs; its answer of -1 must not be stored as a
  // lag.
  Draw(marked(238));
  EXPECT_EQ(module_->intValueForKey(6014), 777) << "too narrow";
}

TEST_F(RenderAndDecViewTest, HevcFramesMakeAHardwareDecoderWhoseFailureIsReportedNotReplaced) {
  auto view = module_->renderView();
  ZoSFrame hevc;
  // Codec id 1 marks the frame as HEVC; the default of `ZoSFrame`, used at the end of the test,
  // counts as H.264.
  hevc.codecId = 1;
  module_->onNALAvaliable(hevc);
  EXPECT_EQ(module_->videoDecoder(), nullptr) << "a view that cannot draw takes no frames";
  view->setRenderable(true);
  module_->onNALAvaliable(hevc);
  EXPECT_TRUE(module_->isHevc());
  EXPECT_EQ(module_->intValueForKey(5002, kBig), 3);
  // Lets work queued for the new decoder finish before the facade is asked what it holds.
  module_->decodeQueue()->Sync([] {});
  auto facade = module_->videoDecoder();
  ASSERT_NE(facade, nullptr);
  // The facade must have picked the hardware decoder by itself, as the test never calls
  // `setEnableVideoHWAcceleration`.
  EXPECT_NE(dynamic_cast<ZoCHWVideoDecoder*>(facade->videoDecoder().get()), nullptr);

  // Empties the record of earlier events, so the single event counted below can only come from the
  // failure.
  events_->Take();
  // A failure arrives by the same method as a picture, with a null sample and a nonzero error
  // code.
  module_->onDecodeFrame(nullptr, 2, 9, 0, 0, 0, 10010007);
  EXPECT_EQ(module_->videoDecoder(), facade) << "kept: software takes H.264 only";
  const auto events = events_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, -2304);
  EXPECT_EQ(Text(events[0].second, "EVT_MSG"), "H265 hardware decoder failed to start");
  // The fake clock stands still between the failure and this line, so the time can be compared
  // exactly.
  EXPECT_EQ(std::get<uint64_t>(events[0].second.at("EVT_TIME")), static_cast<uint64_t>(clock_.UtcMs()));
  // H.264 frames again: the decoder is made anew for them.
  ZoSFrame h264;
  module_->onNALAvaliable(h264);
  EXPECT_FALSE(module_->isHevc());
  // `facade` keeps the old object alive, so a different address means that another decoder was
  // made.
  EXPECT_NE(module_->videoDecoder(), facade);
}

TEST_F(RenderAndDecViewTest, ASnapshotFromTheViewIsItsPicture) {
  module_->startForRealTimePlay(true);
  Draw(QuadrantFrame(64, 64));
  ZoCSnapshotManager::Image image;
  bool answered = false;
  module_->snapshotFrom(ZoCRenderAndDec::kSnapshotFromView, [&](ZoCSnapshotManager::Image got) {
    answered = true;
    image = std::move(got);
  });
  // The request does not use the frame already on screen: it is answered with the next one drawn,
  // and the answer is delivered through the main queue.
  Draw(QuadrantFrame(64, 64));
  platform::DispatchQueue::DrainMainQueue();
  ASSERT_TRUE(answered);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 64);
}

// The view's picture is asked for, and the stream stops drawing into the
// view (its member left) before a frame came: answered once, with null.
TEST_F(RenderAndDecViewTest, ASnapshotFromTheViewOfAStreamThatLeavesIsAnsweredOnceWithNull) {
  int answered = 0;
  // Starts as a real picture, so the null expected below can only have come from the answer.
  ZoCSnapshotManager::Image image = platform::PixelBuffer::Create(2, 2, platform::kPixelFormat_32BGRA);
  module_->snapshotFrom(ZoCRenderAndDec::kSnapshotFromView, [&](ZoCSnapshotManager::Image got) {
    ++answered;
    image = std::move(got);
  });
  module_->removeRender();
  // The removal, then the answer it posted.
  platform::DispatchQueue::DrainMainQueue();
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(image, nullptr);
  module_->stop();
  // Neither the stop nor the module's destruction may answer the request a second time. The null
  // pointer also makes TearDown return early.
  module_.reset();
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(answered, 1);
}

// ---- end to end ----

class RenderAndDecRoomTest : public RenderAndDecViewTest {
 protected:
  // Replaces the base SetUp without calling it, so no module exists until the test makes one for
  // the sender's id. The room runs on the same fake clock as the engine.
  void SetUp() override {
    std::string why;
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    rig_ = std::make_unique<test::LoopbackRoomRig>(clock_);
    ASSERT_TRUE(rig_->Start());
    ASSERT_TRUE(rig_->Init());
    // Bob's room core gets the product's video jitter buffers (the real-time
    // one for a member's video).
    bob_ = std::make_unique<test::SecondRoomClient>([](QumoNetworkServices& services) {
      // Only the factory of the video jitter buffer is replaced; the second client's other
      // services stay as it set them up.
      services.make_video_jitter_buffer = MakeRoomServices().make_video_jitter_buffer;
    });
    ASSERT_TRUE(rig_->EnterRoomAndWait());
    // Alice has to be in the room already: this call fills in both ids, which the watch request
    // below needs.
    ASSERT_TRUE(bob_->Enter(*rig_, &aliceId_, &bobId_));
    ASSERT_TRUE(bob_->WatchVideo(*rig_, aliceId_, bobId_, kBig));
  }
  void TearDown() override {
    if (module_) {
      module_->stop();
      platform::DispatchQueue::DrainMainQueue();
      module_->decodeQueue()->Sync([] {});
      // The module goes before the room clients, so no frames from the room can reach it during
      // their teardown; Bob goes before the rig he entered through.
      module_.reset();
    }
    bob_.reset();
    rig_.reset();
  }

  std::unique_ptr<test::LoopbackRoomRig> rig_;
  std::unique_ptr<test::SecondRoomClient> bob_;
  uint64_t aliceId_ = 0;
  uint64_t bobId_ = 0;
};

TEST_F(RenderAndDecRoomTest, AMembersVideoThroughTheRoomIsDecodedAndDrawnAsSent) {
  // Each of the 12 frames gets the same painting, so the final check holds whichever of them was
  // drawn last.
  const auto clip = test::MakeH264Clip(64, 64, 12, 30, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange, false,
                                       [](platform::PixelBuffer& buffer, int) { PaintQuadrants(buffer); });
  ASSERT_EQ(clip.size(), 12u);
  // Bob's module for Alice's big stream, as the API layer makes it.
  module_ = ZoCRenderAndDec::init(engine_, play_);
  // The id must be the sender's in decimal, since it is by id and stream type that the module's
  // decoder is matched to the stream.
  module_->setID(std::to_string(aliceId_));
  module_->setStreamType(kBig);
  module_->renderToView(container_, 0);
  platform::DispatchQueue::DrainMainQueue();
  module_->startForRealTimePlay(true);
  // Waits for the decode queue to finish what the start put on it, so the first frames sent do not
  // arrive ahead of that work.
  module_->decodeQueue()->Sync([] {});
  auto view = module_->renderView();
  ASSERT_NE(view, nullptr);

  ASSERT_TRUE(rig_->PublishClip(clip, kBig, 100000, [this] { displayLink_.Tick(); }));
  // The buffer's thread runs on its own: the clock moves on, the display
  // refreshes, until the view drew frames, or a bounded while.
  for (int step = 0; step < 400 && view->renderFrameCount() < clip.size() / 2; ++step) {
    displayLink_.Tick();
    rig_->AdvanceMs(20, 20);
    // Pictures decoded so far are handed on before the loop condition reads the count again.
    module_->decodeQueue()->Sync([] {});
  }
  // One frame is enough to pass, although the loop waits for more, because the buffer's thread is
  // not in step with the fake clock.
  ASSERT_GE(view->renderFrameCount(), 1u);
  // Two 16-bit halves in one value: 64 * 65536 + 64 = 4194368.
  EXPECT_EQ(module_->intValueForKey(5003, kBig), (64 << 16) | 64);
  // Wider than the 4 allowed for frames drawn directly, as H.264 coding changes the colours a
  // little.
  ExpectQuadrants(test::ReadViewPixels(*view), 64, 64, 10);
}

}  // namespace zo_c_render_and_dec_view_test
}  // namespace zomirel::api
