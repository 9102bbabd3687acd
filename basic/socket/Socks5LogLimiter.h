// Keeps a repeated SOCKS5 log line from flooding the log: one limiter per
// line, shared by every socket of the process, read with zof_gettickcount.
#pragma once

#include <atomic>
#include <cstdint>

namespace zomirel {

class Socks5LogLimiter {
 public:
  enum Mode {
    // The first line is written, then at most one per interval.
    kFirstWritten,
    // The first occurrence only starts the clock; a line is written once the
    // interval has passed, and restarts it.
    kFirstStartsClock,
  };

  constexpr Socks5LogLimiter(uint64_t interval_ms, Mode mode)
      : interval_ms_(interval_ms), mode_(mode) {}

  // True when the line is to be written now.
  bool Allow();

 private:
  const uint64_t interval_ms_;
  const Mode mode_;
  std::atomic<uint64_t> mark_ms_{0};
};

}  // namespace zomirel
