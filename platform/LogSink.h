// Where the stand-ins' log lines go. platform/ sits beneath the engine and
// cannot call its logger; the engine installs a sink here when its logger
// starts. Until then, and after the sink is removed, lines go to standard
// error.
#pragma once

#include <cstdint>

namespace zomirel::platform {

// Levels as the engine's logger numbers them.
enum LogLevel : int32_t {
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
};

// Called on the logging thread, for every line, with the text formatted.
using LogSink = void (*)(int32_t level, const char* file, int32_t line, const char* function,
                         const char* text);

// Installs `sink` (nullptr: standard error) and answers the one before.
LogSink SetLogSink(LogSink sink);

// Formats the line (cut at kMaxLogLineBytes) and hands it to the sink.
void LogLine(int32_t level, const char* file, int32_t line, const char* function,
             const char* format, ...) __attribute__((format(printf, 5, 6)));

inline constexpr int kMaxLogLineBytes = 16383;

}  // namespace zomirel::platform

#define PLATFORM_LOG(level, ...) \
  ::zomirel::platform::LogLine((level), __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define PLATFORM_LOGD(...) PLATFORM_LOG(::zomirel::platform::kLogDebug, __VA_ARGS__)
#define PLATFORM_LOGI(...) PLATFORM_LOG(::zomirel::platform::kLogInfo, __VA_ARGS__)
#define PLATFORM_LOGW(...) PLATFORM_LOG(::zomirel::platform::kLogWarning, __VA_ARGS__)
#define PLATFORM_LOGE(...) PLATFORM_LOG(::zomirel::platform::kLogError, __VA_ARGS__)
