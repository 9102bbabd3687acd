// The thin layer through which the device layer reads and writes audio
// hardware properties. Results are platform statuses (0 = success) unless
// stated; -1 means the device lacks a property the call needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::audio {

// Room for a property of any size: small ones in place, large ones on the
// heap (a device list of any length is read whole).
class PropertyBuffer {
 public:
  static constexpr uint32_t kInlineBytes = 256;
  PropertyBuffer() = default;
  PropertyBuffer(const PropertyBuffer&) = delete;
  PropertyBuffer& operator=(const PropertyBuffer&) = delete;

  void Resize(uint32_t bytes);
  uint32_t size() const { return size_; }
  void* data() { return data_; }

 private:
  uint32_t size_ = 0;
  void* data_ = inline_;
  alignas(8) uint8_t inline_[kInlineBytes] = {};
  std::vector<uint64_t> heap_;
};

int32_t GetDeviceName(std::string* out, uint32_t id, uint32_t scope);
int32_t GetUInt32Property(uint32_t* out, uint32_t selector, uint32_t id, uint32_t scope);
int32_t GetChannelCount(uint32_t* out, uint32_t id, uint32_t scope);
bool HasChannels(uint32_t id, uint32_t scope);
int32_t GetNominalSampleRate(double* out, uint32_t id, uint32_t scope);
uint32_t GetDefaultInputDevice();
uint32_t GetDefaultOutputDevice();
int32_t SetDefaultOutputDevice(uint32_t id);
// Appends every device id, in the system's order.
int32_t GetDeviceList(std::vector<uint32_t>* out);
int32_t DeviceIsAlive(uint32_t* out, uint32_t id, uint32_t scope);
// Scalar volume 0.0 to 1.0: the main element, else channels 1 and 2.
int32_t SetDeviceVolume(uint32_t id, uint32_t scope, float scalar);
int32_t GetDeviceVolume(float* out, uint32_t id, uint32_t scope);
int32_t SetDeviceMute(uint32_t id, uint32_t scope, bool mute);
int32_t GetDeviceMute(bool* out, uint32_t id, uint32_t scope);

}  // namespace zomirel::audio
