// The "datatime" text of data reports.
#pragma once

#include <cstdint>
#include <string>

// "%Y-%m-%dT%H:%M:%S.mmm+0800": the instant in UTC+8, the zone the collector
// reads it in, whatever the machine's own zone. Years before 1970 are not
// expected; the instant is taken as unsigned milliseconds since 1970 UTC.
std::string zof_dr_format_datatime(uint64_t utc_ms);
