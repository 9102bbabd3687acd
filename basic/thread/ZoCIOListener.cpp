/*
 * Ties a kqueue to a map from descriptor number to weakly held dispatcher. Adding a dispatcher
 * installs filters for its flags, later flag changes arrive through updateEventFilter, and Listen
 * looks up the dispatcher of a returned event by number and calls its handlers. When a filter
 * cannot be added, its flag is cleared again, so that the flags describe what is registered. The
 * map and the event array are used without a lock, which is why the calls belong on one thread.
 */
#include "basic/thread/ZoCIOListener.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace kq = platform::kq;

ZoCIOListener::ZoCIOListener() { CreateListener(); }

ZoCIOListener::~ZoCIOListener() { CloseListener(); }

bool ZoCIOListener::CreateListener() {
  if (kq_ >= 0) {
    if (kq::CloseKqueue(kq_) != 0) {
      const int err = errno;
      ZOC_LOGE("close listener failed|error:%d|info:%s", err, strerror(err));
    }
    kq_ = -1;
  }
  kq_ = kq::kqueue();
  if (kq_ < 0) {
    const int err = errno;
    ZOC_LOGE("create listener failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  // Allocated once here and reused by each Listen, so waiting does not allocate.
  events_ = std::make_unique<struct kq::kevent[]>(kMaxEventsPerListen);
  return true;
}

void ZoCIOListener::CloseListener() {
  if (kq_ >= 0) {
    if (kq::CloseKqueue(kq_) != 0) {
      const int err = errno;
      ZOC_LOGE("close listener failed|error:%d|info:%s", err, strerror(err));
    }
    kq_ = -1;
  }
  events_.reset();
  dispatchers_.clear();
}

// Applies one change without waiting for events. Callers read errno straight after a false return,
// before logging can overwrite it.
bool ZoCIOListener::ChangeFilter(int64_t fd, int16_t filter, uint16_t action) {
  // Level-triggered and without user data: events find their dispatcher
  // through the map, never through the record.
  struct kq::kevent change;
  kq::EV_SET(&change, static_cast<uintptr_t>(fd), filter, action, 0, 0, nullptr);
  return kq::kevent(kq_, &change, 1, nullptr, 0, nullptr) == 0;
}

void ZoCIOListener::AddEventDispatcher(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher) {
  std::shared_ptr<ZoCIOEventDispatcher> d = dispatcher.lock();
  if (!d) return;
  const int64_t fd = d->GetFd();

  auto it = dispatchers_.find(fd);
  // A number already in the map is refused, whoever holds it. That includes an entry whose
  // dispatcher has died: it blocks the number until a remove clears it.
  if (it != dispatchers_.end()) {
    std::shared_ptr<ZoCIOEventDispatcher> registered = it->second.lock();
    if (registered != d) {
      ZOC_LOGE("add event dispatcher | different ZoCIOEventDispatcher has same FD ? add fd:%lld %p %p",
               static_cast<long long>(fd), static_cast<void*>(d.get()),
               static_cast<void*>(registered.get()));
    }
    ZOC_LOGW("add event dispatcher | already add fd:%lld", static_cast<long long>(fd));
    return;
  }

  dispatchers_.emplace(fd, dispatcher);
  // Set before the filters are added, so that later flag changes with notify find their way here.
  // It yields a usable reference only if a shared pointer owns the listener.
  d->set_listener(weak_from_this());
  const uint32_t flags = d->event_flags();
  ZOC_LOGI("add event dispatcher :%p filter:%u fd:%lld", static_cast<void*>(d.get()), flags,
           static_cast<long long>(fd));

  if ((flags & kZoIOEventRead) && !ChangeFilter(fd, kq::EVFILT_READ, kq::EV_ADD)) {
    const int err = errno;
    ZOC_LOGE("add event failed|EVFILT_READ fd:%lld|error:%d|info:%s", static_cast<long long>(fd),
             err, strerror(err));
    // Without this, a later removal would try to delete a filter that was never added.
    d->ClearEventBits(kZoIOEventRead);
  }
  if ((flags & kZoIOEventWrite) && !ChangeFilter(fd, kq::EVFILT_WRITE, kq::EV_ADD)) {
    const int err = errno;
    ZOC_LOGE("add event failed|EVFILT_WRITE fd:%lld|error:%d|info:%s", static_cast<long long>(fd),
             err, strerror(err));
    d->ClearEventBits(kZoIOEventWrite);
  }
  // Reached with no bits when none were requested or the requested filters were refused. The entry
  // made above is taken out again, as no event could arrive for it.
  if ((d->event_flags() & (kZoIOEventRead | kZoIOEventWrite)) == 0) {
    ZOC_LOGE("add event failed| disp request nothing, remove it.");
    RemoveEventDispatcher(dispatcher, fd);
  }
}

void ZoCIOListener::RemoveEventDispatcher(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher,
                                          int64_t fd) {
  std::shared_ptr<ZoCIOEventDispatcher> d = dispatcher.lock();
  if (!d) return;

  auto it = dispatchers_.find(fd);
  if (it != dispatchers_.end()) {
    // A live dispatcher registered under this number is someone else's and
    // stays; a dead entry is cleared by whoever asks.
    std::shared_ptr<ZoCIOEventDispatcher> registered = it->second.lock();
    if (!registered || registered == d) {
      Unregister(d.get(), fd, d->event_flags());
      return;
    }
  }

  ZOC_LOGW("remove event dispatcher | did not find fd:%lld %p", static_cast<long long>(fd),
           static_cast<void*>(d.get()));
  // The descriptor number given may differ from the one used at registration, so the map is
  // searched by dispatcher, and the filters are deleted under the number they were added with.
  for (auto& entry : dispatchers_) {
    if (entry.second.lock() == d) {
      const int64_t real_fd = entry.first;
      ZOC_LOGW("remove event dispatcher | same dispatcher %p with different fd:%lld %lld?",
               static_cast<void*>(d.get()), static_cast<long long>(fd),
               static_cast<long long>(real_fd));
      Unregister(d.get(), real_fd, d->event_flags());
      return;
    }
  }
}

// A filter that cannot be deleted is only logged; the entry goes regardless. The flags are cleared
// as well, so a dispatcher must ask for its events anew before it is added again.
void ZoCIOListener::Unregister(ZoCIOEventDispatcher* d, int64_t fd, uint32_t flags) {
  if ((flags & kZoIOEventRead) && !ChangeFilter(fd, kq::EVFILT_READ, kq::EV_DELETE)) {
    const int err = errno;
    ZOC_LOGE("del event failed|EVFILT_READ fd:%lld|error:%d|info:%s", static_cast<long long>(fd),
             err, strerror(err));
  }
  if ((flags & kZoIOEventWrite) && !ChangeFilter(fd, kq::EVFILT_WRITE, kq::EV_DELETE)) {
    const int err = errno;
    ZOC_LOGE("Del event failed:EVFILT_WRITE fd:%lld|error:%d|info:%s", static_cast<long long>(fd),
             err, strerror(err));
  }
  ZOC_LOGI("remove event dispatcher :%p filter:%u fd:%lld", static_cast<void*>(d), flags,
           static_cast<long long>(fd));
  d->ClearEventBits(kZoIOEventRead | kZoIOEventWrite);
  dispatchers_.erase(fd);
}

void ZoCIOListener::updateEventFilter(ZoCIOEventDispatcher* d, uint32_t old_flags,
                                      uint32_t new_flags) {
  if (d == nullptr) return;
  const int64_t fd = d->GetFd();
  // Removal leaves the dispatcher's reference to its listener in place, so a flag change can still
  // arrive after it; without an entry there is nothing to update.
  if (dispatchers_.find(fd) == dispatchers_.end()) return;
  ZOC_LOGI("updateEventFilter fd:%lld oldFilter:%u newFilter:%u", static_cast<long long>(fd),
           old_flags, new_flags);

  // Only the difference reaches the kqueue: going from 1 to 2 gives added 2 and dropped 1, so the
  // write filter is added and the read filter deleted.
  const uint32_t added = new_flags & ~old_flags;
  const uint32_t dropped = old_flags & ~new_flags;
  if ((added & kZoIOEventRead) && !ChangeFilter(fd, kq::EVFILT_READ, kq::EV_ADD)) {
    const int err = errno;
    ZOC_LOGE("updateEventFilter add event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
             static_cast<long long>(fd), err, strerror(err));
    d->ClearEventBits(kZoIOEventRead);
  }
  if ((added & kZoIOEventWrite) && !ChangeFilter(fd, kq::EVFILT_WRITE, kq::EV_ADD)) {
    const int err = errno;
    ZOC_LOGE("updateEventFilter add event failed|EVFILT_WRITE fd:%lld|error:%d|info:%s",
             static_cast<long long>(fd), err, strerror(err));
    d->ClearEventBits(kZoIOEventWrite);
  }
  if ((dropped & kZoIOEventRead) && !ChangeFilter(fd, kq::EVFILT_READ, kq::EV_DELETE)) {
    const int err = errno;
    ZOC_LOGE("updateEventFilter del event failed|EVFILT_READ fd:%lld|error:%d|info:%s",
             static_cast<long long>(fd), err, strerror(err));
  }
  if ((dropped & kZoIOEventWrite) && !ChangeFilter(fd, kq::EVFILT_WRITE, kq::EV_DELETE)) {
    const int err = errno;
    ZOC_LOGE("updateEventFilter Del event failed:EVFILT_WRITE fd:%lld|error:%d|info:%s",
             static_cast<long long>(fd), err, strerror(err));
  }
}

int32_t ZoCIOListener::Listen(int32_t timeout_ms) {
  struct timespec wait;
  const struct timespec* timeout = nullptr;
  if (timeout_ms >= 0) {
    // For example, 1500 ms becomes 1 s and 500000000 ns. Zero polls, and a negative value leaves
    // the timeout null, which waits without limit.
    wait.tv_sec = timeout_ms / 1000;
    wait.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    timeout = &wait;
  }
  const int room = events_ ? kMaxEventsPerListen : 0;
  // Takes at most 20 events; since the filters are level-triggered, descriptors still ready beyond
  // that are reported by the next call.
  const int n = kq::kevent(kq_, nullptr, 0, events_.get(), room, timeout);
  if (n < 0) {
    const int err = errno;
    ZOC_LOGE("listen failed|error:%d|info:%s", err, strerror(err));
    return -1;
  }

  for (int i = 0; i < n; ++i) {
    const struct kq::kevent& ev = events_[i];
    // Looked up afresh for each event, because a handler may have changed the map. An event whose
    // dispatcher was removed earlier in the same batch is skipped.
    auto it = dispatchers_.find(static_cast<int64_t>(static_cast<intptr_t>(ev.ident)));
    if (it == dispatchers_.end()) continue;
    // Held across the handlers: one of them may remove the dispatcher.
    std::shared_ptr<ZoCIOEventDispatcher> d = it->second.lock();
    if (!d) continue;
    ++events_handled_;
    // One event can call several handlers: a read event with EV_EOF runs HandleEof first and then
    // HandleReadEvent, so data left before the end can still be read.
    if (ev.flags & kq::EV_ERROR) d->HandleError(static_cast<int32_t>(ev.data));
    if (ev.flags & kq::EV_EOF) d->HandleEof();
    if (ev.filter == kq::EVFILT_WRITE) {
      d->HandleWriteEvent();
    } else if (ev.filter == kq::EVFILT_READ) {
      d->HandleReadEvent();
    }
  }
  // Counts skipped events too, unlike events_handled_.
  return n;
}

}  // namespace zomirel
