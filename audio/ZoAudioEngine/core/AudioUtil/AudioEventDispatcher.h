// The process-wide hub through which every part of the audio engine reports
// events, warnings and errors. Listeners are held weakly and each report
// fans out to those that still exist, in registration order, outside the
// hub's lock: a listener may report again or register from its callback.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/ZoCAudioEventCallback.h"

namespace zomirel::audio {

class AudioEventDispatcher {
 public:
  // The parameter text is cut to this many characters.
  static constexpr size_t kMaxParamLength = 4095;

  static AudioEventDispatcher* GetInstance();
  static void DestroyInstance();

  AudioEventDispatcher();
  virtual ~AudioEventDispatcher();
  AudioEventDispatcher(const AudioEventDispatcher&) = delete;
  AudioEventDispatcher& operator=(const AudioEventDispatcher&) = delete;

  // A listener is registered at most once; an empty or expired one is
  // ignored.
  void AddCallback(const std::weak_ptr<ZoCAudioEventCallback>& callback);
  // Erases the entry of `callback`, or the first expired entry when
  // `callback` itself has expired. At most one entry goes.
  void RemoveCallback(const std::weak_ptr<ZoCAudioEventCallback>& callback);

  // Reports whose parameter text is printf-formatted from `format` and its
  // arguments. Only a literal belongs in `format`.
  void DispatchEvent(const char* id, int32_t code, const char* message, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DispatchError(const char* id, int32_t code, const char* message, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void DispatchWarning(const char* id, int32_t code, const char* message, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // Reports with ready-made parameter text (the engine's event records):
  // the text goes through "%s", so a '%' in it is never read as a
  // conversion. Cut like formatted text.
  void DispatchEventText(const char* id, int32_t code, const char* message, const char* text);
  void DispatchErrorText(const char* id, int32_t code, const char* message, const char* text);
  void DispatchWarningText(const char* id, int32_t code, const char* message, const char* text);

  void DispatchExtra1(void* a, void* b, void* c);
  void DispatchExtra2(void* a, void* b, void* c);
  void DispatchExtra3(void* a, void* b, void* c);
  void DispatchExtra4(void* a, void* b, void* c);

  // Entries in the registry, expired ones included until the next report.
  size_t callback_count() const;

 private:
  enum class Kind { kEvent, kError, kWarning };

  std::vector<std::shared_ptr<ZoCAudioEventCallback>> CollectCallbacks();
  void Dispatch(Kind kind, const char* id, int32_t code, const char* message, const char* format, va_list args)
      __attribute__((format(printf, 6, 0)));
  void DispatchFormatted(Kind kind, const char* id, int32_t code, const char* message, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  mutable std::mutex mutex_;
  std::list<std::weak_ptr<ZoCAudioEventCallback>> callbacks_;
};

}  // namespace zomirel::audio
