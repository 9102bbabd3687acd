/*
 * Drives the engine's local preview and checks what reaches the camera module, the network facade,
 * the events and the delegate. One fixture sets the engine on recording fakes: a test makes a
 * call, settles the queues and compares the recorded calls by prefix. The other puts a real camera
 * module behind an adapter, fed by a virtual camera, and looks at encoded frames, beauty
 * parameters and pixels. Engine calls return before their work is done, part of it on the engine
 * queue and view work on the main queue, so results are compared after a settle, a flush or a
 * wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/ZoBeautyManager.h"
#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "api/qumo/QumoCaptureAndEncAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/gl/View.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/TestHome.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {
namespace qumo_engine_local_preview_test {

using testkit::CallLog;
using testkit::LocalEvents;
using testkit::LocalMediaRig;
using testkit::Settle;

// Turns a warning into one text entry, code before message, so a test can compare the delegate's
// whole history with a literal list and so also notice an extra warning.
class PreviewDelegate : public QumoImplementing<PreviewDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
};

// Tests that care which view was kept hold on to the pointer returned here. The others need no
// more than a view that is not null.
std::shared_ptr<platform::View> AView() {
  return platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16);
}

// Runs the engine on the rig's fakes, so no camera, network or OpenGL context is driven and calls
// can be checked by their text and order.
class QumoEngineLocalPreviewTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The delegate is set and settled before the test body runs, so a warning raised by the first
    // engine call already finds it.
    rig_.engine->setDelegate(delegate_);
    Settle(*rig_.engine);
  }
  QumoEngine& engine() { return *rig_.engine; }

  LocalMediaRig rig_;
  // The fixture holds its own reference, so the recorded calls can still be read after the engine
  // has finished with the delegate.
  std::shared_ptr<PreviewDelegate> delegate_ = std::make_shared<PreviewDelegate>();
};

TEST_F(QumoEngineLocalPreviewTest, PreviewStartsTheCameraAndPublishesOnceThenStopsIt) {
  auto events = LocalEvents::Listen();
  // With the small stream switched on, the preview publishes stream 3 beside stream 2. Tests that
  // leave this out look for stream 2 alone.
  rig_.OnQueue([](QumoEngine& e) { e.doSetSmallVideoEncParam(QumoVideoEncParam(), true, ZoSize{}); });
  // Drops what the setup recorded, so the exact lists below hold the preview's calls and nothing
  // else.
  rig_.calls->Clear();
  auto first = AView();
  engine().startLocalPreview(first);
  // A second start with another view must change nothing: the camera is not started again, no
  // second view is attached, and the first view stays the preview view.
  engine().startLocalPreview(AView());
  Settle(engine());
  // The list is compared whole, so it also fixes the order: the capture starts on the engine queue
  // before the view is attached from the main queue.
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.startVideoCapture", "capture2.addRenderView:view"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.AddUpStream:2", "net.AddUpStream:3"}));
  EXPECT_EQ(events->Of(4006), (std::vector<std::string>{"4006:2:-:2"}));
  EXPECT_EQ(engine().localPreviewView(), first);
  EXPECT_TRUE(engine().startedPreview());

  rig_.calls->Clear();
  engine().stopLocalPreview();
  Settle(engine());
  // The stop mirrors the start: first the capture ends, then the view is taken off. Streams 2 and
  // 3 are both withdrawn.
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.stopVideoCapture", "capture2.removeRenderView:view"}));
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.RemoveUpStream:2", "net.RemoveUpStream:3"}));
  // The listener keeps its history, since clearing the rig's calls does not touch it. The start's
  // entry with 2 therefore still stands before the stop's entry with 3.
  EXPECT_EQ(events->Of(4006), (std::vector<std::string>{"4006:2:-:2", "4006:3:-:2"}));
  EXPECT_EQ(engine().localPreviewView(), nullptr);

  // A stop without a preview still reports, and does nothing else.
  rig_.calls->Clear();
  engine().stopLocalPreview();
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("capture2.").empty());
  EXPECT_EQ(events->Of(4006).back(), "4006:3:-:2");
}

// Covers destroying the engine without a stopLocalPreview first. The rig still owns the engine
// object afterwards, so its state can be queried.
TEST_F(QumoEngineLocalPreviewTest, TheEnginesTeardownStopsThePreviewCamera) {
  engine().startLocalPreview(AView());
  Settle(engine());
  rig_.calls->Clear();
  engine().destroyClean();
  Settle(engine());
  // Exactly one stop: the teardown must end the running capture, and must not end it twice.
  EXPECT_EQ(rig_.Count("capture2.stopVideoCapture"), 1u);
  EXPECT_FALSE(engine().startedPreview());
}

// The end state outlives the engine and turns to ended only when the engine and its camera, sub
// and screen modules are all gone. The test releases them step by step to show that each stage
// still holds the end back.
TEST_F(QumoEngineLocalPreviewTest, TheEngineEndsOnlyOnceItsCaptureModulesHaveEnded) {
  // The end state, the queue and the weak reference are fetched first, because the engine can no
  // longer be asked once the rig lets go of it.
  const auto end = engine().endState();
  const auto engine_queue = engine().queue();
  std::weak_ptr<QumoEngine> weak = rig_.engine;
  engine().destroyClean();
  rig_.engine.reset();
  ASSERT_TRUE(testkit::WaitUntil([&] { return weak.expired(); }));
  // The state may change on another thread, so it is read under its own mutex.
  const auto ended = [&end] {
    std::lock_guard<std::mutex> lock(end->mutex);
    return end->ended();
  };
  // The modules (these fakes, as a task of a real one would) outlive the engine.
  engine_queue->Sync([] {});
  // The empty Sync above has let earlier queue tasks run, so this false does not merely come from
  // work that was still waiting in line.
  EXPECT_FALSE(ended());
  // With two of the three modules released, the screen module alone must keep the state from
  // ending.
  rig_.camera.reset();
  rig_.sub.reset();
  EXPECT_FALSE(ended());
  rig_.screen.reset();
  // The engine's own end may still be finishing on its queue's thread.
  EXPECT_TRUE(testkit::WaitUntil(ended));
}

// This thread is the one that drains the main queue, and it blocks in Sync on the engine queue. If
// the engine queue waited for view work on the main queue, neither side could go on.
TEST_F(QumoEngineLocalPreviewTest, ViewWorkIsPostedToTheMainQueueNotWaitedFor) {
  engine().startLocalPreview(nullptr);
  // The main queue is not drained: the engine queue must finish regardless.
  engine().queue()->Sync([] {});
  // The camera has already started, while attaching the view is still pending until the drain
  // below.
  EXPECT_EQ(rig_.Count("capture2.startVideoCapture"), 1u);
  EXPECT_EQ(rig_.Count("capture2.addRenderView:null"), 0u);
  platform::DispatchQueue::DrainMainQueue();
  // A null view is handed on; the module ignores it.
  EXPECT_EQ(rig_.Count("capture2.addRenderView:null"), 1u);

  rig_.calls->Clear();
  engine().updateLocalView(AView());
  Settle(engine());
  // A view change removes the old view, here null, and then adds the new one. The capture is
  // neither stopped nor started again.
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.removeRenderView:null", "capture2.addRenderView:view"}));
  EXPECT_NE(engine().localPreviewView(), nullptr);
  EXPECT_TRUE(engine().startedPreview());
}

// The warning's text says the start is ignored, yet the capture starts and stream 2 is published.
// A change that makes the call return early for an audience would break this test.
TEST_F(QumoEngineLocalPreviewTest, AudienceIsWarnedAndTheCameraStartsAnyway) {
  engine().setCurrentRole(QumoRoleAudience);
  engine().startLocalPreview(AView());
  Settle(engine());
  EXPECT_EQ(delegate_->Calls(),
            (std::vector<std::string>{"onWarning:6001:ignore start local preview,for role audience"}));
  EXPECT_EQ(rig_.Count("capture2.startVideoCapture"), 1u);
  EXPECT_EQ(rig_.Count("net.AddUpStream:2"), 1u);
}

// With black frames enabled, stopping the preview withdraws stream 3 but leaves stream 2 up.
// Without them, the first test sees both withdrawn.
TEST_F(QumoEngineLocalPreviewTest, BlackFramesKeepTheBigStreamWhenThePreviewStops) {
  rig_.OnQueue([](QumoEngine& e) {
    e.setEnableBlackStream(true);
    e.doSetSmallVideoEncParam(QumoVideoEncParam(), true, ZoSize{});
  });
  engine().startLocalPreview(AView());
  Settle(engine());
  rig_.calls->Clear();
  engine().stopLocalPreview();
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net."), (std::vector<std::string>{"net.RemoveUpStream:3"}));
}

// With custom capture on, the start does no more than attach the view: the camera stays off, no
// stream is added and no 4006 event is reported.
TEST_F(QumoEngineLocalPreviewTest, CustomCaptureAttachesTheViewButStartsNothing) {
  auto events = LocalEvents::Listen();
  rig_.OnQueue([](QumoEngine& e) { e.setEnableCustomVideoCapture(true); });
  engine().startLocalPreview(AView());
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2."), (std::vector<std::string>{"capture2.addRenderView:view"}));
  EXPECT_TRUE(rig_.Calls("net.").empty());
  EXPECT_TRUE(events->Of(4006).empty());
}

// The quality report counts capture figures only while a capture runs: the
// camera, a shared screen and the microphone each mark their stream's state
// when they start and clear it when they stop.
TEST_F(QumoEngineLocalPreviewTest, CapturesMarkTheirStreamForTheQualityReportWhileTheyRun) {
  // The module is a singleton, so marks outlast one case. Each case therefore checks that its stop
  // brings the mark back to 0.
  auto* key_points = ZoCKeyPointReportModule::getInstance();
  // Each row pairs a start and a stop with the mark they should change, found by the video flag
  // and the stream type. The name is there to tell which row failed.
  const struct {
    const char* name;
    std::function<void(QumoEngine&)> start;
    std::function<void(QumoEngine&)> stop;
    bool video;
    uint32_t stream_type;
  } cases[] = {
      {"camera", [](QumoEngine& e) { e.startLocalPreview(AView()); }, [](QumoEngine& e) { e.stopLocalPreview(); },
       true, 2},
      {"screen", [](QumoEngine& e) { e.startScreenCapture(AView()); }, [](QumoEngine& e) { e.stopScreenCapture(); },
       true, 7},
      {"microphone", [](QumoEngine& e) { e.startLocalAudio(); }, [](QumoEngine& e) { e.stopLocalAudio(); }, false, 1},
  };
  // All rows use the same engine, one after the other, and a row is stopped before the next one
  // starts.
  for (const auto& c : cases) {
    c.start(engine());
    Settle(engine());
    EXPECT_EQ(key_points->LocalCaptureMarkForTesting(c.video, c.stream_type), 1u) << c.name;
    c.stop(engine());
    Settle(engine());
    EXPECT_EQ(key_points->LocalCaptureMarkForTesting(c.video, c.stream_type), 0u) << c.name;
  }
}

// One settle covers four setters, so the list also proves that they take effect in the order of
// the calls.
TEST_F(QumoEngineLocalPreviewTest, RenderSettingsReachTheCameraModule) {
  QumoRenderParams params;
  params.rotation = 1;
  params.fillMode = 1;
  params.mirrorType = 1;
  engine().setLocalRenderParams(params);
  // False reaches the module as mirror mode 2 and replaces the mode 1 that the render parameters
  // set just before. That is why setLocalMirrorMode appears twice in the list.
  engine().setLocalViewMirror(false);
  engine().setVideoEncoderMirror(true);
  engine().setVideoEncoderRotation(3);
  Settle(engine());
  EXPECT_EQ(rig_.Calls("capture2."),
            (std::vector<std::string>{"capture2.setRotation:1", "capture2.setRenderMode:1",
                                      "capture2.setLocalMirrorMode:1", "capture2.setLocalMirrorMode:2",
                                      "capture2.setEnableMirror:YES", "capture2.setOutputRotation:3"}));
  // With a gravity sensor in charge only the configuration keeps the value.
  rig_.calls->Clear();
  // The configuration is changed through the rig on the engine queue, where the setters' own work
  // reads it.
  rig_.OnQueue([](QumoEngine& e) { e.config().gsensorMode = 1; });
  engine().setVideoEncoderRotation(2);
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("capture2.").empty());
  rig_.OnQueue([](QumoEngine& e) {
    // The rotation of 2 is stored although it was not passed to the module. The render values are
    // still those of the first part of the test.
    EXPECT_EQ(e.config().outputRotation, 2);
    EXPECT_EQ(e.config().renderRotation, 1);
    EXPECT_EQ(e.config().renderMode, 1);
  });
  // The call returns 0 even for a name that matches no camera, so its result does not tell whether
  // a camera was found.
  EXPECT_EQ(engine().setCurrentCameraDevice("no such camera"), 0);
}

// The real camera module on the virtual test-pattern camera: the preview
// starts the camera and the encoded frames reach the network facade.
class QumoEngineRealCameraTest : public test::TestWithHome {
 protected:
  // Builds the engine with a factory that makes real capture modules, then settles it so that the
  // test bodies find module_ set.
  void SetUp() override {
    std::string why;
    // A skip leaves SetUp here, but gtest still runs TearDown. That is why TearDown checks engine_
    // and module_ for null.
    if (!test::StartHeadlessGL(&why)) GTEST_SKIP() << "no off-screen OpenGL: " << why;
    // The main queue is shared by the process, so tasks left over from earlier tests are run
    // before this one begins.
    platform::DispatchQueue::DrainMainQueue();
    // The override is static state of the class and would carry over into later tests. TearDown
    // resets it with nullopt.
    ZoCCaptureAndEnc::SetRPSSupportedOverride(false);
    network_ = std::make_shared<testkit::RecordingNetwork>(calls_);
    QumoEngineServices services = testkit::RecordingServicesWithNetwork(calls_, network_);
    services.make_capture = [this](int32_t type) -> std::shared_ptr<ZoICaptureAndEnc> {
      auto module = ZoCCaptureAndEnc::initWithStreamType(type, audio_);
      // Only the module for stream type 2 gets the virtual camera and is kept for the tests. Other
      // types are built in the same way but without a camera chosen here.
      if (type == 2) {
        module->cameraCapturer()->setSelectedCamera(camera_);
        module_ = module;
      }
      return std::make_shared<QumoCaptureAndEncAdapter>(module);
    };
    engine_ = QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
    Settle(*engine_);
  }
  void TearDown() override {
    // The preview and the pushing that tests may have started are both stopped and settled before
    // the engine is released.
    if (engine_) {
      engine_->stopLocalPreview();
      engine_->asyncRun([](QumoEngine& e) {
        if (e.capture()) e.capture()->stop();
      });
      Settle(*engine_);
      engine_.reset();
    }
    // The camera goes quiet before the module and its capturer go: a frame
    // delivered while the capturer is destroyed would find it half gone.
    if (module_) {
      // The empty task lets pending camera-queue work run before each look at the capturer, so the
      // wait ends once the stop has really taken effect.
      EXPECT_TRUE(testkit::WaitUntil([&] {
        module_->RunOnCameraQueueAndWait([] {});
        return !module_->cameraCapturer()->isRunning();
      }));
      camera_->Settle();
      // A last frame may have queued work while the camera settled, so the queue is flushed once
      // more before the module goes.
      module_->RunOnCameraQueueAndWait([] {});
      module_.reset();
    }
    ZoCCaptureAndEnc::SetRPSSupportedOverride(std::nullopt);
  }

  // Members are destroyed in reverse order, so the clock outlives the camera, module and engine
  // declared after it.
  test::FakeClock clock_;
  // The audio engine is given this device by plain pointer, so the device must be declared before
  // it and outlive it.
  testkit::SilentDevice device_;
  std::shared_ptr<audio::AudioEngine> audio_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<platform::capture::VirtualCamera> camera_ =
      platform::capture::VirtualCamera::Create("engine-camera", "Engine Test Virtual Camera");
  // One log is shared by the recording services and the recording network.
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<testkit::RecordingNetwork> network_;
  std::shared_ptr<ZoCCaptureAndEnc> module_;
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(QumoEngineRealCameraTest, PreviewStartsTheCameraAndEncodedFramesReachTheNetwork) {
  ASSERT_NE(module_, nullptr);
  // The module took the engine's configuration when the engine was made;
  // its size settles on the camera queue.
  module_->RunOnCameraQueueAndWait([] {});
  EXPECT_EQ(module_->videoSize().width, 640);
  EXPECT_EQ(module_->videoSize().height, 368);
  EXPECT_TRUE(module_->isAnnexB());
  EXPECT_FALSE(module_->isOutputLocked());
  // Pushing first, as a room entry does, so the camera's first frame counts.
  engine_->asyncRun([](QumoEngine& e) { e.capture()->startPush(); });
  auto container = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 64, 36);
  engine_->startLocalPreview(container);
  Settle(*engine_);
  EXPECT_TRUE(module_->cameraCapturer()->isRunning());
  EXPECT_EQ(module_->previewViews().size(), 1u) << "the preview sits in the container given";
  EXPECT_EQ(module_->videoEnableFlag() & ZoCCaptureAndEnc::kVideoCaptureBit, ZoCCaptureAndEnc::kVideoCaptureBit);

  // Each round first waits up to 500 ms of real time, then moves the fake clock by 67 ms, about
  // one frame at 15 per second. Sixty rounds give about 4 seconds of camera time and at worst 30
  // seconds of waiting.
  bool arrived = false;
  for (int i = 0; i < 60 && !arrived; ++i) {
    arrived = testkit::WaitUntil([&] { return !network_->Frames().empty(); }, std::chrono::milliseconds(500));
    if (arrived) break;
    clock_.AdvanceMs(67);
    camera_->Settle();
  }
  ASSERT_TRUE(arrived) << "no encoded frame reached the network";
  // The first frame is examined, not just any frame, so a change that drops the start of the
  // stream shows up here.
  const ZoSVideoFrame frame = network_->Frames().front();
  EXPECT_EQ(frame.streamType, 2u);
  EXPECT_EQ(frame.frameKind, 1u);
  EXPECT_GT(frame.data.size(), 4u);

  engine_->stopLocalPreview();
  Settle(*engine_);
  // Stopping must undo both effects checked above: the capture bit is cleared and the container's
  // preview view is gone.
  EXPECT_EQ(module_->videoEnableFlag() & ZoCCaptureAndEnc::kVideoCaptureBit, 0u);
  EXPECT_TRUE(module_->previewViews().empty());
}

// The engine's beauty calls go through the camera module's manager to the
// module's real pre-processor, whenever that pre-processor starts.
TEST_F(QumoEngineRealCameraTest, BeautyLevelsReachTheCameraModulesPreprocessor) {
  ASSERT_NE(module_, nullptr);
  module_->RunOnCameraQueueAndWait([] {});
  // Levels are given in tenths: 5 arrives as 0.5 and 3 as 0.3 in the pre-processor's parameters.
  engine_->setBeautyStyle(1, 5, 3, 0);
  Settle(*engine_);
  auto manager = engine_->getBeautyManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, module_->beautyManager()) << "one manager per camera module";
  // The cast picks the engine's base subobject, whose address may differ from that of the engine,
  // so that two pointers of the same type are compared.
  EXPECT_EQ(manager->traitControl().get(), static_cast<ZoBeautyManagerTraitControl*>(engine_.get()));

  // The pre-processor starts after the settings and is given all of them.
  module_->_startVideoPreprocessor();
  auto preprocessor = module_->videoPreproccessor();
  ASSERT_NE(preprocessor, nullptr);
  ZoCBeautyParams applied;
  // The parameters are read on the queue that uses them. The call is synchronous, so writing to
  // the local by reference is finished before the next line.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([&] { applied = preprocessor->beautyParams(); });
  EXPECT_FLOAT_EQ(applied.beautyLevel, 0.5f);
  EXPECT_FLOAT_EQ(applied.whiteLevel, 0.3f);
  // 640x368 is below 540x960: the enhancement stays off.
  EXPECT_FALSE(applied.enableSharpnessEnhancement);

  // Later calls reach the running pre-processor, also a larger picture's
  // sharpness.
  engine_->setBeautyStyle(1, 8, 3, 0);
  Settle(*engine_);
  // 960x540 reaches the limit of 540x960 although it lies on its side, so the enhancement switches
  // on. Going back to 640x368 below must switch it off again.
  module_->setVideoSize(ZoSize{960, 540});
  // The new size takes effect on the camera queue, so that queue is flushed before the parameters
  // are read.
  module_->RunOnCameraQueueAndWait([] {});
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([&] { applied = preprocessor->beautyParams(); });
  EXPECT_FLOAT_EQ(applied.beautyLevel, 0.8f);
  EXPECT_TRUE(applied.enableSharpnessEnhancement);
  module_->setVideoSize(ZoSize{640, 368});
  module_->RunOnCameraQueueAndWait([] {});
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([&] { applied = preprocessor->beautyParams(); });
  EXPECT_FALSE(applied.enableSharpnessEnhancement);
}

// A local renderer that paints every BGRA frame pure blue.
class BluePainter : public QumoImplementing<BluePainter, QumoVideoRenderDelegate> {
 public:
  void onRenderVideoFrame(std::shared_ptr<const QumoVideoFrame> frame, const std::string&, int64_t) override {
    platform::PixelBuffer* bgra = frame->pixelBuffer;
    // Frames without a pixel buffer or in another format are left as they are and not counted, so
    // the counter speaks for frames that were really painted.
    if (bgra == nullptr || bgra->format() != platform::kPixelFormat_32BGRA) return;
    // Flags of 0 ask for a writable lock, unlike the read-only one used on the encoded picture. It
    // is released when the method returns.
    ZoCScopedPixelLock lock(bgra, 0);
    for (int y = 0; y < bgra->height(); ++y) {
      // Rows are stepped by the buffer's own row length, which may be larger than four times the
      // width because of padding.
      uint8_t* row = bgra->BaseAddressOfPlane(0) + static_cast<size_t>(y) * bgra->BytesPerRowOfPlane(0);
      for (int x = 0; x < bgra->width(); ++x) {
        // Bytes lie in the order blue, green, red, alpha, so 255, 0, 0, 255 is opaque blue.
        row[4 * x] = 255;
        row[4 * x + 1] = 0;
        row[4 * x + 2] = 0;
        row[4 * x + 3] = 255;
      }
    }
    painted.fetch_add(1);
  }
  // Atomic because frames may be painted on a different thread from the one where the test reads
  // the count.
  std::atomic<int> painted{0};
};

TEST_F(QumoEngineRealCameraTest, AnI420RendererSwitchesTheCameraModulesOutput) {
  ASSERT_NE(module_, nullptr);
  auto renderer = std::make_shared<BluePainter>();
  ASSERT_EQ(engine_->setLocalVideoRenderDelegate(renderer, QumoVideoPixelFormat_I420, QumoVideoBufferType_NSData), 0);
  Settle(*engine_);
  EXPECT_EQ(module_->customRenderFormat(), 2);
  // An empty delegate takes the renderer away. The module's format goes back to 1 even though I420
  // is passed again.
  ASSERT_EQ(engine_->setLocalVideoRenderDelegate({}, QumoVideoPixelFormat_I420, QumoVideoBufferType_NSData), 0);
  Settle(*engine_);
  EXPECT_EQ(module_->customRenderFormat(), 1);
}

// With custom processing the camera module encodes the frames it offers the
// local renderer: a BGRA renderer's edits are what goes to the encoder.
TEST_F(QumoEngineRealCameraTest, ALocalBgraRenderersEditsAreEncoded) {
  ASSERT_NE(module_, nullptr);
  module_->RunOnCameraQueueAndWait([] {});
  auto renderer = std::make_shared<BluePainter>();
  ASSERT_EQ(engine_->setLocalVideoRenderDelegate(renderer, QumoVideoPixelFormat_32BGRA, QumoVideoBufferType_PixelBuffer),
            0);
  // Custom processing is switched on through the JSON call, after the renderer is set and before
  // any frame is captured.
  engine_->callExperimentalAPI(R"({"api":"setCustomRenderMode","params":{"mode":1}})");
  Settle(*engine_);
  ASSERT_EQ(module_->customRenderFormat(), 1) << "BGRA is made from NV12";
  engine_->asyncRun([](QumoEngine& e) { e.capture()->startPush(); });
  engine_->startLocalPreview(platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 64, 36));
  Settle(*engine_);

  // The snapshot callback may run on another thread, so the mutex guards both the flag and the
  // picture.
  std::mutex mutex;
  bool answered = false;
  std::shared_ptr<platform::PixelBuffer> encoded;
  module_->snapshotFrom(0, [&](std::shared_ptr<platform::PixelBuffer> picture) {
    std::lock_guard<std::mutex> lock(mutex);
    // The flag is separate from the picture, so an answer that carries a null picture ends the
    // wait and is then caught by its own assertion.
    answered = true;
    encoded = std::move(picture);
  });
  const auto done = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
  };
  // Paced as in the network test: wait in real time, then advance the fake clock by one frame
  // interval of 67 ms.
  for (int i = 0; i < 60 && !done(); ++i) {
    if (testkit::WaitUntil(done, std::chrono::milliseconds(500))) break;
    clock_.AdvanceMs(67);
    camera_->Settle();
  }
  ASSERT_TRUE(done()) << "no frame was encoded";
  ASSERT_NE(encoded, nullptr);
  EXPECT_GT(renderer->painted.load(), 0);
  ZoCScopedPixelLock lock(encoded.get(), platform::kPixelBufferLock_ReadOnly);
  // The centre is sampled, well away from the picture's edges.
  const int x = encoded->width() / 2;
  const int y = encoded->height() / 2;
  if (encoded->format() == platform::kPixelFormat_32BGRA) {
    const uint8_t* pixel = encoded->BaseAddressOfPlane(0) + static_cast<size_t>(y) * encoded->BytesPerRowOfPlane(0) + 4 * x;
    // Blue was painted as 255 and red as 0. The bounds of 200 and 60 leave room for losses in
    // colour conversion.
    EXPECT_GT(pixel[0], 200);
    EXPECT_LT(pixel[2], 60);
  } else {
    // Blue in 4:2:0: low luma, Cb near the top (the first chroma sample in
    // either layout).
    EXPECT_LT(encoded->BaseAddressOfPlane(0)[static_cast<size_t>(y) * encoded->BytesPerRowOfPlane(0) + x], 60);
    // Chroma has half the rows, hence y / 2. Column 0 will do because the whole picture was
    // painted blue.
    EXPECT_GT(encoded->BaseAddressOfPlane(1)[static_cast<size_t>(y / 2) * encoded->BytesPerRowOfPlane(1)], 200);
  }
}

}  // namespace qumo_engine_local_preview_test
}  // namespace zomirel::api
