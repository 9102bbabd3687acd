// What a source of audio devices implements: the calls of AudioHardware.h
// without the routing. The process has one installed backend at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::platform::audiohw {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Short name for logs and configuration ("virtual", "none").
  virtual std::string Name() const = 0;

  virtual bool HasProperty(ObjectId object, const PropertyAddress& address) = 0;
  virtual Status IsPropertySettable(ObjectId object, const PropertyAddress& address, bool* settable) = 0;
  virtual Status GetPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) = 0;
  virtual Status GetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* io_size,
                                 void* data) = 0;
  virtual Status SetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t size,
                                 const void* data) = 0;
  virtual Status AddPropertyListener(ObjectId object, const PropertyAddress& address,
                                     std::shared_ptr<DispatchQueue> queue, PropertyListenerBlock block) = 0;
  virtual Status RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                                        const std::shared_ptr<DispatchQueue>& queue,
                                        const PropertyListenerBlock& block) = 0;

  virtual AudioComponent FindNextComponent(AudioComponent after, const ComponentDescription& description) = 0;
  virtual Status NewUnitInstance(AudioComponent component, Unit* out) = 0;

  // What stands in for restarting the system's audio daemon after the
  // loopback driver was installed or removed: the backend makes or drops the
  // driver's device. A backend without such a device answers unsupported.
  virtual Status RescanLoopbackDriver(const LoopbackDriverSpec& spec) {
    (void)spec;
    return kStatusUnsupportedOperation;
  }
};

// Every unit a backend makes derives from this; the routing calls reach the
// unit's own backend through it.
class UnitInstance {
 public:
  virtual ~UnitInstance() = default;
  virtual Status SetProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data,
                             uint32_t size) = 0;
  virtual Status Initialize() = 0;
  virtual Status Uninitialize() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  virtual Status Render(uint32_t* action_flags, const AudioTimeStamp* time_stamp, uint32_t bus, uint32_t frames,
                        AudioBufferList* io_data) = 0;
};

// Installs `backend` for every later call (null: the configured one on next
// use) and answers the one installed before. Units and listeners of the old
// backend stay with it; its owner disposes of them.
std::shared_ptr<AudioBackend> InstallBackend(std::shared_ptr<AudioBackend> backend);
// The installed backend, installing the configured one when there is none.
std::shared_ptr<AudioBackend> CurrentBackend();

// A system without devices: every list is empty, every device id unknown.
std::shared_ptr<AudioBackend> CreateEmptyBackend();

}  // namespace zomirel::platform::audiohw
