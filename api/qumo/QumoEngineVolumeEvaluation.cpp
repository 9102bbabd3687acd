// Voice volumes for the application: the interval it asked for, the shared
// volume evaluator started while in a room (or once local audio starts), and
// each tick turned into onUserVoiceVolume with the members who are not
// silent. Asking for volumes also starts the audio-device watcher.
#include <algorithm>
#include <limits>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/ZoCAudioVolumeEvaluator.h"
#include "basic/utils/zog_size_string_util.h"
#include "qumo/QumoStatistics.h"

namespace zomirel::api {

namespace {

// Shorter intervals are raised to this; the evaluator itself takes any.
constexpr uint32_t kMinVolumeIntervalMs = 100;

std::shared_ptr<const QumoVolumeInfo> VolumeInfo(std::string userId, int64_t level) {
  auto info = std::make_shared<QumoVolumeInfo>();
  info->userId = std::move(userId);
  info->volume = static_cast<uint64_t>(std::max<int64_t>(level, 0));
  return info;
}

}  // namespace

void QumoEngine::enableAudioVolumeEvaluation(uint64_t interval) {
  apiLog(StringFormat("enableAudioVolumeEvaluation interval:%llu", static_cast<unsigned long long>(interval)));
  asyncRun([interval](QumoEngine& engine) {
    if (interval == 0) {
      engine.volume_callback_interval_ms_ = 0;
      engine.stopAudioVolumeEvaluation();
      if (!engine.sub_cloud_engine_) engine.stopAudioDeviceStatusCheckTimer();
      return;
    }
    // Held at the largest 32-bit interval rather than cut to its low bits,
    // which could turn a long interval into a short one or into none.
    const uint64_t limited = std::min<uint64_t>(interval, std::numeric_limits<uint32_t>::max());
    engine.volume_callback_interval_ms_ = std::max(static_cast<uint32_t>(limited), kMinVolumeIntervalMs);
    if (engine.room_state_ == kInRoom) engine.startAudioVolumeEvaluation();
    if (!engine.sub_cloud_engine_) engine.startAudioDeviceStatusCheckTimer();
  });
}

void QumoEngine::startAudioVolumeEvaluation() {
  if (volume_callback_interval_ms_ < kMinVolumeIntervalMs || !volume_evaluator_) return;
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  volume_evaluator_->startVolumeEvaluation(volume_callback_interval_ms_, [weak](int64_t capture, int64_t playout) {
    if (auto engine = weak.lock()) engine->volumeCallbackWithMicVolume(capture, playout);
  });
}

void QumoEngine::stopAudioVolumeEvaluation() {
  if (volume_evaluator_) volume_evaluator_->stopVolumeEvaluation();
  volume_callback_interval_ms_ = 0;
}

void QumoEngine::volumeCallbackWithMicVolume(int64_t micVolume, int64_t totalVolume) {
  std::vector<std::shared_ptr<const QumoVolumeInfo>> volumes;
  // The local user has no user id in the list.
  if (micVolume != 0) volumes.push_back(VolumeInfo(std::string(), micVolume));
  for (const auto& user : room_info_.allUsers()) {
    const auto render = user->render();
    const uint32_t level = render ? render->volumeLevel() : 0;
    if (level != 0) volumes.push_back(VolumeInfo(user->userId, level));
  }
  auto delegate = currentDelegate();
  if (sub_cloud_engine_) totalVolume = 0;
  asyncRunOnDelegateQueue([delegate, volumes = std::move(volumes), totalVolume] {
    if (delegate && delegate->implements(QumoCloudDelegate::Method::onUserVoiceVolume)) {
      delegate->onUserVoiceVolume(volumes, totalVolume);
    }
  });
}

}  // namespace zomirel::api
