/*
 * Tests how hardware changes travel from a virtual backend through the observers to their
 * callbacks, and how the callback adapter passes calls to a delegate. The observers deliver on a
 * serial queue, so a test changes the backend, drains the queue and then checks counters or
 * reported events. Volume changes are found by polling, which the fake clock moves forward without
 * real waiting. The adapter test at the end needs neither hardware nor queue, because the adapter
 * forwards directly.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwarePropertyObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsLifelongObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/HardwareManagerMAC.h"
#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace audio_hardware_observers_test {

namespace hw = platform::audiohw;

// The counters are atomic because they are raised on the queue and read by the test's own thread.
class LifelongCounts : public HardwareSystemNotificationsLifeLongCallback {
 public:
  void OnHardwarePlugged() override { ++plugged; }
  void OnSystemSelectedCaptureHardwareChanged() override { ++capture; }
  void OnSystemSelectedPlayHardwareChanged() override { ++play; }
  std::atomic<int> plugged{0}, capture{0}, play{0};
};

class ObserversTest : public device_testing::VirtualHardwareTest {
 protected:
  // Declared before the queue so that it outlives it.
  zomirel::test::FakeClock clock_;
  std::shared_ptr<platform::DispatchQueue> queue_ = platform::DispatchQueue::CreateSerial("AudioDeviceTestQueue");
  void Drain() {
    // On a serial queue an empty synchronous task returns after the tasks queued before it have
    // run, so notices already queued have been delivered by then.
    queue_->Sync([] {});
  }
};

TEST_F(ObserversTest, PropertyObserverWithoutBlockListensToNothing) {
  AudioHardwarePropertyObserver observer(queue_);
  // A missing block is not an error: the result is 0, the same as for a successful start.
  EXPECT_EQ(observer.Start(hw::kSystemObject, {hw::kPropertyDevices, hw::kScopeGlobal, 0}, nullptr), 0);
  // A missing queue is treated in the same way, even though a block is given.
  AudioHardwarePropertyObserver no_queue(nullptr);
  int calls = 0;
  EXPECT_EQ(no_queue.Start(hw::kSystemObject, {hw::kPropertyDevices, hw::kScopeGlobal, 0},
                           [&](hw::ObjectId, const std::vector<hw::PropertyAddress>&) { ++calls; }),
            0);
  // Changes the device list, the property that both observers were asked to watch, so a listener
  // left behind by mistake would raise the count.
  backend_->AddDevice({"Virtual Extra", hw::kTransportUsb, 1, 0});
  Drain();
  EXPECT_EQ(calls, 0);
  // An unknown object is the backend's error.
  EXPECT_EQ(observer.Start(9999, {hw::kPropertyNominalSampleRate, hw::kScopeGlobal, 0},
                           [](hw::ObjectId, const std::vector<hw::PropertyAddress>&) {}),
            hw::kStatusBadObject);
}

TEST_F(ObserversTest, PropertyObserverStopsListening) {
  AudioHardwarePropertyObserver observer(queue_);
  std::atomic<int> calls{0};
  ASSERT_EQ(observer.Start(hw::kSystemObject, {hw::kPropertyDevices, hw::kScopeGlobal, 0},
                           [&](hw::ObjectId object, const std::vector<hw::PropertyAddress>& addresses) {
                             // Checks that the block runs on the queue given to the observer and
                             // not on the thread that changed the backend.
                             EXPECT_TRUE(queue_->IsCurrent());
                             EXPECT_EQ(object, hw::kSystemObject);
                             EXPECT_EQ(addresses.at(0).selector, hw::kPropertyDevices);
                             ++calls;
                           }),
            0);
  const hw::ObjectId extra = backend_->AddDevice({"Virtual Extra", hw::kTransportUsb, 1, 0});
  Drain();
  EXPECT_EQ(calls, 1);
  observer.Stop();
  // Removing the device changes the list again, so the count would reach 2 if the observer were
  // still listening.
  backend_->RemoveDevice(extra);
  Drain();
  EXPECT_EQ(calls, 1);
}

TEST_F(ObserversTest, LifelongObserverDropsEarlyNotificationsThenForwards) {
  auto observer = AudioHardwareSystemNotificationsLifelongObserver::Create(queue_);
  EXPECT_TRUE(observer->is_app_active());
  EXPECT_FALSE(observer->is_interrupted());
  backend_->AddDevice({"Virtual Early", hw::kTransportUsb, 1, 0});
  LifelongCounts counts;
  // Lets the early notice run while no callback is set. It is dropped and not kept, so the count
  // is still 0 after SetCallback.
  Drain();
  observer->SetCallback(&counts);
  EXPECT_EQ(counts.plugged, 0);
  backend_->AddDevice({"Virtual Late", hw::kTransportUsb, 1, 2});
  // The headset has both directions and can become the default input as well as the default
  // output, which must raise a separate counter for each.
  backend_->SetDefaultInputDevice(devices_.headset);
  backend_->SetDefaultOutputDevice(devices_.headset);
  Drain();
  EXPECT_EQ(counts.plugged, 1);
  EXPECT_EQ(counts.capture, 1);
  EXPECT_EQ(counts.play, 1);
  observer.reset();  // a notification queued now finds it gone
  backend_->SetDefaultInputDevice(devices_.built_in_microphone);
  Drain();
  EXPECT_EQ(counts.capture, 1);
}

TEST_F(ObserversTest, LifelongObserverDrivesTheManager) {
  auto manager = std::make_unique<HardwareManagerMAC>();
  auto observer = AudioHardwareSystemNotificationsLifelongObserver::Create(queue_);
  // The manager itself is the callback, given as a raw pointer, so it has to outlive the observer.
  observer->SetCallback(manager.get());
  backend_->SetDefaultInputDevice(devices_.usb_microphone);
  Drain();
  // The active capture device must follow the system's choice with no direct call to the manager.
  EXPECT_EQ(manager->GetActiveCaptureHardware().id, devices_.usb_microphone);
  // The observer goes first, and the queue is drained while the manager still exists, so that a
  // late notice cannot reach a destroyed callback.
  observer.reset();
  Drain();
}

TEST_F(ObserversTest, OneVolumeTimerForCaptureAndPlay) {
  auto observer = AudioHardwareSystemNotificationsObserver::Create(queue_);
  const Hardware mic = Hardware::MakeInputHardware(devices_.built_in_microphone);
  const Hardware speaker = Hardware::MakeOutputHardware(devices_.built_in_output);
  // The observer's start and stop calls are made on its own queue, where its notices run as well.
  queue_->Sync([&] {
    observer->StartCaptureObservation(speaker);  // wrong direction: nothing
    EXPECT_FALSE(observer->has_volume_timer());
    observer->StartCaptureObservation(mic);
    EXPECT_TRUE(observer->has_volume_timer());
    observer->StartPlayObservation(speaker);
    observer->StopCaptureObservation();
    // Play is still being observed, so the shared timer must survive the end of capture
    // observation. It goes when the second of the two stops.
    EXPECT_TRUE(observer->has_volume_timer());
    observer->StopPlayObservation();
    EXPECT_FALSE(observer->has_volume_timer());
  });
}

TEST_F(ObserversTest, ChangedVolumeIsReportedOnceWithinTwoSeconds) {
  auto manager = std::make_unique<HardwareManagerMAC>();
  auto observer = AudioHardwareSystemNotificationsObserver::Create(queue_);
  observer->SetCallback(manager.get());
  queue_->Sync([&] {
    observer->StartCaptureObservation(manager->GetActiveCaptureHardware());
    observer->StartPlayObservation(manager->GetActivePlayHardware());
  });
  // Lets the first poll run before the volume changes, so that it takes place with the original
  // value.
  Drain();
  EXPECT_TRUE(events_->WithCode(10002).empty());  // the first poll finds no change
  backend_->SetVolumeScalar(devices_.built_in_microphone, hw::kScopeInput, 0, 0.3f);
  // One millisecond short of the 2000 ms period, so the change must not be reported yet. The next
  // step of 1 ms completes the period, and the scalar 0.3 is reported as 30.
  clock_.AdvanceMs(1999);
  Drain();
  EXPECT_TRUE(events_->WithCode(10002).empty());
  clock_.AdvanceMs(1);
  Drain();
  auto reported = events_->WithCode(10002);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "audio|Event|local|AudioDevice: set hardware(system) capture volume 30");
  // Capture and play have separate event codes, and a change of the microphone must not appear as
  // a play event.
  EXPECT_TRUE(events_->WithCode(10007).empty());
  // Three more periods pass with the same volume, to show that a report follows a change and not
  // each poll.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(2000);
    Drain();
  }
  EXPECT_EQ(events_->WithCode(10002).size(), 1u);  // unchanged: nothing more
  backend_->SetVolumeScalar(devices_.built_in_output, hw::kScopeOutput, 0, 0.7f);
  clock_.AdvanceMs(2000);
  Drain();
  reported = events_->WithCode(10007);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "audio|Event|local|AudioDevice: set hardware(system) play volume 70");
  queue_->Sync([&] {
    observer->StopCaptureObservation();
    observer->StopPlayObservation();
  });
}

TEST_F(ObserversTest, RateChangeOfTheObservedDeviceReachesTheManager) {
  auto manager = std::make_unique<HardwareManagerMAC>();
  auto observer = AudioHardwareSystemNotificationsObserver::Create(queue_);
  observer->SetCallback(manager.get());
  queue_->Sync([&] {
    // Capture is started first, so that the rate change concerns a device the manager is using.
    ASSERT_TRUE(manager->StartCapture().IsSuccess());
    observer->StartCaptureObservation(manager->GetActiveCaptureHardware());
  });
  backend_->SetNominalSampleRate(devices_.built_in_microphone, 16000);
  Drain();
  // One change of the rate must lead to exactly one event.
  EXPECT_EQ(events_->WithCode(10031).size(), 1u);
  queue_->Sync([&] {
    // Observation ends before the capture does, so no further notice about the device arrives
    // while the manager stops it.
    observer->StopCaptureObservation();
    manager->StopCapture();
  });
}

// Writes each call down as text, with the code or the hardware name, so that one comparison covers
// order, arguments and number of calls. It needs no lock because the adapter calls it on the
// test's own thread.
class RecordingDelegate : public AudioHardwareDelegate {
 public:
  void onCaptureData(AudioFrame*) override { calls.push_back("capture"); }
  void onGetDatatoPlay(AudioFrame*) override { calls.push_back("play"); }
  void onAudioUnitEvent(const DeviceErrorApple& e) override { calls.push_back("event " + std::to_string(e.event_code)); }
  void onAudioUnitError(const DeviceErrorApple& e) override { calls.push_back("error " + std::to_string(e.event_code)); }
  void onChangeNewCaptureHardwareSuccessfully(const Hardware& h) override { calls.push_back("capture to " + h.name); }
  void onChangePlayHardwareSuccessfully(const Hardware& h) override { calls.push_back("play to " + h.name); }
  void onHardwarePluggedIn(const Hardware& h) override { calls.push_back("in " + h.name); }
  void onHardwarePluggedOut(const Hardware& h) override { calls.push_back("out " + h.name); }
  std::vector<std::string> calls;
};

TEST(AudioHardwareCallbackAdapterTest, ForwardsToTheDelegateWhileBothExist) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto adapter = AudioHardwareCallbackAdapter::Create(delegate);
  // Left without a buffer, since the delegate records the call and does not look into the frame.
  AudioFrame frame;
  Hardware headset;
  headset.name = "H";
  DeviceErrorApple event;
  event.event_code = 2027;
  adapter->getCaptureDataCallback()->OnAudioUnitCaptureData(&frame);
  adapter->getPlayDataCallback()->OnAudioUnitPlayData(&frame);
  HardwareManagerEventCallback* events = adapter->getEventCallback();
  events->notifyAudioUnitEvent(event);
  // The same object is used again with another code, so that the event and the error can be told
  // apart in the list.
  event.event_code = 10050;
  events->notifyAudioUnitError(event);
  events->notifyInUseCaptureHardwareChangedSuccessfully(headset);
  events->notifyInUsePlayHardwareChangedSuccessfully(headset);
  events->notifyHardwarePluggedIn(headset);
  events->notifyHardwarePluggedOut(headset);
  // Comparing the whole list also catches a call that was forwarded twice or to the wrong method.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"capture", "play", "event 2027", "error 10050", "capture to H",
                                                        "play to H", "in H", "out H"}));
  // This was the last strong reference, because the adapter holds the delegate weakly, so the
  // delegate is destroyed here while the adapter lives on.
  delegate.reset();
  events->notifyHardwarePluggedIn(headset);  // delegate gone: nothing, no crash
}

}  // namespace
}  // namespace zomirel::audio
