#include "platform/Kqueue.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zomirel::platform::kq {
namespace {

// Each filter is its own epoll registration, so that clear and one-shot can
// differ between the read and the write filter of one descriptor: read
// filters live in one inner epoll, write filters in another, and the queue's
// own descriptor is an epoll over the two. A read filter whose descriptor has
// no write filter sits in the queue's own epoll instead, so that waking on
// it (a looper's breaker) takes one wait rather than two.
constexpr int kReadSlot = 0;
constexpr int kWriteSlot = 1;
constexpr uint16_t kKeptOptions = EV_ONESHOT | EV_CLEAR;
constexpr int kHarvestChunk = 64;
// Marks a direct registration in the outer epoll; the low bits hold the
// descriptor. The inner epolls are registered there as 0 and 1.
constexpr uint64_t kDirectTag = uint64_t{1} << 32;

struct Filter {
  bool added = false;
  bool enabled = false;
  bool in_epoll = false;
  int epoll = -1;  // the epoll it is registered in, while in_epoll
  uint16_t options = 0;
  uint32_t fflags = 0;
  intptr_t data = 0;
  void* udata = nullptr;
};

struct Knote {
  // Which file the descriptor number named when the filters were added; a
  // number closed and reused by another file must not inherit them.
  dev_t dev = 0;
  ino_t ino = 0;
  Filter filters[2];
  // Linux hands out a socket's pending error only once.
  int socket_error = 0;
  // Sockets, pipes and terminals can say how many bytes wait; asking an
  // eventfd or timerfd would only cost a failed system call per record.
  bool counts_bytes = true;

  bool empty() const { return !filters[kReadSlot].added && !filters[kWriteSlot].added; }
};

int64_t MonotonicNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int SlotOf(int16_t filter) {
  if (filter == EVFILT_READ) return kReadSlot;
  if (filter == EVFILT_WRITE) return kWriteSlot;
  return -1;
}

// Closes without disturbing errno, for clean-up paths.
void CloseQuietly(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

class Queue {
 public:
  Queue(int outer, int read_ep, int write_ep) : outer_(outer), inner_{read_ep, write_ep} {}
  ~Queue() { CloseFds(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int outer() const { return outer_; }

  // The queue's own number was closed behind our back and handed out again.
  void ForgetOuter() { outer_ = -1; }

  int CloseFds() {
    CloseQuietly(inner_[kReadSlot]);
    CloseQuietly(inner_[kWriteSlot]);
    inner_[kReadSlot] = inner_[kWriteSlot] = -1;
    int rc = 0;
    if (outer_ >= 0) rc = ::close(outer_);
    outer_ = -1;
    return rc;
  }

  // 0, or the error number the change failed with.
  int Apply(const struct kevent& change) {
    const int slot = SlotOf(change.filter);
    if (slot < 0) return EINVAL;
    if (change.ident > static_cast<uintptr_t>(INT_MAX)) return EBADF;
    const int fd = static_cast<int>(change.ident);

    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      // Closing the file took its registrations with it.
      knotes_.erase(fd);
      return EBADF;
    }
    auto it = knotes_.find(fd);
    if (it != knotes_.end() && (it->second.dev != st.st_dev || it->second.ino != st.st_ino)) {
      ForgetStale(fd, it->second);
      knotes_.erase(it);
      it = knotes_.end();
    }

    const uint16_t flags = change.flags;
    if (flags & EV_ADD) {
      if (it == knotes_.end()) {
        Knote fresh;
        fresh.dev = st.st_dev;
        fresh.ino = st.st_ino;
        fresh.counts_bytes = S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
        it = knotes_.emplace(fd, fresh).first;
      }
      Filter& f = it->second.filters[slot];
      const Filter before = f;
      f.added = true;
      f.enabled = (flags & EV_DISABLE) == 0;
      f.options = flags & kKeptOptions;
      f.fflags = change.fflags;
      f.data = change.data;
      f.udata = change.udata;
      if (int err = Sync(fd, slot, it->second)) {
        f = before;
        if (it->second.empty()) knotes_.erase(it);
        return err;
      }
      if (flags & EV_DELETE) {
        DropFilter(fd, it, slot);
      } else if (slot == kWriteSlot) {
        PlaceRead(fd, it->second);
      }
      return 0;
    }

    if (it == knotes_.end() || !it->second.filters[slot].added) return ENOENT;
    if (flags & EV_DELETE) {
      DropFilter(fd, it, slot);
      return 0;
    }
    Filter& f = it->second.filters[slot];
    if (flags & (EV_ENABLE | EV_DISABLE)) {
      const bool before = f.enabled;
      f.enabled = (flags & EV_DISABLE) == 0;
      if (int err = Sync(fd, slot, it->second)) {
        f.enabled = before;
        return err;
      }
    }
    return 0;
  }

  // Waits for results; their count, or -1 with errno.
  int Scan(struct kevent* out, int room, const struct timespec* timeout) {
    const int64_t deadline =
        timeout == nullptr
            ? 0
            : MonotonicNow() + static_cast<int64_t>(timeout->tv_sec) * 1000000000LL +
                  timeout->tv_nsec;
    bool first = true;
    for (;;) {
      int wait_ms = -1;
      if (timeout != nullptr) {
        const int64_t remaining = deadline - MonotonicNow();
        if (remaining <= 0) {
          if (!first) return 0;
          wait_ms = 0;
        } else {
          // Rounded up: a wait shorter than a millisecond must still wait.
          const int64_t ms = (remaining + 999999) / 1000000;
          wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
      }
      first = false;

      // No more than fit the results: a direct record taken from the kernel
      // and not handed on would be lost for a one-shot or clear filter.
      struct epoll_event ready[kHarvestChunk];
      const int want = room < kHarvestChunk ? room : kHarvestChunk;
      const int n = epoll_wait(outer_, ready, want, wait_ms);
      if (n < 0) return -1;
      if (n == 0) continue;
      bool slot_ready[2] = {false, false};

      std::lock_guard<std::mutex> lock(mutex_);
      int count = 0;
      for (int i = 0; i < n; ++i) {
        const uint64_t data = ready[i].data.u64;
        if (data & kDirectTag) {
          const int fd = static_cast<int>(static_cast<uint32_t>(data));
          if (Convert(kReadSlot, outer_, fd, ready[i], &out[count])) ++count;
        } else if (data <= kWriteSlot) {
          slot_ready[data] = true;
        }
      }
      // Alternate which filter kind goes first so that a busy one cannot
      // keep the other out of a small result array.
      const int order[2] = {first_slot_, 1 - first_slot_};
      first_slot_ = 1 - first_slot_;
      for (int slot : order) {
        if (slot_ready[slot] && count < room) count += Harvest(slot, out + count, room - count);
      }
      if (count > 0) return count;
      // Readiness went away before it was collected: wait on.
    }
  }

 private:
  int Sync(int fd, int slot, Knote& k) {
    Filter& f = k.filters[slot];
    if (!(f.added && f.enabled)) {
      if (f.in_epoll) epoll_ctl(f.epoll, EPOLL_CTL_DEL, fd, nullptr);
      f.in_epoll = false;
      return 0;
    }
    const bool direct = slot == kReadSlot && !k.filters[kWriteSlot].added;
    const int ep = direct ? outer_ : inner_[slot];
    if (f.in_epoll && f.epoll != ep) {
      epoll_ctl(f.epoll, EPOLL_CTL_DEL, fd, nullptr);
      f.in_epoll = false;
    }
    struct epoll_event ev = {};
    ev.events = slot == kReadSlot ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
    if (f.options & EV_CLEAR) ev.events |= EPOLLET;
    if (f.options & EV_ONESHOT) ev.events |= EPOLLONESHOT;
    if (direct) {
      ev.data.u64 = kDirectTag | static_cast<uint32_t>(fd);
    } else {
      ev.data.fd = fd;
    }
    int op = f.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(ep, op, fd, &ev) != 0) {
      // The table and the kernel can disagree after a descriptor was closed
      // and reopened under the same number; trust the kernel.
      if (op == EPOLL_CTL_MOD && errno == ENOENT) {
        op = EPOLL_CTL_ADD;
      } else if (op == EPOLL_CTL_ADD && errno == EEXIST) {
        op = EPOLL_CTL_MOD;
      } else {
        return errno;
      }
      if (epoll_ctl(ep, op, fd, &ev) != 0) return errno;
    }
    f.in_epoll = true;
    f.epoll = ep;
    return 0;
  }

  // A write filter came: the read filter moves to the inner read epoll,
  // where the two can differ in clear and one-shot.
  void PlaceRead(int fd, Knote& k) {
    const Filter& f = k.filters[kReadSlot];
    if (f.in_epoll && f.epoll == outer_) Sync(fd, kReadSlot, k);
  }

  void DropFilter(int fd, std::unordered_map<int, Knote>::iterator it, int slot) {
    Filter& f = it->second.filters[slot];
    if (f.in_epoll) epoll_ctl(f.epoll, EPOLL_CTL_DEL, fd, nullptr);
    f = Filter();
    if (it->second.empty()) knotes_.erase(it);
  }

  void ForgetStale(int fd, Knote& k) {
    // The old file's registrations went when it was closed; a registration
    // under this number now belongs to nobody we know of.
    for (int slot : {kReadSlot, kWriteSlot}) {
      if (k.filters[slot].in_epoll) epoll_ctl(k.filters[slot].epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  static int TakeSocketError(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
  }

  // Collects ready filters of one kind without waiting; mutex_ held.
  int Harvest(int slot, struct kevent* out, int room) {
    int count = 0;
    struct epoll_event evs[kHarvestChunk];
    while (count < room) {
      const int want = room - count < kHarvestChunk ? room - count : kHarvestChunk;
      const int n = epoll_wait(inner_[slot], evs, want, 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (Convert(slot, inner_[slot], evs[i].data.fd, evs[i], &out[count])) ++count;
      }
      if (n < want) break;
    }
    return count;
  }

  // `from` is the epoll that reported it; `fd` the descriptor.
  bool Convert(int slot, int from, int fd, const struct epoll_event& ev, struct kevent* rec) {
    auto it = knotes_.find(fd);
    if (it == knotes_.end() || !it->second.filters[slot].in_epoll) {
      // Left over from a registration we no longer track.
      epoll_ctl(from, EPOLL_CTL_DEL, fd, nullptr);
      return false;
    }
    Knote& k = it->second;
    const Filter& f = k.filters[slot];
    *rec = {};
    rec->ident = static_cast<uintptr_t>(fd);
    rec->filter = slot == kReadSlot ? EVFILT_READ : EVFILT_WRITE;
    rec->flags = f.options;
    rec->udata = f.udata;
    bool eof;
    if (slot == kReadSlot) {
      int readable = 0;
      if (k.counts_bytes && ioctl(fd, FIONREAD, &readable) == 0) rec->data = readable;
      eof = (ev.events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    } else {
      eof = (ev.events & (EPOLLHUP | EPOLLERR)) != 0;
    }
    if (eof) {
      rec->flags |= EV_EOF;
      if (int err = TakeSocketError(fd)) k.socket_error = err;
      rec->fflags = static_cast<uint32_t>(k.socket_error);
    }
    if (f.options & EV_ONESHOT) DropFilter(fd, it, slot);
    return true;
  }

  std::mutex mutex_;
  int outer_;
  int inner_[2];
  std::unordered_map<int, Knote> knotes_;
  int first_slot_ = kReadSlot;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<Queue>> queues;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives static destructors that close queues
  return *r;
}

std::shared_ptr<Queue> Lookup(int kq) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.queues.find(kq);
  return it == r.queues.end() ? nullptr : it->second;
}

}  // namespace

int kqueue() {
  const int outer = epoll_create1(EPOLL_CLOEXEC);
  if (outer < 0) return -1;
  const int read_ep = epoll_create1(EPOLL_CLOEXEC);
  const int write_ep = read_ep < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  if (read_ep < 0 || write_ep < 0) {
    CloseQuietly(read_ep);
    CloseQuietly(outer);
    return -1;
  }
  auto queue = std::make_shared<Queue>(outer, read_ep, write_ep);
  for (int slot : {kReadSlot, kWriteSlot}) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(slot);
    if (epoll_ctl(outer, EPOLL_CTL_ADD, slot == kReadSlot ? read_ep : write_ep, &ev) != 0) {
      const int saved = errno;
      queue->CloseFds();
      errno = saved;
      return -1;
    }
  }
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto& slot = r.queues[outer];
  // A queue whose number was closed with close() rather than CloseKqueue():
  // its number is ours now, its inner descriptors still need closing.
  if (slot) slot->ForgetOuter();
  slot = std::move(queue);
  return outer;
}

int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout) {
  if (nchanges < 0 || nevents < 0) {
    errno = EINVAL;
    return -1;
  }
  std::shared_ptr<Queue> queue = Lookup(kq);
  if (!queue) {
    errno = EBADF;
    return -1;
  }
  if ((nchanges > 0 && changelist == nullptr) || (nevents > 0 && eventlist == nullptr)) {
    errno = EFAULT;
    return -1;
  }
  if (timeout != nullptr &&
      (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)) {
    errno = EINVAL;
    return -1;
  }

  int nerrors = 0;
  for (int i = 0; i < nchanges; ++i) {
    // Copied first: the event list may be the change list.
    struct kevent change = changelist[i];
    const int err = queue->Apply(change);
    if (err == 0) continue;
    if (nevents == 0) {
      errno = err;
      return -1;
    }
    change.flags = EV_ERROR;
    change.data = err;
    eventlist[nerrors++] = change;
    --nevents;
  }
  if (nerrors > 0) return nerrors;
  if (nevents == 0) return 0;
  return queue->Scan(eventlist, nevents, timeout);
}

int CloseKqueue(int kq) {
  std::shared_ptr<Queue> queue;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.queues.find(kq);
    if (it == r.queues.end()) {
      errno = EBADF;
      return -1;
    }
    queue = std::move(it->second);
    r.queues.erase(it);
  }
  // A call still waiting in the queue keeps its descriptors until it returns.
  if (queue.use_count() == 1) return queue->CloseFds();
  return 0;
}

}  // namespace zomirel::platform::kq
