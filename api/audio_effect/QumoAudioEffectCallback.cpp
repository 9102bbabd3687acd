/*
 * Passes play reports on to the effect manager, locking the weak reference so that the manager
 * stays alive for the length of the call.
 */
#include "api/audio_effect/QumoAudioEffectCallback.h"

namespace zomirel {

void QumoAudioEffectCallback::OnPlayStart(int64_t id, int32_t code, const std::string& reason) {
  if (auto manager = manager_.lock()) manager->onBgmPlayStart(id, code, reason);
}

void QumoAudioEffectCallback::OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) {
  if (auto manager = manager_.lock()) manager->onBgmPlayProgress(id, current_ms, total_ms);
}

void QumoAudioEffectCallback::OnPlayEnd(int64_t id, int32_t code, const std::string& reason) {
  if (auto manager = manager_.lock()) manager->onBgmPlayEnd(id, code, reason);
}

}  // namespace zomirel
