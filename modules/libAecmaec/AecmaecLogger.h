// The voice-processing library's logger: one process-wide object; lines go
// to an installed callback or else to standard output.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "modules/libAecmaec/RwLock.h"

namespace zomirel {

using AecmaecLogCallback = void (*)(const char* line);

enum AecmaecLogLevel : int32_t {
  kAecmaecLogDebug = 0,
  kAecmaecLogInfo = 1,
  kAecmaecLogWarning = 2,
  kAecmaecLogError = 3,
};

class AecmaecLogger {
 public:
  // Room for a whole line; the header and message share the first 2,048 bytes.
  static constexpr int kLineBytes = 2049;
  static constexpr int kLineLimit = 2048;

  static AecmaecLogger& Instance();

  void SetCallback(AecmaecLogCallback callback);
  void SetSecondCallback(AecmaecLogCallback callback);
  void SetLevel(int32_t level) { min_level_.store(level, std::memory_order_relaxed); }
  void SetOption(int32_t) {}
  void Write(int32_t level, const char* file, int32_t line, const char* format, va_list args);

 private:
  AecmaecLogger() = default;

  RwLock lock_;
  AecmaecLogCallback callback_ = nullptr;
  AecmaecLogCallback second_callback_ = nullptr;
  std::atomic<int32_t> min_level_{kAecmaecLogInfo};
};

void Aecmaec_Log_SetCallback(AecmaecLogCallback callback);
void Aecmaec_Log_SetSecondCallback(AecmaecLogCallback callback);
void Aecmaec_Log_SetLevel(int32_t level);
void Aecmaec_Log_SetOption(int32_t option);
void Aecmaec_Log_Print(int32_t level, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Aecmaec_Log_PrintV(int32_t level, const char* file, int32_t line, const char* format, va_list args);
void Aecmaec_Log_PrintStdout(const char* text);

}  // namespace zomirel
