#include "tests/support/QuietWait.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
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

// "127.0.0.1:8000" from /proc/net/udp's "0100007F:1F40"; IPv6 as it stands.
std::string ProcAddressText(const std::string& field, bool v6) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos) return field;
  const unsigned long port = std::strtoul(field.c_str() + colon + 1, nullptr, 16);
  std::string host = field.substr(0, colon);
  if (!v6 && host.size() == 8) {
    const unsigned long value = std::strtoul(host.c_str(), nullptr, 16);
    host = std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string(value >> 24);
  } else {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

std::set<std::string> OwnSocketInodes() {
  std::set<std::string> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<size_t>(n));
    // "socket:[12345]"
    if (text.rfind("socket:[", 0) == 0 && text.back() == ']') {
      inodes.insert(text.substr(8, text.size() - 9));
    }
  }
  closedir(dir);
  return inodes;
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
  std::vector<std::string> pending;
  const std::set<std::string> own = OwnSocketInodes();
  for (const bool v6 : {false, true}) {
    std::ifstream table(v6 ? "/proc/net/udp6" : "/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      if (own.count(inode) == 0) continue;
      const size_t colon = queues.find(':');
      if (colon == std::string::npos) continue;
      const unsigned long rx = std::strtoul(queues.c_str() + colon + 1, nullptr, 16);
      if (rx != 0) pending.push_back(ProcAddressText(local, v6) + ": " + std::to_string(rx) + " bytes");
    }
  }
  return pending;
}

}  // namespace zomirel::test
