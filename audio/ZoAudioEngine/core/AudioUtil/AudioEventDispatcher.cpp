/*
 * Delivers reports on the calling thread to the listeners still alive. The variadic and ready-text
 * entry points end in Dispatch, which formats the parameter text once, while the extra slots pass
 * their pointers straight on. Both routes take their listeners from CollectCallbacks, which turns
 * weak registry entries into strong references under mutex_ and returns before a callback runs.
 * The process instance has a lock of its own; it is created on first use, and again on the next
 * use after being destroyed.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"

#include <atomic>
#include <cstdio>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

std::atomic<AudioEventDispatcher*> g_instance{nullptr};

// A function-local static is built on first use, so the lock works even when GetInstance runs
// during static initialisation elsewhere.
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Building a std::string from a null pointer is undefined, and so is passing null to "%s".
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

AudioEventDispatcher* AudioEventDispatcher::GetInstance() {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // fully constructed object, without taking the lock.
  AudioEventDispatcher* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lock(InstanceMutex());
  // Another thread may have created the instance between the first check and the lock; relaxed is
  // enough because the mutex already orders these accesses.
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new AudioEventDispatcher();
    g_instance.store(instance, std::memory_order_release);
    ZOC_LOGI("AudioEventDispatcher Create");
  }
  return instance;
}

// Invalidates pointers that GetInstance returned earlier, so callers must be done with them. A
// repeated call finds null and returns.
void AudioEventDispatcher::DestroyInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  AudioEventDispatcher* instance = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  if (instance == nullptr) return;
  delete instance;
  ZOC_LOGI("AudioEventDispatcher Destroy");
}

AudioEventDispatcher::AudioEventDispatcher() = default;
AudioEventDispatcher::~AudioEventDispatcher() = default;

void AudioEventDispatcher::AddCallback(const std::weak_ptr<ZoCAudioEventCallback>& callback) {
  const std::shared_ptr<ZoCAudioEventCallback> listener = callback.lock();
  if (!listener) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : callbacks_) {
    // An expired entry locks to null and so never equals the live listener.
    if (entry.lock() == listener) return;
  }
  callbacks_.push_back(callback);
}

void AudioEventDispatcher::RemoveCallback(const std::weak_ptr<ZoCAudioEventCallback>& callback) {
  const std::shared_ptr<ZoCAudioEventCallback> listener = callback.lock();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    const std::shared_ptr<ZoCAudioEventCallback> current = it->lock();
    // A live argument matches its own entry. An expired one can no longer be matched by pointer,
    // so the first expired entry goes instead, whichever listener it belonged to.
    if (listener ? current == listener : current == nullptr) {
      callbacks_.erase(it);
      return;
    }
  }
}

size_t AudioEventDispatcher::callback_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.size();
}

// The strong references keep listeners alive through the callbacks that follow, so one removed
// meanwhile on another thread still gets the report in progress.
std::vector<std::shared_ptr<ZoCAudioEventCallback>> AudioEventDispatcher::CollectCallbacks() {
  std::vector<std::shared_ptr<ZoCAudioEventCallback>> live;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = callbacks_.begin(); it != callbacks_.end();) {
    std::shared_ptr<ZoCAudioEventCallback> listener = it->lock();
    if (listener) {
      live.push_back(std::move(listener));
      ++it;
    } else {
      it = callbacks_.erase(it);
    }
  }
  return live;
}

void AudioEventDispatcher::Dispatch(Kind kind, const char* id, int32_t code, const char* message,
                                    const char* format, va_list args) {
  const auto listeners = CollectCallbacks();
  if (listeners.empty()) return;
  char params[kMaxParamLength + 1] = {};
  // Formatted once ahead of the loop, since vsnprintf uses up args and a second pass would need
  // va_copy. The buffer has room for the terminator too, so 5000 characters are cut to 4095.
  if (format != nullptr && format[0] != '\0') std::vsnprintf(params, sizeof(params), format, args);
  for (const auto& listener : listeners) {
    const std::string id_text(OrEmpty(id));
    const std::string message_text(OrEmpty(message));
    const std::string params_text(params);
    switch (kind) {
      case Kind::kEvent:
        listener->OnEvent(id_text, code, message_text, params_text);
        break;
      case Kind::kError:
        listener->OnError(id_text, code, message_text, params_text);
        break;
      case Kind::kWarning:
        listener->OnWarning(id_text, code, message_text, params_text);
        break;
    }
  }
}

// Gives the ready-text methods a va_list to hand to Dispatch, which takes its arguments only in
// that form.
void AudioEventDispatcher::DispatchFormatted(Kind kind, const char* id, int32_t code, const char* message,
                                             const char* format, ...) {
  va_list args;
  va_start(args, format);
  Dispatch(kind, id, code, message, format, args);
  va_end(args);
}

void AudioEventDispatcher::DispatchEvent(const char* id, int32_t code, const char* message, const char* format,
                                         ...) {
  va_list args;
  va_start(args, format);
  Dispatch(Kind::kEvent, id, code, message, format, args);
  va_end(args);
}

void AudioEventDispatcher::DispatchError(const char* id, int32_t code, const char* message, const char* format,
                                         ...) {
  va_list args;
  va_start(args, format);
  Dispatch(Kind::kError, id, code, message, format, args);
  va_end(args);
}

void AudioEventDispatcher::DispatchWarning(const char* id, int32_t code, const char* message, const char* format,
                                           ...) {
  va_list args;
  va_start(args, format);
  Dispatch(Kind::kWarning, id, code, message, format, args);
  va_end(args);
}

void AudioEventDispatcher::DispatchEventText(const char* id, int32_t code, const char* message, const char* text) {
  DispatchFormatted(Kind::kEvent, id, code, message, "%s", OrEmpty(text));
}

void AudioEventDispatcher::DispatchErrorText(const char* id, int32_t code, const char* message, const char* text) {
  DispatchFormatted(Kind::kError, id, code, message, "%s", OrEmpty(text));
}

void AudioEventDispatcher::DispatchWarningText(const char* id, int32_t code, const char* message,
                                               const char* text) {
  DispatchFormatted(Kind::kWarning, id, code, message, "%s", OrEmpty(text));
}

void AudioEventDispatcher::DispatchExtra1(void* a, void* b, void* c) {
  for (const auto& listener : CollectCallbacks()) listener->OnExtra1(a, b, c);
}

void AudioEventDispatcher::DispatchExtra2(void* a, void* b, void* c) {
  for (const auto& listener : CollectCallbacks()) listener->OnExtra2(a, b, c);
}

void AudioEventDispatcher::DispatchExtra3(void* a, void* b, void* c) {
  for (const auto& listener : CollectCallbacks()) listener->OnExtra3(a, b, c);
}

void AudioEventDispatcher::DispatchExtra4(void* a, void* b, void* c) {
  for (const auto& listener : CollectCallbacks()) listener->OnExtra4(a, b, c);
}

}  // namespace zomirel::audio
