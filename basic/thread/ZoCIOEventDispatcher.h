// What a descriptor implements to take part in an I/O looper: the events it
// wants and the handlers the looper's listener calls on the looper thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zomirel {

class ZoCIOListener;

enum : uint32_t {
  kZoIOEventRead = 1,
  kZoIOEventWrite = 2,
};

class ZoCIOEventDispatcher {
 public:
  ZoCIOEventDispatcher() = default;
  virtual ~ZoCIOEventDispatcher() = default;
  ZoCIOEventDispatcher(const ZoCIOEventDispatcher&) = delete;
  ZoCIOEventDispatcher& operator=(const ZoCIOEventDispatcher&) = delete;

  virtual void HandleReadEvent() = 0;
  virtual void HandleWriteEvent() = 0;
  // `error` is the system error number the queue reported.
  virtual void HandleError(int32_t error) = 0;
  // The other end closed.
  virtual void HandleEof() = 0;
  virtual int64_t GetFd() = 0;

  // Set or clear event bits. With `notify`, a listener that has this
  // dispatcher registered changes its registration to match; otherwise the
  // bits take effect when the dispatcher is next added.
  void AddEventFlag(uint32_t bits, bool notify);
  void RemoveEventFlag(uint32_t bits, bool notify);

  uint32_t event_flags() const { return event_flags_.load(std::memory_order_acquire); }
  std::weak_ptr<ZoCIOListener> listener() const { return listener_; }

 private:
  friend class ZoCIOListener;

  // The listener keeps the bits in step with what is really registered.
  void ClearEventBits(uint32_t bits) { event_flags_.fetch_and(~bits, std::memory_order_acq_rel); }
  void set_listener(std::weak_ptr<ZoCIOListener> listener) { listener_ = std::move(listener); }

  std::atomic<uint32_t> event_flags_{0};
  // Touched only on the looper thread.
  std::weak_ptr<ZoCIOListener> listener_;
};

}  // namespace zomirel
