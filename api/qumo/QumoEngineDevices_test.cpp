/*
 * Drives the engine's device calls against recorded fakes and checks the order of what reaches the
 * camera module and the delegate. Camera events go from a hand-fed monitor through the
 * notification center to the engine, and end as lines in a shared call log that the tests compare.
 * Two further fixtures cover the speaker test's music and the level timer, both on a fake clock.
 * Since the work hops between queues, each check has to come after the queues are settled, and
 * setup noise is cleared from the log first.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/ZoCAudioVolumeEvaluator.h"
#include "api/qumo/device/ZoCDeviceManager.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMPlayer.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/MusicFiles.h"
#include "audio/ZoAudioEngine/core/AudioBGM/testing/PlayerRun.h"
#include "platform/NotificationCenter.h"
#include "platform/capture/CameraHotplug.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/gl/View.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_devices_test {

using platform::capture::CameraDevice;
using platform::capture::CameraHotplugMonitor;
using testkit::CallLog;
using testkit::FakeCapture;

// Writes each device callback into the rig's call log, with the camera the
// module held at that moment.
class DeviceDelegate : public QumoImplementing<DeviceDelegate, QumoCloudDelegate> {
 public:
  DeviceDelegate(std::shared_ptr<CallLog> log, std::shared_ptr<FakeCapture> camera)
      : log_(std::move(log)), camera_(std::move(camera)) {}
  // Putting the current camera into the same line proves the order of switch and report. A removal
  // told before the switch would still show the removed camera after "using:".
  void onDevice(const std::string& deviceId, int64_t deviceType, int64_t state) override {
    auto current = camera_->currentCamera();
    log_->Add("onDevice:" + deviceId + ":" + std::to_string(deviceType) + ":" + std::to_string(state) +
              " using:" + (current ? current->uniqueID() : "none"));
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<FakeCapture> camera_;
};

// An engine with a recording camera module over two cameras, the built-in
// one being the default, and a hot-plug monitor fed by hand in place of
// udev, posting where the engine listens.
class QumoEngineDevicesTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // Runs blocks left on the process-wide main queue by earlier tests, so they cannot land in
    // this one.
    platform::DispatchQueue::DrainMainQueue();
    QumoEngineServices services = testkit::RecordingServices(calls_);
    services.make_capture = [this](int32_t type) {
      auto capture = std::make_shared<FakeCapture>(type, calls_);
      // Keeps hold of the type 2 module, whose log lines start with "capture2". The delegate below
      // reads its current camera from this same object.
      if (type == 2) camera_ = capture;
      return capture;
    };
    // The engine may ask for cameras on another thread than the one changing the list, so each
    // access takes the mutex.
    services.camera_sources.camera_list = [this] {
      std::lock_guard<std::mutex> lock(cameras_mutex_);
      return cameras_;
    };
    services.camera_sources.default_camera = [this] {
      std::lock_guard<std::mutex> lock(cameras_mutex_);
      // The first entry is the default: the built-in camera while it is listed, and null once the
      // list is empty.
      return cameras_.empty() ? nullptr : cameras_.front();
    };
    services.watch_cameras = [this]() -> std::shared_ptr<void> {
      // Counts the request instead of starting a real watch. The null handle is fine because
      // events come from monitor_ in these tests.
      ++watch_starts_;
      return nullptr;
    };
    engine_ = QumoEngine::Create(std::move(services));
    ASSERT_NE(engine_, nullptr);
    // Copies camera_, so the engine must have made its type 2 module by now.
    delegate_ = std::make_shared<DeviceDelegate>(calls_, camera_);
    engine_->setDelegate(delegate_);
    monitor_ = std::make_unique<CameraHotplugMonitor>(
        [this](const std::string& devnode) -> std::shared_ptr<CameraDevice> {
          // The probe recognises one node only, and any other added node counts as no camera. Both
          // cameras are given to the monitor as already present, so their removal needs no probe.
          return devnode == "/dev/video4" ? usb_ : nullptr;
        },
        platform::NotificationCenter::Default(), std::vector<std::shared_ptr<CameraDevice>>{built_in_, usb_});
    // Lets the calls caused by setup finish before the log is cleared; otherwise late ones would
    // show up in a test's expected list.
    testkit::Settle(*engine_);
    calls_->Clear();
  }
  void TearDown() override {
    monitor_.reset();
    engine_.reset();
    platform::DispatchQueue::DrainMainQueue();
  }
  // The camera leaves the list before the event is sent, as default_camera would otherwise offer
  // the one just removed. The lock ends before the event too, since handling it takes the same
  // mutex through default_camera and waiting with it held could deadlock.
  void Unplug(const std::shared_ptr<CameraDevice>& camera, const std::string& devnode) {
    {
      std::lock_guard<std::mutex> lock(cameras_mutex_);
      std::erase(cameras_, camera);
    }
    monitor_->HandleEvent({"remove", devnode});
    testkit::Settle(*engine_);
  }
  std::vector<std::string> DeviceCalls() const {
    std::vector<std::string> out;
    for (const auto& call : calls_->Calls()) {
      // A match at position 0 is a prefix test. Both kinds of call stay in one list in logged
      // order, which is what lets a test compare their sequence.
      if (call.rfind("onDevice", 0) == 0 || call.rfind("capture2.setCurrentCamera", 0) == 0) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<CameraDevice> built_in_ =
      platform::capture::VirtualCamera::Create("v4l2:pci-0:/dev/video0", "Built-in camera");
  std::shared_ptr<CameraDevice> usb_ = platform::capture::VirtualCamera::Create("v4l2:usb-1:/dev/video4", "USB camera");
  std::mutex cameras_mutex_;
  std::vector<std::shared_ptr<CameraDevice>> cameras_{built_in_, usb_};
  int watch_starts_ = 0;
  std::shared_ptr<FakeCapture> camera_;
  std::shared_ptr<QumoEngine> engine_;
  std::shared_ptr<DeviceDelegate> delegate_;
  std::unique_ptr<CameraHotplugMonitor> monitor_;
};

TEST_F(QumoEngineDevicesTest, RemovingTheCameraInUseSwitchesToTheDefaultBeforeStateZeroIsReported) {
  EXPECT_EQ(watch_starts_, 1);
  engine_->setCurrentCameraDevice(usb_->uniqueID());
  testkit::Settle(*engine_);
  // Choosing the USB camera logged a setCurrentCamera of its own, which must not count as part of
  // the removal.
  calls_->Clear();

  Unplug(usb_, "/dev/video4");
  EXPECT_EQ(DeviceCalls(), (std::vector<std::string>{"capture2.setCurrentCamera:v4l2:pci-0:/dev/video0",
                                                     "onDevice:v4l2:usb-1:/dev/video4:2:0 using:v4l2:pci-0:/dev/video0"}));

  // The last camera goes: the module is left with none.
  calls_->Clear();
  // The list is now empty, so default_camera returns null. The module logs "null" and the delegate
  // then sees "none".
  Unplug(built_in_, "/dev/video0");
  EXPECT_EQ(DeviceCalls(),
            (std::vector<std::string>{"capture2.setCurrentCamera:null", "onDevice:v4l2:pci-0:/dev/video0:2:0 using:none"}));
}

TEST_F(QumoEngineDevicesTest, ACameraNotInUseIsOnlyReportedAndAPluggedOneIsNotChosen) {
  engine_->setCurrentCameraDevice(built_in_->uniqueID());
  testkit::Settle(*engine_);
  calls_->Clear();

  // The ids differ from the one in use, so no setCurrentCamera line may appear: the unplug gives
  // only state 0 and the plug only state 1, both still showing the built-in camera.
  Unplug(usb_, "/dev/video4");
  monitor_->HandleEvent({"add", "/dev/video4"});
  testkit::Settle(*engine_);
  EXPECT_EQ(DeviceCalls(), (std::vector<std::string>{"onDevice:v4l2:usb-1:/dev/video4:2:0 using:v4l2:pci-0:/dev/video0",
                                                     "onDevice:v4l2:usb-1:/dev/video4:2:1 using:v4l2:pci-0:/dev/video0"}));
}

TEST_F(QumoEngineDevicesTest, NodesThatAreNotCamerasAndOtherEventsGiveNoCallback) {
  monitor_->HandleEvent({"add", "/dev/video5"});     // a metadata node: the probe finds no camera
  monitor_->HandleEvent({"remove", "/dev/video5"});
  monitor_->HandleEvent({"change", "/dev/video0"});
  // A stream that lost its device says so without a media type; the udev
  // removal is what reports it.
  platform::Notification lost;
  // Posted straight to the center, past the monitor. The name and id are valid, so only the absent
  // media type keeps it from being reported.
  lost.name = platform::capture::kCameraWasDisconnectedNotification;
  lost.object = usb_->uniqueID();
  platform::NotificationCenter::Default().Post(lost);
  testkit::Settle(*engine_);
  EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(QumoEngineDevicesTest, AGoneEngineStopsListening) {
  // The delegate and log outlive the engine here, so a callback that still got through would be
  // recorded.
  engine_.reset();
  monitor_->HandleEvent({"remove", "/dev/video4"});
  // Settle needs an engine, so the main queue is drained directly.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_TRUE(DeviceCalls().empty());
}

TEST_F(QumoEngineDevicesTest, TheManagerIsMadeOnceWithTheEngineQueueAndTheDelegateQueueOfThatMoment) {
  auto delegateQueue = platform::DispatchQueue::CreateSerial("device-delegate");
  // Set before the first device call, because the manager takes its delegate queue when it is
  // made.
  engine_->setDelegateQueue(delegateQueue);
  testkit::Settle(*engine_);
  std::shared_ptr<ZoDeviceManager> first;
  std::shared_ptr<ZoDeviceManager> second;
  // Both threads race for the first call. They are joined before the results are read, so the
  // plain pointers need no lock.
  std::thread a([&] { first = engine_->getDeviceManager(); });
  std::thread b([&] { second = engine_->getDeviceManager(); });
  a.join();
  b.join();
  // Two null pointers would compare equal, so this has to come before the comparison.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, engine_->getDeviceManager());
  auto manager = engine_->deviceManager();
  EXPECT_EQ(manager->queue(), engine_->queue());
  EXPECT_EQ(manager->delegateQueue(), delegateQueue);
  // A later delegate queue does not move the manager's.
  engine_->setDelegateQueue(platform::DispatchQueue::MainQueue());
  testkit::Settle(*engine_);
  EXPECT_EQ(engine_->deviceManager()->delegateQueue(), delegateQueue);
}

TEST_F(QumoEngineDevicesTest, EngineCameraCallsGoThroughTheManager) {
  const auto list = engine_->getCameraDevicesList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].deviceId, built_in_->uniqueID());
  // An unknown id also returns 0. That it goes no further shows below, where the module has logged
  // one setCurrentCamera for the two calls.
  EXPECT_EQ(engine_->setCurrentCameraDevice("no such camera"), 0);
  EXPECT_EQ(engine_->setCurrentCameraDevice(usb_->uniqueID()), 0);
  auto view = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16);
  engine_->startCameraDeviceTestInView(view);
  testkit::Settle(*engine_);
  EXPECT_EQ(engine_->getCurrentCameraDevice().deviceName, "USB camera");
  EXPECT_EQ(calls_->Count("capture2.startVideoTest"), 1u);
  EXPECT_EQ(calls_->StartingWith("capture2.setCurrentCamera").size(), 1u);
  engine_->stopCameraDeviceTest();
  testkit::Settle(*engine_);
  EXPECT_EQ(calls_->Count("capture2.stopVideoTest"), 1u);
}

// The speaker test over the engine's real audio effect manager, playing
// through a music manager of the test's own on a fake clock.
class QumoEngineSpeakerTestTest : public test::TestWithHome {
 protected:
  QumoEngineSpeakerTestTest() {
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServicesWithMusic(calls_, music_));
    // Must come before any device call, since the manager picks its test volumes once, when it is
    // made.
    engine_->setDeviceTestVolumes(volumes_);
    Settle();
    calls_->Clear();
  }
  ~QumoEngineSpeakerTestTest() override {
    // The test's callback writes to heard_ through this fixture, so it is stopped and the queues
    // are settled while the members still exist.
    engine_->stopSpeakerDeviceTest();
    Settle();
  }
  // Player -> engine queue -> delegate queue (the music's block) -> engine
  // queue and delegate queue (the test's stop and last call).
  void Settle() {
    for (int i = 0; i < 3; ++i) testkit::Settle(*engine_);
  }
  std::string Wav(int32_t ms) {
    const std::string path = home_.root() + "/tone.wav";
    EXPECT_TRUE(audio::testing::WriteToneWav(path, 48000, 2, ms));
    return path;
  }
  void StartTest(const std::string& path) {
    engine_->startSpeakerDeviceTest(path, [this](int64_t volume, bool last) {
      // Records a plain level as "80" and a final call as "0 last", so order and flag can be
      // checked together.
      heard_.push_back(std::to_string(volume) + (last ? " last" : ""));
    });
    Settle();
  }

  test::FakeClock clock_;
  std::shared_ptr<audio::AudioBGMManager> music_ = audio::AudioBGMManager::Create();
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<testkit::FakeTestVolumes> volumes_ = std::make_shared<testkit::FakeTestVolumes>(calls_);
  std::shared_ptr<QumoEngine> engine_;
  std::vector<std::string> heard_;
};

TEST_F(QumoEngineSpeakerTestTest, TheFilesEndStopsTheTestWithALastFrameCall) {
  StartTest(Wav(200));
  auto player = music_->GetBGMPlayer(ZoCDeviceManager::kSpeakerTestMusicId);
  ASSERT_TRUE(audio::testing::RunPlayer(clock_, *player, 20));
  ASSERT_EQ(player->state(), audio::AudioBGMPlayer::kPlaying);
  ASSERT_TRUE(volumes_->TickSpeaker(80));
  // Plays on past the end of the 200 ms tone. The end must stop the evaluator once and give a
  // closing call with volume 0, after the 80 ticked by hand.
  ASSERT_TRUE(audio::testing::RunPlayer(clock_, *player, 380));
  Settle();
  EXPECT_EQ(heard_, (std::vector<std::string>{"80", "0 last"}));
  EXPECT_EQ(calls_->Count("evaluator.stopSpeakerTest"), 1u);
}

TEST_F(QumoEngineSpeakerTestTest, StoppingAllEffectsStopsTheTestMusic) {
  // Long enough not to end by itself during the short run, so leaving the playing state can only
  // come from the stop below.
  StartTest(Wav(5000));
  auto player = music_->GetBGMPlayer(ZoCDeviceManager::kSpeakerTestMusicId);
  ASSERT_TRUE(audio::testing::RunPlayer(clock_, *player, 20));
  ASSERT_EQ(player->state(), audio::AudioBGMPlayer::kPlaying);
  engine_->getAudioEffectManager()->stopAllAudioEffects();
  Settle();
  EXPECT_NE(player->state(), audio::AudioBGMPlayer::kPlaying);
}

// The microphone and speaker tests on the engine's own volume evaluator,
// its levels fixed by the test and its timer on a fake clock.
class QumoEngineDeviceLevelsTest : public test::TestWithHome {
 protected:
  // Capture and playout differ, so a level of 42 or 17 shows which one a test was fed.
  class Levels : public ZoIVolumeLevelSource {
   public:
    void EnableAudioVolumeEvaluation(bool, int32_t) override {}
    int32_t GetCaptureVolumeLevel() override { return 42; }
    int32_t GetPlayoutVolumeLevel() override { return 17; }
  };
  void SetUp() override {
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServices(calls_));
    ASSERT_NE(engine_, nullptr);
    // Set on the engine queue, where the evaluator's other calls run, and settled before a test
    // starts its timer.
    engine_->asyncRun([](QumoEngine& engine) { engine.volumeEvaluator()->setLevelSource(std::make_shared<Levels>()); });
    Run();
  }
  // A timer started from a queued block fires behind the first settle, and
  // its delivery needs a second.
  void Run() {
    testkit::Settle(*engine_);
    testkit::Settle(*engine_);
  }
  void Step(int64_t ms) {
    clock_.AdvanceMs(ms);
    Run();
  }

  // Declared first: it outlives the engine's timers.
  test::FakeClock clock_;
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<QumoEngine> engine_;
};

TEST_F(QumoEngineDeviceLevelsTest, TestLevelsComeAtOnceThenEveryEvaluatorIntervalUntilStopped) {
  std::vector<std::string> heard;
  engine_->startMicDeviceTest(1000, [&heard](int64_t level) { heard.push_back("mic " + std::to_string(level)); });
  Run();
  EXPECT_EQ(heard, (std::vector<std::string>{"mic 42"})) << "the first tick comes at once";
  // One millisecond short of the 300 ms interval gives no tick, and the next millisecond completes
  // it: 299 + 1 = 300.
  Step(299);
  EXPECT_EQ(heard.size(), 1u) << "the given 1000 ms only chose to start; ticks follow the evaluator";
  Step(1);
  EXPECT_EQ(heard.size(), 2u);

  engine_->startSpeakerDeviceTest("/tmp/none.wav", [&heard](int64_t level, bool last) {
    heard.push_back("speaker " + std::to_string(level) + (last ? " last" : ""));
  });
  // Stops the microphone while the speaker test goes on, to show that ending one leaves the other
  // ticking.
  engine_->stopMicDeviceTest();
  Run();
  // Drops what was heard up to here, including an immediate speaker tick, so the next 300 ms
  // account for exactly one entry.
  heard.clear();
  Step(300);
  EXPECT_EQ(heard, (std::vector<std::string>{"speaker 17"}));
  // With both tests stopped the timer must be off too. Settling here also ends delivery before
  // heard, captured by reference, goes out of scope.
  engine_->stopSpeakerDeviceTest();
  Run();
  EXPECT_FALSE(engine_->volumeEvaluator()->isTimerRunning());
}

}  // namespace qumo_engine_devices_test
}  // namespace zomirel::api
