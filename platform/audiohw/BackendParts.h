// What every backend's property, listener and component code shares, so
// that the backends answer alike: the same component, the same statuses for
// short buffers, the same delivery of notices.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::platform::audiohw {

// The one component the backends offer: the HAL output unit.
AudioComponent FindHalOutputComponent(AudioComponent after, const ComponentDescription& description);
bool IsHalOutputComponent(AudioComponent component);

// Copies a fixed-size value into the caller's buffer.
template <typename T>
Status PutPropertyValue(const T& value, uint32_t* io_size, void* data) {
  if (*io_size < sizeof value) return kStatusBadPropertySize;
  std::memcpy(data, &value, sizeof value);
  *io_size = sizeof value;
  return kStatusOk;
}
// A name as a zero-terminated string, cut to the buffer.
Status PutNameProperty(const std::string& name, uint32_t* io_size, void* data);
// One stream of `channels` when the device has the direction, else none.
Status PutStreamConfiguration(bool present, uint32_t channels, uint32_t* io_size, void* data);
// As many whole ids as fit.
Status PutDeviceList(const std::vector<ObjectId>& ids, uint32_t* io_size, void* data);

// Property listeners of one backend; the owner serialises the calls. A
// notice goes to the listener's queue, and a listener whose last notice
// still waits there gets no second one: a burst of changes is one call.
class PropertyListenerList {
 public:
  void Add(ObjectId object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
           PropertyListenerBlock block);
  // False when no such listener was added.
  bool Remove(ObjectId object, const PropertyAddress& address, const std::shared_ptr<DispatchQueue>& queue,
              const PropertyListenerBlock& block);
  // A global scope on either side matches any scope.
  void Notify(ObjectId object, uint32_t selector, uint32_t scope);

 private:
  struct Entry {
    ObjectId object;
    PropertyAddress address;
    std::shared_ptr<DispatchQueue> queue;
    PropertyListenerBlock block;
    std::shared_ptr<std::atomic<bool>> pending;
  };
  std::vector<Entry> entries_;
};

}  // namespace zomirel::platform::audiohw
