/*
 * Exercises the virtual backend through the free property and unit functions, from device queries
 * to capture, playout, echo, recording and backend selection. The fixture installs a manual-clock
 * backend as the current one, so units made by those functions run on its devices and time moves
 * only through AdvanceCycles. Callbacks run on a unit's I/O thread while the test body waits in
 * AdvanceCycles, and results are read after that call or after the unit is stopped. Signals,
 * faults and recorders belong to a device, so tests script the device first and then run a unit on
 * it.
 */
#include "platform/audiohw/VirtualAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "platform/DispatchQueue.h"
#include "platform/ThreadReaper.h"
#include "platform/audiohw/AudioBackendConfig.h"
#include "platform/audiohw/MicrophoneAuthorization.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/WaitUntil.h"

namespace zomirel::platform::audiohw {
namespace virtual_audio_backend_test {

// One unit bound to a device, with the callback a test gives it.
class TestUnit {
 public:
  using Body = std::function<Status(uint32_t bus, uint32_t frames, AudioBufferList* io)>;
  // Builds a one-way unit in the order create, choose direction, bind device, set format, set
  // callback. Of the statuses only the binding's is kept. Nothing runs until Start.
  TestUnit(ObjectId device, bool input, uint32_t channels, Body body, bool is_float = true) : body_(std::move(body)) {
    // Null first, so the destructor skips the disposal if creation fails without filling in a
    // handle.
    unit_ = nullptr;
    NewUnitInstance(FindNextComponent(nullptr, {kUnitTypeOutput, kUnitSubTypeHalOutput, kUnitManufacturerSystem}), &unit_);
    const uint32_t on = 1, off = 0;
    // Both directions are written explicitly, one on and the other off, so the unit either
    // captures or plays and does not depend on the defaults.
    UnitSetProperty(unit_, kUnitPropertyEnableIo, kUnitScopeInput, kInputBus, input ? &on : &off, 4);
    UnitSetProperty(unit_, kUnitPropertyEnableIo, kUnitScopeOutput, kOutputBus, input ? &off : &on, 4);
    bind_status_ = UnitSetProperty(unit_, kUnitPropertyCurrentDevice, kUnitScopeGlobal, 1, &device, 4);
    StreamDescription f;
    f.sample_rate = 48000;
    f.format_id = kFormatLinearPcm;
    f.format_flags = is_float ? kFormatFlagIsFloat | kFormatFlagIsPacked : kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
    f.bits_per_channel = is_float ? 32 : 16;
    f.channels_per_frame = channels;
    f.frames_per_packet = 1;
    // One packet is one frame, so both sizes are equal: stereo float gives 32 / 8 * 2 = 8 bytes,
    // stereo 16-bit gives 4. Samples are interleaved, so a single buffer carries all channels.
    f.bytes_per_frame = f.bytes_per_packet = f.bits_per_channel / 8 * channels;
    format_ = f;
    // The client's format belongs to the side of the bus that faces the client: the output scope
    // of the input bus for capture, the input scope of the output bus for playout.
    UnitSetProperty(unit_, kUnitPropertyStreamFormat, input ? kUnitScopeOutput : kUnitScopeInput,
                    input ? kInputBus : kOutputBus, &f, sizeof f);
    // The unit holds a raw pointer to this object, so the object must stay where it is until the
    // unit is disposed of.
    RenderCallback cb{&TestUnit::Proc, this};
    UnitSetProperty(unit_, input ? kUnitPropertySetInputCallback : kUnitPropertySetRenderCallback,
                    input ? kUnitScopeGlobal : kUnitScopeInput, input ? kInputBus : kOutputBus, &cb, sizeof cb);
  }
  // The body runs before the members are destroyed, so the unit is disposed of while body_ still
  // exists. After Forget the handle is null and there is no second disposal.
  ~TestUnit() {
    if (unit_) DisposeUnit(unit_);
  }
  // Initialization has to succeed before the start; its failing status is returned and the unit is
  // then not started.
  Status Start() {
    const Status s = UnitInitialize(unit_);
    return s != 0 ? s : UnitStart(unit_);
  }
  Unit unit() const { return unit_; }
  // For a unit that its callback disposes of.
  void Forget() { unit_ = nullptr; }
  Status bind_status() const { return bind_status_; }
  const StreamDescription& format() const { return format_; }

 private:
  // Leads from the plain function pointer the unit takes to the std::function of the test. The
  // flags and the time stamp are dropped because no body uses them.
  static Status Proc(void* ref, uint32_t*, const AudioTimeStamp*, uint32_t bus, uint32_t frames, AudioBufferList* io) {
    auto* self = static_cast<TestUnit*>(ref);
    return self->body_(bus, frames, io);
  }
  Body body_;
  Unit unit_;
  // The constructor cannot return a status, so the result of binding the device is kept here for
  // the test to ask.
  Status bind_status_ = 0;
  StreamDescription format_;
};

class VirtualAudioBackendTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so backend_ exists before it is
  // installed here and before its devices are added. Moving the declarations would break this.
  VirtualAudioBackendTest() : previous_(InstallBackend(backend_)), devices_(backend_->AddStandardDevices()) {}
  ~VirtualAudioBackendTest() override { InstallBackend(previous_); }

  // Pulls one cycle of input into a float buffer of the unit's format.
  std::vector<float> CaptureCycles(ObjectId mic, int cycles, std::vector<Status>* statuses = nullptr) {
    // Everything the callback refers to is declared before the unit and so is destroyed after it.
    std::vector<float> all;
    std::mutex mutex;
    // The callback needs the handle, which exists only once the unit is built. It is filled in
    // before Start, so no callback sees null.
    Unit self = nullptr;
    TestUnit unit(mic, true, 1, [&](uint32_t, uint32_t frames, AudioBufferList*) {
      std::vector<float> data(frames);
      AudioBufferList list;
      list.number_buffers = 1;
      list.buffers[0] = AudioBuffer{1, frames * 4, data.data()};
      // An input callback only announces that audio is there; the samples have to be pulled with
      // UnitRender. A failed render adds its status but no samples, so the length of the result
      // counts good renders only.
      const Status s = UnitRender(self, nullptr, nullptr, kInputBus, frames, &list);
      std::lock_guard<std::mutex> lock(mutex);
      if (statuses) statuses->push_back(s);
      if (s == 0) all.insert(all.end(), data.begin(), data.end());
      return s;
    });
    self = unit.unit();
    EXPECT_EQ(unit.Start(), kStatusOk);
    EXPECT_TRUE(backend_->AdvanceCycles(cycles));
    // The unit stops before the samples are returned; its object is destroyed only after the
    // result has been made.
    UnitStop(unit.unit());
    return all;
  }

  std::shared_ptr<VirtualAudioBackend> backend_ = std::make_shared<VirtualAudioBackend>(VirtualClock::kManual);
  std::shared_ptr<AudioBackend> previous_;
  StandardVirtualDevices devices_;
};

TEST_F(VirtualAudioBackendTest, StandardDevicesAreNamedAsVirtual) {
  char name[256];
  for (ObjectId id : backend_->devices()) {
    // The call may overwrite the size, so each pass starts again from the full buffer.
    uint32_t size = sizeof name;
    ASSERT_EQ(GetPropertyData(id, {kPropertyName, kScopeGlobal, 0}, &size, name), kStatusOk);
    const std::string text(name);
    if (id == devices_.loopback) {
      EXPECT_EQ(text, "Qumo Audio Device");
    } else {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(text.rfind("Virtual ", 0), 0u) << text;
    }
  }
  EXPECT_EQ(CreateEmptyBackend()->Name(), "none");
}

TEST_F(VirtualAudioBackendTest, StatusesAreDistinctAndUnknownIdsFail) {
  const std::set<Status> statuses{kStatusUnknownProperty, kStatusBadObject, kStatusBadDevice, kStatusBadPropertySize,
                                  kStatusIllegalOperation, kStatusUnsupportedOperation, kStatusBadParameter,
                                  kStatusUnitInvalidProperty, kStatusUnitInvalidParameter, kStatusUnitInvalidElement,
                                  kStatusUnitNoConnection, kStatusUnitFormatNotSupported, kStatusUnitUninitialized,
                                  kStatusUnitInvalidScope, kStatusUnitCannotDoInCurrentContext,
                                  kStatusUnitInvalidUnit, kStatusUnitNoDevice};
  // A set merges equal values, so 17 entries remain only if all 17 codes differ. Zero must not be
  // among them because it means success.
  EXPECT_EQ(statuses.size(), 17u);
  EXPECT_EQ(statuses.count(0), 0u);
  uint32_t size = 4;
  uint32_t value = 0;
  EXPECT_EQ(GetPropertyData(9999, {kPropertyTransportType, kScopeGlobal, 0}, &size, &value), kStatusBadObject);
  // A device without a data source does not report zero: the property itself is unknown there.
  EXPECT_EQ(GetPropertyData(devices_.usb_microphone, {kPropertyDataSource, kScopeInput, 0}, &size, &value),
            kStatusUnknownProperty);
  // Two bytes are too few for the four-byte transport type.
  size = 2;
  EXPECT_EQ(GetPropertyData(devices_.headset, {kPropertyTransportType, kScopeGlobal, 0}, &size, &value),
            kStatusBadPropertySize);
  const double rate = 44100;
  // The transport type can only be read, while the nominal rate just below can be written.
  EXPECT_EQ(SetPropertyData(devices_.headset, {kPropertyTransportType, kScopeGlobal, 0}, 4, &value),
            kStatusIllegalOperation);
  EXPECT_EQ(SetPropertyData(devices_.headset, {kPropertyNominalSampleRate, kScopeGlobal, 0}, sizeof rate, &rate),
            kStatusOk);
  // Ids start at 40 and the fixture adds six devices, so 9999 names none. A property call reports
  // such an id as a bad object, binding a unit to it as a bad device.
  TestUnit bad(9999, true, 1, [](uint32_t, uint32_t, AudioBufferList*) { return kStatusOk; });
  EXPECT_EQ(bad.bind_status(), kStatusBadDevice);
  EXPECT_EQ(FindNextComponent(nullptr, {kUnitTypeOutput, kUnitSubTypeVoiceProcessingIo, kUnitManufacturerSystem}),
            nullptr);
}

TEST_F(VirtualAudioBackendTest, ListenersArePostedToTheirQueue) {
  auto queue = DispatchQueue::CreateSerial("AudioHwTestQueue");
  // Written only on the queue; the test body reads it after a Sync, so it needs no lock.
  std::vector<uint32_t> heard;
  auto block = std::make_shared<const PropertyListener>([&](ObjectId, const std::vector<PropertyAddress>& a) {
    EXPECT_TRUE(queue->IsCurrent());
    heard.push_back(a.at(0).selector);
  });
  ASSERT_EQ(AddPropertyListener(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, queue, block), 0);
  ASSERT_EQ(AddPropertyListener(devices_.headset, {kPropertyNominalSampleRate, kScopeGlobal, 0}, queue, block), 0);
  EXPECT_EQ(AddPropertyListener(kSystemObject, {kPropertyDevices, kScopeGlobal, 0}, queue, nullptr),
            kStatusBadParameter);
  backend_->SetDefaultOutputDevice(devices_.headset);
  backend_->SetDefaultOutputDevice(devices_.headset);  // no change: no notice
  backend_->SetNominalSampleRate(devices_.headset, 32000);
  backend_->SetNominalSampleRate(devices_.built_in_microphone, 32000);  // not listened to
  // The queue is serial, so an empty task that has run proves that every notice posted earlier has
  // run too. Of the four changes above, two are heard.
  queue->Sync([] {});
  EXPECT_EQ(heard, (std::vector<uint32_t>{kPropertyDefaultOutputDevice, kPropertyNominalSampleRate}));
  EXPECT_EQ(RemovePropertyListener(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, queue, block), 0);
  backend_->SetDefaultOutputDevice(devices_.built_in_output);
  queue->Sync([] {});
  // The default did change, but its listener is gone, so the count stays at two.
  EXPECT_EQ(heard.size(), 2u);
  // Removing the default device moves the default and says so.
  backend_->RemoveDevice(devices_.built_in_output);
  uint32_t id = 0, size = 4;
  GetPropertyData(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, &size, &id);
  // The built-in microphone has no output, which leaves the headset as the first remaining output
  // device.
  EXPECT_EQ(id, devices_.headset);
  // The block points at this body's locals.
  EXPECT_EQ(RemovePropertyListener(devices_.headset, {kPropertyNominalSampleRate, kScopeGlobal, 0}, queue, block), 0);
  // A notice posted before the removal could still be waiting; this lets it finish while the
  // vector it writes to exists.
  queue->Sync([] {});
}

TEST_F(VirtualAudioBackendTest, InputSignalsEchoAndFailures) {
  // Tone at half scale.
  backend_->SetInputSignal(devices_.built_in_microphone, MakeToneSignal(1000, 0.5f));
  std::vector<float> tone = CaptureCycles(devices_.built_in_microphone, 3);
  // A cycle is 10 ms, which at 48000 Hz makes 480 frames.
  ASSERT_EQ(tone.size(), 3u * 480u);
  float peak = 0;
  for (float v : tone) peak = std::max(peak, std::fabs(v));
  // At 1000 Hz a period is 48 samples, so sample 12 falls on the crest of the sine and the peak
  // reaches the full amplitude.
  EXPECT_NEAR(peak, 0.5f, 0.001f);

  // Queue: played once, then silence; input volume applies.
  auto queue = std::make_shared<QueueSignal>();
  queue->Push(std::vector<float>(100, 0.8f));
  backend_->SetInputSignal(devices_.usb_microphone, queue);
  backend_->SetVolumeScalar(devices_.usb_microphone, kScopeInput, 0, 0.5f);
  std::vector<float> queued = CaptureCycles(devices_.usb_microphone, 1);
  ASSERT_EQ(queued.size(), 480u);
  // The device volume scales the signal: 0.8 * 0.5 = 0.4. Sample 99 is the last one queued and
  // sample 100 the first of the silence.
  EXPECT_FLOAT_EQ(queued[99], 0.4f);
  EXPECT_EQ(queued[100], 0.0f);

  // Injected failures: the status for n renders, then audio again.
  std::vector<Status> statuses;
  // The count is kept by the device, so it can be set before CaptureCycles makes the unit that
  // will use it up.
  backend_->FailInputRenders(devices_.built_in_microphone, kStatusUnitNoConnection, 2);
  CaptureCycles(devices_.built_in_microphone, 3, &statuses);
  EXPECT_EQ(statuses, (std::vector<Status>{kStatusUnitNoConnection, kStatusUnitNoConnection, kStatusOk}));

  // Stalls: cycles pass without callbacks.
  statuses.clear();
  backend_->StallDevice(devices_.built_in_microphone, 2);
  CaptureCycles(devices_.built_in_microphone, 3, &statuses);
  // AdvanceCycles counts stalled cycles as run, so of three cycles two pass silently and one
  // reaches the callback.
  EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(VirtualAudioBackendTest, EchoPathDelaysAndAttenuatesTheSpeaker) {
  backend_->SetEchoPath(devices_.built_in_microphone, devices_.built_in_output, 20, 0.5f);
  std::vector<float> heard;
  Unit mic_unit = nullptr;
  TestUnit mic(devices_.built_in_microphone, true, 1, [&](uint32_t, uint32_t frames, AudioBufferList*) {
    std::vector<float> data(frames);
    AudioBufferList list;
    list.number_buffers = 1;
    list.buffers[0] = AudioBuffer{1, frames * 4, data.data()};
    const Status s = UnitRender(mic_unit, nullptr, nullptr, kInputBus, frames, &list);
    // Appended whatever the status, so each callback adds 480 samples and positions in the vector
    // stay tied to cycles. Only the microphone's thread writes here, and the test reads after both
    // units have stopped.
    heard.insert(heard.end(), data.begin(), data.end());
    return s;
  });
  mic_unit = mic.unit();
  TestUnit speaker(devices_.built_in_output, false, 2, [](uint32_t, uint32_t frames, AudioBufferList* io) {
    auto* out = static_cast<float*>(io->buffers[0].data);
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = 0.6f;
    return kStatusOk;
  });
  ASSERT_EQ(mic.Start(), 0);
  ASSERT_TRUE(backend_->AdvanceCycles(1));  // the echo line starts with the mic
  ASSERT_EQ(speaker.Start(), 0);
  // One cycle at a time: the speaker is at most one cycle behind the mic.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backend_->AdvanceCycles(1));
  UnitStop(mic.unit());
  UnitStop(speaker.unit());
  // 20 ms of silence from the line, then the speaker at half level.
  ASSERT_EQ(heard.size(), 6u * 480u);
  // 20 ms at 48000 Hz are 960 frames. The last sample, heard once the speaker has come through, is
  // 0.6 * 0.5 = 0.3.
  for (size_t i = 0; i < 960; ++i) ASSERT_EQ(heard[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(heard.back(), 0.3f);
}

// An owner may let go of a unit from inside its callback: the I/O loop then
// touches nothing of the unit, and its thread is still joined.
TEST_F(VirtualAudioBackendTest, AUnitDisposedFromItsOwnCallbackEndsCleanly) {
  for (const bool input : {false, true}) {
    SCOPED_TRACE(input ? "capture" : "playout");
    std::atomic<int> calls{0};
    Unit unit = nullptr;
    TestUnit owner(input ? devices_.built_in_microphone : devices_.built_in_output, input, input ? 1 : 2,
                   [&](uint32_t, uint32_t, AudioBufferList*) {
                     DisposeUnit(unit);
                     // Counted after the disposal, so a nonzero count also tells that DisposeUnit
                     // has returned. The counter is atomic because the test polls it from another
                     // thread.
                     ++calls;
                     return kStatusOk;
                   });
    unit = owner.unit();
    ASSERT_EQ(owner.Start(), kStatusOk);
    // With the manual clock no callback runs before AdvanceCycles, so the handle is given up
    // before the callback disposes of it, and the destructor will not do so again.
    owner.Forget();
    EXPECT_TRUE(backend_->AdvanceCycles(2));
    // The cycle ends when the unit stops, a little before its disposal has
    // handed the thread over.
    ASSERT_TRUE(test::WaitUntil([&] { return calls > 0; }));
    // A thread cannot join itself, so its own callback leaves it to the reaper. Joining here makes
    // the thread count below exact instead of a matter of timing.
    ThreadReaper::JoinAll();
    // Two cycles were asked for, but the unit was gone after the first.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(test::ThreadsNamed("VirtualAudioIO"), 0);
  }
}

TEST_F(VirtualAudioBackendTest, OutputIsRecordedWithTheDeviceGain) {
  auto memory = std::make_shared<MemoryRecorder>();
  backend_->SetOutputRecorder(devices_.built_in_output, memory);
  backend_->SetMuted(devices_.built_in_output, kScopeOutput, 0, true);
  TestUnit speaker(devices_.built_in_output, false, 2, [](uint32_t, uint32_t frames, AudioBufferList* io) {
    auto* out = static_cast<int16_t*>(io->buffers[0].data);
    // 16384 / 32768 = 0.5 is what the recorder should hold at full volume.
    for (uint32_t i = 0; i < frames * 2; ++i) out[i] = 16384;
    return kStatusOk;
  }, /*is_float=*/false);
  ASSERT_EQ(speaker.Start(), 0);
  ASSERT_TRUE(backend_->AdvanceCycles(1));
  backend_->SetMuted(devices_.built_in_output, kScopeOutput, 0, false);
  ASSERT_TRUE(backend_->AdvanceCycles(1));
  UnitStop(speaker.unit());
  const auto samples = memory->samples();
  // Each cycle gives 480 stereo frames, or 960 samples, so index 960 is the first sample after
  // unmuting. The muted cycle is recorded as zeros, not left out.
  ASSERT_EQ(samples.size(), 2u * 960u);
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_FLOAT_EQ(samples[960], 0.5f);
  EXPECT_EQ(memory->channels(), 2u);
  EXPECT_EQ(memory->writes(), 2u);
}

TEST_F(VirtualAudioBackendTest, WavRecorderAndSignalRoundTrip) {
  test::ScopedTestHome home;
  const std::string path = home.root() + "/out.wav";
  std::string error;
  auto wav = WavRecorder::Create(path, &error);
  ASSERT_NE(wav, nullptr) << error;
  const std::vector<float> stereo{0.5f, 0.1f, 0.25f, 0.05f};
  wav->Write(stereo.data(), 2, 2, 48000);
  // The second write checks that samples are appended: two writes of two stereo frames make eight
  // samples.
  wav->Write(stereo.data(), 2, 2, 48000);
  std::vector<float> read;
  uint32_t channels = 0, rate = 0;
  // The recorder is still open here. The file can be read because every write also brings the
  // header up to date.
  ASSERT_TRUE(ReadWavFile(path, &read, &channels, &rate, &error)) << error;
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 48000u);
  ASSERT_EQ(read.size(), 8u);
  EXPECT_NEAR(read[0], 0.5f, 1e-4);
  // 16-bit storage rounds: 0.05 * 32767 is stored as 1638 and read back as 1638 / 32768 = 0.04999,
  // within the tolerance.
  EXPECT_NEAR(read[7], 0.05f, 1e-4);

  auto signal = MakeWavSignal(path, &error);
  ASSERT_NE(signal, nullptr) << error;
  // Six frames from a file of four, so the last two come from its start again: frame 5 repeats
  // frame 1, (0.25 + 0.05) / 2 = 0.15.
  std::vector<float> mono(6);
  signal->Fill(mono.data(), 6, 1, 48000);
  EXPECT_NEAR(mono[0], 0.3f, 1e-4);  // the channels' mean, looped
  EXPECT_NEAR(mono[1], 0.15f, 1e-4);
  EXPECT_NEAR(mono[5], 0.15f, 1e-4);
  EXPECT_EQ(MakeWavSignal(home.root() + "/missing.wav", &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Creating the file does not create its missing directories.
  EXPECT_EQ(WavRecorder::Create(home.root() + "/no/such/dir/x.wav", &error), nullptr);
}

TEST_F(VirtualAudioBackendTest, ConfigurationSelectsTheVirtualBackend) {
  std::string error;
  auto configured = CreateBackendFromConfigText(R"({"backend":"virtual","virtual":{"input":"tone"}})", &error);
  ASSERT_NE(configured, nullptr) << error;
  EXPECT_EQ(configured->Name(), "virtual");
  EXPECT_EQ(CreateBackendFromConfigText(R"({"backend":"coreaudio"})", &error), nullptr);
  EXPECT_EQ(error, "backend \"coreaudio\" is not part of this build");
  // Malformed text, and below it an unknown clock, are refused outright; neither falls back to a
  // default backend.
  EXPECT_EQ(CreateBackendFromConfigText("[", &error), nullptr);
  EXPECT_EQ(CreateBackendFromConfigText(R"({"backend":"virtual","virtual":{"clock":"fast"}})", &error), nullptr);

  // No configuration file and, in a test, no sound server to find: the
  // virtual devices.
  test::ScopedTestHome home;
  // With nothing installed, CurrentBackend has to choose by itself. The fixture's destructor still
  // puts the previous backend back.
  InstallBackend(nullptr);
  EXPECT_EQ(CurrentBackend()->Name(), "virtual");
  uint32_t size = 0;
  EXPECT_EQ(GetPropertyDataSize(kSystemObject, {kPropertyDevices, kScopeGlobal, 0}, &size), 0);
  EXPECT_GT(size, 0u);
}

TEST(MicrophoneAuthorizationTest, GrantedByDefaultAndSettableByTests) {
  EXPECT_EQ(MicrophoneAuthorizationStatus(), MicrophoneAuthorization::kAuthorized);
  bool granted = false;
  RequestMicrophoneAccess([&](bool g) { granted = g; });
  // The answer is checked right after the request, so the callback has to run before the request
  // returns.
  EXPECT_TRUE(granted);
  for (auto status : {MicrophoneAuthorization::kDenied, MicrophoneAuthorization::kRestricted}) {
    SetMicrophoneAuthorizationForTesting(status);
    RequestMicrophoneAccess([&](bool g) { granted = g; });
    EXPECT_FALSE(granted);
    EXPECT_EQ(MicrophoneAuthorizationStatus(), status);
  }
  // Asking settles an undetermined state as authorized. That also leaves the state as this test
  // found it, for the tests that follow.
  SetMicrophoneAuthorizationForTesting(MicrophoneAuthorization::kNotDetermined);
  RequestMicrophoneAccess([&](bool g) { granted = g; });
  EXPECT_TRUE(granted);
  EXPECT_EQ(MicrophoneAuthorizationStatus(), MicrophoneAuthorization::kAuthorized);
}

}  // namespace
}  // namespace zomirel::platform::audiohw
