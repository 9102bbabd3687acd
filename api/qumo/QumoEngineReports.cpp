// The room's quality decisions for the local streams.
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngineLog.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/QumoNetwork/ZoVideoConfig.h"

namespace zomirel::api {

// ---- quality decisions ----
// A room decides for the streams published in it; the camera and screen
// modules are the main cloud's, so a sub cloud hands its room's decisions
// there (nothing once the main cloud is gone), and a decision applies only
// while the deciding cloud still publishes the stream.

void QumoEngine::onVideoQosChange(const VideoQosPara* para) {
  // Null ends here, which lets the overload that takes the deciding cloud work with references.
  if (para == nullptr) return;
  // Passes this engine along as the deciding cloud, because the target may be another engine and
  // has to check what this one publishes.
  if (auto target = serverConfigTarget()) target->onVideoQosChange(*this, *para);
}

void QumoEngine::onAudioQosChange(const AudioQosPara* para) {
  if (para == nullptr) return;
  if (auto target = serverConfigTarget()) target->onAudioQosChange(*this, *para);
}

void QumoEngine::onIdrFpsChanged(int32_t fps) {
  QUMO_ENGINE_LOG(kZoLogInfo, "onIdrFpsChanged. idrFps:%d self:%p", fps, static_cast<void*>(this));
  if (auto target = serverConfigTarget()) target->onIdrFpsChanged(*this, fps);
}

void QumoEngine::onVideoConfigChanged(const ZoVideoConfig* config) {
  if (config == nullptr) return;
  if (auto target = serverConfigTarget()) target->onVideoConfigChanged(*this, *config);
}

// The publishing check runs at once, the module call later on the engine queue. The decision is
// captured by value because the caller's reference may be gone by then.
void QumoEngine::onAudioQosChange(const QumoEngine& cloud, const AudioQosPara& qos) {
  if (!isPublishingInCloud(&cloud, kStreamAudio)) return;
  asyncRun([qos](QumoEngine& engine) {
    if (engine.capture_) {
      engine.capture_->setAudioQosWithFrameLen(qos.frame_len, qos.enc_bitrate, static_cast<float>(qos.fec));
    }
  });
}

void QumoEngine::onVideoQosChange(const QumoEngine& cloud, const VideoQosPara& qos) {
  if (!isPublishingInCloud(&cloud, static_cast<uint32_t>(qos.stream_type))) return;
  asyncRun([qos](QumoEngine& engine) {
    const ZoSize size{static_cast<float>(qos.width), static_cast<float>(qos.height)};
    const auto type = static_cast<uint32_t>(qos.stream_type);
    // The camera module gets the decision for whatever stream type it names. A sub stream decision
    // reaches up to three modules: this one, the sub stream capture and, since sub counts as
    // screen share, the screen capture.
    if (engine.capture_) {
      engine.capture_->setVideoQosWithFps(qos.fps, qos.video_gop, qos.bitrate,
                                          static_cast<int32_t>(qos.total_bitrate), size, type);
    }
    if (qos.stream_type == kStreamSub && engine.sub_stream_capture_) {
      engine.sub_stream_capture_->setVideoQosWithFps(qos.fps, qos.video_gop, qos.bitrate,
                                                     static_cast<int32_t>(qos.total_bitrate), size, type);
    }
    // The nearest-reference mode goes to one side only: to the screen module if the stream carries
    // the screen, otherwise to the camera module for the big stream alone.
    if (engine.isStreamForScreenShare(qos.stream_type)) {
      if (engine.screen_capture_) {
        engine.screen_capture_->setVideoQosWithFps(qos.fps, qos.bitrate, static_cast<int32_t>(qos.total_bitrate),
                                                   size, type);
        engine.screen_capture_->enableNearestRPS(qos.rps_nearest_mode);
      }
    } else if (qos.stream_type == kStreamBig && engine.capture_) {
      engine.capture_->enableNearestRPS(qos.rps_nearest_mode);
    }
  });
}

void QumoEngine::onIdrFpsChanged(const QumoEngine& cloud, int32_t idrFps) {
  // The rate names no stream, so publishing either the big or the sub stream is enough for it to
  // apply.
  if (!isPublishingInCloud(&cloud, kStreamBig) && !isPublishingInCloud(&cloud, kStreamSub)) return;
  asyncRun([idrFps](QumoEngine& engine) {
    if (engine.capture_) engine.capture_->setVideoQosWithIDRFps(idrFps);
    if (engine.screen_capture_) engine.screen_capture_->setVideoQosWithIDRFps(idrFps);
  });
}

void QumoEngine::onVideoConfigChanged(const QumoEngine& cloud, const ZoVideoConfig& config) {
  if (!isPublishingInCloud(&cloud, config.stream_type)) return;
  asyncRun([config](QumoEngine& engine) {
    const auto type = static_cast<int32_t>(config.stream_type);
    if (engine.isStreamForScreenShare(type)) {
      if (engine.screen_capture_) engine.screen_capture_->setEnableRPS(config.rps_enabled);
      // Ends here so that a setting for the screen never reaches the camera module; the scene and
      // size check below is not applied to the screen.
      return;
    }
    if (type != kStreamBig) return;
    // The room's wish counts only if scene and encode size allow it. If it asks for true but the
    // size does not fit, both the camera module and the dashboard get false.
    const bool rps = config.rps_enabled &&
                     engine.rpsAvailableWithScene(engine.config_.appScene, engine.getEncVideoSize());
    if (engine.capture_) engine.capture_->setEnableRPS(rps);
    if (engine.dash_board_) engine.dash_board_->setEnableRPS(rps);
  });
}

// The sub stream always counts as screen. The big stream does so only while the screen is
// published in it and capture has started, and every other type gives false.
bool QumoEngine::isStreamForScreenShare(int32_t streamType) const {
  if (streamType == kStreamSub) return true;
  return streamType == kStreamBig && publishes_screen_in_big_stream_ && started_screen_capture_;
}

}  // namespace zomirel::api
