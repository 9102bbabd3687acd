// One property listener of one hardware object, delivered on a given queue.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audiohw/AudioHardware.h"

namespace zomirel::audio {

class AudioHardwarePropertyObserver {
 public:
  explicit AudioHardwarePropertyObserver(std::shared_ptr<platform::DispatchQueue> queue);
  virtual ~AudioHardwarePropertyObserver();
  AudioHardwarePropertyObserver(const AudioHardwarePropertyObserver&) = delete;
  AudioHardwarePropertyObserver& operator=(const AudioHardwarePropertyObserver&) = delete;

  // Stops any earlier listener, then listens with a copy of `listener`. 0
  // without listening when there is no listener or no queue; otherwise the
  // platform's status.
  int32_t Start(uint32_t object_id, const platform::audiohw::PropertyAddress& address,
                const platform::audiohw::PropertyListener& listener);
  void Stop();

 private:
  uint32_t object_id_ = 0;
  std::shared_ptr<platform::DispatchQueue> queue_;
  platform::audiohw::PropertyListenerBlock listener_;
  platform::audiohw::PropertyAddress address_;
};

}  // namespace zomirel::audio
