// Audio devices that exist only in this process: the backend every test
// uses, and one the product selects when its configuration asks for it
// (AudioBackendConfig.h). Devices are scripted: added and removed, made the
// default, given a new rate, volume or mute as the system settings would,
// fed from a signal and recorded into memory or a WAV file. Faults are
// injected per device: failing input renders, stalled I/O cycles. An echo
// path lets a microphone hear a chosen speaker, delayed and attenuated.
//
// Units run one I/O cycle of kCycleMs of audio at a time on a thread of their
// own. With the real clock cycles follow the steady clock; with the manual
// clock they run only when AdvanceCycles says so, and AdvanceCycles returns
// once every running unit has run them, so a test steps audio exactly.
// It never reads the engine's clock and never touches a sound card.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiohw/AudioBackend.h"
#include "platform/audiohw/VirtualAudioSignal.h"

namespace zomirel::platform::audiohw {

struct VirtualDeviceSpec {
  std::string name;
  uint32_t transport_type = kTransportVirtual;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  // 0: the device has no data source in that direction.
  uint32_t input_data_source = 0;
  uint32_t output_data_source = 0;
  double nominal_sample_rate = 48000;
  // Without it only the per-channel elements 1 and 2 carry volume and mute.
  bool has_main_volume = true;
};

// The scripted set AddStandardDevices makes. Every name but the loopback
// driver's (fixed by the driver) says that the device is virtual.
struct StandardVirtualDevices {
  ObjectId built_in_microphone = 0;  // "bltn", "imic", mono
  ObjectId built_in_output = 0;      // "bltn", "ispk", stereo
  ObjectId headset = 0;              // one name both ways, USB
  ObjectId usb_microphone = 0;       // input only
  ObjectId no_main_volume_output = 0;
  ObjectId loopback = 0;             // "Qumo Audio Device", "virt", both ways
};

enum class VirtualClock { kReal, kManual };

class VirtualAudioBackend final : public AudioBackend {
 public:
  static constexpr int32_t kCycleMs = 10;
  // Device ids start here and are never reused.
  static constexpr ObjectId kFirstDeviceId = 40;

  explicit VirtualAudioBackend(VirtualClock clock = VirtualClock::kManual);
  ~VirtualAudioBackend() override;
  VirtualAudioBackend(const VirtualAudioBackend&) = delete;
  VirtualAudioBackend& operator=(const VirtualAudioBackend&) = delete;

  // Adds the set above; the built-in pair becomes the default input and
  // output.
  StandardVirtualDevices AddStandardDevices();

  // The system's device list changes and its listeners hear "dev#".
  ObjectId AddDevice(const VirtualDeviceSpec& spec);
  // A removed default is replaced by the first remaining device of that
  // direction (or none), with its notification.
  bool RemoveDevice(ObjectId device);
  bool SetDefaultInputDevice(ObjectId device);
  bool SetDefaultOutputDevice(ObjectId device);
  bool SetNominalSampleRate(ObjectId device, double rate);
  bool SetAlive(ObjectId device, bool alive);
  // As the system settings change them; element 0 is the main element.
  bool SetVolumeScalar(ObjectId device, uint32_t scope, uint32_t element, float scalar);
  bool SetMuted(ObjectId device, uint32_t scope, uint32_t element, bool muted);
  bool GetVolumeScalar(ObjectId device, uint32_t scope, uint32_t element, float* scalar) const;
  bool GetMuted(ObjectId device, uint32_t scope, uint32_t element, bool* muted) const;

  bool SetInputSignal(ObjectId device, std::shared_ptr<InputSignal> signal);
  bool SetOutputRecorder(ObjectId device, std::shared_ptr<OutputRecorder> recorder);
  // The next `renders` input renders from the device answer `status`.
  bool FailInputRenders(ObjectId device, Status status, uint32_t renders);
  // Units on the device skip their callbacks for the next `cycles` cycles.
  bool StallDevice(ObjectId device, uint32_t cycles);
  // The microphone hears the speaker's output `delay_ms` later, scaled by
  // `gain`; one path per microphone, replaced by the next call.
  bool SetEchoPath(ObjectId microphone, ObjectId speaker, uint32_t delay_ms, float gain);

  // Manual clock only: every running unit runs `cycles` more cycles, each at
  // its own pace (advance one cycle at a time to keep units in step); within
  // a cycle the units run one at a time, units that play before units that
  // only record, each group in the order the units started; false
  // when they have not all done so within `limit` (or with the real clock).
  bool AdvanceCycles(uint32_t cycles, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t running_units() const;
  std::vector<ObjectId> devices() const;
  // False once the loopback driver's device was told to hide itself.
  bool IsShown(ObjectId device) const;

  // AudioBackend.
  std::string Name() const override { return "virtual"; }
  bool HasProperty(ObjectId object, const PropertyAddress& address) override;
  Status IsPropertySettable(ObjectId object, const PropertyAddress& address, bool* settable) override;
  Status GetPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) override;
  Status GetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* io_size, void* data) override;
  Status SetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t size, const void* data) override;
  Status AddPropertyListener(ObjectId object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                             PropertyListenerBlock block) override;
  Status RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                                const std::shared_ptr<DispatchQueue>& queue,
                                const PropertyListenerBlock& block) override;
  AudioComponent FindNextComponent(AudioComponent after, const ComponentDescription& description) override;
  Status NewUnitInstance(AudioComponent component, Unit* out) override;
  // Installed: a loopback driver device (when none is there) whose input
  // gives back what its output plays; removed: every such device goes.
  Status RescanLoopbackDriver(const LoopbackDriverSpec& spec) override;

  class Core;

 private:
  Status ApplyShowCommand(ObjectId object, const void* data);
  // Shared with the units, which may outlive the backend object.
  std::shared_ptr<Core> core_;
};

}  // namespace zomirel::platform::audiohw
