// Counts the voice library's log lines while it lives, for tests that check
// that a refused call logs exactly one; and the bytes of a block, for tests
// that check a refused call changed nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel::test {

class AecmaecLogLines {
 public:
  AecmaecLogLines() {
    count_ = 0;
    Aecmaec_Log_SetCallback(Count);
  }
  ~AecmaecLogLines() { Aecmaec_Log_SetCallback(nullptr); }
  AecmaecLogLines(const AecmaecLogLines&) = delete;
  AecmaecLogLines& operator=(const AecmaecLogLines&) = delete;

  // Lines since the last call.
  int Take() {
    const int n = count_;
    count_ = 0;
    return n;
  }

 private:
  static void Count(const char*) { ++count_; }
  static inline int count_ = 0;
};

inline std::vector<uint8_t> BlockBytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace zomirel::test
