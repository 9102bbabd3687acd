/*
 * Drives the engine's public screen sharing calls and checks what reaches the screen module, the
 * network and the delegate. Most tests use a rig whose module and network record each call as text
 * such as "screen.setDisplayID:7", so expectations are lists of strings in call order. Because the
 * engine does its work on its own queue, a test calls, lets the engine settle, and then reads the
 * log. In these texts stream 2 is the big stream and 7 the sub stream. The last test swaps in the
 * real screen module and source lists and waits for encoded frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/common/ZoCScreenAndEnc.h"
#include "api/common/ZoWindowInfo.h"
#include "api/common/testing/CaptureAndEncTestKit.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoScreenAndEncAdapter.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "capturer/capturer/src/ZoCCapturerTestDelegate.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "platform/gl/View.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/TestHome.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::api {
namespace qumo_engine_screen_share_test {

using testkit::CallLog;
using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::Settle;

// Turns warnings into text in its own call log, so a test can compare code and message in one
// string.
class ShareDelegate : public QumoImplementing<ShareDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
};

std::shared_ptr<platform::View> AView() {
  return platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16);
}

// Carries no extInfo, so the engine can measure it only through display_size.
QumoScreenCaptureSourceInfo Screen(const std::string& id) {
  QumoScreenCaptureSourceInfo source;
  source.type = QumoScreenCaptureSourceTypeScreen;
  source.sourceId = id;
  return source;
}

// The bounds are passed as text, for example "0,0,2560,1600", from which the engine reads the
// window's size. No owner process is given, so highlighting such a window activates nothing.
QumoScreenCaptureSourceInfo Window(const std::string& id, int width, int height) {
  QumoScreenCaptureSourceInfo source;
  source.type = QumoScreenCaptureSourceTypeWindow;
  source.sourceId = id;
  source.extInfo = std::make_shared<const ZoWindowInfo::Dict>(ZoWindowInfo::Dict{
      {ZoWindowInfo::kNumber, id}, {ZoWindowInfo::kBounds, "0,0," + std::to_string(width) + "," + std::to_string(height)}});
  return source;
}

// Display 7 is 1366x768; no other display exists.
ZoScreenSources TestSources() {
  // activate_process is left unset here; the activation test supplies its own.
  ZoScreenSources sources;
  sources.screen_list = [] { return std::vector<QumoScreenCaptureSourceInfo>{Screen("7")}; };
  sources.window_list = [] { return std::vector<QumoScreenCaptureSourceInfo>{Window("41", 300, 200)}; };
  sources.display_size = [](int64_t id) -> std::optional<ZoSize> {
    if (id == 7) return ZoSize{1366, 768};
    return std::nullopt;
  };
  return sources;
}

// Gives each test a fresh engine with recording services and a delegate already in place.
class QumoEngineScreenShareTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    rig_.engine->setDelegate(delegate_);
    // Waits for the delegate to be set, so that a warning raised early in a test is not lost.
    Settle(*rig_.engine);
  }
  QumoEngine& engine() { return *rig_.engine; }

  LocalMediaRig rig_{nullptr, TestSources()};
  std::shared_ptr<ShareDelegate> delegate_ = std::make_shared<ShareDelegate>();
};

// No settling is needed: the list is built and returned on the calling thread.
TEST_F(QumoEngineScreenShareTest, SourcesListScreensFirstWithTheRequestedSizes) {
  const auto sources = engine().getScreenCaptureSources(QumoSize{160, 90}, QumoSize{32, 32});
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].type, QumoScreenCaptureSourceTypeScreen);
  EXPECT_EQ(sources[1].type, QumoScreenCaptureSourceTypeWindow);
  for (const auto& source : sources) {
    EXPECT_EQ(source.thumbnailSize, (QumoSize{160, 90}));
    EXPECT_EQ(source.iconSize, (QumoSize{32, 32}));
  }
}

// While sharing runs, each selected source resizes the encoder to its
// automatic size.
TEST_F(QumoEngineScreenShareTest, SelectingASourceSizesTheEncoderAutomatically) {
  // No source is chosen yet, so this start flushes no size; the flushes counted below come from
  // the selections.
  engine().startScreenCapture(AView());
  Settle(engine());
  // The cases cover each branch of the sizing. 2560x1600 and 1200x2000 exceed 1920x1080 pixels and
  // take the fixed landscape and portrait sizes. 1000x2000 stays below at 2,000,000 pixels, so its
  // width drops to 62 * 16 = 992. Display 7 is 1366 wide, giving 85 * 16 = 1360.
  const struct {
    QumoScreenCaptureSourceInfo source;
    std::string size;
  } cases[] = {
      {Window("1", 2560, 1600), "1920x1080"},
      {Window("2", 1200, 2000), "1080x1920"},
      {Window("3", 1000, 2000), "992x2000"},
      {Screen("7"), "1360x768"},
  };
  for (const auto& c : cases) {
    // Without clearing, a later case would also see the sizes set by the earlier ones.
    rig_.calls->Clear();
    engine().selectScreenCaptureTarget(c.source, QumoRect{}, true, false);
    Settle(engine());
    EXPECT_EQ(rig_.Calls("screen.setVideoSize:"), std::vector<std::string>{"screen.setVideoSize:" + c.size})
        << *c.source.sourceId;
    // One flush per selection, and for stream 7, since the start without a stream type shares in
    // the sub stream.
    EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig:7").size(), 1u) << *c.source.sourceId;
  }
}

TEST_F(QumoEngineScreenShareTest, SelectingSetsTheSourceOnTheModuleAndStartsIt) {
  engine().selectScreenCaptureTarget(Screen("7"), QumoRect{10, 20, 300, 200}, true, true);
  Settle(engine());
  // The full list fixes the order too: the id has to precede the input source, and the capture
  // start comes last.
  EXPECT_EQ(rig_.Calls("screen."),
            (std::vector<std::string>{"screen.setDisplayID:7", "screen.setVideoInputSource:1",
                                      "screen.setCropRect:10,20,300x200", "screen.setCapturesCursor:YES",
                                      "screen.setHighlight:YES", "screen.startVideoCapture"}));
  // Not sharing yet: nothing is flushed until the start.
  EXPECT_TRUE(rig_.Calls("net.FlushVideoEncodeConfig").empty());
  // The size is remembered although sharing has not begun, ready for the flush at the start: 1366
  // is rounded down to 1360.
  EXPECT_EQ(engine().screenFrame().width, 1360);
}

// Builds its own rig instead of using the fixture, because activate_process must be in the sources
// before the engine is created.
TEST(QumoEngineScreenShareActivationTest, AHighlightedWindowBringsItsApplicationForward) {
  test::ScopedTestHome home;
  auto activated = std::make_shared<std::vector<int32_t>>();
  ZoScreenSources sources = TestSources();
  // The callback shares ownership of the list, so it stays valid however long the engine keeps the
  // sources.
  sources.activate_process = [activated](int32_t pid) { activated->push_back(pid); };
  LocalMediaRig rig(nullptr, sources);
  QumoScreenCaptureSourceInfo owned = Window("41", 300, 200);
  // extInfo points to a constant dictionary, so the owner is added to a copy that then replaces
  // it.
  auto dict = *owned.extInfo;
  dict[ZoWindowInfo::kOwnerPID] = "5301";
  owned.extInfo = std::make_shared<const ZoWindowInfo::Dict>(dict);
  // Activation needs three things at once: a window, the highlight flag and a known owner. Each of
  // the last three cases lacks one of them.
  const struct {
    QumoScreenCaptureSourceInfo source;
    bool highlight;
    std::vector<int32_t> activated;
  } cases[] = {
      {owned, true, {5301}},
      {owned, false, {}},
      {Window("42", 300, 200), true, {}},  // no owner process known
      {Screen("7"), true, {}},
  };
  for (const auto& c : cases) {
    activated->clear();
    rig.engine->selectScreenCaptureTarget(c.source, QumoRect{}, false, c.highlight);
    Settle(*rig.engine);
    EXPECT_EQ(*activated, c.activated) << *c.source.sourceId << " highlight " << c.highlight;
  }
}

// Covers the two ways a selection can end without a usable size: a source of unknown type, which
// is dropped at once, and a display that cannot be measured.
TEST_F(QumoEngineScreenShareTest, UnknownSourcesAndDisplaysLeaveTheAutomaticSizeAlone) {
  QumoScreenCaptureSourceInfo unknown;
  // The id names an existing display, so it is the type alone that makes the engine ignore the
  // source.
  unknown.sourceId = "7";
  engine().selectScreenCaptureTarget(unknown, QumoRect{}, false, false);
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("screen.").empty());

  // A display that is not there measures 0x0: nothing is flushed.
  engine().selectScreenCaptureTarget(Screen("99"), QumoRect{}, false, false);
  // The start tries to flush, but the zero frame stops it.
  engine().startScreenCapture(AView());
  Settle(engine());
  EXPECT_TRUE(engine().screenFrame().IsZero());
  EXPECT_TRUE(rig_.Calls("net.FlushVideoEncodeConfig").empty());
}

// The refusal comes before the state changes, so the started flag stays false and neither capture
// nor an up stream begins; the delegate is the one place where the caller learns of it.
TEST_F(QumoEngineScreenShareTest, AudienceIsWarnedAndNothingStarts) {
  engine().setCurrentRole(QumoRoleAudience);
  engine().startScreenCapture(AView(), QumoVideoStreamTypeSub, nullptr);
  Settle(engine());
  EXPECT_EQ(delegate_->Calls(),
            (std::vector<std::string>{"onWarning:6001:ignore start screen capture, for role audience"}));
  EXPECT_FALSE(engine().startedScreenCapture());
  EXPECT_EQ(rig_.Count("screen.startVideoCapture"), 0u);
  EXPECT_TRUE(rig_.Calls("net.AddUpStream").empty());
}

// The small type stands for every type but the sub type: it moves the share to the big stream,
// which the camera has to leave.
TEST_F(QumoEngineScreenShareTest, SmallTypeSharesInTheBigStreamAndStopsThePreview) {
  // Listening begins before the preview, whose own start is the first of the four events counted
  // at the end.
  auto events = LocalEvents::Listen();
  engine().startLocalPreview(AView());
  Settle(engine());
  // Drops the calls made by the preview start, so the counts below belong to the share.
  rig_.calls->Clear();
  engine().startScreenCapture(AView(), QumoVideoStreamTypeSmall, nullptr);
  Settle(engine());
  EXPECT_FALSE(engine().startedPreview());
  EXPECT_EQ(rig_.Count("capture2.stopVideoCapture"), 1u);
  EXPECT_TRUE(engine().publishesScreenInBigStream());
  EXPECT_EQ(rig_.Count("screen.setStreamType:2"), 1u);
  EXPECT_EQ(rig_.Calls("net.AddUpStream"), (std::vector<std::string>{"net.AddUpStream:2"}));
  // No parameters were passed, so the start returns to automatic sizing and sets rate control
  // method 2.
  EXPECT_EQ(rig_.Calls("screen.setRcMethod"), (std::vector<std::string>{"screen.setRcMethod:2"}));
  // Event 4006 with state 2, started, in stream 2.
  EXPECT_EQ(events->Of(4006).back(), "4006:2:-:2");

  // The camera takes the big stream back.
  rig_.calls->Clear();
  // Starting the preview ends a share that occupies the big stream, including its up stream,
  // without a call to stopScreenCapture.
  engine().startLocalPreview(AView());
  Settle(engine());
  EXPECT_FALSE(engine().startedScreenCapture());
  EXPECT_EQ(rig_.Count("net.RemoveUpStream:2"), 1u);
  EXPECT_EQ(rig_.Count("screen.stopVideoCapture"), 1u);
  EXPECT_EQ(events->Of(4006).size(), 4u);  // preview start, share start, share stop, preview start
}

TEST_F(QumoEngineScreenShareTest, AppSettingsHoldUntilAStartWithoutParametersRestoresAutomaticSizing) {
  auto param = std::make_shared<QumoVideoEncParam>();
  param->videoResolution = QumoVideoResolution_1280_720;
  param->videoBitrate = 900;
  param->rcMethod = 1;
  // Settings from the application switch automatic sizing off before the share begins.
  engine().setSubStreamEncoderParam(param);
  Settle(engine());
  // This overload does not touch the sizing mode, so the application's settings survive both the
  // start and the selection after it.
  engine().startScreenCapture(AView());
  engine().selectScreenCaptureTarget(Window("1", 2560, 1600), QumoRect{}, false, false);
  Settle(engine());
  EXPECT_FALSE(engine().autoSetScreenParam());
  // The selection returned before storing a size, although the window was measurable.
  EXPECT_TRUE(engine().screenFrame().IsZero());
  // Ends the first share, since a start while one is running would not begin a new one.
  engine().stopScreenCapture();
  Settle(engine());

  rig_.calls->Clear();
  // Passing no parameters to this overload is what turns automatic sizing back on. The frame is
  // still zero at this point, so the one flush expected below comes from the selection.
  engine().startScreenCapture(AView(), QumoVideoStreamTypeSub, nullptr);
  engine().selectScreenCaptureTarget(Window("1", 2560, 1600), QumoRect{}, false, false);
  Settle(engine());
  EXPECT_TRUE(engine().autoSetScreenParam());
  EXPECT_EQ(rig_.Calls("screen.setRcMethod"), (std::vector<std::string>{"screen.setRcMethod:2"}));
  // The 2560x1600 window is flushed as 1920x1080 for the sub stream. byAPI is 0 because only a
  // share in the big stream sets that mark.
  EXPECT_EQ(rig_.Calls("net.FlushVideoEncodeConfig:7"),
            (std::vector<std::string>{"net.FlushVideoEncodeConfig:7 br:2160 minBr:0 fps:10 1920x1080 codecMode:0 "
                                      "adjustRes:0 byAPI:0"}));
}

TEST_F(QumoEngineScreenShareTest, AParameterGoesToTheSubStreamEncoderAndStopsAutomaticSizing) {
  auto param = std::make_shared<QumoVideoEncParam>();
  param->videoResolution = QumoVideoResolution_1280_720;
  param->videoBitrate = 900;
  engine().startScreenCapture(AView(), QumoVideoStreamTypeSub, param);
  Settle(engine());
  EXPECT_FALSE(engine().autoSetScreenParam());
  // The bitrate from the parameter reaches the module unchanged.
  EXPECT_EQ(rig_.Count("screen.setVideoBitrate:900"), 1u);
  EXPECT_EQ(rig_.Calls("net.AddUpStream"), (std::vector<std::string>{"net.AddUpStream:7"}));
}

// The room's quality decisions for the big stream go to the screen module
// only while the screen is shared in that stream; the sub stream's go to it
// whenever it shares there.
TEST_F(QumoEngineScreenShareTest, QualityDecisionsReachTheScreenForTheStreamItSharesIn) {
  engine().enterRoom(testkit::AliceParams(), QumoAppSceneVideoCall);
  Settle(engine());
  // Plays the network's answer with result 0, so that the engine counts as being in the room
  // before decisions arrive.
  ASSERT_TRUE(rig_.network->Raise([](QumoNetworkListener& l) { l.onEnterRoom(0, ""); }));
  engine().startLocalPreview(AView());
  Settle(engine());

  // Raises one quality decision for the given stream and returns the resulting quality and nearest
  // RPS calls, in the order they were made. The log is cleared first, so that each call to it
  // stands alone.
  auto decide = [this](int32_t streamType) {
    VideoQosPara qos;
    qos.fps = 10;
    qos.video_gop = 2;
    qos.bitrate = 800;
    qos.total_bitrate = 900;
    qos.width = 1280;
    qos.height = 720;
    qos.rps_nearest_mode = 1;
    qos.stream_type = streamType;
    rig_.calls->Clear();
    EXPECT_TRUE(rig_.network->Raise([&](QumoNetworkListener& l) { l.onVideoQosChange(qos); }));
    Settle(engine());
    std::vector<std::string> calls;
    // The empty prefix matches the whole log, which keeps camera and screen calls in their common
    // order.
    for (const auto& call : rig_.calls->StartingWith("")) {
      if (call.find("setVideoQos:") != std::string::npos || call.find("NearestRPS") != std::string::npos) {
        calls.push_back(call);
      }
    }
    return calls;
  };
  // The camera's text includes the GOP of 2 after the frame rate; the screen's text has no such
  // field.
  const std::string cameraBig = "capture2.setVideoQos:10,2,800,900,1280x720,2";
  const std::string screenBig = "screen.setVideoQos:10,800,900,1280x720,2";
  EXPECT_EQ(decide(2), (std::vector<std::string>{cameraBig, "capture2.enableNearestRPS:1"}));

  engine().startScreenCapture(AView(), QumoVideoStreamTypeSub, nullptr);
  Settle(engine());
  // A share in the sub stream changes nothing for the big stream, which the camera still fills.
  EXPECT_EQ(decide(2), (std::vector<std::string>{cameraBig, "capture2.enableNearestRPS:1"}));
  const auto sub = decide(7);
  // Searches instead of comparing the whole list, so other quality calls for the sub stream would
  // not fail the test.
  EXPECT_NE(std::find(sub.begin(), sub.end(), "screen.setVideoQos:10,800,900,1280x720,7"), sub.end());
  EXPECT_NE(std::find(sub.begin(), sub.end(), "screen.enableNearestRPS:1"), sub.end());
  engine().stopScreenCapture();
  Settle(engine());

  engine().startScreenCapture(AView(), QumoVideoStreamTypeSmall, nullptr);
  Settle(engine());
  // Both modules get the big stream's values now, but the nearest RPS mode goes to the screen
  // alone.
  EXPECT_EQ(decide(2), (std::vector<std::string>{cameraBig, screenBig, "screen.enableNearestRPS:1"}));
  engine().stopScreenCapture();
  Settle(engine());
  // The share in the big stream stopped the preview, so it is started again before checking that
  // decisions return to the camera alone.
  engine().startLocalPreview(AView());
  Settle(engine());
  EXPECT_EQ(decide(2), (std::vector<std::string>{cameraBig, "capture2.enableNearestRPS:1"}));
}

// Calls start and stop twice, to show that the repeats have no effect beyond returning 0.
TEST_F(QumoEngineScreenShareTest, StopRemovesTheUpStreamOnceAndAnswersAtOnce) {
  auto events = LocalEvents::Listen();
  engine().startScreenCapture(AView());
  engine().startScreenCapture(AView());
  Settle(engine());
  // The second start is ignored before its view is handed over, so one view is set.
  EXPECT_EQ(rig_.Count("screen.setRenderContainerView:view"), 1u);
  EXPECT_EQ(engine().stopScreenCapture(), 0);
  EXPECT_EQ(engine().stopScreenCapture(), 0);
  Settle(engine());
  // The list has no encoder flush, because no source was selected and the frame is zero.
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.AddUpStream:7", "net.RemoveUpStream:7"}));
  EXPECT_EQ(events->Of(4006), (std::vector<std::string>{"4006:2:-:7", "4006:3:-:7"}));
}

// The calls are queued one after another and settled once at the end, so the expected list also
// proves that they run in the order they were made.
TEST_F(QumoEngineScreenShareTest, WindowListsPauseResumeAndAreaReachTheModule) {
  engine().addExcludedShareWindow(5);
  engine().removeExcludedShareWindow(5);
  engine().removeAllExcludedShareWindows();
  engine().addIncludedShareWindow(6);
  engine().removeIncludedShareWindow(6);
  engine().removeAllIncludedShareWindows();
  EXPECT_EQ(engine().pauseScreenCapture(), 0);
  EXPECT_EQ(engine().resumeScreenCapture(), 0);
  EXPECT_EQ(engine().resetScreenCaptureRect(QumoRect{1, 2, 3, 4}), 0);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("screen."),
            (std::vector<std::string>{"screen.addExcludedWindow:5", "screen.removeExcludedWindow:5",
                                      "screen.removeAllExcludedWindows", "screen.addIncludedShareWindow:6",
                                      "screen.removeIncludedShareWindow:6", "screen.removeAllIncludedShareWindows",
                                      "screen.pauseCapture", "screen.resumeCapture", "screen.setCropRect:1,2,3x4"}));
}

TEST_F(QumoEngineScreenShareTest, EncodedScreenFramesReachTheNetwork) {
  // The sink the engine gave to the module during its set-up; calling it plays the part of the
  // encoder.
  auto sink = rig_.screen->Delegate();
  ASSERT_NE(sink, nullptr);
  auto packet = std::make_shared<ZoSNALPacket>();
  packet->streamType = 7;
  packet->nalData = {0, 0, 0, 1, 0x65};
  // No share has been started: the frame is passed on by the stream type it carries, which must
  // arrive as 7.
  sink->onScreenCaptureEncNAL(packet);
  Settle(engine());
  const auto frames = rig_.network->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].streamType, 7u);
}

// The real screen module and the real source lists on the private X server:
// the public calls choose the screen and start sharing, and encoded frames of
// the sub stream reach the network facade.
TEST(QumoEngineRealScreenShareTest, SharingAScreenThroughThePublicCallsReachesEncodedFrames) {
  std::string no_gl;
  if (!test::StartHeadlessGL(&no_gl)) GTEST_SKIP() << "no off-screen OpenGL: " << no_gl;
  std::unique_ptr<test::XTestWindows> windows;
  // An empty answer means the server is ready; otherwise the text gives the reason for skipping.
  const std::string why = capturer_test::UsePrivateXServer(&windows);
  if (!why.empty()) GTEST_SKIP() << why;
  test::ScopedTestHome home;
  // Clears main queue work left by earlier tests, which would otherwise run during this one.
  platform::DispatchQueue::DrainMainQueue();
  auto calls = std::make_shared<CallLog>();
  auto network = std::make_shared<testkit::RecordingNetwork>(calls);
  QumoEngineServices services = testkit::RecordingServicesWithNetwork(calls, network);
  std::shared_ptr<ZoCScreenAndEnc> module;
  // Keeps a second reference to the real module, so the test can wait on its capture queue and
  // print its state on failure. The local variable is captured by reference and must outlive the
  // call.
  services.make_screen_capture = [&module]() -> std::shared_ptr<ZoIScreenAndEnc> {
    module = ZoCScreenAndEnc::init();
    return std::make_shared<QumoScreenAndEncAdapter>(module);
  };
  // Real source lists, while the services not replaced here stay recording ones.
  services.screen_sources = MakeEngineServices().screen_sources;
  auto engine = QumoEngine::Create(std::move(services));
  ASSERT_NE(engine, nullptr);
  Settle(*engine);

  const auto sources = engine->getScreenCaptureSources(QumoSize{64, 36}, QumoSize{16, 16});
  ASSERT_FALSE(sources.empty());
  ASSERT_EQ(sources.front().type, QumoScreenCaptureSourceTypeScreen);
  engine->selectScreenCaptureTarget(sources.front(), QumoRect{}, false, false);
  // The software encoder hands the sub stream's frames straight to the room
  // core's up stream, which this stands in for.
  testkit::UpStreamStandIn upStream(7);
  // Shares without a view, so encoding has to work with nothing to render into.
  engine->startScreenCapture(nullptr, QumoVideoStreamTypeSub, nullptr);
  Settle(*engine);
  const ZoRect frame = engine->screenFrame();
  // The same rounding to multiples of 16 as for any source below the 1080p pixel limit.
  EXPECT_EQ(frame.width, test::XvfbServer::kDefaultWidth / 16 * 16);
  EXPECT_EQ(frame.height, test::XvfbServer::kDefaultHeight / 16 * 16);

  // The module's preview and tracking work runs on the main queue, which
  // this thread stands in for.
  // The screen changes all the time, so that the capturer keeps delivering.
  // The first frame also builds the GPU stages on the software renderer and
  // opens the encoder: about a second alone, over half a minute when the
  // sanitizer suites share the cores with many others.
  uint64_t shown = 0;
  uint32_t colour = 0x102030;
  int checks = 0;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        // The predicate runs on this thread, so draining here lets the module's main queue work go
        // on between checks.
        platform::DispatchQueue::DrainMainQueue();
        // Replaces the window on the first check and then on every twentieth, destroying the old
        // one first so that one test window is up at a time.
        if (checks++ % 20 == 0) {
          if (shown != 0) windows->Destroy(shown);
          // Steps to another 24-bit colour: 0x102030 becomes 0x911190 on the first pass.
          colour = (colour * 7 + 0x203040) & 0xFFFFFF;
          shown = windows->Map("changing", 40, 40, 400, 300, colour);
        }
        for (const ZoSVideoFrame& sent : upStream.Frames()) {
          // One frame with data is enough; empty ones do not count.
          if (sent.data.size() > 0) return true;
        }
        return false;
      },
      std::chrono::seconds(180)))
      << "no encoded screen frame reached the up stream; frames: " << upStream.Frames().size()
       << " capturer " << module->screenCapturerType() << " running " << module->isRunning() << " pushing "
       << module->isPushing() << " locked " << module->isOutputLocked() << " type " << module->streamType();

  if (shown != 0) windows->Destroy(shown);
  EXPECT_EQ(engine->stopScreenCapture(), 0);
  Settle(*engine);
  // An empty task that returns once it has run on the capture queue, so work queued there before
  // it is done. The main queue is drained after that, to run what this work may have posted.
  module->RunOnCaptureQueueAndWait([] {});
  platform::DispatchQueue::DrainMainQueue();
  engine->exitRoom();
  Settle(*engine);
}

}  // namespace qumo_engine_screen_share_test
}  // namespace zomirel::api
