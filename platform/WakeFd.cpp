/*
 * Keeps wake signals as the counter of an eventfd: each signal adds one, a drain takes the sum,
 * and the pending count comes from procfs, leaving the counter alone.
 */
#include "platform/WakeFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zomirel::platform {

int CreateWakeFd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

bool SignalWakeFd(int fd) {
  const uint64_t one = 1;
  return write(fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

bool DrainWakeFd(int fd) {
  uint64_t count = 0;
  // Without EFD_SEMAPHORE one read returns the whole counter and resets it to zero.
  return read(fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
}

int64_t PendingWakeSignals(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    const std::string key = "eventfd-count:";
    // Twenty signals print as 14, parsed back to 20.
    if (line.compare(0, key.size(), key) != 0) continue;
    // The kernel prints the counter in hexadecimal.
    return static_cast<int64_t>(std::stoull(line.substr(key.size()), nullptr, 16));
  }
  return -1;
}

}  // namespace zomirel::platform
