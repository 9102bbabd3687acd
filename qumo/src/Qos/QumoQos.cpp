/*
 * Holds one strategy for the current scene and passes configuration and heartbeat figures straight
 * on to it. Selecting another scene builds a new strategy on the same resolution proxy and hands
 * over what the old one learned. Settings a strategy would lose with its predecessor, namely
 * status id, member count and audio mute, are kept here and replayed. The constructor selects a
 * strategy, so the forwarding methods use the pointer without a null check.
 */
#include "qumo/src/Qos/QumoQos.h"

#include "basic/utils/zog_logger.h"
#include "qumo/src/Qos/QumoQosStragyLive.h"
#include "qumo/src/Qos/QumoQosStragyServer.h"
#include "qumo/src/Qos/QumoQosStragySmooth.h"

namespace zomirel {

QumoQos::QumoQos(std::weak_ptr<QumoQosListener> listener, uint32_t scene, uint32_t width,
                 uint32_t height)
    : listener_(std::move(listener)) {
  // The profile must be set first, because selectQosStragy derives the starting bitrate from it;
  // an unset proxy would give 0.
  resolution_proxy_.setResolutionProfile(width, height);
  selectQosStragy(scene);
  strategy_->setTargetResolution(width, height);
}

QumoQos::~QumoQos() {
  // The strategies point into the proxy; they go first.
  strategy_.reset();
}

void QumoQos::selectQosStragy(uint32_t scene) {
  // Staying in the same scene keeps the running strategy with its windows and limits.
  if (strategy_ && strategy_->getScene() == scene) return;
  if (strategy_) {
    const QosState state = strategy_->getQosState();
    // A tick of 0 means the strategy gave no snapshot, so an older one stays available for a later
    // strategy.
    if (state.tick != 0) saved_state_ = state;
  }
  ZOC_LOGI("Qos: selectQosStragy->scenes: %d", scene);
  const uint32_t bitrate = resolution_proxy_.getDefaultBitrate();
  std::unique_ptr<QumoQosStragy> next;
  switch (scene) {
    case QumoQosStragyLive::kScene:
      next = std::make_unique<QumoQosStragyLive>(listener_, bitrate, &resolution_proxy_);
      break;
    case QumoQosStragyServer::kScene:
      next = std::make_unique<QumoQosStragyServer>(listener_, bitrate, &resolution_proxy_);
      break;
    default:
      next = std::make_unique<QumoQosStragySmooth>(listener_, bitrate, &resolution_proxy_);
      break;
  }
  // The old strategy dies here, after its state was copied and its successor built.
  strategy_ = std::move(next);
  strategy_->setScene(scene);
  strategy_->SetID(status_id_);
  // The successor judges the snapshot itself; the live strategy, for one, ignores it once it is 30
  // seconds old.
  strategy_->restoreQosState(saved_state_);
  if (member_count_given_) strategy_->onMemberSizeChanged(member_count_);
  strategy_->muteLocalAudio(audio_muted_);
}

int32_t QumoQos::setTargetResolution(uint32_t width, uint32_t height) {
  strategy_->setTargetResolution(width, height);
  return 0;
}

int32_t QumoQos::setTargetBitrate(uint32_t bps) {
  strategy_->setTargetBitrate(bps);
  return 0;
}

int32_t QumoQos::setTargetFps(uint32_t fps) {
  strategy_->setTargetFps(fps);
  return 0;
}

void QumoQos::onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt, int32_t expected,
                              int64_t now, const QosNetworkReport& report) {
  strategy_->onNetworkStatus(loss, residual_loss, rtt, expected, now, report);
}

void QumoQos::SetStrategyValue9(uint32_t remb) { strategy_->setRemb(remb); }
void QumoQos::SetStrategyValue10(uint32_t cap) { strategy_->setBitrateCap(cap); }

void QumoQos::onIdleRtt(int64_t rtt) { strategy_->onIdleRtt(rtt); }

void QumoQos::onHeartBeatsUnanswered(uint32_t count) { strategy_->onHeartBeatsUnanswered(count); }

void QumoQos::onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps) {
  strategy_->onUpLinkAsks(sent, asked, runs, send_bps);
}

void QumoQos::onMemberSizeChanged(uint32_t count) {
  strategy_->onMemberSizeChanged(count);
  member_count_ = count;
  // Needed because 0 is also the initial count and could not show whether one was given.
  member_count_given_ = true;
}

void QumoQos::muteLocalAudio(bool muted) {
  strategy_->muteLocalAudio(muted);
  audio_muted_ = muted;
}

bool QumoQos::onRpsChanged(bool enabled) { return strategy_->onRpsChanged(enabled); }

void QumoQos::setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) {
  strategy_->setStreamBitrates(kbps_by_type);
}

void QumoQos::setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) {
  strategy_->setSmallStreamBitrate(bps, width, height);
}

void QumoQos::setVideoEncBitrate(uint32_t min, uint32_t max) {
  strategy_->setVideoEncBitrate(min, max);
}

void QumoQos::setEstimateMode(bool on) { strategy_->setEstimateMode(on); }

void QumoQos::setAudioEncBitrate(uint32_t min, uint32_t max) {
  strategy_->setAudioEncBitrate(min, max);
}

void QumoQos::SetStatusId(const std::string& id) {
  status_id_ = id;
  strategy_->SetID(id);
}

}  // namespace zomirel
