// One member's event log on the dashboard: the lines of the text, kept apart
// so that an append costs the new line, not a copy of the whole log; the
// text is joined only when a panel shows it.
//
// The text behaves as one string: each append adds a line feed and the new
// text (the text alone when the log is empty), and once the text is longer
// than kMaxLength and holds a line feed, its first line goes, one per append.
// A log without a line feed is never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace zomirel::api {

class QumoDashBoardLog {
 public:
  static constexpr size_t kMaxLength = 512000;

  QumoDashBoardLog() = default;
  explicit QumoDashBoardLog(const std::string& text) { append(text); }

  void append(const std::string& text);
  std::string text() const;
  size_t length() const;
  // Changes with every append, so a view can tell whether it is behind.
  uint64_t version() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  // Of the joined text: the lines and the line feeds between them.
  size_t length_ = 0;
  uint64_t version_ = 0;
};

}  // namespace zomirel::api
