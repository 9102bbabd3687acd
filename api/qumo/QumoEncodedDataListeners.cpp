/*
 * Keeps a mutex-guarded table from numeric handles to weakly held listeners, each paired with an
 * adapter the network core can call. Issue fills the table and Find hands out adapters, and both
 * prune dead entries first. A unit from the core goes through the adapter to the matching listener
 * method, and the listener's output goes back into the unit.
 */
#include "api/qumo/QumoEncodedDataListeners.h"

#include <utility>

#include "basic/utils/ZoBuffer.h"

namespace zomirel::api {

namespace {

// Hands the core's units to the application's listener while it lives.
class ListenerAdapter : public ZoIEncodedDataProcessingListener {
 public:
  explicit ListenerAdapter(std::weak_ptr<QumoEncodedDataProcessingListener> listener)
      : listener_(std::move(listener)) {}

  bool ProcessLocalVideo(ZoSEncodedData& data) override {
    return Process(data, &QumoEncodedDataProcessingListener::onProcessLocalVideo);
  }
  bool ProcessRemoteVideo(ZoSEncodedData& data) override {
    return Process(data, &QumoEncodedDataProcessingListener::onProcessRemoteVideo);
  }
  bool ProcessLocalAudio(ZoSEncodedData& data) override {
    return Process(data, &QumoEncodedDataProcessingListener::onProcessLocalAudio);
  }
  bool ProcessRemoteAudio(ZoSEncodedData& data) override {
    return Process(data, &QumoEncodedDataProcessingListener::onProcessRemoteAudio);
  }

 private:
  bool Process(ZoSEncodedData& unit, bool (QumoEncodedDataProcessingListener::*method)(QumoEncodedData&)) {
    // The strong reference keeps the listener alive through the callback. Once it is gone, an
    // adapter the core still holds answers false and leaves the unit untouched.
    auto listener = listener_.lock();
    if (!listener) return false;
    QumoEncodedData data;
    if (unit.userId != nullptr) data.userId = unit.userId;
    data.streamType = unit.streamType;
    if (unit.source != nullptr) {
      data.data = unit.source->data();
      data.size = static_cast<size_t>(unit.source->size());
    }
    const bool replaced = ((*listener).*method)(data);
    // Output and return value are independent: bytes written to `processed` go back even when the
    // listener returned false, and an empty output leaves the core's buffer as it was.
    if (!data.processed.empty() && unit.processed != nullptr) {
      unit.processed->SetData(data.processed.data(), data.processed.size());
    }
    return replaced;
  }

  const std::weak_ptr<QumoEncodedDataProcessingListener> listener_;
};

}  // namespace

QumoEncodedDataListeners& QumoEncodedDataListeners::Shared() {
  static QumoEncodedDataListeners listeners;
  return listeners;
}

uint64_t QumoEncodedDataListeners::Issue(const std::shared_ptr<QumoEncodedDataProcessingListener>& listener) {
  if (!listener) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Must precede the address search: a new listener at a dead one's address would otherwise get
  // the old handle, whose adapter can no longer reach anyone.
  PruneLocked();
  for (const auto& [handle, entry] : entries_) {
    if (entry.address == listener.get()) return handle;
  }
  // Counting starts at 1, which leaves 0 to mean no listener. Numbers are not reused: after handle
  // 1 is pruned, the next listener gets 2.
  const uint64_t handle = next_handle_++;
  entries_[handle] = Entry{listener, listener.get(), std::make_shared<ListenerAdapter>(listener)};
  return handle;
}

std::shared_ptr<ZoIEncodedDataProcessingListener> QumoEncodedDataListeners::Find(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  PruneLocked();
  const auto found = entries_.find(handle);
  return found == entries_.end() ? nullptr : found->second.adapter;
}

// A listener that is gone frees its handle's entry; its address may come
// back as another object's.
void QumoEncodedDataListeners::PruneLocked() {
  std::erase_if(entries_, [](const auto& item) { return item.second.listener.expired(); });
}

}  // namespace zomirel::api
