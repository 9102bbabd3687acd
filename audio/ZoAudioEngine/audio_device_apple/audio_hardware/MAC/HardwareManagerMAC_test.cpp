/*
 * Checks the Mac hardware manager against a rig of scripted audio devices, reading results from
 * three places: the strings ManagerEvents logs for callbacks, the rig's own event log (events_),
 * and the backend's count of running units. Most cases start one or both directions, empty the
 * logs, make a change and compare what was logged, order included. The change is a selection, a
 * plugged or removed device, a new default or a new rate. Notifications are mostly called by hand
 * on the test thread; one case lets the system listeners deliver them through a serial queue.
 * Steps that need a scripted failure or rate ask the backend first and skip when it declines.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/HardwareManagerMAC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsLifelongObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/HardwareRig.h"
#include "platform/DispatchQueue.h"

namespace zomirel::audio {
namespace hardware_manager_mac_test {

namespace hw = platform::audiohw;

// Turns each callback into one line of text, so a test can compare kind, device and order in a
// single vector comparison. Plug notices also carry the scope, because a device with both
// directions is reported once for input and once for output.
class ManagerEvents : public HardwareManagerEventCallback {
 public:
  void notifyAudioUnitEvent(const DeviceErrorApple& event) override { Add("event " + std::to_string(event.event_code)); }
  void notifyAudioUnitError(const DeviceErrorApple& error) override { Add("error " + std::to_string(error.event_code)); }
  void notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& h) override { Add("capture " + h.name); }
  void notifyInUsePlayHardwareChangedSuccessfully(const Hardware& h) override { Add("play " + h.name); }
  void notifyHardwarePluggedIn(const Hardware& h) override { Add("in " + h.name + " " + FourCCText(h.scope)); }
  void notifyHardwarePluggedOut(const Hardware& h) override { Add("out " + h.name + " " + FourCCText(h.scope)); }
  // Hands over the log and empties it: the move leaves calls_ empty, so the next Take returns just
  // what came later. Tests call it with the result ignored to drop the noise of their setup.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }

 private:
  // The lock is needed because unit events can arrive on the capture unit's I/O thread while the
  // test thread is in Take.
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Every case runs on the virtual backend and on a private PulseAudio server.
class HardwareManagerMACTest : public device_testing::HardwareRigTest {
 protected:
  void SetUp() override {
    HardwareRigTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before a manager is built on a rig that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    manager_ = std::make_unique<HardwareManagerMAC>();
    manager_->SetEventCallback(&calls_);
  }
  void TearDown() override {
    // The manager goes first, while the rig it talks to is still up. After a skipped SetUp the
    // pointer is null and the reset does nothing.
    manager_.reset();
    HardwareRigTest::TearDown();
  }

  // Declared before manager_ so that it is destroyed after it: the manager is given a raw pointer
  // to this object.
  ManagerEvents calls_;
  std::unique_ptr<HardwareManagerMAC> manager_;
};

// The list holds one entry per device and direction, so the headset counts twice: 2 built-in, 2
// headset, 1 USB microphone and 1 speaker make the 6 expected below. The loopback device exists in
// the rig but must not add to that.
TEST_P(HardwareManagerMACTest, ListAndDefaultsLeaveTheLoopbackDeviceOut) {
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.built_in_microphone);
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
  for (const Hardware& h : manager_->GetHardwareList()) EXPECT_NE(h.id, devices_.loopback) << h.Description();
  // Built-in pair, headset both ways, USB microphone, the speaker without a
  // main volume element.
  EXPECT_EQ(manager_->GetHardwareList().size(), 6u);
  EXPECT_NE(HardwareManager::Create(), nullptr);
}

TEST_P(HardwareManagerMACTest, StartCaptureReportsStartedAndStopsCleanly) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  // The event has to be in the log by the time StartCapture returns; nothing here waits for it.
  EXPECT_EQ(calls_.Take(), std::vector<std::string>{"event 2027"});
  EXPECT_EQ(backend_->running_units(), 1u);
  EXPECT_TRUE(manager_->StartCapture().IsSuccess());  // already running: nothing
  EXPECT_TRUE(calls_.Take().empty());
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  EXPECT_EQ(backend_->running_units(), 2u);
  manager_->StopCapture();
  manager_->StopPlay();
  EXPECT_EQ(backend_->running_units(), 0u);
}

// Pausing with no capture running succeeds but must not leave the paused flag set. With a running
// unit, pausing really stops it, so the backend count goes 1, 0, 1 over start, pause and resume.
TEST_P(HardwareManagerMACTest, PauseAndResumeCapture) {
  EXPECT_TRUE(manager_->PauseCapture().IsSuccess());
  EXPECT_FALSE(manager_->IsCapturePaused());  // nothing ran
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  manager_->PauseCapture();
  EXPECT_TRUE(manager_->IsCapturePaused());
  EXPECT_EQ(backend_->running_units(), 0u);
  ASSERT_TRUE(manager_->ResumeCapture().IsSuccess());
  EXPECT_FALSE(manager_->IsCapturePaused());
  EXPECT_EQ(backend_->running_units(), 1u);
}

// The loopback device is present in the rig, so it is refused by rule and not because it can't be
// found. A refusal must leave both active devices as they were and log nothing.
TEST_P(HardwareManagerMACTest, SelectingTheLoopbackOrInvalidDeviceFails) {
  const DeviceErrorApple capture = manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.loopback));
  EXPECT_EQ(capture.error_code, -1);
  EXPECT_EQ(capture.message, "select invalid capture hardware");
  const DeviceErrorApple play = manager_->SelectPlayHardware(Hardware::MakeOutputHardware(devices_.loopback));
  EXPECT_EQ(play.error_code, -1);
  EXPECT_EQ(play.message, "select invalid play hardware");
  EXPECT_EQ(manager_->SelectPlayHardware(Hardware()).message, "select invalid play hardware");
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.built_in_microphone);
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
  EXPECT_TRUE(events_->events().empty());
}

TEST_P(HardwareManagerMACTest, ReselectingTheActiveDeviceDoesNothing) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  calls_.Take();
  events_->Clear();
  // Both units are running here, so a needless rebuild would show up as a new "event 2027" or as a
  // 2030 entry.
  EXPECT_TRUE(manager_->SelectCaptureHardware(manager_->GetActiveCaptureHardware()).IsSuccess());
  EXPECT_TRUE(calls_.Take().empty());
  EXPECT_TRUE(events_->events().empty());
}

TEST_P(HardwareManagerMACTest, SelectionWhileStoppedIsOnlyRecorded) {
  ASSERT_TRUE(manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.usb_microphone)).IsSuccess());
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.usb_microphone);
  EXPECT_EQ(backend_->running_units(), 0u);
  // Code 2030 is the "device changed" entry. It is expected just for a direction that is running,
  // so a selection made while stopped changes the record and stays silent.
  EXPECT_TRUE(events_->WithCode(2030).empty());
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  // The unit runs on the USB microphone: its signal arrives.
  if (!backend_->FailInputRenders(devices_.usb_microphone, hw::kStatusUnitNoConnection, 200)) {
    GTEST_SKIP() << "the rest needs scripted render failures";
  }
  // The scripted failures are tied to the USB microphone, so error 10050 can reach the log only if
  // the unit was built on the device recorded while stopped. The 200 cycles match the 200 scripted
  // failures, and "event 2027" comes first because the log was not emptied after the start.
  ASSERT_TRUE(backend_->AdvanceCycles(200));
  EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"event 2027", "error 10050"}));
}

// Picking one side of a two-way device pulls the other direction along. Selecting the headset as
// microphone must also move playout to it.
TEST_P(HardwareManagerMACTest, SelectionMovesTheCompanion) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  calls_.Take();
  ASSERT_TRUE(manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.headset)).IsSuccess());
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.headset);
  // The order matters: the new capture unit reports its start before the change is announced, and
  // capture is announced before play. Both units are rebuilt but one 2027 is expected, since it
  // comes from the capture side.
  EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"event 2027", "capture Virtual USB Headset",
                                                     "play Virtual USB Headset"}));
  const auto changed = events_->WithCode(2030);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].message, "audio|Event|local|AudioDevice: current capture device changed from " +
                                    Hardware::MakeInputHardware(devices_.built_in_microphone).Description() + " to " +
                                    Hardware::MakeInputHardware(devices_.headset).Description());
  // The whole text is compared, including the two spaces before "from", which the capture message
  // doesn't have.
  EXPECT_EQ(changed[1].message, "audio|Event|local|AudioDevice: current play device changed  from " +
                                    Hardware::MakeOutputHardware(devices_.built_in_output).Description() + " to " +
                                    Hardware::MakeOutputHardware(devices_.headset).Description());

  // Back to the built-in speaker: its paired built-in microphone follows.
  ASSERT_TRUE(manager_->SelectPlayHardware(Hardware::MakeOutputHardware(devices_.built_in_output)).IsSuccess());
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.built_in_microphone);
  // A microphone without a companion moves playout to the default output.
  ASSERT_TRUE(manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.usb_microphone)).IsSuccess());
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
}

// The headset is made active before the start, so both directions run on it when it disappears.
// The manager has to fall back to the built-in pair, announce both moves and only then report the
// headset as gone, once per direction.
TEST_P(HardwareManagerMACTest, UnpluggingTheActiveHeadsetMovesBothDirections) {
  manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.headset));
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  calls_.Take();
  events_->Clear();
  backend_->RemoveDevice(devices_.headset);
  manager_->OnHardwarePlugged();
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.built_in_microphone);
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
  const auto changed = events_->WithCode(2030);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(changed[0].message.find("current capture device changed"), std::string::npos);
  EXPECT_NE(changed[1].message.find("current play device changed"), std::string::npos);
  EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"event 2027", "capture Virtual Built-in Microphone",
                                                     "play Virtual Built-in Output", "out Virtual USB Headset inpt",
                                                     "out Virtual USB Headset outp"}));
  // Both units must be running again on the new devices; a move that merely stopped them would
  // leave 0 or 1.
  EXPECT_EQ(backend_->running_units(), 2u);
}

// The same, told by the system's listeners rather than called: what a
// device unplugged under running units gives on a real server.
TEST_P(HardwareManagerMACTest, UnplugHeardThroughTheSystemListeners) {
  auto queue = platform::DispatchQueue::CreateSerial("AudioDeviceTestQueue");
  manager_->SelectCaptureHardware(Hardware::MakeInputHardware(devices_.headset));
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  // Created after the starts, and attached just before the log is emptied, so the expected list
  // holds the effects of the removal alone.
  auto observer = AudioHardwareSystemNotificationsLifelongObserver::Create(queue);
  observer->SetCallback(manager_.get());
  calls_.Take();
  ASSERT_TRUE(backend_->RemoveDevice(devices_.headset));
  // The backend has posted its notices once the device is gone from its list.
  queue->Sync([] {});
  // Dropping the observer ends new notices; the second Sync then waits for blocks already queued
  // on the serial queue, so none can still be calling the manager when the log is read or when
  // TearDown destroys it.
  observer.reset();
  queue->Sync([] {});
  EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"event 2027", "capture Virtual Built-in Microphone",
                                                     "play Virtual Built-in Output", "out Virtual USB Headset inpt",
                                                     "out Virtual USB Headset outp"}));
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, devices_.built_in_microphone);
  EXPECT_EQ(backend_->running_units(), 2u);
}

// Capture runs and playout doesn't, which gives the two directions different traces: the capture
// move is logged, while the play move shows only in the active record and has no "play" line. The
// "in" notices come last, one for each direction.
TEST_P(HardwareManagerMACTest, PluggingInADeviceMovesToIt) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  calls_.Take();
  const hw::ObjectId usb = backend_->AddDevice({"Virtual USB Speakerphone", hw::kTransportUsb, 1, 2});
  manager_->OnHardwarePlugged();
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, usb);
  EXPECT_EQ(manager_->GetActivePlayHardware().id, usb);  // recorded: playout was not running
  EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"event 2027", "capture Virtual USB Speakerphone",
                                                     "in Virtual USB Speakerphone inpt",
                                                     "in Virtual USB Speakerphone outp"}));
}

// The default output goes to the loopback device when system sound is recorded and comes back
// afterwards. Neither step may touch playout, so no 2030 entry is expected until the default moves
// to the headset.
TEST_P(HardwareManagerMACTest, DefaultOutputOnTheLoopbackDeviceLeavesPlayout) {
  ASSERT_TRUE(manager_->StartPlay().IsSuccess());
  backend_->SetDefaultOutputDevice(devices_.loopback);
  manager_->OnSystemSelectedPlayHardwareChanged();
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
  backend_->SetDefaultOutputDevice(devices_.built_in_output);
  manager_->OnSystemSelectedPlayHardwareChanged();  // the switch back
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.built_in_output);
  EXPECT_TRUE(events_->WithCode(2030).empty());

  // An ordinary default change moves playout.
  backend_->SetDefaultOutputDevice(devices_.headset);
  manager_->OnSystemSelectedPlayHardwareChanged();
  EXPECT_EQ(manager_->GetActivePlayHardware().id, devices_.headset);
  // Playout is the one direction running, so a single change is logged.
  EXPECT_EQ(events_->WithCode(2030).size(), 1u);
}

TEST_P(HardwareManagerMACTest, RateChangeRebuildsTheUnit) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  const Hardware mic = manager_->GetActiveCaptureHardware();
  // The notification alone isn't enough: the manager has to compare rates, and an unchanged one
  // must not cause a rebuild.
  manager_->OnCaptureHardwareSampleRateChanged(mic);  // same rate: nothing
  EXPECT_TRUE(events_->WithCode(10031).empty());
  if (!backend_->SetNominalSampleRate(mic.id, 44100)) GTEST_SKIP() << "the rest needs a scripted rate change";
  manager_->OnCaptureHardwareSampleRateChanged(mic);
  const auto changed = events_->WithCode(10031);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].message,
            "audio|Event|local|AudioDevice: device sample rate changed old sample rate:48000, hardware current info : " +
                mic.Description());
  // mic was copied before the change and still describes itself with 44100, so the description
  // reads the device's rate when asked. That is why the message can give 48000 as the old rate and
  // show the new one in its hardware text.
  EXPECT_NE(mic.Description().find(" 44100"), std::string::npos);
  EXPECT_EQ(backend_->running_units(), 1u);
  // Another device's rate is not ours.
  backend_->SetNominalSampleRate(devices_.headset, 32000);
  // The headset's rate really did change, but capture runs on the microphone, so the count of
  // 10031 entries must stay at 1.
  manager_->OnCaptureHardwareSampleRateChanged(Hardware::MakeInputHardware(devices_.headset));
  EXPECT_EQ(events_->WithCode(10031).size(), 1u);
}

// The selection stands even when its unit can't start: the manager doesn't go back to the built-in
// microphone. The failure is told through one 10052 warning that names the device it came from.
TEST_P(HardwareManagerMACTest, FailedRebuildWarnsAndKeepsTheNewDevice) {
  ASSERT_TRUE(manager_->StartCapture().IsSuccess());
  const Hardware usb = Hardware::MakeInputHardware(devices_.usb_microphone);
  // No unit takes that rate.
  if (!backend_->SetNominalSampleRate(usb.id, 1000000)) GTEST_SKIP() << "needs a rate no server gives";
  manager_->SelectCaptureHardware(usb);
  const auto warnings = events_->WithCode(10052);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, 1);
  EXPECT_NE(warnings[0].message.find("audio|Warning|local|AudioDevice: restart capture device failed set capture bus"),
            std::string::npos);
  EXPECT_NE(warnings[0].message.find("from " + Hardware::MakeInputHardware(devices_.built_in_microphone).Description()),
            std::string::npos);
  EXPECT_EQ(manager_->GetActiveCaptureHardware().id, usb.id);
}

// Values are written and then read back through the manager. The locals start at 0 and false, so
// 40 and true can only come from the calls.
TEST_P(HardwareManagerMACTest, VolumeAndMuteOfTheActiveDevices) {
  ASSERT_TRUE(manager_->SetPlayHardwareVolume(40).IsSuccess());
  int32_t volume = 0;
  ASSERT_TRUE(manager_->GetPlayHardwareVolume(&volume).IsSuccess());
  EXPECT_EQ(volume, 40);
  EXPECT_EQ(manager_->GetPlayHardwareVolumeValue(), 40);
  ASSERT_TRUE(manager_->SetCaptureHardwareMute(true).IsSuccess());
  bool muted = false;
  ASSERT_TRUE(manager_->GetCaptureHardwareMute(&muted).IsSuccess());
  EXPECT_TRUE(muted);
  EXPECT_EQ(manager_->GetCaptureHardwareDescription(),
            Hardware::MakeInputHardware(devices_.built_in_microphone).Description());
}

TEST_P(HardwareManagerMACTest, NoDevicesGiveInvalidHardware) {
  // Replaces the rig's backend with one that has no devices. The fixture's manager was built on
  // the earlier backend, so a second manager is made here to start from the empty one.
  hw::InstallBackend(std::make_shared<hw::VirtualAudioBackend>());
  HardwareManagerMAC empty;
  EXPECT_TRUE(empty.GetActiveCaptureHardware().IsInvalid());
  const DeviceErrorApple result = empty.StartCapture();
  EXPECT_EQ(result.error_code, -1);
  EXPECT_EQ(result.message, "invalid hardware");
  int32_t volume = 0;
  EXPECT_EQ(empty.GetCaptureHardwareVolume(&volume).error_code, -1);
}

// Getters run on callers' threads while the manager's queue replaces the
// records: run under ThreadSanitizer too.
TEST_P(HardwareManagerMACTest, GettersAreSafeWhileTheRecordsChange) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // An active record must be whole whenever it is read; an empty name would mean the reader
      // saw it between two states.
      EXPECT_FALSE(manager_->GetActiveCaptureHardware().name.empty());
      manager_->GetActivePlayHardware();
      manager_->GetStoredHardwareList();
      manager_->GetCaptureHardwareDescription();
    }
  });
  for (int i = 0; i < 50; ++i) {
    // Even turns select the USB microphone and odd turns the headset, so the capture record
    // changes on each of the 50 turns. The companion rule makes the play record follow, between
    // the default output and the headset.
    manager_->SelectCaptureHardware(Hardware::MakeInputHardware(i % 2 ? devices_.headset : devices_.usb_microphone));
    manager_->OnHardwarePlugged();
  }
  // The reader loops until it sees this flag, so it must be set before the join. The join in turn
  // must come before TearDown destroys the manager that the reader uses.
  done = true;
  reader.join();
}

// Each case is run once per name, so a case must either hold on both backends or skip the steps
// that one of them can't script.
INSTANTIATE_TEST_SUITE_P(Backends, HardwareManagerMACTest, ::testing::Values("virtual", "pulse"),
                         device_testing::BackendTestName);

}  // namespace hardware_manager_mac_test
}  // namespace zomirel::audio
