// One direction (input or output) of one audio device, as the device layer
// names it, with the operations that read and change it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::audio {

struct Hardware {
  uint32_t id = 0;  // 0 = none
  std::string name;
  uint32_t data_source = 0;  // four-character code, 0 when none
  uint32_t transport_type = 0;
  uint32_t scope = platform::audiohw::kScopeGlobal;

  // The device's entry in that scope when it has channels there; else empty.
  static Hardware MakeHardware(uint32_t device_id, uint32_t scope);
  static Hardware MakeInputHardware(uint32_t device_id);
  static Hardware MakeOutputHardware(uint32_t device_id);
  // The system defaults, filled in without asking for channels.
  static Hardware DefaultInputHardware();
  static Hardware DefaultOutputHardware();
  // An input entry when the device has input channels, then an output entry.
  static std::vector<Hardware> HardwareEntriesOfDevice(uint32_t device_id);

  bool IsInvalid() const;
  bool IsInput() const;
  bool IsOutput() const;
  bool IsBuiltIn() const;
  bool IsVirtual() const;
  bool IsAlive() const;
  // Truncated; 0 for an invalid record or when it cannot be read.
  int32_t NominalSampleRate() const;
  // "NAME ID SCOPE SOURCE TRANSPORT RATE"; a zero byte of a code prints '0'.
  std::string Description() const;

  static bool IsSameHardware(const Hardware& a, const Hardware& b);
  // One input and one output of the same device name, or a built-in pair
  // whose data sources belong together.
  static bool IsCompanion(const Hardware& a, const Hardware& b);

  // -1 for an invalid record; otherwise the platform status.
  static int32_t SetVolumePercent(const Hardware& hardware, int32_t percent);
  static int32_t GetVolumePercent(const Hardware& hardware, int32_t* percent);
  static int32_t SetMute(const Hardware& hardware, bool mute);
  static int32_t GetMute(const Hardware& hardware, bool* mute);

 private:
  // Fills name, data source and transport type; the status of the first
  // failing read.
  int32_t Fill(uint32_t device_id);
};

// The four characters of a code, most significant byte first.
std::string FourCCText(uint32_t code);

}  // namespace zomirel::audio
