// The receive side of one remote stream (a member's big, small or sub
// video, and the member's audio). The module makes the stream's decoder
// facade, which registers itself as the stream's decode sink, so encoded
// frames never pass through here: decoded frames and failures come back on
// the module's decode queue. Each decoded frame is drawn in the member's
// render view (or handed to a custom renderer), answers pending snapshots,
// feeds the lag probe and is posted as "PlayVideoDataNotify". Failures ask
// for key frames, at most once per 3 s beside the one each new decoder asks
// for; a broken hardware H.264 decoder is replaced by the software one.
//
// Audio does not flow through the module either: it starts and stops the
// member's playback in the audio engine and takes back the member's PCM,
// jitter-buffer events and resend requests through two callback objects.
//
// Threads: configuration, start and stop come from the API layer's queue,
// view work runs on the main queue, decoding on the decode queue, audio
// callbacks on the engine's threads. Shared objects are read under `mutex_`,
// flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDecDelegates.h"
#include "api/common/ZoCSnapshotManager.h"
#include "api/common/ZoIRemoteAudioPlay.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioEventCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/QumoRemoteAudioStreamDataCallback.h"
#include "basic/module/ZoCModule.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/gl/View.h"
#include "videodecoder/ZoCVideoDecoder.h"
#include "videodecoder/ZoIVideoDecoder.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {
class ZoCKeyPointReportModule;
class ZoCRenderStats;
class ZoCRenderView;
namespace audio {
class AudioEngine;
struct DataCallbackFormat;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

class ZoCRenderAndDec;

// The module's handlers of what the audio engine reports for its member.
class ZoIRemoteAudioStreamDelegate {
 public:
  virtual ~ZoIRemoteAudioStreamDelegate() = default;
  virtual void onRemoteStreamPlayoutData(AudioFrame& frame, const std::string& memberId) = 0;
};

class ZoIRemoteAudioEventDelegate {
 public:
  virtual ~ZoIRemoteAudioEventDelegate() = default;
  virtual void onNotifyJitterBufferEvent(int64_t code, const std::string& memberId) = 0;
};

// The member's decoded PCM from the engine's playout path, to the module.
// (The engine's interface of the same name lives one namespace up.)
class QumoRemoteAudioStreamDataCallback : public ::zomirel::QumoRemoteAudioStreamDataCallback {
 public:
  explicit QumoRemoteAudioStreamDataCallback(std::weak_ptr<ZoIRemoteAudioStreamDelegate> module);
  void OnRemoteAudioStreamData(AudioFrame& frame, const std::string& memberId) override;

 private:
  const std::weak_ptr<ZoIRemoteAudioStreamDelegate> module_;
};

// The member's jitter-buffer events to the module, and its resend requests
// to the member's audio down stream, found in the sink registry.
class QumoRemoteAudioEventCallback : public ::zomirel::QumoRemoteAudioEventCallback {
 public:
  explicit QumoRemoteAudioEventCallback(std::weak_ptr<ZoIRemoteAudioEventDelegate> module);
  ~QumoRemoteAudioEventCallback() override;
  void OnFirstAudioFrame(const std::string& memberId) override;
  void OnLoadingBegin(const std::string& memberId) override;
  void OnLoadingEnd(const std::string& memberId) override;
  void OnNackList(const std::string& memberId, const std::vector<uint16_t>& sequenceNumbers) override;

 private:
  void Relay(int64_t code, const std::string& memberId);

  const std::weak_ptr<ZoIRemoteAudioEventDelegate> module_;
  std::mutex mutex_;
  std::weak_ptr<SinkManager::ISink> arqSink_;
};

class ZoCRenderAndDec : public ZoCModule,
                        public ZoIVideoDecoderDelegate,
                        public ZoINotifyDelegate,
                        public ZoIRemoteAudioStreamDelegate,
                        public ZoIRemoteAudioEventDelegate,
                        public std::enable_shared_from_this<ZoCRenderAndDec> {
 public:
  static constexpr const char* kDecodeQueueLabel = ZoCVideoDecoder::kQueueLabel;
  static constexpr const char* kPlayVideoDataNotify = "PlayVideoDataNotify";
  static constexpr const char* kPlayAudioDataNotify = "PlayAudioDataNotify";
  static constexpr int64_t kBlockThresholdMs = 800;
  static constexpr uint64_t kKeyFrameIntervalMs = 3001;
  static constexpr int64_t kDecoderCacheLimit = 61;
  static constexpr uint32_t kSnapshotFromView = 1;
  static constexpr int64_t kPixelFormatI420 = 2;
  // Status keys.
  static constexpr int kStatusDecoderKind = 5002;
  static constexpr int kStatusFrameSize = 5003;
  static constexpr int kStatusFirstFrameTick = 5005;
  static constexpr int kStatusDecodeResult = 5006;
  static constexpr int kStatusLag = 6014;
  static constexpr int kStatusDecodeFailures = 17014;
  // Relayed codes.
  static constexpr int32_t kEventFirstAudioFrame = 2026;
  static constexpr int32_t kEventAudioLoadingStart = 2024;
  static constexpr int32_t kEventAudioLoadingFinish = 2025;
  static constexpr int32_t kEventDecoderStall = 2023;
  static constexpr int32_t kEventSei = 2012;

  // The notification's payload: [sample buffer, module id].
  struct PlayVideoData {
    std::shared_ptr<platform::SampleBuffer> sample;
    std::string id;
  };
  // [address of the PCM, its length, channels, sample rate, 0, member id, 0];
  // `data` keeps the bytes alive for the post.
  struct PlayAudioData {
    int64_t address = 0;
    uint64_t length = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    int64_t reserved1 = 0;
    std::string id;
    int64_t reserved2 = 0;
    std::shared_ptr<std::vector<uint8_t>> data;
  };

  // Null engine: the process's; null player: members played straight
  // through the engine.
  static std::shared_ptr<ZoCRenderAndDec> init(std::shared_ptr<audio::AudioEngine> engine = nullptr,
                                               std::shared_ptr<ZoIRemoteAudioPlay> player = nullptr);
  ~ZoCRenderAndDec() override;
  ZoCRenderAndDec(const ZoCRenderAndDec&) = delete;
  ZoCRenderAndDec& operator=(const ZoCRenderAndDec&) = delete;

  // Lifecycle.
  int32_t startForRealTimePlay(bool realtime);
  void startVideo();
  void stopVideo();
  void stopKeepLastFrame(bool keep);
  void stop();

  // Configuration.
  void setID(const std::string& id) override;
  void setStreamType(int32_t type);
  void setRotation(int64_t rotation);
  void setRenderMode(int64_t mode);
  void enableMirror(bool mirror);
  void setEnableSortFrame(bool enable);
  void setEnableVideoHWAcceleration(bool enable);
  void setPixelFormat(int64_t format);
  void setVideoBlockThreshold(int32_t ms);
  void setEnableLagDetection(bool enable);
  void setStreamFormat(int32_t format) { streamFormat_ = format; }
  void setSessionId(int64_t id) { sessionId_ = id; }

  // Views: their work runs on the main queue.
  void renderToView(const std::shared_ptr<platform::View>& container, int64_t index);
  void removeRender();

  // Statistics.
  void resetPeriodStatistics();
  void resetPeriodFeelingStatistics();
  void enableReport(bool enable);
  void updateLoadInfo();
  int32_t audioCacheDuration();
  int32_t videoCacheDuration();
  int32_t videoCacheFrameCount();
  int32_t videoDecCacheFrameCount();
  int32_t avPlayInterval();
  int32_t avNetRecvInterval();
  int32_t audioJitter();
  float cacheThreshold();
  std::string audioInfo();

  // Source 1: the view's picture; any other: the next decoded frame.
  void snapshotFrom(uint32_t source, ZoCSnapshotManager::SnapshotBlock completion);

  // Asks the delegate for a key frame, at most once per kKeyFrameIntervalMs.
  void requestKeyFrame();
  // Encoded frames handed in directly rather than through the decode sink:
  // the facade does not take them (answered as unsupported).
  void onNALAvaliable(const ZoSFrame& frame);
  void onSEIAvaliable(const std::vector<uint8_t>& nalData);
  int32_t onRequestVideoDecoderCacheNum();

  // ZoIVideoDecoderDelegate, on the decode queue.
  void onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType, uint64_t frameIndex,
                     uint64_t pts, uint64_t dts, uint8_t rotation, uint64_t errorCode) override;
  // ZoINotifyDelegate: the decoder's, the view's and the audio events.
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override;

  // Remote audio.
  static std::shared_ptr<audio::AudioEngine> audioEngine();
  void setVolume(int32_t volume);
  void setMuteInSpeaker(bool mute);
  uint32_t volumeLevel();
  void setAudioMode(int64_t route);
  void setAudioCallbackDataFormat(const audio::DataCallbackFormat& format);
  void onRemoteStreamPlayoutData(AudioFrame& frame, const std::string& memberId) override;
  void onNotifyJitterBufferEvent(int64_t code, const std::string& memberId) override;

  // Delegates, held weakly.
  void setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate);
  void setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> delegate);
  void setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> delegate);

  // Where key points and remote-quality values go (default: the process's
  // key-point module).
  void SetKeyPointModule(ZoCKeyPointReportModule* module);

  // Readings.
  std::shared_ptr<ZoCVideoDecoder> videoDecoder() const;
  std::shared_ptr<ZoCRenderView> renderView() const;
  std::shared_ptr<ZoCSnapshotManager> snapshotManager() const;
  const std::shared_ptr<ZoCRenderStats>& renderStats() const { return renderStats_; }
  const std::shared_ptr<platform::DispatchQueue>& decodeQueue() const { return decodeQueue_; }
  std::shared_ptr<QumoRemoteAudioStreamDataCallback> playoutCallback() const;
  std::shared_ptr<QumoRemoteAudioEventCallback> audioEventCallback() const;
  ZoSize videoSize() const;
  bool isPlaying() const { return isPlaying_; }
  bool isHevc() const { return isHevc_; }
  bool enableVideoHWAcceleration() const { return enableVideoHWAcceleration_; }
  bool enableSortFrame() const { return enableSortFrame_; }
  bool enableLagDetection() const { return enableLagDetection_; }
  bool isMirrorEnabled() const { return isMirrorEnabled_; }
  int32_t streamType() const { return streamType_; }
  int64_t rotation() const { return rotation_; }
  int64_t renderMode() const { return renderMode_; }
  int64_t pixelFormat() const { return pixelFormat_; }
  int32_t streamFormat() const { return streamFormat_; }
  int64_t sessionId() const { return sessionId_; }
  int32_t volume() const { return volume_; }
  bool muteInSpeaker() const { return muteInSpeaker_; }
  int64_t frameDecErrCount() const { return frameDecErrCount_; }

  // The lag in ms of a picture whose luma plane (`width` pixels, at least
  // 240, of the top row at `row`) carries the sender's time mark, read at
  // UTC `utcMs`; -1 when the plane is too narrow.
  static int64_t LagFromTopRow(const uint8_t* row, int width, uint64_t utcMs);

 private:
  ZoCRenderAndDec(std::shared_ptr<audio::AudioEngine> engine, std::shared_ptr<ZoIRemoteAudioPlay> player);
  void createDecoder();
  void releaseDecoder();
  void recreateDecoder();
  void RequestKeyFrameFromDelegate();
  // Runs `work` now, or after the decode item in progress when called on the
  // decode queue.
  void AfterCurrentDecode(std::function<void(ZoCRenderAndDec&)> work);
  void RunOnMain(std::function<void(ZoCRenderAndDec&)> work);
  void RenderToViewOnMain(const std::shared_ptr<platform::View>& container, int64_t index);
  void RemoveRenderOnMain();
  void RunLagProbe(platform::SampleBuffer& sample);
  void OnFirstFrame(bool rendered);
  void ReportRemoteQuality(int32_t type, uint64_t value);
  void PassOn(int32_t code, const ZoEventParams& params);
  void StartRemoteAudio(bool realtime);
  void StopRemoteAudio();

  const std::shared_ptr<audio::AudioEngine> engine_;
  const std::shared_ptr<ZoIRemoteAudioPlay> player_;
  const std::shared_ptr<ZoCRenderStats> renderStats_;
  const std::shared_ptr<platform::DispatchQueue> decodeQueue_;

  // Held across a release and the creation after it, so that two threads
  // never both make a decoder.
  std::recursive_mutex decoderMutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<ZoCVideoDecoder> videoDecoder_;
  std::shared_ptr<ZoCRenderView> renderView_;
  std::shared_ptr<ZoCSnapshotManager> snapshotManager_;
  std::shared_ptr<QumoRemoteAudioStreamDataCallback> playoutCallback_;
  std::shared_ptr<QumoRemoteAudioEventCallback> audioEventCallback_;
  std::weak_ptr<ZoIRenderAndDecDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
  std::weak_ptr<ZoICustomRenderDelegate> customRenderDelegate_;
  std::weak_ptr<ZoIAudioPlayDataDelegate> audioPlayDataDelegate_;
  ZoSize videoSize_;
  std::string audioInfo_;
  ZoCKeyPointReportModule* keyPoints_ = nullptr;
  // The main-queue observer of the container's size.
  platform::NotificationCenter::Token containerObserver_ = 0;

  std::atomic<bool> isHevc_{false};
  std::atomic<uint64_t> lastReqKeyFrameMS_{0};
  std::atomic<int64_t> frameDecErrCount_{0};
  std::atomic<bool> firstRender_{false};
  std::atomic<bool> enableSortFrame_{true};
  std::atomic<bool> enableVideoHWAcceleration_{false};
  std::atomic<bool> enableLagDetection_{false};
  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> isMirrorEnabled_{false};
  std::atomic<int32_t> volume_{0};
  std::atomic<bool> muteInSpeaker_{false};
  std::atomic<int32_t> streamFormat_{0};
  std::atomic<int32_t> streamType_{0};
  std::atomic<int64_t> rotation_{0};
  std::atomic<int64_t> renderMode_{0};
  std::atomic<int64_t> pixelFormat_{0};
  std::atomic<int64_t> sessionId_{0};
  // Between the remote-audio start and stop: outside it the member's PCM and
  // audio events are dropped, even while the engine still holds a callback.
  std::atomic<bool> audioActive_{false};
};

}  // namespace zomirel::api
