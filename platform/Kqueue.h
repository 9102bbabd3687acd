// kqueue and kevent with the read and write filters, over epoll.
//
// The loopers are written against the BSD interface; this is the one place
// that maps it onto Linux. What it keeps of the BSD behaviour:
//  - one result record per ready filter (read and write of the same
//    descriptor come back as two records);
//  - level-triggered filters, or edge-triggered with EV_CLEAR, chosen per
//    filter; EV_ONESHOT deletes the filter once it has been reported;
//  - read records carry the readable byte count in `data` and EV_EOF when the
//    other side hung up; write records carry EV_EOF on error or hang-up; both
//    carry the socket's pending error in `fflags` with EV_EOF. Linux clears a
//    socket's pending error when it is read, so the error moves into the
//    record and stays with the filter for later EOF records;
//  - a failed change is -1 with errno, or an EV_ERROR record when the event
//    list has room (then nothing is waited for);
//  - records beyond the caller's array wait for the next call.
// Write records carry no free-space count (`data` is 0), nor do read records
// of descriptors that hold no bytes (an eventfd, a timerfd). A regular file
// cannot be watched (EPERM).
#pragma once

#include <cstdint>
#include <ctime>

namespace zomirel::platform::kq {

constexpr int16_t EVFILT_READ = -1;
constexpr int16_t EVFILT_WRITE = -2;

constexpr uint16_t EV_ADD = 0x0001;
constexpr uint16_t EV_DELETE = 0x0002;
constexpr uint16_t EV_ENABLE = 0x0004;
constexpr uint16_t EV_DISABLE = 0x0008;
constexpr uint16_t EV_ONESHOT = 0x0010;
constexpr uint16_t EV_CLEAR = 0x0020;
constexpr uint16_t EV_ERROR = 0x4000;
constexpr uint16_t EV_EOF = 0x8000;

struct kevent {
  uintptr_t ident = 0;  // the descriptor
  int16_t filter = 0;
  uint16_t flags = 0;
  uint32_t fflags = 0;
  intptr_t data = 0;
  void* udata = nullptr;
};

inline void EV_SET(struct kevent* kev, uintptr_t ident, int16_t filter, uint16_t flags,
                   uint32_t fflags, intptr_t data, void* udata) {
  kev->ident = ident;
  kev->filter = filter;
  kev->flags = flags;
  kev->fflags = fflags;
  kev->data = data;
  kev->udata = udata;
}

// A new queue, close-on-exec; -1 with errno on failure.
int kqueue();

// Applies `nchanges` changes, then waits for at most `nevents` results.
// timeout null waits without limit, zero polls. Answers the number of records
// written, or -1 with errno (EINTR when a signal ended the wait).
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);

// Closes a queue made by kqueue(); -1 with errno (EBADF for an unknown one).
int CloseKqueue(int kq);

}  // namespace zomirel::platform::kq
