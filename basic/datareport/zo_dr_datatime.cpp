#include "basic/datareport/zo_dr_datatime.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t kCollectorOffsetSeconds = 8 * 3600;

}  // namespace

std::string zof_dr_format_datatime(uint64_t utc_ms) {
  // Shifting the instant and reading it as UTC gives the UTC+8 wall time
  // without touching the process's zone.
  const time_t shifted = static_cast<time_t>(utc_ms / 1000) + kCollectorOffsetSeconds;
  struct tm fields;
  if (gmtime_r(&shifted, &fields) == nullptr) return std::string();
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d+0800", fields.tm_year + 1900,
           fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
           static_cast<int>(utc_ms % 1000));
  return text;
}
