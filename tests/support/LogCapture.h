// Records what the engine logs while it lives, for tests that check log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::test {

struct CapturedLine {
  int32_t level = 0;
  std::string file;
  std::string text;
};

// Installs the log hook for its lifetime (one at a time per process) and puts
// the previous state back when it goes. Lines from every thread are kept.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  // Lines of `level` whose text is exactly `text`.
  int Count(int32_t level, const std::string& text) const;
  bool Has(int32_t level, const std::string& text) const { return Count(level, text) > 0; }
  // Lines of `level` whose text starts with `prefix`.
  int CountPrefix(int32_t level, const std::string& prefix) const;
  // Lines of any level whose text contains `needle`.
  std::vector<CapturedLine> Matching(const std::string& needle) const;
  bool Contains(const std::string& needle) const { return !Matching(needle).empty(); }
  void Clear();
};

// A pointer as the log call's "%p" prints it.
std::string PointerText(const void* pointer);

}  // namespace zomirel::test
