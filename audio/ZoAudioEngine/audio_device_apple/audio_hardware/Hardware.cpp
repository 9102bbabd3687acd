/*
 * Describes one direction of an audio device by id, scope, name, data source and transport type,
 * and offers the queries and settings that follow from them. The factories set the scope first and
 * then call Fill, which reads the descriptive fields once. Liveness, sample rate, volume and mute
 * are instead asked of the device on each call.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/Hardware.h"

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareProperty.h"

namespace zomirel::audio {

namespace hw = platform::audiohw;

// Writes the four bytes from the highest down, with '0' in place of a zero byte: 0x00414243 gives
// "0ABC" and 0 gives "0000".
std::string FourCCText(uint32_t code) {
  std::string text(4, '0');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    if (c != '\0') text[i] = c;
  }
  return text;
}

// The scope must be set beforehand, as the data source and transport type are read in it. The id
// is stored first, so it stays set even when a later read fails; id 0 returns success with nothing
// else filled.
int32_t Hardware::Fill(uint32_t device_id) {
  id = device_id;
  if (device_id == 0) return 0;
  const int32_t name_status = GetDeviceName(&name, device_id, hw::kScopeGlobal);
  if (name_status != 0) return name_status;
  const int32_t source_status = GetUInt32Property(&data_source, hw::kPropertyDataSource, device_id, scope);
  int32_t transport_status = 0;
  if (hw::HasProperty(device_id, hw::PropertyAddress{hw::kPropertyTransportType, scope, hw::kElementMain})) {
    transport_status = GetUInt32Property(&transport_type, hw::kPropertyTransportType, device_id, scope);
  }
  // If both reads failed, the transport type's error is the one returned.
  return transport_status != 0 ? transport_status : source_status;
}

// Without channels in the scope the result is a default-constructed Hardware. Fill's status is not
// passed on, so an entry may carry its id and scope but lack a name.
Hardware Hardware::MakeHardware(uint32_t device_id, uint32_t scope) {
  Hardware hardware;
  if (!HasChannels(device_id, scope)) return hardware;
  hardware.scope = scope;
  hardware.Fill(device_id);
  return hardware;
}

Hardware Hardware::MakeInputHardware(uint32_t device_id) { return MakeHardware(device_id, hw::kScopeInput); }

Hardware Hardware::MakeOutputHardware(uint32_t device_id) { return MakeHardware(device_id, hw::kScopeOutput); }

// Unlike MakeInputHardware this does not check for channels. With no default device the id is 0,
// and IsInvalid() is true.
Hardware Hardware::DefaultInputHardware() {
  Hardware hardware;
  hardware.scope = hw::kScopeInput;
  hardware.Fill(GetDefaultInputDevice());
  return hardware;
}

Hardware Hardware::DefaultOutputHardware() {
  Hardware hardware;
  hardware.scope = hw::kScopeOutput;
  hardware.Fill(GetDefaultOutputDevice());
  return hardware;
}

// A device with channels both ways gives two entries with the same id, input first; one with none
// gives an empty list.
std::vector<Hardware> Hardware::HardwareEntriesOfDevice(uint32_t device_id) {
  std::vector<Hardware> entries;
  if (HasChannels(device_id, hw::kScopeInput)) entries.push_back(MakeInputHardware(device_id));
  if (HasChannels(device_id, hw::kScopeOutput)) entries.push_back(MakeOutputHardware(device_id));
  return entries;
}

bool Hardware::IsInvalid() const { return id == 0 || (scope != hw::kScopeInput && scope != hw::kScopeOutput); }
bool Hardware::IsInput() const { return id != 0 && scope == hw::kScopeInput; }
bool Hardware::IsOutput() const { return id != 0 && scope == hw::kScopeOutput; }
bool Hardware::IsBuiltIn() const { return transport_type == hw::kTransportBuiltIn; }
bool Hardware::IsVirtual() const { return transport_type == hw::kTransportVirtual; }

bool Hardware::IsAlive() const {
  uint32_t alive = 0;
  return DeviceIsAlive(&alive, id, scope) == 0 && alive != 0;
}

int32_t Hardware::NominalSampleRate() const {
  if (IsInvalid()) return 0;
  double rate = 0;
  if (GetNominalSampleRate(&rate, id, scope) != 0) return 0;
  // The cast drops any fraction, so 44100.5 becomes 44100.
  return static_cast<int32_t>(rate);
}

// The rate is read from the device during this call, while the other parts are the stored values.
std::string Hardware::Description() const {
  return name + " " + std::to_string(id) + " " + FourCCText(scope) + " " + FourCCText(data_source) + " " +
         FourCCText(transport_type) + " " + std::to_string(NominalSampleRate());
}

// Only the id counts, so the input and output entries of one device are the same hardware.
bool Hardware::IsSameHardware(const Hardware& a, const Hardware& b) { return a.id == b.id; }

// Companions are an input and an output that belong together, in either order. Equal names are
// enough; otherwise both must be built in and their data sources must form a pair, such as
// internal microphone with internal speaker.
bool Hardware::IsCompanion(const Hardware& a, const Hardware& b) {
  if (b.IsInvalid()) return false;
  if (!((a.IsInput() && b.IsOutput()) || (a.IsOutput() && b.IsInput()))) return false;
  if (a.name == b.name) return true;
  if (!a.IsBuiltIn() || !b.IsBuiltIn()) return false;
  const auto pair = [](uint32_t x, uint32_t y) {
    return (x == hw::kDataSourceExternalMic && y == hw::kDataSourceHeadphones) ||
           (x == hw::kDataSourceHeadphones && y == hw::kDataSourceExternalMic) ||
           (x == hw::kDataSourceInternalMic && y == hw::kDataSourceInternalSpeaker) ||
           (x == hw::kDataSourceInternalSpeaker && y == hw::kDataSourceInternalMic);
  };
  return pair(a.data_source, b.data_source);
}

int32_t Hardware::SetVolumePercent(const Hardware& hardware, int32_t percent) {
  if (hardware.IsInvalid()) return -1;
  // 50 becomes 0.5. 0 becomes 0.0, which also mutes the device, and 1 becomes 0.01, which takes
  // the mute off.
  return SetDeviceVolume(hardware.id, hardware.scope, static_cast<float>(percent * 0.01));
}

// *percent is written only on success. A stored 0.28999999 gives 28.999999, plus 0.0001 is
// 29.000099, which truncates to 29.
int32_t Hardware::GetVolumePercent(const Hardware& hardware, int32_t* percent) {
  if (hardware.IsInvalid()) return -1;
  float scalar = 0;
  const int32_t status = GetDeviceVolume(&scalar, hardware.id, hardware.scope);
  // The scalar is a float: 29 % is stored as 0.28999999. Truncating that
  // exactly would read back 28, so float rounding is allowed for first.
  if (status == 0) *percent = static_cast<int32_t>(static_cast<double>(scalar) * 100.0 + 1e-4);
  return status;
}

int32_t Hardware::SetMute(const Hardware& hardware, bool mute) {
  if (hardware.IsInvalid()) return -1;
  return SetDeviceMute(hardware.id, hardware.scope, mute);
}

int32_t Hardware::GetMute(const Hardware& hardware, bool* mute) {
  if (hardware.IsInvalid()) return -1;
  return GetDeviceMute(mute, hardware.id, hardware.scope);
}

}  // namespace zomirel::audio
