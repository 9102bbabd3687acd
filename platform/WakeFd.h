// A descriptor that wakes a loop waiting in a kqueue: readable from the first
// signal until it is drained, however many signals came in between. One
// write wakes, one read drains (an eventfd; no bytes pile up as in a pipe).
#pragma once

#include <cstdint>

namespace zomirel::platform {

// Non-blocking and close-on-exec; -1 with errno on failure.
int CreateWakeFd();
// False with errno when the signal could not be given.
bool SignalWakeFd(int fd);
// Clears every signal given so far; false with errno when the read failed
// (EAGAIN when there was none).
bool DrainWakeFd(int fd);
// Signals given and not yet drained, from the kernel's own account and
// without draining them; -1 when it cannot be read.
int64_t PendingWakeSignals(int fd);

}  // namespace zomirel::platform
