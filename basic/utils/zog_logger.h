// The levelled log call every part of the engine writes through.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// Log levels; 6 is only ever a minimum level ("none").
typedef int32_t ZoLogLevel;
enum : int32_t {
  kZoLogVerbose = 0,
  kZoLogDebug = 1,
  kZoLogInfo = 2,
  kZoLogWarning = 3,
  kZoLogError = 4,
  kZoLogFatal = 5,
  kZoLogNone = 6,
};

// One record travels with every line to the appender.
struct ZoSLogRecord {
  int32_t level = 0;
  const char* tag = "";
  const char* file = "";
  const char* function = "";
  int32_t line = 0;
  int64_t seconds = 0;       // wall-clock time of the call
  uint32_t microseconds = 0;
  int64_t pid = -1;
  int64_t tid = -1;
  int64_t maintid = -1;
};

typedef void (*ZoLogAppender)(const ZoSLogRecord* record, const char* text);
typedef void (*ZoLogHook)(int32_t level, const char* file, const char* text);

void zof_logger_print(int32_t level, const char* file, int32_t line, const char* function,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

void __zoclogger_SetLevel_impl(ZoLogLevel level);
ZoLogLevel __zoclogger_Level_impl();
bool __zoclogger_IsEnabledFor_impl(ZoLogLevel level);
ZoLogAppender __zoclogger_SetAppender_impl(ZoLogAppender appender);
void __zof_logger_write_impl(ZoSLogRecord* record, const char* text);

void zof_set_log_hook(ZoLogHook hook);

int64_t zof_getpid();
int64_t zof_gettid();
int64_t zof_maintid();

#define ZOC_LOG(level, ...) zof_logger_print((level), __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define ZOC_LOGV(...) ZOC_LOG(kZoLogVerbose, __VA_ARGS__)
#define ZOC_LOGD(...) ZOC_LOG(kZoLogDebug, __VA_ARGS__)
#define ZOC_LOGI(...) ZOC_LOG(kZoLogInfo, __VA_ARGS__)
#define ZOC_LOGW(...) ZOC_LOG(kZoLogWarning, __VA_ARGS__)
#define ZOC_LOGE(...) ZOC_LOG(kZoLogError, __VA_ARGS__)
#define ZOC_LOGF(...) ZOC_LOG(kZoLogFatal, __VA_ARGS__)
