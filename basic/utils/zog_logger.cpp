#include "basic/utils/zog_logger.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "platform/ThreadIdentity.h"

namespace {
ZoLogLevel g_min_level = kZoLogNone;
ZoLogAppender g_appender = nullptr;
ZoLogHook g_hook = nullptr;
}  // namespace

void __zoclogger_SetLevel_impl(ZoLogLevel level) { g_min_level = level; }
ZoLogLevel __zoclogger_Level_impl() { return g_min_level; }
bool __zoclogger_IsEnabledFor_impl(ZoLogLevel level) { return g_min_level <= level; }

ZoLogAppender __zoclogger_SetAppender_impl(ZoLogAppender appender) {
  ZoLogAppender previous = g_appender;
  g_appender = appender;
  return previous;
}

void zof_set_log_hook(ZoLogHook hook) { g_hook = hook; }

int64_t zof_getpid() { return zomirel::platform::CurrentProcessId(); }
int64_t zof_gettid() { return zomirel::platform::CurrentThreadId(); }
int64_t zof_maintid() { return zomirel::platform::MainThreadId(); }

void __zof_logger_write_impl(ZoSLogRecord* record, const char* text) {
  ZoLogAppender appender = g_appender;
  if (appender == nullptr) return;
  if (record != nullptr && record->pid == -1 && record->tid == -1 && record->maintid == -1) {
    record->pid = zof_getpid();
    record->tid = zof_gettid();
    record->maintid = zof_maintid();
  }
  if (text == nullptr) {
    if (record != nullptr) record->level = kZoLogFatal;
    text = "NULL == _log";
  }
  appender(record, text);
}

void zof_logger_print(int32_t level, const char* file, int32_t line, const char* function,
                      const char* format, ...) {
  char message[16384];
  memset(message, 0, sizeof(message));
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
  }
  if (ZoLogHook hook = g_hook) hook(level, file, message);

  struct timeval now;
  gettimeofday(&now, nullptr);
  ZoSLogRecord record;
  record.level = level;
  record.tag = "";
  record.file = file;
  record.function = function;
  record.line = line;
  record.seconds = now.tv_sec;
  record.microseconds = static_cast<uint32_t>(now.tv_usec);
  __zof_logger_write_impl(&record, message);
}
