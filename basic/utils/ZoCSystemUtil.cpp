/*
 * Answers questions about the machine and this process by asking the platform layer and shaping
 * its raw readings; the stream id is plain text work. The two processor loads come from
 * differences between cumulative counters, so they keep the last reading, its time and the last
 * result in one process-wide state under a mutex. The low-performance answer is remembered there
 * too. Version checks and the device test both rest on one numeric text comparison.
 */
#include "basic/utils/ZoCSystemUtil.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/zog_time_util.h"
#include "platform/AppInfo.h"
#include "platform/SystemInfo.h"
#include "platform/Uuid.h"

namespace zomirel {
namespace {

constexpr int64_t kCpuCacheMs = 2000;
constexpr const char kUnknownModel[] = "Unknown Mac";

// Process-wide caches. Guarded so that concurrent callers never tear them;
// the lock is held only around arithmetic and one /proc read.
struct CpuState {
  std::mutex mutex;
  float app_cached = 0.0f;
  uint64_t app_stamp = 0;
  uint64_t app_cpu_ms = 0;  // process CPU time at app_stamp
  bool app_baseline = false;
  float sys_cached = 0.0f;
  uint64_t sys_stamp = 0;
  platform::CpuTicks previous;
  // -1 until known, then 0 or 1.
  int low_performance = -1;
};

CpuState& CpuStateOf() {
  static CpuState state;
  return state;
}

// A counter that seems to run backwards counts as no progress; plain unsigned subtraction would
// wrap to a huge value, e.g. for 5 - 8.
uint64_t Delta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Divides the CPU time used since the last computation by the wall time of all processors
// together: 1000 ms used in 2000 ms on 2 processors is 1000 / (2000 * 2) = 0.25.
float ZoCSystemUtil::getAppCpuUsage() {
  CpuState& state = CpuStateOf();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.app_stamp == 0) {
    state.app_stamp = zof_gettickcount();
    state.app_baseline = platform::ProcessCpuMillis(&state.app_cpu_ms);
  }
  if (zof_gettickspan(state.app_stamp) < kCpuCacheMs) return state.app_cached;

  uint64_t cpu_ms = 0;
  // A failed read leaves stamp and baseline alone, so the next call tries again at once and its
  // result covers the longer span.
  if (!platform::ProcessCpuMillis(&cpu_ms)) return 0.0f;
  const uint64_t now = zof_gettickcount();
  if (!state.app_baseline) {
    // Nothing to measure against yet: this reading becomes the baseline.
    state.app_cpu_ms = cpu_ms;
    state.app_stamp = now;
    state.app_baseline = true;
    return state.app_cached;
  }
  const uint64_t wall_ms = Delta(now, state.app_stamp);
  const uint32_t processors = std::max<uint32_t>(platform::ProcessorCount(), 1);
  float usage = 0.0f;
  if (wall_ms > 0) {
    usage = static_cast<float>(static_cast<double>(Delta(cpu_ms, state.app_cpu_ms)) /
                               (static_cast<double>(wall_ms) * processors));
  }
  // Tick granularity of the kernel's counters can overshoot a little.
  usage = std::clamp(usage, 0.0f, 1.0f);
  state.app_cached = usage;
  state.app_stamp = now;
  state.app_cpu_ms = cpu_ms;
  return usage;
}

// Unlike the process load, the first call takes no counter reading; it only sets the stamp that
// starts the 2000 ms wait.
float ZoCSystemUtil::getSysCpuUsage() {
  CpuState& state = CpuStateOf();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sys_stamp == 0) state.sys_stamp = zof_gettickcount();
  if (zof_gettickspan(state.sys_stamp) < kCpuCacheMs) return state.sys_cached;

  platform::CpuTicks now;
  if (!platform::SystemCpuTicks(&now)) return -1.0f;
  // With user 200, system 50, nice 50 and idle 700 since the last reading, busy is 300, total 1000
  // and the load 0.3.
  const uint64_t busy = Delta(now.user, state.previous.user) +
                        Delta(now.system, state.previous.system) +
                        Delta(now.nice, state.previous.nice);
  const uint64_t total = busy + Delta(now.idle, state.previous.idle);
  state.previous = now;
  const float usage =
      total == 0 ? 0.0f
                 : static_cast<float>(static_cast<double>(busy) / static_cast<double>(total));
  state.sys_cached = usage;
  state.sys_stamp = zof_gettickcount();
  return usage;
}

float ZoCSystemUtil::getAppMemoryUsage() {
  uint64_t bytes = 0;
  if (!platform::ResidentBytes(&bytes)) return 0.0f;
  return static_cast<float>(static_cast<double>(bytes) / 1024.0 / 1024.0);
}

// A connection that comes up on traffic or on demand counts as usable even while the route is not
// reachable yet, unless it needs intervention; then, as in the plain case, the route must be
// reachable without a connection being required.
int ZoCSystemUtil::NetworkTypeFromFlags(const platform::ReachabilityFlags& flags) {
  if (flags.connection_on_traffic || flags.connection_on_demand) {
    const bool without_connection = flags.reachable && !flags.connection_required;
    return (!flags.intervention_required || without_connection) ? 1 : 0;
  }
  return (flags.reachable && !flags.connection_required) ? 1 : 0;
}

int ZoCSystemUtil::getNetworkType() {
  platform::ReachabilityFlags flags;
  if (!platform::DefaultRouteFlags(&flags)) return 0;
  return NetworkTypeFromFlags(flags);
}

std::string ZoCSystemUtil::getDeviceName() { return deviceModelVersion(); }

std::string ZoCSystemUtil::deviceModelVersion() {
  std::string model = platform::HardwareModel();
  return model.empty() ? std::string(kUnknownModel) : model;
}

std::string ZoCSystemUtil::createUUID() { return platform::NewUuidString(); }

std::string ZoCSystemUtil::getPackageName() {
  // The application name falls back to the process name when the
  // application declared no display name; the bundle id stands in then.
  std::string name = platform::ApplicationName();
  if (name.empty() || name == platform::ProcessName()) return platform::BundleId();
  return name;
}

std::string ZoCSystemUtil::getUserId() { return ZoCSimulateIDFA::createSimulateIDFA(); }

std::string ZoCSystemUtil::getDevUUID() { return ZoCSimulateIDFA::createSimulateIDFA(); }

std::string ZoCSystemUtil::getSystemVersion() {
  uint32_t major = 0;
  uint32_t minor = 0;
  platform::OsVersion(&major, &minor);
  // Two 10-digit numbers, the dot and the terminator take 22 characters at most.
  char text[32];
  snprintf(text, sizeof(text), "%u.%u", major, minor);
  return text;
}

// Walks both texts in step. For "10.10" and "10.9" the runs 10 and 10 match, the dots match, then
// 10 has two digits against one, so the result is 1. No run is converted to an integer, so a long
// one cannot overflow.
int ZoCSystemUtil::CompareNumeric(std::string_view a, std::string_view b) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Leading zeros carry no value; then the longer run is the larger
      // number, and equal lengths compare digit by digit.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t end_a = i;
      size_t end_b = j;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      const size_t length_a = end_a - i;
      const size_t length_b = end_b - j;
      if (length_a != length_b) return length_a < length_b ? -1 : 1;
      const int order = a.substr(i, length_a).compare(b.substr(j, length_b));
      if (order != 0) return order < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    }
    ++i;
    ++j;
  }
  // When one text is used up, the longer one is greater: "10" is less than "10.0".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// The system version has two parts only, so against "10.14.0" a 10.14 system counts as less.
bool ZoCSystemUtil::isVersionGreaterThan(std::string_view version) {
  return CompareNumeric(getSystemVersion(), version) > 0;
}

bool ZoCSystemUtil::isVersionLessThan(std::string_view version) {
  return CompareNumeric(getSystemVersion(), version) < 0;
}

bool ZoCSystemUtil::isVersionNoGreaterThan(std::string_view version) {
  return !isVersionGreaterThan(version);
}

bool ZoCSystemUtil::isVersionNoLessThan(std::string_view version) {
  return !isVersionLessThan(version);
}

std::optional<std::string> ZoCSystemUtil::getStreamIDFromStreamUrl(const char* url) {
  if (url == nullptr || url[0] == '\0') return std::nullopt;
  std::string_view text(url);
  // The query goes first, so that a slash or dot inside it cannot be taken for part of the path.
  text = text.substr(0, text.find('?'));
  if (text.empty()) return std::nullopt;
  const size_t slash = text.rfind('/');
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.empty()) return std::nullopt;
  text = text.substr(0, text.find('.'));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool ZoCSystemUtil::isLowPerformanceDevice() {
  CpuState& state = CpuStateOf();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.low_performance >= 0) return state.low_performance == 1;
  }
  // The lock is not held while the name is read; two first callers may both work it out and store
  // the same answer.
  const std::string machine = platform::MachineName();
  if (machine.empty()) return false;
  bool low = false;
  if (StartsWith(machine, "iPhone")) {
    // Numeric order matters here: "iPhone8,1" is below 9,0 but "iPhone10,3" is above it, while a
    // plain text comparison would put both below.
    low = CompareNumeric(machine, "iPhone9,0") < 0;
  } else if (StartsWith(machine, "iPad")) {
    low = CompareNumeric(machine, "iPad6,0") < 0;
  } else if (StartsWith(machine, "iPod") || StartsWith(machine, "Watch")) {
    low = true;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  state.low_performance = low ? 1 : 0;
  return low;
}

// Puts back each field's starting value; a field added to the state needs a line here.
void ZoCSystemUtil::ResetForTesting() {
  CpuState& state = CpuStateOf();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.app_cached = 0.0f;
  state.app_stamp = 0;
  state.app_cpu_ms = 0;
  state.app_baseline = false;
  state.sys_cached = 0.0f;
  state.sys_stamp = 0;
  state.previous = platform::CpuTicks();
  state.low_performance = -1;
}

}  // namespace zomirel
