// Questions about the machine and this process: processor and memory load,
// reachability, the operating-system version, names and stream ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Reachability.h"

namespace zomirel {

class ZoCSystemUtil {
 public:
  ZoCSystemUtil() = delete;

  // Both loads are fractions of all processors (0.0 to 1.0), recomputed at
  // most every 2000 ms and otherwise answered from the last computation; the
  // first call only starts the measurement and answers the cached 0.0.
  // Process load: 0.0 when the process cannot be read.
  static float getAppCpuUsage();
  // Machine load since the previous computation (since boot the first time);
  // -1.0 when the machine's counters cannot be read.
  static float getSysCpuUsage();
  // Resident memory in MiB; 0.0 when it cannot be read.
  static float getAppMemoryUsage();
  // 1 when the default route is usable, else 0.
  static int getNetworkType();
  // The hardware model, "Unknown Mac" when the machine does not say.
  static std::string getDeviceName();
  static std::string deviceModelVersion();
  // A new 36-character upper-case UUID text, the form of data-report tokens.
  static std::string createUUID();
  // The application's display name, or its bundle id when it declared none.
  static std::string getPackageName();
  // The installation's device id (ZoCSimulateIDFA).
  static std::string getUserId();
  static std::string getDevUUID();
  // "major.minor" of the operating system.
  static std::string getSystemVersion();
  // The system version compared numerically with `version` ("10.10" is
  // greater than "10.9").
  static bool isVersionGreaterThan(std::string_view version);
  static bool isVersionLessThan(std::string_view version);
  static bool isVersionNoGreaterThan(std::string_view version);
  static bool isVersionNoLessThan(std::string_view version);
  // The last path segment of a stream URL without query and extension;
  // nothing for a null or empty URL or when a step leaves nothing.
  static std::optional<std::string> getStreamIDFromStreamUrl(const char* url);
  static bool isLowPerformanceDevice();

  // Numeric text comparison: runs of digits compare as numbers, everything
  // else character by character. Negative, zero or positive.
  static int CompareNumeric(std::string_view a, std::string_view b);
  // The reachability flags read as a network type.
  static int NetworkTypeFromFlags(const platform::ReachabilityFlags& flags);

  // Forgets the load caches and the low-performance flag, as a new process.
  static void ResetForTesting();
};

}  // namespace zomirel
