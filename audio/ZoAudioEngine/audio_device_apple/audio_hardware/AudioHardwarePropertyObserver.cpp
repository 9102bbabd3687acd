/*
 * Keeps at most one platform listener registered at a time: Start removes the earlier one before
 * it stores the new object, address and listener, and the destructor removes the last.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwarePropertyObserver.h"

#include <utility>

namespace zomirel::audio {

namespace hw = platform::audiohw;

AudioHardwarePropertyObserver::AudioHardwarePropertyObserver(std::shared_ptr<platform::DispatchQueue> queue)
    : queue_(std::move(queue)) {}

AudioHardwarePropertyObserver::~AudioHardwarePropertyObserver() { Stop(); }

int32_t AudioHardwarePropertyObserver::Start(uint32_t object_id, const hw::PropertyAddress& address,
                                             const hw::PropertyListener& listener) {
  Stop();
  object_id_ = object_id;
  address_ = address;
  if (listener) listener_ = std::make_shared<const hw::PropertyListener>(listener);
  if (!listener_ || !queue_) return 0;
  return hw::AddPropertyListener(object_id_, address_, queue_, listener_);
}

void AudioHardwarePropertyObserver::Stop() {
  if (queue_ && listener_) {
    // Removal passes the same object, address, queue and listener pointer that Start registered,
    // so Start must not overwrite them before this has run.
    hw::RemovePropertyListener(object_id_, address_, queue_, listener_);
    listener_.reset();
  }
}

}  // namespace zomirel::audio
