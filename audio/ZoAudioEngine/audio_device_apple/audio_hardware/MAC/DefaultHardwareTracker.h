// The system's default devices as the device layer follows them: the
// loopback driver's virtual device is never a default here, and while it is
// the system's default output the last real one stands in for it.
#pragma once

#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"

namespace zomirel::audio {

class DefaultHardwareTracker {
 public:
  explicit DefaultHardwareTracker(std::string virtual_device_name);
  virtual ~DefaultHardwareTracker() = default;

  Hardware GetDefaultInputHardware();
  Hardware GetDefaultOutputHardware();
  // Every device's entries in the system's order, without the virtual device.
  std::vector<Hardware> GetHardwareList();
  bool IsVirtualHardware(const Hardware& hardware) const;
  void OnDefaultInputChanged();
  void OnDefaultOutputChanged();
  bool IsVirtualOutputInvolved() const { return virtual_output_involved_; }

 private:
  Hardware FirstBuiltIn(bool input);

  std::string virtual_device_name_;
  Hardware last_default_input_;
  Hardware last_default_output_;
  Hardware current_default_output_;
  bool virtual_output_involved_ = false;
};

}  // namespace zomirel::audio
