/*
 * Collects log lines through a process-wide hook into one global list, guarded by a mutex because
 * any thread may log. LogCapture creates the list and installs the hook, and its destructor undoes
 * both. The query methods work on a copy of the list.
 */
#include "tests/support/LogCapture.h"

#include <cstdio>
#include <mutex>

#include "basic/log/ZoCLog.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::test {
namespace {

std::mutex g_mutex;
std::vector<CapturedLine>* g_lines = nullptr;

void Hook(int32_t level, const char* file, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A call already under way when the capture ends may get here after the list is gone.
  if (g_lines == nullptr) return;
  g_lines->push_back({level, file ? file : "", text ? text : ""});
}

}  // namespace

LogCapture::LogCapture() {
  // The platform stand-ins' lines are wanted too.
  ZoCLog::routePlatformLog();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines = new std::vector<CapturedLine>();
  zof_set_log_hook(&Hook);
}

LogCapture::~LogCapture() {
  // The hook is removed before the list is deleted, so new lines stop first.
  zof_set_log_hook(nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  delete g_lines;
  g_lines = nullptr;
}

// Returns a copy, so callers can go through it without holding the mutex while logging continues.
std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines ? *g_lines : std::vector<CapturedLine>();
}

std::vector<CapturedLine> LogCapture::Matching(const std::string& needle) const {
  std::vector<CapturedLine> found;
  for (auto& line : Lines()) {
    if (line.text.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

int LogCapture::Count(int32_t level, const std::string& text) const {
  int count = 0;
  for (auto& line : Lines()) count += (line.level == level && line.text == text);
  return count;
}

int LogCapture::CountPrefix(int32_t level, const std::string& prefix) const {
  int count = 0;
  // rfind from position 0 can match only at the very start.
  for (auto& line : Lines()) count += (line.level == level && line.text.rfind(prefix, 0) == 0);
  return count;
}

std::string PointerText(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines) g_lines->clear();
}

}  // namespace zomirel::test
