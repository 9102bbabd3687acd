// What the music manager reports, handed to the effect manager's
// notification calls. The music manager holds this adapter weakly and the
// effect manager owns it; the adapter holds the effect manager weakly and
// drops reports once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMNotifyCallback.h"
#include "qumo/QumoCloudDelegate.h"

namespace zomirel {

class QumoAudioEffectCallback : public audio::AudioBGMNotifyCallback {
 public:
  explicit QumoAudioEffectCallback(std::weak_ptr<api::QumoAudioEffectDelegate> manager)
      : manager_(std::move(manager)) {}

  // Codes are widened with their sign.
  void OnPlayStart(int64_t id, int32_t code, const std::string& reason) override;
  void OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) override;
  void OnPlayEnd(int64_t id, int32_t code, const std::string& reason) override;

 private:
  const std::weak_ptr<api::QumoAudioEffectDelegate> manager_;
};

}  // namespace zomirel
