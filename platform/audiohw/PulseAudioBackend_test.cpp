/*
 * Exercises the PulseAudio backend against a private PulseAudio server: device lists, defaults,
 * volumes, listeners, streaming units, loss of the server and the choice of backend. The fixture
 * waits for the backend to connect and installs it, so that the free property and unit functions
 * reach it; without a server the tests are skipped. Devices are made by loading null sinks and
 * sources as server modules, and their ids are found through the module's index. Audio callbacks
 * come on I/O threads and notices on a dispatch queue, so results are collected under a mutex or
 * in atomics and awaited with a bound. Whatever a callback points into is declared before its unit
 * and so outlives it.
 */
#include "platform/audiohw/PulseAudioBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <vector>
#include <string>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"
#include "platform/audiohw/AudioBackendConfig.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestHome.h"
#include "tests/support/ThreadsNamed.h"

namespace zomirel::platform::audiohw {
namespace pulse_audio_backend_test {

// Longer than the backend's own bounds: one server wait (5 s) or several reconnect attempts (one
// every 2 s) fit in it.
constexpr auto kLimit = std::chrono::seconds(10);
constexpr uint32_t kRate = 48000;
// 48000 / 100 = 480 frames, the 10 ms cycle of kCycleMs at this rate.
constexpr uint32_t kCycleFrames = kRate / 100;

// Waits (bounded) until `done` holds; the mutex guards what it reads.
bool WaitFor(std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& done) {
  // `done` runs with the mutex held, so it must not lock it again. The result is its last value:
  // false means the limit passed without it holding.
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, kLimit, done);
}

// One unit on a device with float PCM at 48 kHz, calling `body` each cycle.
class PulseTestUnit {
 public:
  using Body = std::function<void(Unit unit, uint32_t frames, AudioBufferList* io)>;
  // Statuses of the property calls are not checked here; a device that cannot be bound shows up as
  // the status of Start. The backend under test must already be installed, as the component is
  // looked up at once.
  PulseTestUnit(ObjectId device, bool input, uint32_t channels, Body body) : body_(std::move(body)) {
    NewUnitInstance(FindNextComponent(nullptr, {kUnitTypeOutput, kUnitSubTypeHalOutput, kUnitManufacturerSystem}),
                    &unit_);
    const uint32_t on = 1, off = 0;
    // One direction is switched on and the other off, so a unit either captures or plays, also on
    // a device that can do both.
    UnitSetProperty(unit_, kUnitPropertyEnableIo, kUnitScopeInput, kInputBus, input ? &on : &off, 4);
    UnitSetProperty(unit_, kUnitPropertyEnableIo, kUnitScopeOutput, kOutputBus, input ? &off : &on, 4);
    UnitSetProperty(unit_, kUnitPropertyCurrentDevice, kUnitScopeGlobal, 1, &device, 4);
    StreamDescription f;
    f.sample_rate = kRate;
    f.format_id = kFormatLinearPcm;
    f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    f.bits_per_channel = 32;
    f.channels_per_frame = channels;
    f.frames_per_packet = 1;
    // Interleaved packed float: 4 bytes for each channel, so 8 bytes a frame in stereo, and with
    // one frame to a packet the packet is as large.
    f.bytes_per_frame = f.bytes_per_packet = 4 * channels;
    // The format is set on the side of the unit that faces the client: what leaves the input bus
    // when capturing, what enters the output bus when playing.
    UnitSetProperty(unit_, kUnitPropertyStreamFormat, input ? kUnitScopeOutput : kUnitScopeInput,
                    input ? kInputBus : kOutputBus, &f, sizeof f);
    // The callback keeps this object's address, so the object must stay where it is while the unit
    // can still call back.
    RenderCallback cb{&PulseTestUnit::Proc, this};
    UnitSetProperty(unit_, input ? kUnitPropertySetInputCallback : kUnitPropertySetRenderCallback,
                    input ? kUnitScopeGlobal : kUnitScopeInput, input ? kInputBus : kOutputBus, &cb, sizeof cb);
  }
  // Disposes of the unit while `body_` still exists, since members are destroyed after this body.
  // After Forget there is nothing left to dispose of.
  ~PulseTestUnit() {
    if (unit_) DisposeUnit(unit_);
  }
  Status Start() {
    // A failed initialization is returned as it is and the unit is not started, so a test sees the
    // first error.
    const Status s = UnitInitialize(unit_);
    return s != 0 ? s : UnitStart(unit_);
  }
  Status Stop() { return UnitStop(unit_); }
  Unit unit() const { return unit_; }
  // For a unit that its callback disposes of.
  void Forget() { unit_ = nullptr; }

 private:
  static Status Proc(void* ref, uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames, AudioBufferList* io) {
    // Once `body_` returns nothing more of the unit is used, which lets a body dispose of the unit
    // it is called for.
    auto* self = static_cast<PulseTestUnit*>(ref);
    self->body_(self->unit_, frames, io);
    return kStatusOk;
  }
  Body body_;
  Unit unit_ = nullptr;
};

// What a capture unit got: every render's status and the samples.
struct Captured {
  // Guards the vectors and the flag below, which the I/O thread writes while the test thread
  // reads.
  std::mutex mutex;
  std::condition_variable cv;
  // Gets an entry for each callback, failed renders included, and so does `frames`; `samples`
  // grows on success alone.
  std::vector<Status> statuses;
  std::vector<float> samples;
  std::vector<uint32_t> frames;
  bool on_io_thread = true;

  PulseTestUnit::Body Body() {
    // Captures this object by pointer, so a Captured has to be declared before the unit that uses
    // its body.
    return [this](Unit unit, uint32_t n, AudioBufferList*) {
      std::vector<float> data(n);
      AudioBufferList list;
      list.number_buffers = 1;
      // One mono buffer of n floats, n * 4 bytes: 1920 bytes for a cycle of 480 frames. The unit
      // therefore has to be made with one channel.
      list.buffers[0] = AudioBuffer{1, n * 4, data.data()};
      // An input callback only announces data; the samples are fetched here into the body's own
      // buffer, which is why the callback's list is ignored.
      const Status s = UnitRender(unit, nullptr, nullptr, kInputBus, n, &list);
      // Has to be asked on the calling thread itself, as it names the thread that runs the
      // callback.
      const bool named = CurrentThreadName() == "PulseAudioIO";
      {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(s);
        frames.push_back(n);
        // Once false it stays false, so a single callback from another thread is still seen at the
        // end.
        on_io_thread = on_io_thread && named;
        if (s == kStatusOk) samples.insert(samples.end(), data.begin(), data.end());
      }
      cv.notify_all();
    };
  }
};

// Whether the last `window` samples hold a tone of `hz` at about `level`:
// its peak, and the zero crossings a sine of that frequency makes.
bool HoldsTone(const std::vector<float>& samples, size_t window, double hz, float level) {
  // Too few samples is "not yet" rather than an error, so this can serve as a wait condition while
  // capture goes on.
  if (samples.size() < window) return false;
  float peak = 0;
  int crossings = 0;
  for (size_t i = samples.size() - window; i < samples.size(); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
    // The first sample of the window has no predecessor in it; without the check, a window as long
    // as the whole vector would read index -1.
    if (i > samples.size() - window && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  // A sine crosses zero twice a period: 1000 Hz over 4800 samples at 48 kHz gives 2 * 1000 * 4800
  // / 48000 = 200 crossings.
  const double expected = 2.0 * hz * static_cast<double>(window) / kRate;
  // The peak may be off by less than 0.05 and the count by 3, which leaves room for conversion and
  // for where the window cuts the wave. Silence fails on both.
  return std::fabs(peak - level) < 0.05f && std::fabs(crossings - expected) <= 3;
}

// Polls a state that only the backend's own thread changes, at most kLimit.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // The state is looked at before the clock, so one that already holds returns at once. `done`
  // runs on the caller's thread with no lock held.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gives each test its own server and backend. Members are destroyed in reverse order, so the
// backend goes before the server it talks to.
class PulseAudioBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body out, but TearDown still runs; `installed_` is then false
    // and the installed backend stays as it was.
    if (!server_.started()) GTEST_SKIP() << "no private PulseAudio server could start: " << server_.failure();
    backend_ = std::make_shared<PulseAudioBackend>(server_.address());
    // The backend waits a bounded time for the first device list and then
    // keeps trying; a loaded machine may start the private server slower.
    ASSERT_TRUE(Eventually([&] { return backend_->connected(); }));
    previous_ = InstallBackend(backend_);
    installed_ = true;
  }
  void TearDown() override {
    // Puts the earlier backend back, so that later tests in the process do not reach this one's
    // server.
    if (installed_) InstallBackend(previous_);
  }

  // The device a module made, once the backend lists it.
  ObjectId DeviceOfModule(uint32_t module) {
    for (ObjectId id : backend_->devices()) {
      for (uint32_t m : backend_->ModulesOfDevice(id)) {
        if (m == module) return id;
      }
    }
    // 0 stands for "no device"; real ids start at kFirstDeviceId.
    return 0;
  }
  ObjectId AddNullSink(const std::string& name, const std::string& properties, uint32_t* module = nullptr) {
    // The single quotes keep a property list with spaces and double quotes together as one module
    // argument, as in sink_properties='device.description="USB Speaker" device.bus=usb'.
    const uint32_t index = backend_->LoadModule(
        "module-null-sink", "sink_name=" + name + " rate=48000 sink_properties='" + properties + "'");
    EXPECT_NE(index, PulseAudioBackend::kPulseNoModule) << name;
    if (module) *module = index;
    // Needs no wait of its own: LoadModule returns once the device list includes what the module
    // made.
    return DeviceOfModule(index);
  }
  template <typename T>
  T Read(ObjectId object, uint32_t selector, uint32_t scope = kScopeGlobal, uint32_t element = 0) {
    // Zero-initialized because a failed read is reported without ending the test, and the caller
    // still gets a defined value.
    T value{};
    uint32_t size = sizeof value;
    EXPECT_EQ(GetPropertyData(object, {selector, scope, element}, &size, &value), kStatusOk)
        << object << " " << selector;
    return value;
  }
  std::string Name(ObjectId id) {
    // Zeroed, so a failed read gives an empty name that matches no device looked for.
    char name[256] = {};
    uint32_t size = sizeof name;
    GetPropertyData(id, {kPropertyName, kScopeGlobal, 0}, &size, name);
    return name;
  }
  uint32_t Channels(ObjectId id, uint32_t scope) {
    AudioBufferList list;
    uint32_t size = sizeof list;
    // A failed read also counts as 0 channels, so an expected 0 does not tell "no stream" from "no
    // answer".
    if (GetPropertyData(id, {kPropertyStreamConfiguration, scope, 0}, &size, &list) != kStatusOk) return 0;
    return list.number_buffers ? list.buffers[0].number_channels : 0;
  }

  test::PulseAudioServer server_;
  std::shared_ptr<PulseAudioBackend> backend_;
  std::shared_ptr<AudioBackend> previous_;
  bool installed_ = false;
};

TEST_F(PulseAudioBackendTest, NullSinksAndSourcesMapToDevices) {
  const ObjectId loop = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  const ObjectId builtin = AddNullSink("builtin", "device.description=\"Built-in Output\" device.bus=pci");
  uint32_t usb_module = 0;
  const ObjectId usb = AddNullSink("usb", "device.description=\"USB Speaker\" device.bus=usb", &usb_module);
  const uint32_t mic_module =
      backend_->LoadModule("module-null-source", "source_name=mic rate=48000 channels=1 description=Microphone");
  const ObjectId mic = DeviceOfModule(mic_module);
  ASSERT_TRUE(loop && builtin && usb && mic);
  // Compared in order: the list follows the order in which the devices appeared.
  EXPECT_EQ(backend_->devices(), (std::vector<ObjectId>{loop, builtin, usb, mic}));
  EXPECT_GT(loop, kSystemObject);

  EXPECT_EQ(Name(loop), "Qumo Audio Device");
  EXPECT_EQ(Read<uint32_t>(loop, kPropertyTransportType), kTransportVirtual);
  EXPECT_EQ(Read<uint32_t>(builtin, kPropertyTransportType), kTransportBuiltIn);
  EXPECT_EQ(Read<uint32_t>(usb, kPropertyTransportType), kTransportUsb);
  EXPECT_EQ(Read<uint32_t>(mic, kPropertyTransportType), kTransportVirtual);
  // The loopback device's monitor is its input; a real sink's monitor is none.
  EXPECT_EQ(Channels(loop, kScopeInput), 2u);
  EXPECT_EQ(Channels(loop, kScopeOutput), 2u);
  EXPECT_EQ(Channels(builtin, kScopeInput), 0u);
  EXPECT_EQ(Channels(mic, kScopeInput), 1u);
  EXPECT_EQ(Channels(mic, kScopeOutput), 0u);
  EXPECT_EQ(Read<double>(usb, kPropertyNominalSampleRate, kScopeOutput), 48000.0);
  EXPECT_FALSE(HasProperty(usb, {kPropertyDataSource, kScopeOutput, 0}));  // no ports

  // Defaults are the server's, and settable.
  const ObjectId out = usb;
  ASSERT_EQ(SetPropertyData(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, 4, &out), kStatusOk);
  EXPECT_EQ(Read<ObjectId>(kSystemObject, kPropertyDefaultOutputDevice), usb);
  ASSERT_EQ(SetPropertyData(kSystemObject, {kPropertyDefaultInputDevice, kScopeGlobal, 0}, 4, &mic), kStatusOk);
  EXPECT_EQ(Read<ObjectId>(kSystemObject, kPropertyDefaultInputDevice), mic);
  // The built-in sink has no input channels (checked above), so it is refused as default input.
  EXPECT_EQ(SetPropertyData(kSystemObject, {kPropertyDefaultInputDevice, kScopeGlobal, 0}, 4, &builtin),
            kStatusBadDevice);

  // Volume: element 0 the mean, 1 and 2 the channels; mute on element 0.
  const float whole = 0.4f, left = 0.2f;
  ASSERT_EQ(SetPropertyData(usb, {kPropertyVolumeScalar, kScopeOutput, 0}, 4, &whole), kStatusOk);
  EXPECT_FLOAT_EQ(Read<float>(usb, kPropertyVolumeScalar, kScopeOutput, 0), 0.4f);
  ASSERT_EQ(SetPropertyData(usb, {kPropertyVolumeScalar, kScopeOutput, 1}, 4, &left), kStatusOk);
  EXPECT_FLOAT_EQ(Read<float>(usb, kPropertyVolumeScalar, kScopeOutput, 1), 0.2f);
  EXPECT_FLOAT_EQ(Read<float>(usb, kPropertyVolumeScalar, kScopeOutput, 2), 0.4f);
  // Channel 1 is now 0.2 and channel 2 still 0.4, so element 0 reads their mean, (0.2 + 0.4) / 2 =
  // 0.3.
  EXPECT_FLOAT_EQ(Read<float>(usb, kPropertyVolumeScalar, kScopeOutput, 0), 0.3f);
  const uint32_t muted = 1;
  ASSERT_EQ(SetPropertyData(mic, {kPropertyMute, kScopeInput, 0}, 4, &muted), kStatusOk);
  EXPECT_EQ(Read<uint32_t>(mic, kPropertyMute, kScopeInput), 1u);
  EXPECT_FALSE(HasProperty(mic, {kPropertyMute, kScopeInput, 1}));
  // The microphone is mono, so there is no second channel to have a volume.
  EXPECT_FALSE(HasProperty(mic, {kPropertyVolumeScalar, kScopeInput, 2}));

  // A device that leaves takes its id along; one like it that comes back
  // is a new device.
  ASSERT_TRUE(backend_->UnloadModule(usb_module));
  EXPECT_EQ(backend_->devices(), (std::vector<ObjectId>{loop, builtin, mic}));
  uint32_t size = 4, value = 0;
  EXPECT_EQ(GetPropertyData(usb, {kPropertyTransportType, kScopeGlobal, 0}, &size, &value), kStatusBadObject);
  const ObjectId again = AddNullSink("usb", "device.description=\"USB Speaker\" device.bus=usb");
  // `mic` had the highest id so far; a larger one shows that the freed id of the first USB sink
  // was not taken again.
  EXPECT_GT(again, mic);
}

// The stand-in for restarting the audio daemon: the driver's device comes
// and goes as a null sink, and the real default output stays the default.
TEST_F(PulseAudioBackendTest, RescanMakesAndDropsTheDriversDevice) {
  const ObjectId builtin = AddNullSink("builtin", "device.description=\"Built-in Output\" device.bus=pci");
  ASSERT_NE(builtin, 0u);
  // Chosen before the rescan, so the check below can show that the driver's new sink did not take
  // over as default.
  ASSERT_EQ(SetPropertyData(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, sizeof builtin, &builtin),
            kStatusOk);
  auto driver = [&] {
    for (ObjectId id : backend_->devices()) {
      if (Name(id) == kLoopbackDriverDeviceName) return id;
    }
    return ObjectId{0};
  };
  ASSERT_EQ(RescanLoopbackDriver({true, 48000, 2}), kStatusOk);
  // Waits for a reload that started after the rescan, so the list read next cannot be an older
  // one.
  ASSERT_TRUE(backend_->Refresh());
  const ObjectId made = driver();
  ASSERT_NE(made, 0u);
  EXPECT_EQ(Read<uint32_t>(made, kPropertyTransportType), kTransportVirtual);
  EXPECT_EQ(Channels(made, kScopeInput), 2u);
  EXPECT_EQ(Read<ObjectId>(kSystemObject, kPropertyDefaultOutputDevice), builtin);
  // A second rescan keeps the one device.
  ASSERT_EQ(RescanLoopbackDriver({true, 48000, 2}), kStatusOk);
  ASSERT_TRUE(backend_->Refresh());
  // The built-in sink and the driver's; a second null sink would make it three.
  EXPECT_EQ(backend_->devices().size(), 2u);

  ASSERT_EQ(RescanLoopbackDriver({false, 48000, 2}), kStatusOk);
  ASSERT_TRUE(backend_->Refresh());
  EXPECT_EQ(driver(), 0u);
  EXPECT_EQ(backend_->devices(), (std::vector<ObjectId>{builtin}));
}

TEST_F(PulseAudioBackendTest, ListenersHearChangesAndBurstsCoalesce) {
  auto queue = DispatchQueue::CreateSerial("PulseTestQueue");
  std::mutex mutex;
  std::condition_variable cv;
  std::map<uint32_t, int> heard;
  std::atomic<int> rate_notices{0};
  // One block serves all three properties, so calls are counted by the selector of the first
  // address they bring.
  auto block = std::make_shared<const PropertyListener>([&](ObjectId, const std::vector<PropertyAddress>& a) {
    std::lock_guard<std::mutex> lock(mutex);
    ++heard[a.at(0).selector];
    cv.notify_all();
  });
  // The blocks point at this body's locals: however the body ends, they are taken off and any notice
  // already on the queue has run before those locals go.
  struct Unlisten {
    struct Listened {
      ObjectId object;
      PropertyAddress address;
      PropertyListenerBlock block;
    };
    std::vector<Listened> listened;
    std::shared_ptr<DispatchQueue> queue;
    ~Unlisten() {
      // Removal comes before the drain: the other way round, a notice could be posted after the
      // Sync and run once the locals are gone.
      for (const Listened& l : listened) RemovePropertyListener(l.object, l.address, queue, l.block);
      queue->Sync([] {});
    }
  } unlisten{{}, queue};
  for (uint32_t selector : {kPropertyDevices, kPropertyDefaultInputDevice, kPropertyDefaultOutputDevice}) {
    ASSERT_EQ(AddPropertyListener(kSystemObject, {selector, kScopeGlobal, 0}, queue, block), kStatusOk);
    unlisten.listened.push_back({kSystemObject, {selector, kScopeGlobal, 0}, block});
  }
  // Held up on its queue, a whole burst reaches each listener once.
  std::mutex gate;
  // Held by the test thread, it blocks the task queued next and with it the serial queue, so
  // notices pile up behind that task while the devices change.
  gate.lock();
  queue->Async([&] { std::lock_guard<std::mutex> wait(gate); });
  const ObjectId first = AddNullSink("a", "device.description=A");
  AddNullSink("b", "device.description=B");
  const ObjectId third = AddNullSink("c", "device.description=C");
  ASSERT_EQ(SetPropertyData(kSystemObject, {kPropertyDefaultOutputDevice, kScopeGlobal, 0}, 4, &third), kStatusOk);
  gate.unlock();
  // Queued behind the held task and the waiting notices, so when it returns they have run and the
  // counts are final.
  queue->Sync([] {});
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Three new sinks and a change of default still make one call for each property. The whole map
    // is compared, so a call for another selector would fail as well.
    EXPECT_EQ(heard, (std::map<uint32_t, int>{
                         {kPropertyDevices, 1}, {kPropertyDefaultInputDevice, 1}, {kPropertyDefaultOutputDevice, 1}}));
    heard.clear();
  }
  // The default moves back to a sink that stays when its sink goes.
  ASSERT_TRUE(backend_->UnloadModule(backend_->ModulesOfDevice(third).at(0)));
  // The counts were cleared above, so 1 is this unload alone. Looking up an absent selector adds
  // it as 0, which is harmless here.
  EXPECT_TRUE(WaitFor(mutex, cv, [&] { return heard[kPropertyDevices] == 1 && heard[kPropertyDefaultOutputDevice] == 1; }));

  // A rate change: a stream at 44.1 kHz makes the idle sink follow it.
  auto rate_block = std::make_shared<const PropertyListener>([&](ObjectId, const std::vector<PropertyAddress>&) {
    ++rate_notices;
    cv.notify_all();
  });
  ASSERT_EQ(AddPropertyListener(first, {kPropertyNominalSampleRate, kScopeGlobal, 0}, queue, rate_block), kStatusOk);
  // Registered for removal like the others, as this block also points at locals.
  unlisten.listened.push_back({first, {kPropertyNominalSampleRate, kScopeGlobal, 0}, rate_block});
  Unit unit = nullptr;
  ASSERT_EQ(NewUnitInstance(FindNextComponent(nullptr, {kUnitTypeOutput, kUnitSubTypeHalOutput, 0}), &unit), 0);
  // Signed 16-bit stereo: 2 channels of 2 bytes make 4 bytes a frame, and with one frame to a
  // packet 4 bytes a packet. No render callback is set, as only the stream's rate matters.
  StreamDescription f{44100, kFormatLinearPcm, kFormatFlagIsSignedInteger | kFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
  ASSERT_EQ(UnitSetProperty(unit, kUnitPropertyCurrentDevice, kUnitScopeGlobal, 0, &first, 4), kStatusOk);
  ASSERT_EQ(UnitSetProperty(unit, kUnitPropertyStreamFormat, kUnitScopeInput, kOutputBus, &f, sizeof f), kStatusOk);
  ASSERT_EQ(UnitInitialize(unit), kStatusOk);
  ASSERT_EQ(UnitStart(unit), kStatusOk);
  EXPECT_TRUE(WaitFor(mutex, cv, [&] { return rate_notices > 0; }));
  EXPECT_EQ(Read<double>(first, kPropertyNominalSampleRate, kScopeOutput), 44100.0);
  UnitStop(unit);
  DisposeUnit(unit);
}

TEST_F(PulseAudioBackendTest, LoopbackDeviceCapturesWhatIsPlayedToIt) {
  const ObjectId loop = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  ASSERT_NE(loop, 0u);
  // Playout: a 1 kHz tone at half scale, stereo.
  std::atomic<uint64_t> played{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> called_after_stop{false};
  // Carried over from one callback to the next, so the wave runs on without a jump at cycle
  // borders, which could add crossings. Only the playout callback touches it.
  double phase = 0;
  PulseTestUnit speaker(loop, false, 2, [&](Unit, uint32_t n, AudioBufferList* io) {
    if (stopped) called_after_stop = true;
    auto* out = static_cast<float*>(io->buffers[0].data);
    for (uint32_t i = 0; i < n; ++i) {
      // Both channels get the same sample, so the mono capture should still show the level of 0.5.
      out[2 * i] = out[2 * i + 1] = 0.5f * static_cast<float>(std::sin(phase));
      phase += 2 * M_PI * 1000.0 / kRate;
    }
    ++played;
  });
  Captured captured;
  PulseTestUnit mic(loop, true, 1, captured.Body());
  ASSERT_EQ(speaker.Start(), kStatusOk);
  ASSERT_EQ(mic.Start(), kStatusOk);
  EXPECT_EQ(backend_->running_units(), 2u);
  // 4800 samples are 100 ms, ten cycles. The check is repeated as cycles arrive, so silence before
  // the tone only delays it.
  EXPECT_TRUE(WaitFor(captured.mutex, captured.cv, [&] { return HoldsTone(captured.samples, 4800, 1000, 0.5f); }))
      << "no tone among " << captured.samples.size() << " captured samples";
  ASSERT_EQ(speaker.Stop(), kStatusOk);
  ASSERT_EQ(mic.Stop(), kStatusOk);
  // Set after both Stop calls have returned, so a playout callback that sees it true came too
  // late.
  stopped = true;
  EXPECT_EQ(backend_->running_units(), 0u);
  {
    std::lock_guard<std::mutex> lock(captured.mutex);
    for (uint32_t n : captured.frames) ASSERT_EQ(n, kCycleFrames);
    for (Status s : captured.statuses) ASSERT_EQ(s, kStatusOk);
    EXPECT_TRUE(captured.on_io_thread);
  }
  // Once Stop returned, nothing calls back: a server round trip later the
  // counts are what they were.
  const uint64_t played_at_stop = played;
  const size_t captured_at_stop = captured.statuses.size();
  ASSERT_TRUE(backend_->Refresh());
  EXPECT_EQ(played, played_at_stop);
  EXPECT_FALSE(called_after_stop);
  std::lock_guard<std::mutex> lock(captured.mutex);
  EXPECT_EQ(captured.statuses.size(), captured_at_stop);
}

// An owner may let go of a unit from inside its callback: the I/O loop then
// touches nothing of the unit, and its thread is still joined.
TEST_F(PulseAudioBackendTest, AUnitDisposedFromItsOwnCallbackEndsCleanly) {
  const ObjectId loop = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  ASSERT_NE(loop, 0u);
  for (const bool input : {false, true}) {
    SCOPED_TRACE(input ? "capture" : "playout");
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    Unit unit = nullptr;
    PulseTestUnit owner(loop, input, input ? 1 : 2, [&](Unit, uint32_t, AudioBufferList*) {
      DisposeUnit(unit);
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      cv.notify_all();
    });
    // Must be set before Start: the callback runs on the I/O thread and disposes of the unit
    // through this variable.
    unit = owner.unit();
    ASSERT_EQ(owner.Start(), kStatusOk);
    ASSERT_TRUE(WaitFor(mutex, cv, [&] { return calls > 0; }));
    // The callback has already disposed of the unit; without this the destructor would do it a
    // second time.
    owner.Forget();
    // A thread cannot join itself, so one whose unit is disposed of in its own callback is joined
    // here. After that no more calls can come and the count is final.
    ThreadReaper::JoinAll();
    EXPECT_EQ(test::ThreadsNamed("PulseAudioIO"), 0);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(backend_->running_units(), 0u);
}

TEST_F(PulseAudioBackendTest, ServerDeathEndsTheUnitOnceAndCleanly) {
  const ObjectId loop = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  Captured captured;
  PulseTestUnit mic(loop, true, 1, captured.Body());
  ASSERT_EQ(mic.Start(), kStatusOk);
  // Besides proving that capture runs, this makes sure `statuses` is not empty, which the call to
  // back() below relies on.
  ASSERT_TRUE(WaitFor(captured.mutex, captured.cv, [&] { return captured.statuses.size() >= 3; }));
  server_.Kill();
  EXPECT_TRUE(WaitFor(captured.mutex, captured.cv, [&] { return captured.statuses.back() != kStatusOk; }));
  EXPECT_EQ(mic.Stop(), kStatusOk);
  {
    std::lock_guard<std::mutex> lock(captured.mutex);
    // Losing the server is reported by exactly one failed render, and the next check shows that
    // nothing came after it.
    EXPECT_EQ(std::count_if(captured.statuses.begin(), captured.statuses.end(), [](Status s) { return s != 0; }), 1);
    EXPECT_EQ(captured.statuses.back(), kStatusUnitNoConnection);
  }
  EXPECT_TRUE(backend_->devices().empty());
  EXPECT_FALSE(backend_->connected());
  EXPECT_FALSE(backend_->Refresh());
  // Starting again fails at once rather than waiting for a server.
  EXPECT_NE(mic.Start(), kStatusOk);
}

TEST_F(PulseAudioBackendTest, ReconnectsToARestartedServer) {
  const ObjectId before = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  server_.Kill();
  // Waiting for the loss first matters: otherwise the wait for a connection below could be met by
  // the old one.
  ASSERT_TRUE(Eventually([&] { return !backend_->connected(); }));
  EXPECT_TRUE(backend_->devices().empty());
  ASSERT_TRUE(server_.Restart()) << server_.failure();
  ASSERT_TRUE(Eventually([&] { return backend_->connected(); }));
  // The same sink again is a new device.
  const ObjectId after = AddNullSink("qumo_loop", "device.description=\"Qumo Audio Device\"");
  EXPECT_GT(after, before);
  EXPECT_EQ(Name(after), "Qumo Audio Device");
}

TEST_F(PulseAudioBackendTest, DeviceUnpluggedUnderARunningUnit) {
  uint32_t module = 0;
  const ObjectId usb = AddNullSink("usb", "device.description=\"USB Speaker\" device.bus=usb", &module);
  // A second sink, so that one device is left once the USB sink is gone.
  AddNullSink("builtin", "device.description=\"Built-in Output\" device.bus=pci");
  std::atomic<uint64_t> played{0};
  PulseTestUnit speaker(usb, false, 2, [&](Unit, uint32_t, AudioBufferList*) { ++played; });
  ASSERT_EQ(speaker.Start(), kStatusOk);
  ASSERT_TRUE(backend_->UnloadModule(module));
  EXPECT_EQ(backend_->devices().size(), 1u);
  // Stopping a unit whose device has gone still succeeds, and the unit no longer counts as
  // running.
  EXPECT_EQ(speaker.Stop(), kStatusOk);
  EXPECT_EQ(backend_->running_units(), 0u);
  PulseTestUnit gone(usb, false, 2, [](Unit, uint32_t, AudioBufferList*) {});
  EXPECT_EQ(gone.Start(), kStatusUnitNoDevice);  // the id no longer binds
}

TEST_F(PulseAudioBackendTest, ConfigurationSelectsThePulseBackend) {
  std::string error;
  auto configured =
      CreateBackendFromConfigText(R"({"backend":"pulse","pulse":{"server":")" + server_.address() + R"("}})", &error);
  ASSERT_NE(configured, nullptr) << error;
  EXPECT_EQ(configured->Name(), "pulse");
  // Checked without polling, as the constructor connects before it returns.
  EXPECT_TRUE(static_cast<PulseAudioBackend&>(*configured).connected());
  // No server there: no devices, and no wait for one.
  auto missing = CreateBackendFromConfigText(R"({"backend":"pulse","pulse":{"server":"unix:/nonexistent/native"}})",
                                             &error);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(static_cast<PulseAudioBackend&>(*missing).connected());
  uint32_t size = 0;
  // Having no server is not an error for the reader: the query succeeds and the device list is 0
  // bytes long.
  EXPECT_EQ(missing->GetPropertyDataSize(kSystemObject, {kPropertyDevices, kScopeGlobal, 0}, &size), kStatusOk);
  EXPECT_EQ(size, 0u);
}

// Lines the backend choice logs, from whichever thread.
std::mutex g_logged_mutex;
// Global because the log sink is a plain function with no argument through which to pass a test's
// own storage.
std::vector<std::string> g_logged;
void KeepLine(int32_t, const char*, int32_t, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_logged_mutex);
  g_logged.emplace_back(text);
}

// Sets PULSE_SERVER for its lifetime: where libpulse looks for the user's
// own server before anywhere else.
class ScopedPulseServerVariable {
 public:
  explicit ScopedPulseServerVariable(const std::string& value) {
    // Copied into a string, because setenv may invalidate what getenv returned. It stays unset if
    // the variable did not exist, and the destructor then removes it instead of leaving it empty.
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~ScopedPulseServerVariable() {
    if (previous_) {
      setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
  ScopedPulseServerVariable(const ScopedPulseServerVariable&) = delete;
  ScopedPulseServerVariable& operator=(const ScopedPulseServerVariable&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Without audio.json the user's server is taken when it answers, the virtual
// devices when none does; audio.json overrides both either way.
TEST_F(PulseAudioBackendTest, WithoutAConfigurationTheUsersServerOrTheVirtualDevices) {
  const std::string none = "unix:/nonexistent/native";
  struct Case {
    const char* what;
    std::string user_server;  // where libpulse finds "the user's" server
    std::string config;       // audio.json, empty for none
    std::string backend;      // the backend taken
    const char* logged;       // what the one line says
  };
  const std::vector<Case> cases = {
      {"a server answers", server_.address(), "", "pulse", "audio hardware backend: pulse, the PulseAudio server's"},
      {"no server answers", none, "", "virtual",
       "audio hardware backend: virtual, virtual devices, as no PulseAudio server answered"},
      {"the file asks for virtual devices", server_.address(), R"({"backend":"virtual"})", "virtual",
       "audio hardware backend: virtual, as "},
      {"the file names a server", none, R"({"backend":"pulse","pulse":{"server":")" + server_.address() + R"("}})",
       "pulse", "audio hardware backend: pulse, as "},
      {"the file names no backend", server_.address(), R"({"backend":"coreaudio"})", "none",
       "audio hardware backend: none, no devices: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedTestHome home;
    // The file, the variable and the log sink all have to be in place before CurrentBackend below
    // makes its choice.
    if (!c.config.empty()) ASSERT_TRUE(test::WriteFile(home.config() + "/qumo/audio.json", c.config));
    ScopedPulseServerVariable variable(c.user_server);
    {
      std::lock_guard<std::mutex> lock(g_logged_mutex);
      g_logged.clear();
    }
    const LogSink sink = SetLogSink(&KeepLine);
    // With no backend installed, CurrentBackend has to choose one afresh; the fixture's is kept
    // here to be put back.
    const std::shared_ptr<AudioBackend> before = InstallBackend(nullptr);
    const std::shared_ptr<AudioBackend> chosen = CurrentBackend();
    // Backend and sink are restored before the first check, so a failed ASSERT leaves neither
    // behind. `chosen` keeps the backend alive for the checks.
    InstallBackend(before);
    SetLogSink(sink);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->Name(), c.backend);
    uint32_t size = 0;
    EXPECT_EQ(chosen->GetPropertyDataSize(kSystemObject, {kPropertyDevices, kScopeGlobal, 0}, &size), kStatusOk);
    if (c.backend == "virtual") EXPECT_GT(size, 0u);
    if (c.backend == "pulse") EXPECT_TRUE(static_cast<PulseAudioBackend&>(*chosen).connected());
    std::lock_guard<std::mutex> lock(g_logged_mutex);
    int choices = 0;
    for (const std::string& line : g_logged) {
      // Searching at position 0 only makes this a test for the start of the line; other log lines
      // are passed over.
      if (line.rfind("audio hardware backend: ", 0) != 0) continue;
      ++choices;
      EXPECT_EQ(line.rfind(c.logged, 0), 0u) << line;
    }
    // Exactly one line tells of the choice, so neither a silent choice nor a repeated one passes.
    EXPECT_EQ(choices, 1);
  }
}

}  // namespace pulse_audio_backend_test
}  // namespace zomirel::platform::audiohw
