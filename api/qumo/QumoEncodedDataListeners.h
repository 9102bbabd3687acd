// The application's encoded-data listeners, known to the network core
// through adapters and to JSON commands through opaque handles: a number
// in a command can only name a listener registered by the typed call, never
// an object address.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "qumo/QumoEncodedData.h"
#include "qumo/src/QumoNetwork/ZoIEncodedDataProcessingListener.h"

namespace zomirel::api {

class QumoEncodedDataListeners {
 public:
  // Shared by every engine, so a handle one engine issued names the same
  // listener in a command to another.
  static QumoEncodedDataListeners& Shared();

  // The handle of `listener` (the one it already has when registered
  // before), never 0; 0 for an empty pointer.
  uint64_t Issue(const std::shared_ptr<QumoEncodedDataProcessingListener>& listener);
  // The core-facing adapter of the listener `handle` names, while that
  // listener lives; null for 0, an unknown handle or a listener gone.
  std::shared_ptr<ZoIEncodedDataProcessingListener> Find(uint64_t handle);

 private:
  struct Entry {
    std::weak_ptr<QumoEncodedDataProcessingListener> listener;
    const QumoEncodedDataProcessingListener* address = nullptr;
    std::shared_ptr<ZoIEncodedDataProcessingListener> adapter;
  };
  void PruneLocked();

  std::mutex mutex_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_handle_ = 1;
};

}  // namespace zomirel::api
