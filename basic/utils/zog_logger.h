// The levelled log call every part of the engine writes through.
//
// The logger formats on the caller's stack, offers the message to a hook and
// hands (record, text) to one installed appender. It owns no thread and takes
// no lock; its switches are process-wide values.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zomirel {
class ZoCFixedBuffer;
}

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

// The log call. Messages are cut at 16,382 characters.
void zof_logger_print(int32_t level, const char* file, int32_t line, const char* function,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));

void __zoclogger_SetLevel_impl(ZoLogLevel level);
ZoLogLevel __zoclogger_Level_impl();
bool __zoclogger_IsEnabledFor_impl(ZoLogLevel level);
// Returns the appender installed before.
ZoLogAppender __zoclogger_SetAppender_impl(ZoLogAppender appender);
// Fills the identities of a record that has none; a null text is logged as
// "NULL == _log" at level 5. Nothing happens without an appender.
void __zof_logger_write_impl(ZoSLogRecord* record, const char* text);
// Formats into 4,095 characters; a null format is logged as "NULL == _format"
// at level 5. Does not call the hook.
void __zof_logger_vprint_impl(ZoSLogRecord* record, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void zof_logger_print_record(ZoSLogRecord* record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Plain entries, one per _impl function above.
void zoclogger_SetLevel(ZoLogLevel level);
ZoLogLevel zoclogger_Level();
bool zoclogger_IsEnabledFor(ZoLogLevel level);
ZoLogAppender zoclogger_SetAppender(ZoLogAppender appender);
void zof_logger_write(ZoSLogRecord* record, const char* text);
void zof_logger_vprint(ZoSLogRecord* record, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Assertion log: a level-5 line "[ASSERT(expression)]message" that skips the
// hook, then the end of the process when the abort switch is on.
void zof_logger_assert_v(const char* file, int32_t line, const char* function,
                         const char* expression, const char* format, va_list args)
    __attribute__((format(printf, 5, 0)));
// File, line and function come from the record.
void __zof_logger_assert_p_impl(const ZoSLogRecord* record, const char* expression,
                                const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
void __zof_logger_assert_impl(const ZoSLogRecord* record, const char* expression,
                              const char* format, ...) __attribute__((format(printf, 3, 4)));
void zof_logger_assert_p(const ZoSLogRecord* record, const char* expression, const char* format,
                         va_list args) __attribute__((format(printf, 3, 0)));
void zof_logger_assert_print(const ZoSLogRecord* record, const char* expression,
                             const char* format, ...) __attribute__((format(printf, 3, 4)));
void zof_logger_assert(const char* file, int32_t line, const char* function,
                       const char* expression);
void zof_logger_assert_enable();
void zof_logger_assert_disable();
bool zof_logger_assert_is_enabled();

// The hook sees every message of zof_logger_print before any appender;
// nullptr removes it.
void zof_set_log_hook(ZoLogHook hook);

// Appends one stored line (header, message, newline) to `window`; without a
// record only the message and the newline. Refuses when the window has no
// room for a whole line and reports the refusals in a later line.
void zoclog_format_line(const ZoSLogRecord* record, const char* text,
                        zomirel::ZoCFixedBuffer& window);
// The console copy of one line, when the minimum level lets it through.
void zoclog_console_print(const ZoSLogRecord* record, const char* text);

// The last path component, as the log line shows it.
const char* zof_extract_file_name(const char* path);
// The bare method name of a decorated function name; writes at most size-1
// characters and a terminating zero into `out` and returns it.
constexpr size_t kZoFunctionNameSize = 128;
const char* zof_extract_function_name(const char* name, char* out, size_t size);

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

// Logs a failed expression (and ends the process when assertions abort).
#define ZOC_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : zof_logger_assert(__FILE__, __LINE__, __FUNCTION__, #expr))
