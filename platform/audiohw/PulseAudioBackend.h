// Real devices through a PulseAudio server (or PipeWire's pulse server): the
// backend the product selects with {"backend": "pulse"} (AudioBackendConfig.h).
//
// One connection with its own event thread ("PulseAudioLoop") follows the
// server: every change of a card, sink, source or the server's defaults
// reloads the server's lists, maps them to devices (PulseDeviceMap.h) and
// tells the listeners of each property that changed. Changes that arrive in
// a burst reach a listener as one call: a notice still waiting on the
// listener's queue is not posted again. Property reads answer from the last
// reload; writes go to the server and return once a reload shows them.
//
// Units stream float or 16-bit PCM at the unit's format (the server
// converts) in fixed cycles of kCycleMs, each unit on an I/O thread of its
// own ("PulseAudioIO"). A unit whose device goes away or whose server dies
// reports it once (one failing input render, one error log line) and calls
// back no more; its owner stops it as usual. A lost connection is retried
// every kReconnectMs; devices found again get new ids.
//
// Every wait on the server is bounded (kServerWaitMs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiohw/AudioBackend.h"

namespace zomirel::platform::audiohw {

class PulseAudioBackend final : public AudioBackend {
 public:
  static constexpr int32_t kCycleMs = 10;
  static constexpr int32_t kServerWaitMs = 5000;
  static constexpr int32_t kReconnectMs = 2000;
  // Device ids start here and are never reused.
  static constexpr ObjectId kFirstDeviceId = 100;

  // `server` as libpulse takes it ("unix:/run/.../native"); empty: the
  // user's server as libpulse finds it. Connects before returning (bounded);
  // without a server the backend has no devices and keeps trying.
  explicit PulseAudioBackend(const std::string& server);
  ~PulseAudioBackend() override;
  PulseAudioBackend(const PulseAudioBackend&) = delete;
  PulseAudioBackend& operator=(const PulseAudioBackend&) = delete;

  bool connected() const;
  // Returns once a reload that started after the call has finished; false
  // when none did within kServerWaitMs (no server).
  bool Refresh();
  // Loads a server module ("module-null-sink" and its arguments): how the
  // loopback driver's device is made on this backend. The module's index, or
  // kPulseNoModule; the device list includes what it made on return.
  uint32_t LoadModule(const std::string& name, const std::string& arguments);
  bool UnloadModule(uint32_t index);
  // The modules that made a device's sinks and sources.
  std::vector<uint32_t> ModulesOfDevice(ObjectId device) const;
  std::vector<ObjectId> devices() const;
  size_t running_units() const;

  static constexpr uint32_t kPulseNoModule = 0xFFFFFFFFu;

  // AudioBackend.
  std::string Name() const override { return "pulse"; }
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
  // Installed: a null sink described as the driver's device, and a loopback
  // from its monitor to the real default sink; removed: both unloaded. No
  // server process is touched.
  Status RescanLoopbackDriver(const LoopbackDriverSpec& spec) override;
  // The null sink's name on the server.
  static constexpr char kDriverSinkName[] = "qumo_audio_device";

  class Core;

 private:
  // Shared with the units, which may outlive the backend object.
  std::shared_ptr<Core> core_;
};

}  // namespace zomirel::platform::audiohw
