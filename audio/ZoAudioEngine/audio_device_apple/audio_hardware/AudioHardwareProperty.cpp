/*
 * Reads and writes device properties by building an address from selector, scope and element and
 * passing it to the platform calls. Single values are read straight into a local or the caller's
 * variable, while the stream layout and the device list, whose length varies, pass through a
 * PropertyBuffer sized from what the property reports. Volume and mute try element 0 first and
 * turn to channels 1 and 2 when that returns a nonzero status. No state is kept between calls, so
 * a result is only as current as the moment it was read.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareProperty.h"

#include <cmath>

namespace zomirel::audio {

namespace hw = platform::audiohw;

namespace {

hw::PropertyAddress Address(uint32_t selector, uint32_t scope, uint32_t element = hw::kElementMain) {
  return hw::PropertyAddress{selector, scope, element};
}

// Sizes the buffer to what the property reports and reads it.
int32_t ReadVariableProperty(PropertyBuffer* buffer, uint32_t id, const hw::PropertyAddress& address) {
  // A missing property ends the call with -1 before the buffer is touched.
  if (!hw::HasProperty(id, address)) return -1;
  uint32_t size = 0;
  int32_t status = hw::GetPropertyDataSize(id, address, &size);
  if (status != 0) return status;
  buffer->Resize(size);
  uint32_t io_size = size;
  status = hw::GetPropertyData(id, address, &io_size, buffer->data());
  if (status == 0) buffer->Resize(io_size);
  return status;
}

int32_t ReadFloat(float* out, uint32_t id, uint32_t scope, uint32_t selector, uint32_t element) {
  const hw::PropertyAddress address = Address(selector, scope, element);
  // A missing element counts as a failure so that the caller tries the
  // channel elements.
  if (!hw::HasProperty(id, address)) return 1;
  uint32_t size = sizeof(float);
  return hw::GetPropertyData(id, address, &size, out);
}

int32_t ReadMute(bool* out, uint32_t id, uint32_t scope, uint32_t element) {
  const hw::PropertyAddress address = Address(hw::kPropertyMute, scope, element);
  // A missing element returns 1 and leaves *out alone, which sends GetDeviceMute on from element 0
  // to channels 1 and 2.
  if (!hw::HasProperty(id, address)) return 1;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  const int32_t status = hw::GetPropertyData(id, address, &size, &value);
  *out = value != 0;
  return status;
}

int32_t WriteElementMute(uint32_t id, uint32_t scope, uint32_t element, bool mute) {
  const hw::PropertyAddress address = Address(hw::kPropertyMute, scope, element);
  bool settable = false;
  const int32_t status = hw::IsPropertySettable(id, address, &settable);
  // When the query succeeds but settable is false, this returns 0 without writing. A read-only
  // mute thus counts as success, and WriteElementVolume goes on to the volume.
  if (status != 0 || !settable) return status;
  const uint32_t value = mute ? 1 : 0;
  return hw::SetPropertyData(id, address, sizeof value, &value);
}

// The mute tolerance of 0.000001 lies far below one percent, 0.01, so the smallest nonzero step of
// SetVolumePercent still takes the mute off.
int32_t WriteElementVolume(uint32_t id, uint32_t scope, uint32_t element, float scalar) {
  // Volume 0 mutes the element; anything else takes the mute off again.
  const int32_t mute_status = WriteElementMute(id, scope, element, std::fabs(scalar) < 0.000001f);
  // The mute is written first, and an error there ends the call with the volume unchanged.
  if (mute_status != 0) return mute_status;
  const hw::PropertyAddress address = Address(hw::kPropertyVolumeScalar, scope, element);
  bool settable = false;
  const int32_t status = hw::IsPropertySettable(id, address, &settable);
  if (status != 0 || !settable) return status;
  return hw::SetPropertyData(id, address, sizeof scalar, &scalar);
}

// A failed read gives 0, the id that Hardware treats as no device.
uint32_t ReadSystemDevice(uint32_t selector) {
  uint32_t id = 0;
  uint32_t size = sizeof id;
  return hw::GetPropertyData(hw::kSystemObject, Address(selector, hw::kScopeGlobal), &size, &id) == 0 ? id : 0;
}

}  // namespace

// Up to 256 bytes live in inline_, more in heap_. Since a call can switch between the two, a
// pointer taken from data() earlier must be fetched again.
void PropertyBuffer::Resize(uint32_t bytes) {
  size_ = bytes;
  if (bytes <= kInlineBytes) {
    data_ = inline_;
    return;
  }
  // Words of 8 bytes keep the block aligned, and the count rounds up: 300 bytes take 307 / 8 = 38
  // words, or 304 bytes. A block that is already large enough is reused.
  if (heap_.size() * sizeof(uint64_t) < bytes) heap_.assign((bytes + 7) / 8, 0);
  data_ = heap_.data();
}

int32_t GetDeviceName(std::string* out, uint32_t id, uint32_t scope) {
  const hw::PropertyAddress address = Address(hw::kPropertyName, scope);
  if (!hw::HasProperty(id, address)) return -1;
  char name[256] = {};
  uint32_t size = sizeof name;
  const int32_t status = hw::GetPropertyData(id, address, &size, name);
  if (status != 0) return status;
  // A name that fills all 256 bytes would have no terminator, so the last byte is given up and the
  // name is cut to 255.
  name[sizeof name - 1] = '\0';
  // An empty name leaves *out as it was, and the call still returns 0.
  if (name[0] != '\0') *out = name;
  return 0;
}

int32_t GetUInt32Property(uint32_t* out, uint32_t selector, uint32_t id, uint32_t scope) {
  const hw::PropertyAddress address = Address(selector, scope);
  // A missing property returns 0 with *out untouched, so the caller's initial value stands:
  // Hardware::Fill keeps its data_source, and DeviceIsAlive keeps its 0 and reports the device as
  // not alive.
  if (!hw::HasProperty(id, address)) return 0;
  *out = 0;
  uint32_t size = sizeof(uint32_t);
  return hw::GetPropertyData(id, address, &size, out);
}

int32_t GetChannelCount(uint32_t* out, uint32_t id, uint32_t scope) {
  *out = 0;
  PropertyBuffer buffer;
  const int32_t status = ReadVariableProperty(&buffer, id, Address(hw::kPropertyStreamConfiguration, scope));
  if (status != 0) return status;
  // A reply too short for a list with one buffer counts as zero channels, which also keeps the
  // read of buffers[0] inside the data.
  if (buffer.size() < hw::AudioBufferListSize(1)) return 0;
  // The first buffer's channel count stands for all of them: 2 buffers whose first has 1 channel
  // give 2.
  const auto* list = static_cast<const hw::AudioBufferList*>(buffer.data());
  *out = list->number_buffers == 0 ? 0 : list->number_buffers * list->buffers[0].number_channels;
  return 0;
}

bool HasChannels(uint32_t id, uint32_t scope) {
  uint32_t channels = 0;
  return GetChannelCount(&channels, id, scope) == 0 && channels >= 1;
}

int32_t GetNominalSampleRate(double* out, uint32_t id, uint32_t scope) {
  *out = 0.0;
  const hw::PropertyAddress address = Address(hw::kPropertyNominalSampleRate, scope);
  if (!hw::HasProperty(id, address)) return 0;
  uint32_t size = sizeof(double);
  const int32_t status = hw::GetPropertyData(id, address, &size, out);
  // The failed call may have written to *out, so it is set back to 0.0.
  if (status != 0) *out = 0.0;
  return status;
}

uint32_t GetDefaultInputDevice() { return ReadSystemDevice(hw::kPropertyDefaultInputDevice); }

uint32_t GetDefaultOutputDevice() { return ReadSystemDevice(hw::kPropertyDefaultOutputDevice); }

int32_t SetDefaultOutputDevice(uint32_t id) {
  return hw::SetPropertyData(hw::kSystemObject, Address(hw::kPropertyDefaultOutputDevice, hw::kScopeGlobal),
                             sizeof id, &id);
}

int32_t GetDeviceList(std::vector<uint32_t>* out) {
  PropertyBuffer buffer;
  const int32_t status = ReadVariableProperty(&buffer, hw::kSystemObject, Address(hw::kPropertyDevices, hw::kScopeGlobal));
  if (status != 0) return status;
  const auto* ids = static_cast<const uint32_t*>(buffer.data());
  // The byte count divided by 4 gives the ids: 12 bytes add 3 of them behind whatever *out already
  // holds.
  out->insert(out->end(), ids, ids + buffer.size() / sizeof(uint32_t));
  return 0;
}

// A device is alive only in a scope where it has channels, so an output-only device fails for the
// input scope. Whatever check fails, the status is kStatusBadDevice and *out is 0.
int32_t DeviceIsAlive(uint32_t* out, uint32_t id, uint32_t scope) {
  uint32_t channels = 0;
  uint32_t alive = 0;
  if (GetChannelCount(&channels, id, scope) == 0 && channels > 0 &&
      GetUInt32Property(&alive, hw::kPropertyDeviceIsAlive, id, scope) == 0 && alive != 0) {
    *out = 1;
    return 0;
  }
  *out = 0;
  return hw::kStatusBadDevice;
}

int32_t SetDeviceVolume(uint32_t id, uint32_t scope, float scalar) {
  if (WriteElementVolume(id, scope, 0, scalar) == 0) return 0;
  // Both channels are written even if the first fails, and the first error is the one returned.
  const int32_t first = WriteElementVolume(id, scope, 1, scalar);
  const int32_t second = WriteElementVolume(id, scope, 2, scalar);
  return first != 0 ? first : second;
}

// Without a readable element 0 the result is the mean of the two channels: 0.4 and 0.6 give 0.5.
// Both must be readable, or the error is returned instead of a mean.
int32_t GetDeviceVolume(float* out, uint32_t id, uint32_t scope) {
  if (ReadFloat(out, id, scope, hw::kPropertyVolumeScalar, 0) == 0) return 0;
  float left = 0, right = 0;
  const int32_t first = ReadFloat(&left, id, scope, hw::kPropertyVolumeScalar, 1);
  if (first != 0) return first;
  const int32_t second = ReadFloat(&right, id, scope, hw::kPropertyVolumeScalar, 2);
  if (second != 0) return second;
  *out = (left + right) / 2.0f;
  return 0;
}

int32_t SetDeviceMute(uint32_t id, uint32_t scope, bool mute) {
  if (WriteElementMute(id, scope, 0, mute) == 0) return 0;
  const int32_t first = WriteElementMute(id, scope, 1, mute);
  const int32_t second = WriteElementMute(id, scope, 2, mute);
  return first != 0 ? first : second;
}

int32_t GetDeviceMute(bool* out, uint32_t id, uint32_t scope) {
  if (ReadMute(out, id, scope, 0) == 0) return 0;
  bool left = false, right = false;
  const int32_t first = ReadMute(&left, id, scope, 1);
  // The second channel is read only if the first succeeded. The device counts as muted when both
  // are, so left muted and right open gives false.
  const int32_t second = first == 0 ? ReadMute(&right, id, scope, 2) : first;
  if (first != 0 || second != 0) {
    *out = false;
    return first != 0 ? first : second;
  }
  *out = left && right;
  return 0;
}

}  // namespace zomirel::audio
