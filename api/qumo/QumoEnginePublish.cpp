// What the engine publishes: the map from local stream type to the cloud
// (this engine or a sub cloud) that publishes it, the up streams, mutes and
// switches handed to that cloud's network facade, and every encoded frame of
// the capture modules.
#include <algorithm>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"

namespace zomirel::api {

// The engine's face towards its modules: encoded frames and numbered events,
// passed on while the engine lives.
class QumoEngineModuleSink : public ZoICaptureAndEncDelegate, public ZoINotifyDelegate {
 public:
  explicit QumoEngineModuleSink(std::weak_ptr<QumoEngine> engine) : engine_(std::move(engine)) {}

  void onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) override {
    if (!packet) return;
    // lock() keeps the engine alive for the length of the call. The frame is pushed on the calling
    // thread, without a hop to the engine queue.
    if (auto engine = engine_.lock()) engine->pushVideo(*packet);
  }
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    if (auto engine = engine_.lock()) engine->onNotifyEvent(event, params);
  }
  // The screen module's frames go out from the engine queue.
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) override {
    if (!packet) return;
    // The task holds the packet by shared pointer, so the frame outlives this callback until the
    // queue reaches it.
    if (auto engine = engine_.lock()) engine->asyncRun([packet](QumoEngine& self) { self.pushVideo(*packet); });
  }
  void onScreenShareStart() override {
    if (auto engine = engine_.lock()) engine->onScreenShareStart();
  }
  void onScreenShareStop(int32_t reason) override {
    if (auto engine = engine_.lock()) engine->onScreenShareStop(reason);
  }
  void onScreenSharePause(int32_t reason) override {
    if (auto engine = engine_.lock()) engine->onScreenSharePause(reason);
  }
  void onScreenShareResume(int32_t reason) override {
    if (auto engine = engine_.lock()) engine->onScreenShareResume(reason);
  }
  void onRenderVideoFrame(ZoSVFrame* frame, int32_t streamType) override {
    if (auto engine = engine_.lock()) engine->onRenderVideoFrame(frame, streamType);
  }

 private:
  // Weak because the engine owns this sink through module_sink_; a strong pointer back would form
  // a cycle and neither would be destroyed.
  std::weak_ptr<QumoEngine> engine_;
};

// The engine must already be owned by a shared_ptr when this runs. In a constructor
// weak_from_this() would be empty, and the sink would drop whatever the modules send.
void QumoEngine::initLocalMedia() {
  module_sink_ = std::make_shared<QumoEngineModuleSink>(weak_from_this());
  video_send_logger_ = MakeBackoffThrottleBlock({1, 10, 30});
  small_video_enc_param_.videoResolution = QumoVideoResolution_320_180;
  small_video_enc_param_.resMode = QumoVideoResolutionModePortrait;
  // The frame rate is copied from config_ at this moment; a later change to config_ does not reach
  // the small stream through this line.
  small_video_enc_param_.videoFps = config_.videoFps;
  small_video_enc_param_.videoBitrate = 100;
}

// Callers get a weak pointer, so a module that outlives the engine does not keep the sink alive.
// Before initLocalMedia has run the pointer is empty.
std::weak_ptr<ZoICaptureAndEncDelegate> QumoEngine::moduleSinkDelegate() const { return module_sink_; }

std::weak_ptr<ZoINotifyDelegate> QumoEngine::moduleSinkNotify() const { return module_sink_; }

// ---- the publish map ----

void QumoEngine::publishCloudsChangedLocked() {
  // Copies the whole map into a new constant object and swaps the pointer. A reader that loaded
  // the former snapshot goes on with it undisturbed. The caller must hold publish_clouds_mutex_,
  // because current_publish_clouds_ is read here.
  publish_clouds_snapshot_.store(std::make_shared<const PublishClouds>(current_publish_clouds_));
}

// Reads the snapshot without taking the map's mutex, so encoder threads do not wait for
// setPublishCloud. The result is null when nothing was stored yet, when the type has no entry, or
// when its cloud has been destroyed.
std::shared_ptr<QumoEngine> QumoEngine::publishCloudOf(int32_t streamType) {
  const std::shared_ptr<const PublishClouds> clouds = publish_clouds_snapshot_.load();
  if (!clouds) return nullptr;
  for (const auto& [type, cloud] : *clouds) {
    if (type == streamType) return cloud.lock();
  }
  return nullptr;
}

bool QumoEngine::isPublishingInCloud(const QumoEngine* cloud, uint32_t streamType) {
  auto publisher = publishCloudOf(static_cast<int32_t>(streamType));
  // The null check comes first, so a null cloud does not match a stream that has no publisher.
  return publisher && publisher.get() == cloud;
}

// Keeps at most one entry per stream type by replacing the cloud of an existing one. Passing a
// null cloud leaves the entry in place, but publishCloudOf then returns null for that type and its
// frames and operations are dropped.
void QumoEngine::setPublishCloud(int32_t streamType, const std::shared_ptr<QumoEngine>& cloud) {
  std::lock_guard<std::mutex> lock(publish_clouds_mutex_);
  auto it = std::find_if(current_publish_clouds_.begin(), current_publish_clouds_.end(),
                         [streamType](const auto& entry) { return entry.first == streamType; });
  if (it != current_publish_clouds_.end()) {
    it->second = cloud;
  } else {
    current_publish_clouds_.emplace_back(streamType, cloud);
  }
  // Stored while the lock is still held, so snapshots appear in the same order as the changes;
  // after the unlock an older map could overwrite a newer one.
  publishCloudsChangedLocked();
}

void QumoEngine::startPushingForSubCloud() {
  asyncRun([](QumoEngine& engine) {
    // capture_ is tested inside the task, as it may differ between the call and the moment the
    // task runs.
    if (engine.capture_) engine.capture_->startPush();
  });
}

// ---- operations on the publisher's network ----

namespace {

// The publisher of `streamType` and its facade, held for the call; nothing
// when either is missing.
template <typename Work>
void WithPublisherNetwork(QumoEngine& engine, int32_t streamType, Work&& work) {
  auto publisher = engine.publishCloudOf(streamType);
  if (!publisher) return;
  auto network = publisher->qumoNetWork();
  if (!network) return;
  // The work runs before this function returns, which is why the callers below may capture their
  // arguments by reference.
  work(*network);
}

}  // namespace

void QumoEngine::flushVideoEncodeConfig(int32_t streamType, const _QumoEncodeConfigParam& param) {
  WithPublisherNetwork(*this, streamType, [&](ZoINetworkFacade& network) {
    network.FlushVideoEncodeConfig(static_cast<uint32_t>(streamType), param);
  });
}

void QumoEngine::muteUpStream(int32_t streamType, bool mute) {
  WithPublisherNetwork(*this, streamType, [&](ZoINetworkFacade& network) {
    network.MuteUpStream(static_cast<uint32_t>(streamType), mute);
  });
}

void QumoEngine::addUpStream(int32_t streamType) {
  // The type is listed once however often it is added, and it is listed even when no publisher
  // exists yet. The network is told on each call, whether or not the type was new.
  if (std::find(streams_types_.begin(), streams_types_.end(), streamType) == streams_types_.end()) {
    streams_types_.push_back(streamType);
  }
  WithPublisherNetwork(*this, streamType, [&](ZoINetworkFacade& network) {
    network.AddUpStream({static_cast<uint32_t>(streamType)});
  });
}

void QumoEngine::removeUpStream(int32_t streamType) {
  // Removing a type that is not listed leaves the vector as it was, and the publisher's network is
  // still told.
  streams_types_.erase(std::remove(streams_types_.begin(), streams_types_.end(), streamType), streams_types_.end());
  WithPublisherNetwork(*this, streamType, [&](ZoINetworkFacade& network) {
    network.RemoveUpStream(static_cast<uint32_t>(streamType));
  });
}

void QumoEngine::setNetworkAudioEncodeConfig() {
  QumoAudioEncodeConfig config;
  // Without an audio engine the config is sent with the values it was constructed with.
  if (auto audio = audioEngine()) {
    audio->GetAudioEncodeConfig(&config.br_min, &config.br_max, &config.sample_rate, &config.channels);
  }
  WithPublisherNetwork(*this, kStreamAudio,
                       [&](ZoINetworkFacade& network) { network.SetAudioEncodeConfig(config); });
}

void QumoEngine::enableNetworkBlackStream(bool enable) {
  WithPublisherNetwork(*this, kStreamBig, [&](ZoINetworkFacade& network) { network.EnableBlackStream(enable); });
}

void QumoEngine::enableNetworkSmallStream(bool enable) {
  WithPublisherNetwork(*this, kStreamSmall, [&](ZoINetworkFacade& network) { network.EnableSmallStream(enable); });
}

void QumoEngine::setVideoQuality(int64_t controlMode, int64_t preference) {
  WithPublisherNetwork(*this, kStreamBig, [&](ZoINetworkFacade& network) {
    network.SetVideoQuality(static_cast<uint32_t>(controlMode), static_cast<uint32_t>(preference));
  });
}

// Turns an encoded packet into a network frame and sends it through whichever cloud publishes that
// stream type. It may run on several encoder threads at once, so it works on locals and on the
// publish snapshot. A packet without a publisher or network is dropped silently.
void QumoEngine::pushVideo(const ZoSNALPacket& packet) {
  auto publisher = publishCloudOf(static_cast<int32_t>(packet.streamType));
  if (!publisher) return;
  auto network = publisher->qumoNetWork();
  if (!network) return;
  ZoSVideoFrame frame;
  frame.streamType = packet.streamType;
  frame.frameKind = 1;
  frame.frameType = static_cast<uint32_t>(packet.nalType);
  frame.data = ZoCopyOnWriteBuffer(packet.nalData.data(), packet.nalData.size());
  frame.rotation = 0;
  frame.gopIndex = static_cast<uint32_t>(packet.gopIndex);
  frame.gopFrameIndex = packet.gopFrameIndex;
  frame.refFrameIndex = packet.refFrameIndex;
  // The frame's time stamps are 32 bits wide. A larger value keeps its low 32 bits: 4294967301
  // would be sent as 5.
  frame.pts = static_cast<uint32_t>(packet.pts);
  frame.dts = static_cast<uint32_t>(packet.dts);
  frame.codecId = packet.codecId;
  network->PushVideo(frame);
  // Logging comes after the push and the lock covers the logging alone, so the streams do not wait
  // for one another while sending.
  const uint32_t pts = frame.pts;
  // The encoders of the big, small and sub streams deliver on their own
  // threads, and the throttle keeps no lock of its own.
  std::lock_guard<std::mutex> lock(video_send_logger_mutex_);
  // Empty until initLocalMedia has created it; the frame has been sent by then in either case.
  if (!video_send_logger_) return;
  video_send_logger_([pts](int64_t ticks) {
    QUMO_ENGINE_LOG(kZoLogInfo, "[VideoCapture] send pts: %lu, ticks: %ld", static_cast<unsigned long>(pts),
                    static_cast<long>(ticks));
  });
}

}  // namespace zomirel::api
