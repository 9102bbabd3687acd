/*
 * Checks the device manager from two sides. One rig puts it over recording fakes for the camera
 * module, the volume evaluator and the effects, and compares the call log those fakes share. The
 * other puts it over the process's audio engine on virtual audio hardware and reads the results
 * back from that engine. Setters and test starts queue their work, so a test calls the manager,
 * settles, and looks only then. Test levels make one more hop, to the main queue, which serves as
 * the delegate queue here.
 */
#include "api/qumo/device/ZoCDeviceManager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "platform/DispatchQueue.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/gl/View.h"
#include "tests/support/FakeClock.h"

namespace zomirel::api {
namespace zo_c_device_manager_test {

using testkit::CallLog;
using testkit::FakeCapture;
using testkit::FakeEffects;
using testkit::FakeTestVolumes;

// A manager over recording stand-ins, its queue drained by Settle.
class DeviceManagerRig : public ::testing::Test {
 protected:
  // The main queue is shared by the whole process, so blocks left by an earlier test are run off
  // before this manager can queue its own.
  DeviceManagerRig() {
    platform::DispatchQueue::DrainMainQueue();
    manager_ = std::make_shared<ZoCDeviceManager>(queue_, platform::DispatchQueue::MainQueue());
    manager_->setCapture(capture_);
    manager_->setVolumeEvaluator(volumes_);
    manager_->setAudioEffectManager(effects_);
  }
  // The manager's queued work has run, then what it sent to the delegate queue.
  void Settle() {
    // Three steps because work can bounce: a block on the manager's queue posts to the main queue,
    // and that block may post back. A further hop to the main queue would need a second Settle.
    queue_->Sync([] {});
    platform::DispatchQueue::DrainMainQueue();
    queue_->Sync([] {});
  }
  std::vector<std::string> Calls() const { return calls_->Calls(); }

  // Declared before the fakes, since their initialisers below copy this pointer and members are
  // built in declaration order.
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial("device-manager-test");
  // The 2 becomes the prefix of this fake's log lines, which is why the tests look for
  // "capture2.".
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>(2, calls_);
  std::shared_ptr<FakeTestVolumes> volumes_ = std::make_shared<FakeTestVolumes>(calls_);
  std::shared_ptr<FakeEffects> effects_ = std::make_shared<FakeEffects>(calls_);
  std::shared_ptr<ZoCDeviceManager> manager_;
};

// ---- the device record ----

TEST(ZoMediaDeviceInfoTest, EqualOnlyWithTypeIdAndNameAllPresentAndTheSame) {
  // Each case below but the first differs from this record in one field, so a failure names the
  // field that was not compared.
  const ZoMediaDeviceInfo mic{0, "41", "Virtual Mic"};
  struct Case {
    const char* what;
    ZoMediaDeviceInfo other;
    bool equal;
  } cases[] = {
      {"same", {0, "41", "Virtual Mic"}, true},
      {"other type", {1, "41", "Virtual Mic"}, false},
      {"other id", {0, "42", "Virtual Mic"}, false},
      {"other name", {0, "41", "Virtual Mic 2"}, false},
      {"no id", {0, "", "Virtual Mic"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mic.isEqual(c.other), c.equal);
    // Compared the other way round as well, so both isEqual and the operator are covered and the
    // result must not depend on which side is which.
    EXPECT_EQ(c.other == mic, c.equal);
  }
  // A record without id and name is not even equal to itself, so two "no camera" answers never
  // count as the same device.
  const ZoMediaDeviceInfo noCamera{2, "", ""};
  EXPECT_FALSE(noCamera == noCamera);
}

// ---- microphones and speakers on the virtual audio devices ----

class DeviceManagerAudioTest : public audio::device_testing::VirtualHardwareTest {
 protected:
  DeviceManagerAudioTest() {
    // The shared device instance goes first, so the manager gets an audio engine that does not
    // carry over device state from the test before.
    audio::ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting();
    platform::DispatchQueue::DrainMainQueue();
    manager_ = std::make_shared<ZoCDeviceManager>(queue_, platform::DispatchQueue::MainQueue());
    manager_->setAudioEngine(audio::AudioEngine::GetInstance());
  }
  ~DeviceManagerAudioTest() override {
    // Changes still queued must land before the shared instance is dropped, or one could reach the
    // device layer in the middle of the reset.
    Settle();
    audio::ZoCAudioDeviceAppleImpl::ResetSharedInstanceForTesting();
  }
  // The manager's queued change has reached the device layer.
  void Settle() {
    // A change passes two stages: the manager's queue hands it on, then the device layer works it
    // off. Waiting for the first alone would let a test read the old value.
    queue_->Sync([] {});
    if (auto impl = audio::ZoCAudioDeviceAppleImpl::sharedInstance()) {
      ASSERT_TRUE(impl->WaitUntilIdle());
    }
  }

  test::FakeClock clock_;
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial("device-manager-audio");
  std::shared_ptr<ZoCDeviceManager> manager_;
};

TEST_F(DeviceManagerAudioTest, ListsAreTheAudioEnginesDevicesInItsOrder) {
  auto engine = audio::AudioEngine::GetInstance();
  for (ZoMediaDeviceType type : {ZoMediaDeviceTypeAudioInput, ZoMediaDeviceTypeAudioOutput}) {
    SCOPED_TRACE(type);
    // Type 0 is the microphone and type 1 the speaker, so the expected records come from the
    // matching engine list.
    const auto records = type == 0 ? engine->GetCapDeviceList() : engine->GetPlayDeviceList();
    // An empty list would let the loop below pass without comparing anything.
    ASSERT_FALSE(records.empty());
    const auto list = manager_->getDevicesList(type);
    ASSERT_TRUE(list.has_value());
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(list->size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ((*list)[i].type, type);
      EXPECT_EQ((*list)[i].deviceId, std::to_string(records[i].device_id));
      EXPECT_EQ((*list)[i].deviceName, records[i].name);
    }
  }
}

TEST_F(DeviceManagerAudioTest, ChoosingAMicrophoneByItsIdTextSwitchesTheAudioEngine) {
  // The numeric device id as decimal text, the form in which the manager's records carry it and
  // which setCurrentDevice turns back into a number.
  const std::string usb = std::to_string(devices_.usb_microphone);
  EXPECT_EQ(manager_->setCurrentDevice(ZoMediaDeviceTypeAudioInput, usb), 0);
  Settle();
  EXPECT_EQ(audio::AudioEngine::GetInstance()->GetCurrentCapDevice().device_id,
            static_cast<int32_t>(devices_.usb_microphone));
  const auto current = manager_->getCurrentDevice(ZoMediaDeviceTypeAudioInput);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->deviceId, usb);
  EXPECT_EQ(current->deviceName, audio::AudioEngine::GetInstance()->GetCurrentCapDevice().name);

  // An empty id changes nothing.
  EXPECT_EQ(manager_->setCurrentDevice(ZoMediaDeviceTypeAudioInput, ""), 0);
  Settle();
  // Still the USB microphone: an empty text must not be read as device 0.
  EXPECT_EQ(manager_->getCurrentMicDevice().deviceId, usb);
}

TEST_F(DeviceManagerAudioTest, VolumesAreHeldWithinZeroToHundred) {
  struct Case {
    int64_t given;
    // Neighbouring kept values differ (100, 0, 42, 100, 0), so a set that was lost would show up
    // as the value of the case before.
    int64_t kept;
  } cases[] = {{150, 100}, {-3, 0}, {42, 42}, {100, 100}, {0, 0}};
  for (ZoMediaDeviceType type : {ZoMediaDeviceTypeAudioInput, ZoMediaDeviceTypeAudioOutput}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(type) + ": " + std::to_string(c.given));
      EXPECT_EQ(manager_->setCurrentDeviceVolume(c.given, type), 0);
      Settle();
      EXPECT_EQ(manager_->getCurrentDeviceVolume(type), c.kept);
      // The typed getters answer in float where the general one answers in int64_t; 42 must come
      // back as 42.0f.
      const float asFloat = type == 0 ? manager_->getCurrentMicDeviceVolume() : manager_->getCurrentSpeakerDeviceVolume();
      EXPECT_EQ(asFloat, static_cast<float>(c.kept));
    }
  }
  // A camera has no volume: nothing is set and 0 comes back.
  EXPECT_EQ(manager_->setCurrentDeviceVolume(30, ZoMediaDeviceTypeVideoCamera), 0);
  Settle();
  EXPECT_EQ(manager_->getCurrentDeviceVolume(ZoMediaDeviceTypeVideoCamera), 0);
}

TEST_F(DeviceManagerAudioTest, MuteReachesTheCurrentDevice) {
  EXPECT_EQ(manager_->setCurrentDeviceMute(true, ZoMediaDeviceTypeAudioInput), 0);
  Settle();
  EXPECT_TRUE(audio::AudioEngine::GetInstance()->GetCapDeviceMute());
  EXPECT_TRUE(manager_->getCurrentDeviceMute(ZoMediaDeviceTypeAudioInput));
  EXPECT_FALSE(manager_->getCurrentDeviceMute(ZoMediaDeviceTypeAudioOutput));
  // Both changes are queued before one Settle; each must reach its own device, leaving the
  // microphone open and the speaker muted.
  manager_->setCurrentMicDeviceMute(false);
  manager_->setCurrentDeviceMute(true, ZoMediaDeviceTypeAudioOutput);
  Settle();
  EXPECT_FALSE(manager_->getCurrentDeviceMute(ZoMediaDeviceTypeAudioInput));
  EXPECT_TRUE(manager_->getCurrentSpeakerDeviceMute());
}

TEST_F(DeviceManagerAudioTest, AnUnknownTypeAnswersNothingAndChangesNothing) {
  // Read before the loop as the baseline, since the volume the virtual microphone starts with is
  // not fixed here.
  const auto before = audio::AudioEngine::GetInstance()->GetCapDeviceVolume();
  // One value past the last type and one below the first. Every setter still returns 0, so only
  // the engine's state afterwards shows that nothing was done.
  for (ZoMediaDeviceType type : {int64_t{3}, int64_t{-1}}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(manager_->getDevicesList(type).has_value());
    EXPECT_FALSE(manager_->getCurrentDevice(type).has_value());
    EXPECT_EQ(manager_->setCurrentDevice(type, std::to_string(devices_.usb_microphone)), 0);
    EXPECT_EQ(manager_->setCurrentDeviceVolume(7, type), 0);
    EXPECT_EQ(manager_->getCurrentDeviceVolume(type), 0);
    EXPECT_EQ(manager_->setCurrentDeviceMute(true, type), 0);
    EXPECT_FALSE(manager_->getCurrentDeviceMute(type));
  }
  Settle();
  EXPECT_EQ(audio::AudioEngine::GetInstance()->GetCapDeviceVolume(), before);
  EXPECT_FALSE(audio::AudioEngine::GetInstance()->GetCapDeviceMute());
}

// ---- cameras ----

class DeviceManagerCameraTest : public DeviceManagerRig {
 protected:
  DeviceManagerCameraTest() {
    ZoCameraSources sources;
    // Both sources read the members when they are called, not now, so a test can change cameras_
    // or default_ halfway and see the next list follow.
    sources.camera_list = [this] { return cameras_; };
    sources.default_camera = [this] { return default_; };
    manager_->setCameraSources(std::move(sources));
  }
  std::shared_ptr<platform::capture::CameraDevice> first_ =
      platform::capture::VirtualCamera::Create("virtual:first", "First camera");
  std::shared_ptr<platform::capture::CameraDevice> second_ =
      platform::capture::VirtualCamera::Create("virtual:second", "Second camera");
  std::shared_ptr<platform::capture::CameraDevice> third_ =
      platform::capture::VirtualCamera::Create("virtual:third", "Third camera");
  std::vector<std::shared_ptr<platform::capture::CameraDevice>> cameras_{first_, second_, third_};
  // The second camera rather than the first, so that moving the default to the front gives an
  // order other than the platform's.
  std::shared_ptr<platform::capture::CameraDevice> default_ = second_;
};

TEST_F(DeviceManagerCameraTest, TheDefaultCameraComesFirstThenThePlatformsOrder) {
  const auto list = manager_->getDevicesList(ZoMediaDeviceTypeVideoCamera);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& info : *list) {
    EXPECT_EQ(info.type, ZoMediaDeviceTypeVideoCamera);
    ids.push_back(info.deviceId + "/" + info.deviceName);
  }
  // From first, second, third with second as default: second moves to the front, the others keep
  // their order, and it is not listed twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"virtual:second/Second camera", "virtual:first/First camera",
                                           "virtual:third/Third camera"}));
  // Without a default camera nothing is moved and nothing is lost: all three are still listed.
  default_ = nullptr;
  EXPECT_EQ(manager_->getCameraDevicesList().size(), 3u);
  cameras_.clear();
  EXPECT_TRUE(manager_->getCameraDevicesList().empty());
}

TEST_F(DeviceManagerCameraTest, ChoosingACameraByIdSwitchesTheModuleAndAnUnknownIdDoesNothing) {
  EXPECT_EQ(manager_->setCurrentDevice(ZoMediaDeviceTypeVideoCamera, "virtual:third"), 0);
  EXPECT_EQ(manager_->setCurrentCameraDevice("virtual:nowhere"), 0);
  Settle();
  // One entry for two requests: the unknown id must not reach the module at all, not even as a
  // null camera, which the fake would log as ":null".
  EXPECT_EQ(calls_->StartingWith("capture2.setCurrentCamera"),
            (std::vector<std::string>{"capture2.setCurrentCamera:virtual:third"}));
  // Answered from the camera the fake kept in setCurrentCamera, so this also shows that the
  // unknown id left the choice alone.
  const auto current = manager_->getCurrentCameraDevice();
  EXPECT_EQ(current.type, ZoMediaDeviceTypeVideoCamera);
  EXPECT_EQ(current.deviceId, "virtual:third");
  EXPECT_EQ(current.deviceName, "Third camera");
}

TEST_F(DeviceManagerCameraTest, WithNoCameraInUseTheCurrentCameraIsAnEmptyRecord) {
  const auto current = manager_->getCurrentDevice(ZoMediaDeviceTypeVideoCamera);
  // A present but empty record, unlike an unknown type, which gives no record at all.
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->type, ZoMediaDeviceTypeVideoCamera);
  EXPECT_TRUE(current->deviceId.empty());
  EXPECT_TRUE(current->deviceName.empty());
}

// Tells the views apart: "add:first", "remove:second".
class ViewNamingCapture : public FakeCapture {
 public:
  using FakeCapture::FakeCapture;
  // Replaces the logging of the base class, so view calls land in `views` and are missing from the
  // shared call log.
  void addRenderView(const std::shared_ptr<platform::View>& view) override { views.push_back("add:" + Name(view)); }
  void removeRenderView(const std::shared_ptr<platform::View>& view) override {
    views.push_back("remove:" + Name(view));
  }
  std::string Name(const std::shared_ptr<platform::View>& view) const {
    // Compares by pointer, so it tells which view object was passed, not what it shows.
    return !view ? "null" : view == first ? "first" : view == second ? "second" : "other";
  }
  std::shared_ptr<platform::View> first = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16);
  std::shared_ptr<platform::View> second = platform::View::CreateOffscreen(platform::View::Kind::kFramebuffer, 16, 16);
  std::vector<std::string> views;
};

TEST_F(DeviceManagerRig, ARestartedCameraTestMovesThePictureToTheNewView) {
  auto capture = std::make_shared<ViewNamingCapture>(2, calls_);
  // Swapped in before anything is queued, so no work can still use the capture the rig installed.
  manager_->setCapture(capture);
  // The three calls are queued without settling between them and run in order: the second start
  // has to take the picture off the first view by itself, as no stop comes before it.
  manager_->startCameraDeviceTest(capture->first);
  manager_->startCameraDeviceTest(capture->second);
  manager_->stopCameraDeviceTest();
  Settle();
  EXPECT_EQ(capture->views, (std::vector<std::string>{"add:first", "remove:first", "add:second", "remove:second"}));
  // The prefix "capture2.st" matches both the start and the stop lines. The module is started
  // again on a restart but stopped once, at the end.
  EXPECT_EQ(calls_->StartingWith("capture2.st"),
            (std::vector<std::string>{"capture2.startVideoTest", "capture2.startVideoTest", "capture2.stopVideoTest"}));
}

// ---- microphone and speaker tests ----

TEST_F(DeviceManagerRig, MicTestStartsCaptureAndHandsEachLevelToTheBlockOnTheDelegateQueue) {
  std::vector<int64_t> levels;
  manager_->startMicDeviceTest(300, [&levels](int64_t level) { levels.push_back(level); });
  Settle();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"capture2.startAudioCaptureTest", "evaluator.startMicTest"}));
  // Runs the handler on this thread. It only posts to the main queue, so the block has seen
  // nothing until Settle drains it.
  ASSERT_TRUE(volumes_->TickMic(37));
  EXPECT_TRUE(levels.empty()) << "levels wait for the delegate queue";
  Settle();
  EXPECT_EQ(levels, (std::vector<int64_t>{37}));

  calls_->Clear();
  manager_->stopMicDeviceTest();
  Settle();
  // The levels stop before the capture that feeds them, the reverse of the order at the start.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"evaluator.stopMicTest", "capture2.stopAudioCaptureTest"}));
  EXPECT_FALSE(volumes_->TickMic(12));
}

TEST_F(DeviceManagerRig, MicTestBelowHundredOnlyStopsAndWithoutABlockDoesNothing) {
  manager_->startMicDeviceTest(300, [](int64_t) {});
  Settle();
  calls_->Clear();
  // 50 is under kMinMicTestIntervalMs (100). The running evaluator test is stopped, no new one
  // starts, and the audio capture test is left as it is.
  manager_->startMicDeviceTest(50, [](int64_t) {});
  Settle();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"evaluator.stopMicTest"}));
  calls_->Clear();
  // A missing block is turned down before the interval matters: there is not even a stop call.
  manager_->startMicDeviceTest(300, nullptr);
  Settle();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DeviceManagerRig, SpeakerTestPlaysTheFileLocallyAndEndsWithALastFrameCall) {
  // The id sits above every application id and carries the sound-effect
  // bit, which is what stopping all effects acts on.
  EXPECT_NE(ZoCDeviceManager::kSpeakerTestMusicId & 0x200000000LL, 0);
  // 0x300000000 is 12884901888, above the largest 32-bit value, 4294967295.
  EXPECT_GT(ZoCDeviceManager::kSpeakerTestMusicId, int64_t{0xFFFFFFFF});

  std::vector<std::string> heard;
  manager_->startSpeakerDeviceTest("/tmp/tone.wav", [&heard](int64_t volume, bool last) {
    heard.push_back(std::to_string(volume) + (last ? " last" : ""));
  });
  Settle();
  // The NO is the publish flag: the test sound is played here but not sent to the room. The music
  // starts before the level timer.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"effects.startPlayMusic:0x300000000:/tmp/tone.wav:NO",
                                               "evaluator.startSpeakerTest"}));
  ASSERT_TRUE(volumes_->TickSpeaker(55));
  Settle();
  // The music ends, as at the end of the file or when every effect is stopped.
  calls_->Clear();
  // Calls the completion the manager passed to startPlayMusic, which has to stop the evaluator and
  // send the closing call.
  ASSERT_TRUE(effects_->FinishMusic(ZoCDeviceManager::kSpeakerTestMusicId, 0));
  Settle();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"evaluator.stopSpeakerTest"}));
  // The closing call carries volume 0 and last = true, after the one level that was ticked.
  EXPECT_EQ(heard, (std::vector<std::string>{"55", "0 last"}));
  EXPECT_FALSE(volumes_->TickSpeaker(9));
}

TEST_F(DeviceManagerRig, AStoppedSpeakerTestGivesNoLastFrameCall) {
  std::vector<std::string> heard;
  manager_->startSpeakerDeviceTest("/tmp/tone.wav", [&heard](int64_t volume, bool last) {
    heard.push_back(std::to_string(volume) + (last ? " last" : ""));
  });
  Settle();
  calls_->Clear();
  manager_->stopSpeakerDeviceTest();
  Settle();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"effects.stopPlayMusic:0x300000000", "evaluator.stopSpeakerTest"}));
  // The explicit stop has dropped the completion in the fake, so nothing is left that could report
  // a last frame.
  EXPECT_FALSE(effects_->FinishMusic(ZoCDeviceManager::kSpeakerTestMusicId, 0));
  Settle();
  EXPECT_TRUE(heard.empty());
}

TEST_F(DeviceManagerRig, LevelsAfterTheManagerIsGoneAreDropped) {
  int calls = 0;
  manager_->startMicDeviceTest(300, [&calls](int64_t) { ++calls; });
  Settle();
  // The start has already run, so the handler sits in the fake evaluator, which outlives the
  // manager.
  manager_.reset();
  // True because nobody stopped the test: the handler is still there and is called, but finds no
  // manager to deliver the level.
  EXPECT_TRUE(volumes_->TickMic(40));
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(calls, 0);
}

}  // namespace zo_c_device_manager_test
}  // namespace zomirel::api
