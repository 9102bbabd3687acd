/*
 * Reports processor time, memory, hardware model and OS version by reading small system files and
 * calling uname and sysconf. The public functions forward to the current source, which is the real
 * one unless a test has installed another. The real source fetches text and leaves its meaning to
 * the Parse functions at the end, which touch no files and can be tested on plain strings. Those
 * are built from a few helpers that consume a string_view from the front.
 */
#include "platform/FileText.h"
#include "platform/SystemInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

namespace zomirel::platform {
namespace {

// /proc files report a size of 0, so read until the end.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits off the next blank-separated word of `text`.
std::string_view NextWord(std::string_view* text) {
  // For " 12 34" this returns "12" and leaves " 34". An empty word means that the text is used up,
  // which callers take as the end.
  size_t start = 0;
  while (start < text->size() && IsBlank((*text)[start])) ++start;
  size_t end = start;
  while (end < text->size() && !IsBlank((*text)[end])) ++end;
  std::string_view word = text->substr(start, end - start);
  text->remove_prefix(end);
  return word;
}

bool ParseU64(std::string_view word, uint64_t* out) {
  if (word.empty()) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *out);
  // The whole word has to be digits: "12kB" fails, as does a value too large for 64 bits. `out`
  // may already hold 12 in the first case, so it counts only on true.
  return ec == std::errc() && end == word.data() + word.size();
}

// The line of `text` that begins with `prefix`, without its line end.
bool FindLine(std::string_view text, std::string_view prefix, std::string_view* line) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a line end.
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = text.substr(pos, end - pos);
    if (candidate.substr(0, prefix.size()) == prefix) {
      *line = candidate;
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// Leading decimal digits of `text` (at least one) and what follows them.
bool LeadingNumber(std::string_view* text, uint32_t* out) {
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *out);
  // Fails on a missing digit and on a number beyond 32 bits, leaving `text` where it was.
  if (ec != std::errc()) return false;
  text->remove_prefix(static_cast<size_t>(end - text->data()));
  return true;
}

// "major[.minor...]" with anything after the numbers ignored.
bool ParseDottedVersion(std::string_view text, uint32_t* major, uint32_t* minor) {
  uint32_t first = 0;
  uint32_t second = 0;
  if (!LeadingNumber(&text, &first)) return false;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    // A dot without a number after it still counts as a version: "6.x" gives 6 and 0. "22.04"
    // gives 22 and 4, and "12" gives 12 and 0.
    if (!LeadingNumber(&text, &second)) second = 0;
  }
  *major = first;
  *minor = second;
  return true;
}

std::string ReadHardwareModel() {
  std::string text;
  if (ReadWholeFile("/sys/class/dmi/id/product_name", &text)) {
    std::string model = TrimModelName(text);
    // A readable but blank DMI name does not count, and the device tree is tried next.
    if (!model.empty()) return model;
  }
  // Boards without DMI (ARM) name themselves in the device tree.
  if (ReadWholeFile("/proc/device-tree/model", &text)) {
    // The value ends in a NUL.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // IsBlank does not cover NUL, so the NULs had to go before the blanks could be trimmed.
    return TrimModelName(text);
  }
  return std::string();
}

bool ReadOsVersion(uint32_t* major, uint32_t* minor) {
  std::string text;
  // The second path is tried only when the first cannot be read. If the text found has no usable
  // VERSION_ID, the kernel's version is reported instead.
  if ((ReadWholeFile("/etc/os-release", &text) || ReadWholeFile("/usr/lib/os-release", &text)) &&
      ParseOsReleaseVersion(text, major, minor)) {
    return true;
  }
  struct utsname names;
  return uname(&names) == 0 && ParseKernelRelease(names.release, major, minor);
}

// Pairs each system file with its parser. A failed read or parse comes back as false, so callers
// can tell "unknown" from zero.
class RealSystemInfo final : public SystemInfoSource {
 public:
  bool SystemCpuTicks(CpuTicks* out) override {
    std::string text;
    return ReadWholeFile("/proc/stat", &text) && ParseProcStatCpu(text, out);
  }

  bool ProcessCpuMillis(uint64_t* out) override {
    std::string text;
    uint64_t ticks = 0;
    if (!ReadWholeFile("/proc/self/stat", &text) || !ParseProcessStatCpuTicks(text, &ticks)) {
      return false;
    }
    const long per_second = sysconf(_SC_CLK_TCK);
    // Guards the division below. Multiplying by 1000 first keeps the fraction: 7 ticks at 100 per
    // second give 70 ms, where dividing first would give 0.
    if (per_second <= 0) return false;
    *out = ticks * 1000 / static_cast<uint64_t>(per_second);
    return true;
  }

  uint32_t ProcessorCount() override {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; answering 1 instead means callers never get a count of 0.
    return n > 0 ? static_cast<uint32_t>(n) : 1;
  }

  bool ResidentBytes(uint64_t* out) override {
    std::string text;
    return ReadWholeFile("/proc/self/status", &text) && ParseStatusResidentBytes(text, out);
  }

  // Neither changes while the process runs, and both are asked for every
  // data report: read once.
  std::string HardwareModel() override {
    // The first answer is kept even when it is empty, so a failed read is not repeated.
    static const std::string model = ReadHardwareModel();
    return model;
  }

  bool OsVersion(uint32_t* major, uint32_t* minor) override {
    struct Version {
      bool known = false;
      uint32_t major = 0;
      uint32_t minor = 0;
    };
    // The lambda fills the whole struct in one thread-safe initialisation. A failure is remembered
    // as well, and later calls then return false without touching the outputs.
    static const Version version = [] {
      Version v;
      v.known = ReadOsVersion(&v.major, &v.minor);
      return v;
    }();
    if (!version.known) return false;
    *major = version.major;
    *minor = version.minor;
    return true;
  }

  std::string MachineName() override {
    struct utsname names;
    if (uname(&names) != 0) return std::string();
    return names.machine;
  }
};

RealSystemInfo g_real_system_info;
// Null selects the real source. The pointer is not owned.
std::atomic<SystemInfoSource*> g_system_info_source{nullptr};

SystemInfoSource& Source() {
  // Acquire pairs with the exchange in the setter, so a source built before it was installed is
  // seen fully built here.
  SystemInfoSource* source = g_system_info_source.load(std::memory_order_acquire);
  return source != nullptr ? *source : g_real_system_info;
}

}  // namespace

// These look the source up on each call, so a replacement takes effect from the next call.
bool SystemCpuTicks(CpuTicks* out) { return Source().SystemCpuTicks(out); }
bool ProcessCpuMillis(uint64_t* out) { return Source().ProcessCpuMillis(out); }
uint32_t ProcessorCount() { return Source().ProcessorCount(); }
bool ResidentBytes(uint64_t* out) { return Source().ResidentBytes(out); }
std::string HardwareModel() { return Source().HardwareModel(); }
bool OsVersion(uint32_t* major, uint32_t* minor) { return Source().OsVersion(major, minor); }
std::string MachineName() { return Source().MachineName(); }

// Returns the previous source so that a test can put it back; null restores the real one. The
// object has to outlive its use here, since only its address is stored.
SystemInfoSource* SetSystemInfoSourceForTesting(SystemInfoSource* source) {
  return g_system_info_source.exchange(source, std::memory_order_acq_rel);
}

bool ParseProcStatCpu(std::string_view text, CpuTicks* out) {
  std::string_view line;
  // The blank in the prefix selects the total line and passes over "cpu0", "cpu1" and so on.
  if (!FindLine(text, "cpu ", &line)) return false;
  NextWord(&line);  // "cpu"
  // user nice system idle iowait irq softirq steal guest guest_nice; guest
  // time is already part of user time.
  uint64_t values[8] = {};
  int count = 0;
  for (; count < 8; ++count) {
    std::string_view word = NextWord(&line);
    // A line with fewer columns ends the loop early, and the missing values stay 0.
    if (word.empty()) break;
    if (!ParseU64(word, &values[count])) return false;
  }
  // User, nice, system and idle are the least that makes a usable result.
  if (count < 4) return false;
  out->user = values[0];
  out->nice = values[1];
  // Interrupt and stolen time count as system, and waiting for I/O as idle: "cpu 10 1 5 80 4 2 3
  // 0" gives system 10 and idle 84.
  out->system = values[2] + values[5] + values[6] + values[7];
  out->idle = values[3] + values[4];
  return true;
}

bool ParseProcessStatCpuTicks(std::string_view text, uint64_t* ticks) {
  // The command name in parentheses may hold blanks and parentheses itself.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) comes first after the name; utime and stime are 14, 15.
  std::string_view word;
  // Skips eleven words, fields 3 to 13, which leaves `rest` just before utime.
  for (int field = 3; field <= 13; ++field) {
    word = NextWord(&rest);
    if (word.empty()) return false;
  }
  uint64_t utime = 0;
  uint64_t stime = 0;
  // Both calls advance `rest`, and || runs them left to right, so utime is read before stime.
  if (!ParseU64(NextWord(&rest), &utime) || !ParseU64(NextWord(&rest), &stime)) return false;
  *ticks = utime + stime;
  return true;
}

bool ParseStatusResidentBytes(std::string_view text, uint64_t* bytes) {
  std::string_view line;
  if (!FindLine(text, "VmRSS:", &line)) return false;
  // 6 is the length of "VmRSS:".
  line.remove_prefix(6);
  uint64_t value = 0;
  if (!ParseU64(NextWord(&line), &value)) return false;
  // The factor below holds only for this unit, so another one is refused. "VmRSS: 2048 kB" gives
  // 2097152 bytes.
  if (NextWord(&line) != "kB") return false;
  *bytes = value * 1024;
  return true;
}

bool ParseOsReleaseVersion(std::string_view text, uint32_t* major, uint32_t* minor) {
  std::string_view line;
  if (!FindLine(text, "VERSION_ID=", &line)) return false;
  // 11 is the length of "VERSION_ID=".
  line.remove_prefix(11);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  // Quotes go only as a matching pair; a quote left in front would make the number parser fail at
  // once. The size test stops a lone quote from counting as both ends.
  if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
      line.back() == line.front()) {
    line = line.substr(1, line.size() - 2);
  }
  return ParseDottedVersion(line, major, minor);
}

bool ParseKernelRelease(std::string_view release, uint32_t* major, uint32_t* minor) {
  // "6.8.0-45-generic" gives 6 and 8; the rest is ignored.
  return ParseDottedVersion(release, major, minor);
}

std::string TrimModelName(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // Returns a copy that does not depend on the caller's buffer. Text made only of blanks gives an
  // empty string, which ReadHardwareModel treats as no name.
  return std::string(text);
}

}  // namespace zomirel::platform
