/*
 * Simulates audio hardware in memory: devices with volumes, default-device choices, property
 * listeners, and output units whose callbacks run on one thread per unit. The backend's property
 * calls and direct setters edit one Core under its mutex, while a started unit loops on its own
 * thread, paced by the steady clock or released cycle by cycle through AdvanceCycles. In a cycle a
 * unit fills a block from its render callback and passes it to the device's recorder and the echo
 * lines of microphones; input flows the other way when a callback calls Render. A unit takes its
 * settings, then Initialize, then Start.
 */
#include "platform/audiohw/VirtualAudioBackend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"
#include "platform/audiohw/BackendParts.h"
#include "platform/audiohw/UnitSettings.h"

namespace zomirel::platform::audiohw {

// Named rather than anonymous: the backend's Core holds these types.
namespace virtual_backend_internal {

constexpr char kIoThreadName[] = "VirtualAudioIO";

// Volume and mute are kept apart, so unmuting brings back the volume last set.
struct ElementState {
  float volume = 1.0f;
  bool muted = false;
};

// Zero channels means the device lacks the direction; VirtualDevice::Direction then returns null
// even for a valid scope.
struct DirectionState {
  uint32_t channels = 0;
  // 0 means the direction has no data source, and HasProperty then denies the property.
  uint32_t data_source = 0;
  // Element 0 is the main element; 1.. are the channels.
  std::map<uint32_t, ElementState> elements;
};

// What a microphone hears of a speaker, stored with the microphone. WriteOutputLocked appends what
// the speaker played, mixed to mono, and ReadInputLocked takes one sample per frame from the
// front, so the samples waiting in the line are the delay.
struct EchoPath {
  ObjectId speaker = 0;
  float gain = 0;
  uint32_t delay_ms = 0;
  // The line's length in samples depends on the rate, which is known only at the first input
  // render.
  bool primed = false;
  std::deque<float> line;
};

// Guarded by Core's mutex. Units look the device up by id again in each cycle and render, so no
// pointer to it may be kept once the lock is released.
struct VirtualDevice {
  ObjectId id = 0;
  std::string name;
  uint32_t transport_type = 0;
  double nominal_rate = 0;
  // A dead device stays listed and keeps its settings, but its units' callbacks are not called and
  // input renders fail.
  bool alive = true;
  // What the loopback driver's show/hide command last said.
  bool shown = true;
  DirectionState input;
  DirectionState output;
  std::shared_ptr<InputSignal> signal;
  std::shared_ptr<OutputRecorder> recorder;
  Status failing_status = kStatusOk;
  uint32_t failing_renders = 0;
  // Counted down by the cycles of every unit on the device: with two units running, 4 is used up
  // after two cycles of both.
  uint32_t stalled_cycles = 0;
  std::unique_ptr<EchoPath> echo;

  // Null both for a direction without channels and for any other scope, so callers need a single
  // check.
  DirectionState* Direction(uint32_t scope) {
    if (scope == kScopeInput) return input.channels ? &input : nullptr;
    if (scope == kScopeOutput) return output.channels ? &output : nullptr;
    return nullptr;
  }
};

// The gain the device applies in a direction: the main element, else the
// mean of the channel elements; a muted element silences.
float DirectionGain(const DirectionState& d) {
  // Where a main element exists, the channel elements have no effect on the sound, though they can
  // still be set and read.
  auto main = d.elements.find(0);
  if (main != d.elements.end()) return main->second.muted ? 0.0f : main->second.volume;
  float sum = 0;
  int count = 0;
  for (const auto& [element, state] : d.elements) {
    // A muted channel still counts in the mean: volumes 1.0 and 0.5 with the second muted give
    // (1.0 + 0) / 2 = 0.5.
    sum += state.muted ? 0.0f : state.volume;
    ++count;
  }
  return count ? sum / static_cast<float>(count) : 1.0f;
}


}  // namespace virtual_backend_internal

using namespace virtual_backend_internal;

class VirtualUnit;
// The unit whose I/O thread this is: input renders are valid only there.
thread_local const VirtualUnit* t_current_unit = nullptr;

// State shared by the backend and its units. Methods ending in Locked expect the caller to hold
// mutex_, which is not recursive.
class VirtualAudioBackend::Core {
 public:
  explicit Core(VirtualClock clock) : clock_(clock) {}

  const VirtualClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable tick_cv_;  // units wait here for their next cycle
  std::condition_variable done_cv_;  // AdvanceCycles waits here
  // Manual clock: the cycle count units may run up to. It only grows.
  uint64_t target_cycle_ = 0;
  // An entry is also the unit's permission to run: Stop erases it, and the I/O loop leaves once it
  // is missing.
  std::map<const VirtualUnit*, uint64_t> running_;  // unit -> cycles done
  // Manual clock: the units of one cycle run one after another in this
  // order (lowest first), so that what a unit's callbacks hand to threads
  // of their own meets the other units' work in the same order every run.
  std::map<const VirtualUnit*, uint64_t> turn_;
  // Never reset, so a unit that is stopped and started again gets a new place in the order.
  uint64_t units_started_ = 0;

  // Whether every unit before `unit` in turn has run cycle `cycle`.
  bool EarlierUnitsDoneLocked(const VirtualUnit* unit, uint64_t cycle) const {
    auto me = turn_.find(unit);
    if (me == turn_.end()) return true;
    const uint64_t mine = me->second;
    for (const auto& [other, turn] : turn_) {
      if (turn >= mine) continue;
      auto done = running_.find(other);
      // The counts are cycles finished, while `cycle` is an index from 0: for cycle 3, a unit
      // counting 3 has yet to run it and blocks, one counting 4 has run it. A stopped unit has no
      // count and blocks nobody.
      if (done != running_.end() && done->second <= cycle) return false;
    }
    return true;
  }
  std::map<ObjectId, VirtualDevice> devices_;  // ordered by id: the system's order
  // Counts up only, so a unit still bound to a removed device finds nothing rather than a newer
  // device under the same id.
  ObjectId next_id_ = kFirstDeviceId;
  ObjectId default_input_ = 0;
  ObjectId default_output_ = 0;
  PropertyListenerList listeners_;

  VirtualDevice* FindLocked(ObjectId id) {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
  }

  // Null when the device, the direction or the element is missing. The pointer is good only while
  // mutex_ is held.
  ElementState* ElementLocked(ObjectId id, uint32_t scope, uint32_t element) {
    VirtualDevice* device = FindLocked(id);
    DirectionState* d = device ? device->Direction(scope) : nullptr;
    if (!d) return nullptr;
    auto it = d->elements.find(element);
    return it == d->elements.end() ? nullptr : &it->second;
  }

  // Posts the change to every matching listener on its own queue.
  void NotifyLocked(ObjectId object, uint32_t selector, uint32_t scope) {
    listeners_.Notify(object, selector, scope);
  }

  // The lowest id with channels in the asked direction, or 0 when there is none.
  ObjectId FirstWithLocked(bool input, ObjectId except) {
    for (auto& [id, device] : devices_) {
      if (id == except) continue;
      if ((input ? device.input.channels : device.output.channels) > 0) return id;
    }
    return 0;
  }

  // The input block of one render: signal, echo, then the device's gain.
  Status ReadInputLocked(ObjectId id, uint32_t frames, uint32_t channels, double rate, std::vector<float>* out) {
    VirtualDevice* device = FindLocked(id);
    if (!device || !device->alive || !device->input.channels) return kStatusBadDevice;
    // Checked before the signal and the echo are touched, so a failed render consumes neither.
    if (device->failing_renders > 0) {
      --device->failing_renders;
      return device->failing_status;
    }
    out->assign(static_cast<size_t>(frames) * channels, 0.0f);
    if (device->signal) device->signal->Fill(out->data(), frames, channels, rate);
    if (device->echo) {
      EchoPath& echo = *device->echo;
      if (!echo.primed) {
        // The delay is a run of zeros ahead of the first played sample: 20 ms at 48000 Hz gives
        // 960 of them. The length is not worked out again if a later render uses another rate.
        echo.line.assign(static_cast<size_t>(rate * echo.delay_ms / 1000.0), 0.0f);
        echo.primed = true;
      }
      for (uint32_t i = 0; i < frames; ++i) {
        float v = 0;
        // A line that has run dry adds nothing, as when the speaker's unit has stopped.
        if (!echo.line.empty()) {
          v = echo.line.front() * echo.gain;
          echo.line.pop_front();
        }
        for (uint32_t c = 0; c < channels; ++c) (*out)[i * channels + c] += v;
      }
    }
    const float gain = DirectionGain(device->input);
    if (gain != 1.0f) {
      for (float& v : *out) v *= gain;
    }
    return kStatusOk;
  }

  // What one cycle of a unit played reaches the device: its gain, its
  // recorder and every microphone that hears it.
  void WriteOutputLocked(ObjectId id, std::vector<float>& samples, uint32_t frames, uint32_t channels, double rate) {
    VirtualDevice* device = FindLocked(id);
    if (!device || !device->alive) return;
    // The samples are scaled in place, so the recorder and the echo lines both get the level after
    // volume and mute.
    const float gain = DirectionGain(device->output);
    if (gain != 1.0f) {
      for (float& v : samples) v *= gain;
    }
    if (device->recorder) device->recorder->Write(samples.data(), frames, channels, rate);
    for (auto& [mic_id, mic] : devices_) {
      // What is played before a microphone's first read is dropped, since priming replaces the
      // line's contents. The microphone may be on the speaker's own device, as with the loopback
      // driver.
      if (!mic.echo || mic.echo->speaker != id || !mic.echo->primed) continue;
      for (uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        // Channels are averaged: 0.5 and 0.1 become one sample of 0.3.
        for (uint32_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        mic.echo->line.push_back(sum / static_cast<float>(channels));
      }
    }
  }
};

// One HAL output unit bound to a virtual device.
class VirtualUnit final : public UnitInstance {
 public:
  explicit VirtualUnit(std::shared_ptr<VirtualAudioBackend::Core> core) : core_(std::move(core)) {}
  ~VirtualUnit() override {
    // From any other thread this joins the I/O thread, so no callback is running once it returns.
    Stop();
    // Still joinable only when disposed from its own callback: the I/O loop
    // leaves without touching the unit, and the reaper joins the thread.
    if (thread_.joinable()) {
      // gone_ points at a local variable of Run() on this same thread, so the flag is still there
      // after the unit is freed.
      if (gone_) *gone_ = true;
      ThreadReaper::Reap(std::move(thread_));
    }
  }

  Status SetProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                     uint32_t size) override {
    // Where both locks are needed, the unit's mutex_ comes first and core_->mutex_ second;
    // Initialize and Start keep the same order, and reversing it anywhere could deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    return ApplyUnitProperty(&settings_, property, scope, element, data, size, initialized_, running_,
                             [this](ObjectId id) {
                               std::lock_guard<std::mutex> core_lock(core_->mutex_);
                               return core_->FindLocked(id) != nullptr;
                             });
  }

  Status Initialize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return kStatusOk;
    if (settings_.device == 0) return kStatusUnitNoDevice;
    {
      std::lock_guard<std::mutex> core_lock(core_->mutex_);
      VirtualDevice* device = core_->FindLocked(settings_.device);
      if (!device) return kStatusBadDevice;
      // Output is enabled by default, so a unit on a device with input only must switch it off
      // first or it is turned away here.
      if ((settings_.enable_input && !device->input.channels) ||
          (settings_.enable_output && !device->output.channels)) {
        return kStatusUnitNoConnection;
      }
    }
    const Status status = CheckUnitSettings(settings_);
    if (status != kStatusOk) return status;
    initialized_ = true;
    return kStatusOk;
  }

  Status Uninitialize() override {
    // Stop takes mutex_ itself and may wait for the I/O thread, so it has to come before the lock
    // below.
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = false;
    return kStatusOk;
  }

  Status Start() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return kStatusUnitUninitialized;
    if (running_) return kStatusOk;
    // Must come before the new entry in running_: an old loop still on its way out would find that
    // entry and carry on. Assigning to a std::thread that is still joinable would also terminate
    // the program.
    if (thread_.joinable()) thread_.join();  // stopped from its own callback earlier
    {
      std::lock_guard<std::mutex> core_lock(core_->mutex_);
      if (!core_->FindLocked(settings_.device)) return kStatusBadDevice;
      // Starting from the current target means the unit waits for the next AdvanceCycles instead
      // of replaying earlier cycles. The entry has to exist before the thread does, since Run()
      // leaves at once without it.
      core_->running_[this] = core_->target_cycle_;
      // Output units first: a speaker's cycle is played before the
      // microphones of the same cycle are read, as a duplex device does.
      const bool input_only = settings_.enable_input && !settings_.enable_output;
      // The large offset keeps input-only units behind the others whatever the order of starting:
      // a microphone started first gets 2^40 + 0, a speaker started next gets 1 and still runs
      // first.
      core_->turn_[this] = (input_only ? (uint64_t{1} << 40) : 0) + core_->units_started_++;
    }
    running_ = true;
    // Set before the thread is created, so the I/O thread reads it without a lock.
    frames_ = UnitCycleFrames(settings_, VirtualAudioBackend::kCycleMs);
    thread_ = std::thread([this] { Run(); });
    return kStatusOk;
  }

  // May be called when nothing runs, and from the unit's own callbacks. There it cannot join, as a
  // thread cannot wait for itself; the loop finds its entry erased after the callback and leaves,
  // and a later Start, or Stop from another thread, joins it.
  Status Stop() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread = std::move(thread_);
    }
    {
      std::lock_guard<std::mutex> core_lock(core_->mutex_);
      core_->running_.erase(this);
      core_->turn_.erase(this);
    }
    // Wakes this unit's loop and any unit held back by its turn; done_cv_ lets AdvanceCycles stop
    // waiting for it.
    core_->tick_cv_.notify_all();
    core_->done_cv_.notify_all();
    // Joined with no lock held: the I/O thread takes core_->mutex_, and a callback may take mutex_
    // through SetProperty, so waiting under either could deadlock.
    if (thread.joinable()) thread.join();
    return kStatusOk;
  }

  // Called from within a callback to pull one block of input. Every failure returns before the
  // caller's buffer or its size is changed.
  Status Render(uint32_t*, const AudioTimeStamp*, uint32_t bus, uint32_t frames, AudioBufferList* io) override {
    if (t_current_unit != this) return kStatusUnitCannotDoInCurrentContext;
    if (bus != kInputBus || !settings_.enable_input) return kStatusUnitInvalidElement;
    const StreamDescription& f = settings_.input_format;
    const uint32_t bytes = frames * f.bytes_per_frame;
    if (io->number_buffers < 1 || !io->buffers[0].data || io->buffers[0].data_byte_size < bytes) {
      return kStatusUnitInvalidParameter;
    }
    {
      std::lock_guard<std::mutex> core_lock(core_->mutex_);
      const Status status =
          core_->ReadInputLocked(settings_.device, frames, f.channels_per_frame, f.sample_rate, &scratch_);
      if (status != kStatusOk) return status;
    }
    if (f.format_flags & kFormatFlagIsFloat) {
      std::memcpy(io->buffers[0].data, scratch_.data(), bytes);
    } else {
      auto* out = static_cast<int16_t*>(io->buffers[0].data);
      for (size_t i = 0; i < scratch_.size(); ++i) {
        // Clamping first keeps the result in 16 bits: 1.5 becomes 32767, 0.5 becomes 16384 and
        // -1.0 becomes -32767.
        out[i] = static_cast<int16_t>(std::lround(std::clamp(scratch_[i], -1.0f, 1.0f) * 32767.0f));
      }
    }
    io->buffers[0].data_byte_size = bytes;
    io->buffers[0].number_channels = f.channels_per_frame;
    return kStatusOk;
  }

 private:
  // Waits for the next cycle, runs it with the callbacks outside Core's lock, then counts it. The
  // unit's entry in running_ is looked up again after each wait and each cycle, because Stop may
  // have erased it meanwhile.
  void Run() {
    SetCurrentThreadName(kIoThreadName);
    t_current_unit = this;
    bool gone = false;
    gone_ = &gone;
    const auto period = std::chrono::milliseconds(VirtualAudioBackend::kCycleMs);
    auto deadline = std::chrono::steady_clock::now();
    uint64_t cycle = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(core_->mutex_);
        auto me = core_->running_.find(this);
        if (me == core_->running_.end()) return;
        if (core_->clock_ == VirtualClock::kManual) {
          // Three things end this wait: Stop, or a raised target together with the units of a
          // lower turn having finished this cycle.
          core_->tick_cv_.wait(lock, [&] {
            auto it = core_->running_.find(this);
            return it == core_->running_.end() ||
                   (it->second < core_->target_cycle_ && core_->EarlierUnitsDoneLocked(this, it->second));
          });
        } else {
          // Added to the previous deadline, not to the present time, so a slow cycle does not
          // shift the later ones; after a long one the waits return at once until the loop has
          // caught up.
          deadline += period;
          core_->tick_cv_.wait_until(lock, deadline, [&] { return core_->running_.count(this) == 0; });
        }
        if (core_->running_.count(this) == 0) return;
      }
      // The number rises even for cycles the device skips, so sample times jump ahead after a
      // stall. On false the unit is freed, and no member may be touched on the way out.
      if (!RunCycle(cycle++)) return;
      {
        std::lock_guard<std::mutex> lock(core_->mutex_);
        auto it = core_->running_.find(this);
        if (it == core_->running_.end()) return;
        // Skipped cycles count as done too, or AdvanceCycles would wait for them until its limit.
        ++it->second;
      }
      core_->done_cv_.notify_all();
      // Units next in turn for this cycle wait on this one.
      core_->tick_cv_.notify_all();
    }
  }

  // False when the callback disposed of the unit: nothing of it is left.
  bool RunCycle(uint64_t cycle) {
    {
      std::lock_guard<std::mutex> lock(core_->mutex_);
      VirtualDevice* device = core_->FindLocked(settings_.device);
      // A device that is gone or dead no longer calls its units.
      if (!device || !device->alive) return true;
      if (device->stalled_cycles > 0) {
        --device->stalled_cycles;
        return true;
      }
    }
    // Copied out because the callback may delete the unit, after which reading the member itself
    // would touch freed memory.
    const bool* const gone = gone_;
    uint32_t flags = 0;
    AudioTimeStamp stamp;
    // Cycles count from 0 at each Start: cycle 3 with 480 frames is stamped 1440.
    stamp.sample_time = static_cast<double>(cycle) * frames_;
    stamp.host_time_nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    if (settings_.enable_output) {
      const StreamDescription& f = settings_.output_format;
      const uint32_t bytes = frames_ * f.bytes_per_frame;
      // Zeroed on each cycle, so a callback that writes nothing, or a missing one, plays silence
      // instead of the previous block.
      out_bytes_.assign(bytes, 0);
      AudioBufferList list;
      list.number_buffers = 1;
      list.buffers[0].number_channels = f.channels_per_frame;
      list.buffers[0].data_byte_size = bytes;
      list.buffers[0].data = out_bytes_.data();
      // Runs with no lock held, since the callback may call Render or Stop, which take them.
      // Changes it makes to the flags or to the list's sizes are not read back.
      if (settings_.render_callback.proc) settings_.render_callback.proc(settings_.render_callback.ref_con, &flags, &stamp, kOutputBus, frames_, &list);
      if (*gone) return false;
      const uint32_t channels = f.channels_per_frame;
      played_.assign(static_cast<size_t>(frames_) * channels, 0.0f);
      if (f.format_flags & kFormatFlagIsFloat) {
        std::memcpy(played_.data(), out_bytes_.data(), bytes);
      } else {
        const auto* in = reinterpret_cast<const int16_t*>(out_bytes_.data());
        // Scaled by 32768, so -32768 becomes -1.0 and 32767 ends just under 1.0.
        for (size_t i = 0; i < played_.size(); ++i) played_[i] = in[i] / 32768.0f;
      }
      std::lock_guard<std::mutex> lock(core_->mutex_);
      core_->WriteOutputLocked(settings_.device, played_, frames_, channels, f.sample_rate);
    } else if (settings_.enable_input && settings_.input_callback.proc) {
      // Reached only with output disabled; a unit with both directions reads its input by calling
      // Render from the render callback. No buffers are passed, so the callback brings its own to
      // Render.
      settings_.input_callback.proc(settings_.input_callback.ref_con, &flags, &stamp, kInputBus, frames_, nullptr);
      if (*gone) return false;
    }
    return true;
  }

  const std::shared_ptr<VirtualAudioBackend::Core> core_;
  std::mutex mutex_;
  // Written only while no I/O thread runs; read by it.
  UnitSettings settings_;
  bool initialized_ = false;
  std::atomic<bool> running_{false};
  uint32_t frames_ = 0;
  std::thread thread_;
  // The running I/O loop's flag, set when a callback disposes of the unit;
  // used on the I/O thread only.
  bool* gone_ = nullptr;
  // These three are members so that their storage is reused from cycle to cycle; they are touched
  // on the I/O thread only.
  std::vector<float> scratch_;
  std::vector<uint8_t> out_bytes_;
  std::vector<float> played_;
};

VirtualAudioBackend::VirtualAudioBackend(VirtualClock clock) : core_(std::make_shared<Core>(clock)) {}

// Does not stop any unit: a running one holds its own reference to Core and goes on until it is
// stopped or disposed.
VirtualAudioBackend::~VirtualAudioBackend() = default;

// Ids rise in the order of adding, and a lost default falls to the lowest id, so the order here
// matters: if the built-in microphone is removed from this set, the headset becomes the default
// input.
StandardVirtualDevices VirtualAudioBackend::AddStandardDevices() {
  StandardVirtualDevices set;
  VirtualDeviceSpec mic{"Virtual Built-in Microphone", kTransportBuiltIn, 1, 0, kDataSourceInternalMic, 0};
  set.built_in_microphone = AddDevice(mic);
  VirtualDeviceSpec out{"Virtual Built-in Output", kTransportBuiltIn, 0, 2, 0, kDataSourceInternalSpeaker};
  set.built_in_output = AddDevice(out);
  VirtualDeviceSpec headset{"Virtual USB Headset", kTransportUsb, 1, 2, 0, 0};
  set.headset = AddDevice(headset);
  VirtualDeviceSpec usb_mic{"Virtual USB Microphone", kTransportUsb, 1, 0, 0, 0};
  set.usb_microphone = AddDevice(usb_mic);
  VirtualDeviceSpec no_main{"Virtual Speaker Without Main Volume", kTransportUsb, 0, 2, 0, 0};
  no_main.has_main_volume = false;
  set.no_main_volume_output = AddDevice(no_main);
  VirtualDeviceSpec loopback{kLoopbackDriverDeviceName, kTransportVirtual, 2, 2, 0, 0};
  set.loopback = AddDevice(loopback);
  // AddDevice leaves the defaults alone, so they are chosen here.
  SetDefaultInputDevice(set.built_in_microphone);
  SetDefaultOutputDevice(set.built_in_output);
  return set;
}

// The device starts alive, unmuted, at full volume and with silence as its input.
ObjectId VirtualAudioBackend::AddDevice(const VirtualDeviceSpec& spec) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  const ObjectId id = core_->next_id_++;
  VirtualDevice& device = core_->devices_[id];
  device.id = id;
  device.name = spec.name;
  device.transport_type = spec.transport_type;
  device.nominal_rate = spec.nominal_sample_rate;
  device.signal = MakeSilenceSignal();
  auto fill = [&spec](DirectionState& d, uint32_t channels, uint32_t source) {
    d.channels = channels;
    d.data_source = source;
    if (!channels) return;
    // Two channels with a main volume get elements 0, 1 and 2; without one they get 1 and 2, and
    // DirectionGain averages those.
    if (spec.has_main_volume) d.elements[0] = ElementState{};
    for (uint32_t c = 1; c <= channels; ++c) d.elements[c] = ElementState{};
  };
  fill(device.input, spec.input_channels, spec.input_data_source);
  fill(device.output, spec.output_channels, spec.output_data_source);
  core_->NotifyLocked(kSystemObject, kPropertyDevices, kScopeGlobal);
  return id;
}

// Units bound to the device are not stopped; their cycles go on without callbacks. A lost default
// moves to the lowest remaining id with that direction, or to 0, after the change of the device
// list has been announced.
bool VirtualAudioBackend::RemoveDevice(ObjectId id) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  if (!core_->devices_.erase(id)) return false;
  core_->NotifyLocked(kSystemObject, kPropertyDevices, kScopeGlobal);
  if (core_->default_input_ == id) {
    core_->default_input_ = core_->FirstWithLocked(true, 0);
    core_->NotifyLocked(kSystemObject, kPropertyDefaultInputDevice, kScopeGlobal);
  }
  if (core_->default_output_ == id) {
    core_->default_output_ = core_->FirstWithLocked(false, 0);
    core_->NotifyLocked(kSystemObject, kPropertyDefaultOutputDevice, kScopeGlobal);
  }
  return true;
}

bool VirtualAudioBackend::SetDefaultInputDevice(ObjectId id) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device || !device->input.channels) return false;
  // Choosing the current default again succeeds without telling the listeners.
  if (core_->default_input_ != id) {
    core_->default_input_ = id;
    core_->NotifyLocked(kSystemObject, kPropertyDefaultInputDevice, kScopeGlobal);
  }
  return true;
}

bool VirtualAudioBackend::SetDefaultOutputDevice(ObjectId id) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device || !device->output.channels) return false;
  if (core_->default_output_ != id) {
    core_->default_output_ = id;
    core_->NotifyLocked(kSystemObject, kPropertyDefaultOutputDevice, kScopeGlobal);
  }
  return true;
}

bool VirtualAudioBackend::SetNominalSampleRate(ObjectId id, double rate) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  // The negated comparison refuses NaN along with zero and negative rates.
  if (!device || !(rate > 0)) return false;
  if (device->nominal_rate != rate) {
    // Seen by property readers only; units go on at the rate of their own stream formats.
    device->nominal_rate = rate;
    core_->NotifyLocked(id, kPropertyNominalSampleRate, kScopeGlobal);
  }
  return true;
}

bool VirtualAudioBackend::SetAlive(ObjectId id, bool alive) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device) return false;
  if (device->alive != alive) {
    device->alive = alive;
    core_->NotifyLocked(id, kPropertyDeviceIsAlive, kScopeGlobal);
  }
  return true;
}

bool VirtualAudioBackend::SetVolumeScalar(ObjectId id, uint32_t scope, uint32_t element, float scalar) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  ElementState* state = core_->ElementLocked(id, scope, element);
  if (!state) return false;
  state->volume = std::clamp(scalar, 0.0f, 1.0f);
  // Sent even when the value is unchanged, and without naming the element, so listeners have to
  // read the volume again.
  core_->NotifyLocked(id, kPropertyVolumeScalar, scope);
  return true;
}

bool VirtualAudioBackend::SetMuted(ObjectId id, uint32_t scope, uint32_t element, bool muted) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  ElementState* state = core_->ElementLocked(id, scope, element);
  if (!state) return false;
  state->muted = muted;
  core_->NotifyLocked(id, kPropertyMute, scope);
  return true;
}

bool VirtualAudioBackend::GetVolumeScalar(ObjectId id, uint32_t scope, uint32_t element, float* scalar) const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  const ElementState* state = core_->ElementLocked(id, scope, element);
  // On failure *scalar keeps its old value.
  if (state) *scalar = state->volume;
  return state != nullptr;
}

bool VirtualAudioBackend::GetMuted(ObjectId id, uint32_t scope, uint32_t element, bool* muted) const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  const ElementState* state = core_->ElementLocked(id, scope, element);
  if (state) *muted = state->muted;
  return state != nullptr;
}

bool VirtualAudioBackend::SetInputSignal(ObjectId id, std::shared_ptr<InputSignal> signal) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device || !device->input.channels) return false;
  // Null puts the input back to silence.
  device->signal = signal ? std::move(signal) : MakeSilenceSignal();
  return true;
}

bool VirtualAudioBackend::SetOutputRecorder(ObjectId id, std::shared_ptr<OutputRecorder> recorder) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device || !device->output.channels) return false;
  device->recorder = std::move(recorder);
  return true;
}

bool VirtualAudioBackend::FailInputRenders(ObjectId id, Status status, uint32_t renders) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  // An ok status is refused because Render would take the failure for a success and deliver old
  // samples. A count of 0 cancels failures still pending.
  if (!device || status == kStatusOk) return false;
  device->failing_status = status;
  device->failing_renders = renders;
  return true;
}

bool VirtualAudioBackend::StallDevice(ObjectId id, uint32_t cycles) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(id);
  if (!device) return false;
  // Replaces what is left of an earlier stall; 0 ends it.
  device->stalled_cycles = cycles;
  return true;
}

bool VirtualAudioBackend::SetEchoPath(ObjectId microphone, ObjectId speaker, uint32_t delay_ms, float gain) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* mic = core_->FindLocked(microphone);
  VirtualDevice* out = core_->FindLocked(speaker);
  if (!mic || !out || !mic->input.channels || !out->output.channels) return false;
  // A new path drops the samples an earlier one still held and starts unprimed, so the delay is
  // laid out afresh at the next render.
  mic->echo = std::make_unique<EchoPath>();
  mic->echo->speaker = speaker;
  mic->echo->delay_ms = delay_ms;
  mic->echo->gain = gain;
  return true;
}

// Raises the target and waits until each running unit has reached it. A unit at 5 given 3 more
// runs cycles 5, 6 and 7 and stands at 8. With no unit running it returns true at once. Called
// from a callback of a running unit it can only time out, as that cycle ends after the callback
// returns.
bool VirtualAudioBackend::AdvanceCycles(uint32_t cycles, std::chrono::milliseconds limit) {
  if (core_->clock_ != VirtualClock::kManual) return false;
  std::unique_lock<std::mutex> lock(core_->mutex_);
  core_->target_cycle_ += cycles;
  // Kept locally, so an advance from another thread does not lengthen this wait. After a timeout
  // the target stays raised and the units go on towards it.
  const uint64_t target = core_->target_cycle_;
  core_->tick_cv_.notify_all();
  return core_->done_cv_.wait_for(lock, limit, [&] {
    for (const auto& [unit, done] : core_->running_) {
      if (done < target) return false;
    }
    return true;
  });
}

size_t VirtualAudioBackend::running_units() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->running_.size();
}

std::vector<ObjectId> VirtualAudioBackend::devices() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  std::vector<ObjectId> ids;
  for (const auto& [id, device] : core_->devices_) ids.push_back(id);
  return ids;
}

bool VirtualAudioBackend::HasProperty(ObjectId object, const PropertyAddress& a) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  if (object == kSystemObject) {
    return a.selector == kPropertyDevices || a.selector == kPropertyDefaultInputDevice ||
           a.selector == kPropertyDefaultOutputDevice;
  }
  VirtualDevice* device = core_->FindLocked(object);
  if (!device) return false;
  switch (a.selector) {
    case kPropertyName:
    case kPropertyTransportType:
    case kPropertyNominalSampleRate:
    case kPropertyDeviceIsAlive:
    case kPropertyStreamConfiguration:
      return true;
    case kPropertyDataSource: {
      DirectionState* d = device->Direction(a.scope);
      return d && d->data_source != 0;
    }
    case kPropertyVolumeScalar:
    case kPropertyMute: {
      DirectionState* d = device->Direction(a.scope);
      return d && d->elements.count(a.element) > 0;
    }
    default:
      return false;
  }
}

Status VirtualAudioBackend::IsPropertySettable(ObjectId object, const PropertyAddress& a, bool* settable) {
  // HasProperty takes mutex_ itself, so the lock follows only afterwards, to tell a missing
  // property from a missing object.
  if (!HasProperty(object, a)) {
    std::lock_guard<std::mutex> lock(core_->mutex_);
    return object == kSystemObject || core_->FindLocked(object) ? kStatusUnknownProperty : kStatusBadObject;
  }
  if (settable) {
    *settable = a.selector == kPropertyDefaultInputDevice || a.selector == kPropertyDefaultOutputDevice ||
                a.selector == kPropertyNominalSampleRate || a.selector == kPropertyVolumeScalar ||
                a.selector == kPropertyMute;
  }
  return kStatusOk;
}

Status VirtualAudioBackend::GetPropertyDataSize(ObjectId object, const PropertyAddress& a, uint32_t* size) {
  if (!HasProperty(object, a)) {
    std::lock_guard<std::mutex> lock(core_->mutex_);
    return object == kSystemObject || core_->FindLocked(object) ? kStatusUnknownProperty : kStatusBadObject;
  }
  std::lock_guard<std::mutex> lock(core_->mutex_);
  if (object == kSystemObject) {
    *size = a.selector == kPropertyDevices ? static_cast<uint32_t>(core_->devices_.size() * sizeof(ObjectId))
                                           : sizeof(ObjectId);
    return kStatusOk;
  }
  VirtualDevice* device = core_->FindLocked(object);
  // The lock was free after HasProperty, so the device may have been removed in between.
  if (!device) return kStatusBadObject;
  switch (a.selector) {
    case kPropertyName:
      *size = static_cast<uint32_t>(device->name.size() + 1);
      break;
    case kPropertyNominalSampleRate:
      *size = sizeof(double);
      break;
    case kPropertyVolumeScalar:
      *size = sizeof(float);
      break;
    case kPropertyStreamConfiguration: {
      // A direction without channels still answers, with the size of a list that has no buffers.
      DirectionState* d = device->Direction(a.scope);
      *size = static_cast<uint32_t>(AudioBufferListSize(d ? 1 : 0));
      break;
    }
    default:
      *size = sizeof(uint32_t);
  }
  return kStatusOk;
}

Status VirtualAudioBackend::GetPropertyData(ObjectId object, const PropertyAddress& a, uint32_t* io_size,
                                            void* data) {
  uint32_t needed = 0;
  // Used for its status only; the values below are read afresh, since the devices may change
  // before the lock is taken.
  const Status size_status = GetPropertyDataSize(object, a, &needed);
  if (size_status != kStatusOk) return size_status;
  std::lock_guard<std::mutex> lock(core_->mutex_);
  auto put_u32 = [&](uint32_t v) { return PutPropertyValue(v, io_size, data); };
  if (object == kSystemObject) {
    if (a.selector == kPropertyDefaultInputDevice) return put_u32(core_->default_input_);
    if (a.selector == kPropertyDefaultOutputDevice) return put_u32(core_->default_output_);
    std::vector<ObjectId> ids;
    for (const auto& [id, device] : core_->devices_) ids.push_back(id);
    return PutDeviceList(ids, io_size, data);
  }
  VirtualDevice* device = core_->FindLocked(object);
  if (!device) return kStatusBadObject;
  DirectionState* d = device->Direction(a.scope);
  // Checked before each access because operator[] on the map would create a missing element.
  const bool has_element = d && d->elements.count(a.element) > 0;
  switch (a.selector) {
    case kPropertyName:
      return PutNameProperty(device->name, io_size, data);
    case kPropertyDataSource:
      return d ? put_u32(d->data_source) : kStatusUnknownProperty;
    case kPropertyTransportType:
      return put_u32(device->transport_type);
    case kPropertyDeviceIsAlive:
      return put_u32(device->alive ? 1 : 0);
    case kPropertyMute:
      return has_element ? put_u32(d->elements[a.element].muted ? 1 : 0) : kStatusUnknownProperty;
    case kPropertyVolumeScalar:
      return has_element ? PutPropertyValue(d->elements[a.element].volume, io_size, data) : kStatusUnknownProperty;
    case kPropertyNominalSampleRate:
      return PutPropertyValue(device->nominal_rate, io_size, data);
    case kPropertyStreamConfiguration:
      return PutStreamConfiguration(d != nullptr, d ? d->channels : 0, io_size, data);
    default:
      return kStatusUnknownProperty;
  }
}

// Settles existence, permission and exact size, then goes through the public setters. No lock is
// held here, as they take it themselves; if the device vanishes in between, the setter returns
// false and the caller gets an error status.
Status VirtualAudioBackend::SetPropertyData(ObjectId object, const PropertyAddress& a, uint32_t size,
                                            const void* data) {
  bool settable = false;
  const Status status = IsPropertySettable(object, a, &settable);
  if (status != kStatusOk) return status;
  if (!settable) return kStatusIllegalOperation;
  switch (a.selector) {
    case kPropertyDefaultInputDevice:
    case kPropertyDefaultOutputDevice: {
      if (size != sizeof(ObjectId)) return kStatusBadPropertySize;
      ObjectId id;
      std::memcpy(&id, data, sizeof id);
      const bool ok = a.selector == kPropertyDefaultInputDevice ? SetDefaultInputDevice(id)
                                                                : SetDefaultOutputDevice(id);
      return ok ? kStatusOk : kStatusBadDevice;
    }
    case kPropertyNominalSampleRate: {
      // Has to come before the size check for a rate: a write of this size is the show/hide
      // command.
      if (size == kLoopbackShowCommandSize) return ApplyShowCommand(object, data);
      if (size != sizeof(double)) return kStatusBadPropertySize;
      double rate;
      std::memcpy(&rate, data, sizeof rate);
      return SetNominalSampleRate(object, rate) ? kStatusOk : kStatusIllegalOperation;
    }
    case kPropertyVolumeScalar: {
      if (size != sizeof(float)) return kStatusBadPropertySize;
      float v;
      std::memcpy(&v, data, sizeof v);
      return SetVolumeScalar(object, a.scope, a.element, v) ? kStatusOk : kStatusIllegalOperation;
    }
    case kPropertyMute: {
      if (size != sizeof(uint32_t)) return kStatusBadPropertySize;
      uint32_t v;
      std::memcpy(&v, data, sizeof v);
      return SetMuted(object, a.scope, a.element, v != 0) ? kStatusOk : kStatusIllegalOperation;
    }
    default:
      return kStatusIllegalOperation;
  }
}

Status VirtualAudioBackend::AddPropertyListener(ObjectId object, const PropertyAddress& address,
                                                std::shared_ptr<DispatchQueue> queue, PropertyListenerBlock block) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  // Only the object is checked, so a listener for a property it does not have is accepted.
  if (object != kSystemObject && !core_->FindLocked(object)) return kStatusBadObject;
  core_->listeners_.Add(object, address, std::move(queue), std::move(block));
  return kStatusOk;
}

Status VirtualAudioBackend::RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                                                   const std::shared_ptr<DispatchQueue>& queue,
                                                   const PropertyListenerBlock& block) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  // Tried before the object is looked up, so a listener left over from a removed device can still
  // be taken off.
  if (core_->listeners_.Remove(object, address, queue, block)) return kStatusOk;
  // Listeners of a removed device go with it as far as callers can tell.
  return core_->FindLocked(object) || object == kSystemObject ? kStatusUnknownProperty : kStatusBadObject;
}

Status VirtualAudioBackend::ApplyShowCommand(ObjectId object, const void* data) {
  double values[2];
  std::memcpy(values, data, sizeof values);
  std::lock_guard<std::mutex> lock(core_->mutex_);
  VirtualDevice* device = core_->FindLocked(object);
  // Other devices answer as they do to any rate write of the wrong size.
  if (!device || device->transport_type != kTransportVirtual) return kStatusBadPropertySize;
  // Both values must be non-zero: 1 and 1 shows the device, 1 and 0 hides it. A hidden device
  // stays listed, and no listener is told.
  device->shown = values[0] != 0.0 && values[1] != 0.0;
  return kStatusOk;
}

bool VirtualAudioBackend::IsShown(ObjectId device) const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  const VirtualDevice* found = core_->FindLocked(device);
  return found != nullptr && found->shown;
}

// Repeating the call changes nothing: a device already present stays as it is even if the spec has
// another rate or channel count, and the spec is checked only when a device is to be added.
Status VirtualAudioBackend::RescanLoopbackDriver(const LoopbackDriverSpec& spec) {
  std::vector<ObjectId> present;
  {
    // The ids are gathered first and the lock released, because RemoveDevice takes it and erases
    // from the map walked here.
    std::lock_guard<std::mutex> lock(core_->mutex_);
    for (const auto& [id, device] : core_->devices_) {
      if (device.name == kLoopbackDriverDeviceName && device.transport_type == kTransportVirtual) present.push_back(id);
    }
  }
  if (!spec.installed) {
    for (ObjectId id : present) RemoveDevice(id);
    return kStatusOk;
  }
  if (!present.empty()) return kStatusOk;
  if (!(spec.sample_rate > 0) || spec.channels == 0) return kStatusBadParameter;
  VirtualDeviceSpec driver{kLoopbackDriverDeviceName, kTransportVirtual, spec.channels, spec.channels, 0, 0,
                           spec.sample_rate};
  const ObjectId id = AddDevice(driver);
  // The driver hands back on its input what is played to its output.
  SetEchoPath(id, id, 0, 1.0f);
  return kStatusOk;
}

AudioComponent VirtualAudioBackend::FindNextComponent(AudioComponent after, const ComponentDescription& d) {
  return FindHalOutputComponent(after, d);
}

// Hands out an uninitialised unit as a raw pointer; for a foreign component *out is left as it
// was.
Status VirtualAudioBackend::NewUnitInstance(AudioComponent component, Unit* out) {
  if (!IsHalOutputComponent(component)) return kStatusBadParameter;
  *out = new VirtualUnit(core_);
  return kStatusOk;
}

}  // namespace zomirel::platform::audiohw
