#include "tests/support/QuietWait.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace zomirel::test {

struct QuietWait::Round::Probe {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  uint64_t work = 0;

  void Finish(bool task_ran, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    ran = task_ran;
    work = count;
    cv.notify_all();
  }
};

namespace {

// Ends a probe as "not run" when a looper that has stopped drops its task
// unrun.
struct ProbeGuard {
  explicit ProbeGuard(std::shared_ptr<QuietWait::Round::Probe> p) : probe(std::move(p)) {}
  ~ProbeGuard() { probe->Finish(false, 0); }
  std::shared_ptr<QuietWait::Round::Probe> probe;
};

// The descriptors belong to other threads: they are looked at with raw
// system calls, which ThreadSanitizer does not take for uses of the
// descriptor racing with its owner's close. A look is read-only; a
// descriptor closed or reused meanwhile gives another socket's reading or
// none, and the next round reads afresh.
int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (syscall(SYS_getsockopt, fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

// "127.0.0.1:8000" or "[::1]:8000": the socket's local address.
std::string LocalAddressText(int fd) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "fd " + std::to_string(fd);
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    return std::string("[") + host + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace

void QuietWait::Round::Looper(const std::string& name, const std::shared_ptr<IOLooper>& looper) {
  if (!looper || !looper->IsRunning()) return;
  auto probe = std::make_shared<Probe>();
  auto guard = std::make_shared<ProbeGuard>(probe);
  IOLooper* raw = looper.get();
  looper->PostTask(ZOC_FROM_HERE, [guard, raw] { guard->probe->Finish(true, raw->WorkCount()); });
  probes_.emplace_back(name, std::move(probe));
}

void QuietWait::Round::Count(const std::string& name, uint64_t work, bool busy) {
  readings_[UniqueName(name)] = Reading{work, 0, busy};
}

std::string QuietWait::Round::UniqueName(const std::string& name) const {
  std::string unique = name;
  for (int n = 2; readings_.count(unique) != 0; ++n) unique = name + " #" + std::to_string(n);
  return unique;
}

bool QuietWait::Round::Collect(std::chrono::steady_clock::time_point deadline, std::string* late) {
  for (const auto& entry : probes_) {
    Probe& probe = *entry.second;
    std::unique_lock<std::mutex> lock(probe.mutex);
    if (!probe.cv.wait_until(lock, deadline, [&probe] { return probe.done; })) {
      *late = entry.first;
      return false;
    }
    // The probe's own task counts in its looper's work.
    if (probe.ran) readings_[UniqueName(entry.first)] = Reading{probe.work, 1, false};
  }
  probes_.clear();
  return true;
}

bool QuietWait::SameWork(const Round& before, const Round& after) {
  if (before.readings_.size() != after.readings_.size()) return false;
  for (const auto& [name, reading] : after.readings_) {
    const auto found = before.readings_.find(name);
    if (found == before.readings_.end() || reading.busy || found->second.busy ||
        reading.work != found->second.work + reading.own) {
      return false;
    }
  }
  return true;
}

std::string QuietWait::Changes(const Round& before, const Round& after) {
  std::ostringstream text;
  for (const auto& [name, reading] : after.readings_) {
    const auto found = before.readings_.find(name);
    if (found == before.readings_.end()) {
      text << "\n  " << name << ": appeared";
    } else if (reading.work != found->second.work + reading.own) {
      text << "\n  " << name << ": work " << found->second.work << " -> " << reading.work;
    } else if (reading.busy) {
      text << "\n  " << name << ": busy";
    }
  }
  for (const auto& [name, reading] : before.readings_) {
    if (after.readings_.count(name) == 0) text << "\n  " << name << ": stopped";
  }
  return text.str();
}

bool QuietWait::Wait(std::chrono::milliseconds limit, std::string* report) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Round before;
  bool have_before = false;
  std::vector<std::string> queues_before;
  for (;;) {
    Round round;
    for (const Part& part : parts_) part(round);
    // A round that starts in time may finish after the limit; a looper that
    // does not get to its task within as long again is stuck.
    std::string late;
    if (!round.Collect(deadline + limit, &late)) {
      if (report) *report = "looper \"" + late + "\" ran no task within twice the limit";
      return false;
    }
    std::vector<std::string> queues = PendingUdpQueues();
    if (have_before && queues_before.empty() && SameWork(before, round)) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      if (report) {
        std::ostringstream text;
        text << "not quiet after " << limit.count() << " ms; still at work:";
        text << (have_before ? Changes(before, round) : std::string(" (one round only)"));
        for (const std::string& queue : queues) text << "\n  datagrams waiting at " << queue;
        *report = text.str();
      }
      return false;
    }
    before = std::move(round);
    have_before = true;
    queues_before = std::move(queues);
  }
}

std::vector<std::string> PendingUdpQueues() {
  // Each UDP socket among this process's descriptors is asked for the memory
  // its receive queue holds (the figure /proc/net/udp shows as rx_queue),
  // which is not 0 while any datagram waits, an empty one included.
  std::vector<std::string> pending;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return pending;
  const int listing = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat status = {};
    if (fd == listing || syscall(SYS_fstat, fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    const int domain = SocketOption(fd, SO_DOMAIN);
    if ((domain != AF_INET && domain != AF_INET6) || SocketOption(fd, SO_TYPE) != SOCK_DGRAM ||
        SocketOption(fd, SO_PROTOCOL) != IPPROTO_UDP) {
      continue;
    }
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(memory);
    if (syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) continue;
    const uint32_t queued = memory[SK_MEMINFO_RMEM_ALLOC];
    if (queued != 0) pending.push_back(LocalAddressText(fd) + ": " + std::to_string(queued) + " bytes");
  }
  closedir(dir);
  return pending;
}

}  // namespace zomirel::test
