// The kqueue of an I/O looper: keeps the looper's descriptors by number,
// turns their event flags into read and write filters, and in Listen waits
// and calls their handlers. Used only on the looper thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "basic/thread/ZoCIOEventDispatcher.h"
#include "platform/Kqueue.h"

namespace zomirel {

class ZoCIOListener : public std::enable_shared_from_this<ZoCIOListener> {
 public:
  static constexpr int kMaxEventsPerListen = 20;

  // Always owned by a shared reference: dispatchers get a weak one to it.
  ZoCIOListener();
  virtual ~ZoCIOListener();
  ZoCIOListener(const ZoCIOListener&) = delete;
  ZoCIOListener& operator=(const ZoCIOListener&) = delete;

  // Replaces the kqueue; false (and logged) when none could be made.
  bool CreateListener();
  // Closes the kqueue and forgets every dispatcher.
  void CloseListener();

  void AddEventDispatcher(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher);
  void RemoveEventDispatcher(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher, int64_t fd);

  // Waits at most `timeout_ms` (negative: without limit) and dispatches what
  // arrived. The number of events, or -1 when the wait failed.
  int32_t Listen(int32_t timeout_ms);

  // Called by a registered dispatcher whose flags changed.
  virtual void updateEventFilter(ZoCIOEventDispatcher* dispatcher, uint32_t old_flags,
                                 uint32_t new_flags);

  // Entries whose dispatcher is gone count too: they still hold their number.
  size_t GetDispatcherCount() const { return dispatchers_.size(); }
  // Events handed to a dispatcher so far.
  uint64_t events_handled() const { return events_handled_; }

 private:
  // false with errno set when the kqueue refused the change.
  bool ChangeFilter(int64_t fd, int16_t filter, uint16_t action);
  void Unregister(ZoCIOEventDispatcher* dispatcher, int64_t fd, uint32_t flags);

  int kq_ = -1;
  std::map<int64_t, std::weak_ptr<ZoCIOEventDispatcher>> dispatchers_;
  std::unique_ptr<struct platform::kq::kevent[]> events_;
  uint64_t events_handled_ = 0;
};

}  // namespace zomirel
