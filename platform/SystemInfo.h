// What the engine reads about the machine and its own process: processor
// load counters, memory, the hardware model and the operating-system version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zomirel::platform {

// Cumulative processor time of the whole machine, in clock ticks, summed over
// all processors. Wait for I/O counts as idle; interrupt and stolen time as
// system.
struct CpuTicks {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t nice = 0;
};

// Everything the engine asks of the machine; tests install their own.
class SystemInfoSource {
 public:
  virtual ~SystemInfoSource() = default;
  virtual bool SystemCpuTicks(CpuTicks* out) = 0;
  // User plus system time this process has used, in milliseconds.
  virtual bool ProcessCpuMillis(uint64_t* out) = 0;
  // Processors online; at least 1.
  virtual uint32_t ProcessorCount() = 0;
  // Resident set size of this process.
  virtual bool ResidentBytes(uint64_t* out) = 0;
  // Hardware model name; empty when the machine does not say.
  virtual std::string HardwareModel() = 0;
  virtual bool OsVersion(uint32_t* major, uint32_t* minor) = 0;
  // Processor architecture as the kernel names it ("x86_64"); empty when
  // unknown.
  virtual std::string MachineName() = 0;
};

bool SystemCpuTicks(CpuTicks* out);
bool ProcessCpuMillis(uint64_t* out);
uint32_t ProcessorCount();
bool ResidentBytes(uint64_t* out);
std::string HardwareModel();
bool OsVersion(uint32_t* major, uint32_t* minor);
std::string MachineName();

// Routes every call above to `source` (nullptr restores the real machine) and
// returns the source installed before. The caller keeps `source` alive while
// it is installed.
SystemInfoSource* SetSystemInfoSourceForTesting(SystemInfoSource* source);

// Parsers of the texts the real source reads, exposed for fixtures.
// The aggregate "cpu" line of /proc/stat.
bool ParseProcStatCpu(std::string_view text, CpuTicks* out);
// utime + stime (fields 14 and 15) of /proc/<pid>/stat, in clock ticks.
bool ParseProcessStatCpuTicks(std::string_view text, uint64_t* ticks);
// The VmRSS line of /proc/<pid>/status, in bytes.
bool ParseStatusResidentBytes(std::string_view text, uint64_t* bytes);
// VERSION_ID of /etc/os-release: "12" is 12.0, "22.04" is 22.4.
bool ParseOsReleaseVersion(std::string_view text, uint32_t* major, uint32_t* minor);
// A kernel release such as "6.1.0-18-amd64" is 6.1.
bool ParseKernelRelease(std::string_view release, uint32_t* major, uint32_t* minor);
// A DMI value without its surrounding blanks and line end.
std::string TrimModelName(std::string_view text);

}  // namespace zomirel::platform
