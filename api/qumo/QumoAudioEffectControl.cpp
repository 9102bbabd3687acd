#include "api/qumo/QumoAudioEffectControl.h"

#include <utility>

#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

class QumoAudioEffectControl final : public ZoIAudioEffectControl {
 public:
  explicit QumoAudioEffectControl(std::shared_ptr<ZoAudioEffectManager> manager) : manager_(std::move(manager)) {}
  void setVoiceVolume(int32_t volume) override { manager_->setVoiceVolume(volume); }
  // Every music started through the manager: the engine's effects and
  // background music and the application's own.
  // The engine calls this while it goes away: the manager is kept until the
  // stop has run, as its queued work holds it only weakly.
  void stopAllEffects() override {
    manager_->stopAll();
    if (const auto& queue = manager_->queue()) queue->Async([keep = manager_] {});
  }
  void enableVoiceEarMonitor(bool enable) override { manager_->enableVoiceEarMonitor(enable); }
  std::shared_ptr<ZoAudioEffectManager> manager() override { return manager_; }
  // The device manager's speaker test: no start or progress blocks.
  void startPlayMusic(int64_t id, const std::string& path, bool publish,
                      std::function<void(int32_t code)> onComplete) override {
    ZoAudioMusicCompleteBlock complete;
    if (onComplete) complete = [onComplete](int64_t code) { onComplete(static_cast<int32_t>(code)); };
    manager_->_startPlayMusic(id, ZoAudioMusicParam(0, path, 0, publish, false), nullptr, nullptr, std::move(complete));
  }
  void stopPlayMusic(int64_t id) override { manager_->_stopPlayMusic(id); }

 private:
  const std::shared_ptr<ZoAudioEffectManager> manager_;
};

}  // namespace

std::shared_ptr<ZoIAudioEffectControl> MakeAudioEffectControl(std::shared_ptr<ZoAudioEffectManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<QumoAudioEffectControl>(std::move(manager));
}

}  // namespace zomirel::api
