/*
 * Formats each log line into a stack buffer and hands it to one process-wide function pointer, or
 * to standard error while that pointer is null. The pointer is atomic, so threads may log while
 * another swaps it. A line that has already loaded the old pointer can still reach the old sink
 * after the swap returns.
 */
#include "platform/LogSink.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zomirel::platform {

namespace {

std::atomic<LogSink> g_sink{nullptr};

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

void ToStandardError(int32_t level, const char* file, int32_t line, const char* function,
                     const char* text) {
  static constexpr const char* kLetters[] = {"V", "D", "I", "W", "E", "F"};
  // For example, kLogError (4) gives "E" and a level of 7 gives "?".
  const char* letter = level >= 0 && level <= 5 ? kLetters[level] : "?";
  // One write per line, so that lines of several threads do not interleave.
  fprintf(stderr, "[%s][platform][%s:%d][%s] %s\n", letter, BaseName(file), static_cast<int>(line),
          function != nullptr ? function : "", text);
}

}  // namespace

LogSink SetLogSink(LogSink sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void LogLine(int32_t level, const char* file, int32_t line, const char* function,
             const char* format, ...) {
  char text[kMaxLogLineBytes + 1];
  // Keeps the text a valid empty string when a null format skips vsnprintf.
  text[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
  }
  const LogSink sink = g_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : &ToStandardError)(level, file, line, function, text);
}

}  // namespace zomirel::platform
