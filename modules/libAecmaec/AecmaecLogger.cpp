/*
 * Builds lines of the form "[Ulvo] [LEVEL] [file:line] $ message" and hands each one to the
 * installed callback, or to standard output when there is none. Both printing entry points meet in
 * Write, which filters by level before it formats anything. The callback pointer is guarded by a
 * read-write lock that stays held for reading while the callback runs, whereas the minimum level
 * is an atomic read without the lock.
 */
#include "modules/libAecmaec/AecmaecLogger.h"

#include <cstdio>
#include <cstring>

namespace zomirel {
namespace {

const char* LevelName(int32_t level) {
  switch (level) {
    case kAecmaecLogDebug: return "DEBUG";
    case kAecmaecLogInfo: return "INFO";
    case kAecmaecLogWarning: return "WARNING";
    case kAecmaecLogError: return "ERROR";
    default: return "UNKNOWN";
  }
}

// The last path component; a path ending in '/' keeps its last component
// with one '/' (trailing ones are dropped while more than one character is
// left).
void FileName(const char* path, const char** name, int* length) {
  if (path == nullptr) {
    *name = "";
    *length = 0;
    return;
  }
  const char* start = path;
  const char* p = path;
  while (*p != '\0') {
    if (*p == '/') {
      const char* q = p;
      while (*q == '/') ++q;
      // The start moves only when text follows the slashes: "a//b///Agc.cpp" yields "Agc.cpp",
      // while "dir/" keeps its start and loses the slash through the length below.
      if (*q != '\0') start = q;
      p = q;
    } else {
      ++p;
    }
  }
  int len = static_cast<int>(std::strlen(start));
  while (len > 1 && start[len - 1] == '/') --len;
  *name = start;
  *length = len;
}

// Built during static initialisation, before main, like the rest of the
// library's process-wide state.
[[maybe_unused]] AecmaecLogger& g_logger_at_startup = AecmaecLogger::Instance();

}  // namespace

AecmaecLogger& AecmaecLogger::Instance() {
  static AecmaecLogger logger;
  return logger;
}

void AecmaecLogger::SetCallback(AecmaecLogCallback callback) {
  // The write lock waits for callbacks still running, so once this returns the previous callback
  // is no longer in use. For the same reason a callback must not call this itself.
  WriteLockGuard guard(lock_);
  callback_ = callback;
}

void AecmaecLogger::SetSecondCallback(AecmaecLogCallback callback) {
  WriteLockGuard guard(lock_);
  second_callback_ = callback;
}

void AecmaecLogger::Write(int32_t level, const char* file, int32_t line, const char* format, va_list args) {
  if (level < min_level_.load(std::memory_order_relaxed)) return;
  const char* name;
  int name_length;
  FileName(file, &name, &name_length);
  char buffer[kLineBytes];
  std::memset(buffer, 0, sizeof(buffer));
  int used = std::snprintf(buffer, kLineLimit, "[%s] [%s] [%.*s:%d] %c ", "Ulvo", LevelName(level), name_length,
                           name, line, '$');
  // snprintf returns the length it wanted, not the length it stored. A header that was cut
  // continues from its 2,047 stored characters, which leaves one byte for the terminator and none
  // for the message.
  if (used < 0 || used >= kLineLimit) used = static_cast<int>(std::strlen(buffer));
  if (used < kLineLimit && format != nullptr) std::vsnprintf(buffer + used, kLineLimit - used, format, args);
  bool delivered = false;
  {
    ReadLockGuard guard(lock_);
    if (callback_ != nullptr) {
      callback_(buffer);
      delivered = true;
    }
  }
  // Runs after the read lock is released, so printing to stdout does not hold up a callback
  // change.
  if (!delivered) Aecmaec_Log_PrintStdout(buffer);
}

void Aecmaec_Log_SetCallback(AecmaecLogCallback callback) { AecmaecLogger::Instance().SetCallback(callback); }
void Aecmaec_Log_SetSecondCallback(AecmaecLogCallback callback) {
  AecmaecLogger::Instance().SetSecondCallback(callback);
}
void Aecmaec_Log_SetLevel(int32_t level) { AecmaecLogger::Instance().SetLevel(level); }
void Aecmaec_Log_SetOption(int32_t option) { AecmaecLogger::Instance().SetOption(option); }

void Aecmaec_Log_Print(int32_t level, const char* file, int32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AecmaecLogger::Instance().Write(level, file, line, format, args);
  va_end(args);
}

void Aecmaec_Log_PrintV(int32_t level, const char* file, int32_t line, const char* format, va_list args) {
  AecmaecLogger::Instance().Write(level, file, line, format, args);
}

void Aecmaec_Log_PrintStdout(const char* text) { std::printf("%s", text); }

}  // namespace zomirel
