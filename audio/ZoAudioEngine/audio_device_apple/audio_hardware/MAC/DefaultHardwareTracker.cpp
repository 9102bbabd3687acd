/*
 * Answers which input and output devices count as the system defaults while hiding one virtual
 * device. When that device is the system default, the getters fall back to the last other default
 * if it is still alive, then to the first built-in device. The change handlers keep that memory
 * current, so they have to run on each change of the system defaults.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/DefaultHardwareTracker.h"

#include <utility>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareProperty.h"

namespace zomirel::audio {

namespace hw = platform::audiohw;

// The remembered defaults may start out as the virtual device itself, which is why the getters
// test them again. The last initializer copies last_default_output_, so that member must stay
// declared before current_default_output_.
DefaultHardwareTracker::DefaultHardwareTracker(std::string virtual_device_name)
    : virtual_device_name_(std::move(virtual_device_name)),
      last_default_input_(Hardware::DefaultInputHardware()),
      last_default_output_(Hardware::DefaultOutputHardware()),
      current_default_output_(last_default_output_) {}

bool DefaultHardwareTracker::IsVirtualHardware(const Hardware& hardware) const {
  // Both name and transport must match, so a physical device that shares the name is not hidden.
  return hardware.name == virtual_device_name_ && hardware.IsVirtual();
}

Hardware DefaultHardwareTracker::FirstBuiltIn(bool input) {
  std::vector<uint32_t> ids;
  GetDeviceList(&ids);
  const uint32_t scope = input ? hw::kScopeInput : hw::kScopeOutput;
  for (uint32_t id : ids) {
    if (!HasChannels(id, scope)) continue;
    Hardware candidate = Hardware::MakeHardware(id, scope);
    if (candidate.IsBuiltIn()) return candidate;
  }
  return Hardware();
}

Hardware DefaultHardwareTracker::GetDefaultInputHardware() {
  Hardware system = Hardware::DefaultInputHardware();
  if (!IsVirtualHardware(system)) return system;
  if (last_default_input_.IsAlive() && !IsVirtualHardware(last_default_input_)) return last_default_input_;
  return FirstBuiltIn(true);
}

Hardware DefaultHardwareTracker::GetDefaultOutputHardware() {
  Hardware system = Hardware::DefaultOutputHardware();
  if (!IsVirtualHardware(system)) return system;
  if (last_default_output_.IsAlive() && !IsVirtualHardware(last_default_output_)) return last_default_output_;
  return FirstBuiltIn(false);
}

std::vector<Hardware> DefaultHardwareTracker::GetHardwareList() {
  std::vector<uint32_t> ids;
  GetDeviceList(&ids);
  std::vector<Hardware> list;
  for (uint32_t id : ids) {
    std::vector<Hardware> entries = Hardware::HardwareEntriesOfDevice(id);
    // One matching entry drops the whole device, both its input and its output.
    bool is_virtual = false;
    for (const Hardware& entry : entries) is_virtual = is_virtual || IsVirtualHardware(entry);
    if (is_virtual) continue;
    list.insert(list.end(), entries.begin(), entries.end());
  }
  return list;
}

void DefaultHardwareTracker::OnDefaultInputChanged() {
  Hardware system = Hardware::DefaultInputHardware();
  if (!IsVirtualHardware(system)) last_default_input_ = system;
}

void DefaultHardwareTracker::OnDefaultOutputChanged() {
  // Read before the next line overwrites the old default: the flag is set when either side of the
  // change is virtual, and only a change between two other devices clears it.
  virtual_output_involved_ = IsVirtualHardware(current_default_output_);
  current_default_output_ = Hardware::DefaultOutputHardware();
  if (!IsVirtualHardware(current_default_output_)) {
    last_default_output_ = current_default_output_;
  } else {
    virtual_output_involved_ = true;
  }
}

}  // namespace zomirel::audio
