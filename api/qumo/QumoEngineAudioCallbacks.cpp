// What the audio engine reports to the engine object: PCM for the
// application's audio frame delegate, and device and stream events that pass
// the event filter on their way to the application. A pending room exit is
// finished here once audio capture has stopped.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "api/qumo/QumoAudioFrameAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/ZoCAudioEventFilter.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

namespace {

using FrameMethod = QumoAudioFrameDelegate::Method;

// Key point of the first microphone data; capture failures end it with
// their code.
constexpr int kKeyPointAudioCaptureStart = 30002;
constexpr int32_t kAudioEventFirstCaptureData = 2027;
constexpr int32_t kAudioEventCaptureStopped = 2029;
constexpr int32_t kAudioWarningCaptureStopFailed = 10047;
constexpr int32_t kAudioErrorNoMicPermission = -1317;
constexpr int32_t kAudioErrorCaptureStopFailed = -1320;
// Capture never started: no stop will be reported for it.
constexpr int32_t kAudioCaptureStartErrors[] = {-1319, -1318, -1317, -1302};
constexpr int kEventMicPermissionDenied = 2002;
// Online-log levels of the monitor.
constexpr uint32_t kAudioOnlineInfo = 2;
constexpr uint32_t kAudioOnlineError = 3;
constexpr uint32_t kAudioOnlineWarning = 4;
// One line per code and second at most.
constexpr uint32_t kAudioOnlineCoolingMs = 1000;

bool IsCaptureStartError(int32_t code) {
  for (int32_t failed : kAudioCaptureStartErrors) {
    if (failed == code) return true;
  }
  return false;
}

// Local audio capture is over: a room exit held back for it is reported now.
void FinishExitHeldForAudioCapture(QumoEngine& engine, const char* line) {
  engine.asyncRun([line](QumoEngine& self) {
    self.setExitedRoomFlags(self.exitedRoomFlags() & ~QumoEngine::kExitedRoomHeldBack);
    self.notifyExitRoomIfDone(line);
  });
}

// A capture stop that is never reported (a device that hangs or vanishes
// while stopping) must not hold the exit back for ever.
constexpr int32_t kAudioCaptureStopWaitMs = 3000;

void AudioOnlineLog(uint32_t level, int32_t code, const std::string& message, const std::string& params) {
  mirel::monitor::OnlineLogWithLimit(level, code, message.c_str(), params.c_str(), kAudioOnlineCoolingMs, 0);
}

}  // namespace

void QumoAudioFrameAdapter::OnAudioFrame(AudioFrame& frame) {
  auto engine = engine_.lock();
  if (!engine) return;
  if (kind_ == Kind::kMixedAll) {
    engine->onAudioEngineMixedAllAudioFrame(frame);
    return;
  }
  const std::span<const uint8_t> data(frame.buffer, frame.buffer ? static_cast<size_t>(std::max(frame.data_size, 0)) : 0);
  switch (kind_) {
    case Kind::kCaptureRaw:
      engine->onRecordRawPcmData(data, frame.timestamp_ms, frame.sample_rate, frame.channels, false);
      break;
    case Kind::kCaptureProcessed:
      engine->onRecordPcmData(data, frame.timestamp_ms, frame.sample_rate, frame.channels);
      break;
    case Kind::kPlayout:
      engine->onPlayData(data, frame.timestamp_ms, frame.sample_rate, frame.channels);
      break;
    case Kind::kMixedAll:
      break;
  }
}

void QumoEngine::boundExitWaitForAudioCapture() {
  constexpr uint64_t kPending = kExitedRoomLeft | kExitedRoomHeldBack;
  if ((exited_room_flags_ & kPending) != kPending) return;
  const uint64_t round = ++exit_wait_round_;
  runAfter(kAudioCaptureStopWaitMs, [round](QumoEngine& engine) {
    if (engine.exit_wait_round_ != round || (engine.exited_room_flags_ & kPending) != kPending) return;
    QUMO_ENGINE_LOG(kZoLogWarning, "audio capture stop not reported within %d ms self:%p", kAudioCaptureStopWaitMs,
                    static_cast<void*>(&engine));
    engine.exited_room_flags_ &= ~kExitedRoomHeldBack;
    engine.notifyExitRoomIfDone("notify exiting room without a capture stop! self:%p");
  });
}

void QumoEngine::registerAudioCallbacks() {
  auto audio = audioEngine();
  if (!audio) return;
  audio_event_callback_ = std::make_shared<ZoCAudioEventCallback>(weak_from_this());
  audio->AddAudioEventCallback(audio_event_callback_);
  using Kind = QumoAudioFrameAdapter::Kind;
  audio_capture_raw_callback_ = std::make_shared<QumoAudioFrameAdapter>(weak_from_this(), Kind::kCaptureRaw);
  audio_capture_processed_callback_ = std::make_shared<QumoAudioFrameAdapter>(weak_from_this(), Kind::kCaptureProcessed);
  audio_playout_callback_ = std::make_shared<QumoAudioFrameAdapter>(weak_from_this(), Kind::kPlayout);
  audio_engine_callback_adapter_ = std::make_shared<QumoAudioFrameAdapter>(weak_from_this(), Kind::kMixedAll);
  // Captured audio reaches the engine in any case; it goes further only
  // while a frame delegate is set.
  audio->SetCaptureRawDataCallback(audio_capture_raw_callback_);
  audio->SetCaptureDataCallback(audio_capture_processed_callback_);
}

uint64_t QumoEngine::NextAudioFrameDelegateVersion() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Read for every frame on the audio threads: each thread keeps a copy of the
// weak reference and takes the lock only when the setting has changed (or
// another engine asks), so a frame costs no lock.
std::shared_ptr<QumoAudioFrameDelegate> QumoEngine::audioFrameDelegate() const {
  struct Copy {
    const QumoEngine* engine = nullptr;
    uint64_t version = 0;
    std::weak_ptr<QumoAudioFrameDelegate> delegate;
  };
  thread_local Copy copy;
  const uint64_t version = audio_frame_delegate_version_.load(std::memory_order_acquire);
  if (copy.engine != this || copy.version != version) {
    std::lock_guard<std::mutex> lock(audio_frame_delegate_mutex_);
    copy.engine = this;
    copy.version = audio_frame_delegate_version_.load(std::memory_order_relaxed);
    copy.delegate = audio_frame_delegate_;
  }
  return copy.delegate.lock();
}

// ---- PCM ----

namespace {

// The frame for a delegate that answers `method`, around the engine's bytes.
// Each audio thread keeps one frame per method and hands it out again once
// nobody but the thread holds it, so the audio path allocates nothing in the
// steady state; a frame the application kept is never touched again.
std::shared_ptr<QumoAudioFrame> FrameFor(const std::shared_ptr<QumoAudioFrameDelegate>& delegate, FrameMethod method,
                                         std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate,
                                         int32_t channels) {
  if (!delegate || !delegate->implements(method)) return nullptr;
  thread_local std::array<std::shared_ptr<QumoAudioFrame>, QumoAudioFrameDelegate::kMethodCount> reusable;
  auto& slot = reusable[static_cast<size_t>(method)];
  // A frame handed out is const to the application, so every field that
  // can differ is set below: no reset needed.
  if (!slot || slot.use_count() != 1) slot = std::make_shared<QumoAudioFrame>();
  auto frame = slot;
  frame->data = data;
  frame->sampleRate = sampleRate;
  frame->channels = channels;
  frame->timestamp = timestamp;
  return frame;
}

}  // namespace

void QumoEngine::onRecordRawPcmData(std::span<const uint8_t> data, uint64_t timeStamp, int32_t sampleRate,
                                    int32_t channels, bool /*withBgm*/) {
  auto delegate = audioFrameDelegate();
  if (auto frame = FrameFor(delegate, FrameMethod::onCapturedRawAudioFrame, data, timeStamp, sampleRate, channels)) {
    delegate->onCapturedRawAudioFrame(std::move(frame));
  }
}

void QumoEngine::onRecordPcmData(std::span<const uint8_t> data, uint64_t timeStamp, int32_t sampleRate,
                                 int32_t channels) {
  auto delegate = audioFrameDelegate();
  if (auto frame = FrameFor(delegate, FrameMethod::onLocalProcessedAudioFrame, data, timeStamp, sampleRate, channels)) {
    delegate->onLocalProcessedAudioFrame(std::move(frame));
  }
}

void QumoEngine::onPlayData(std::span<const uint8_t> data, uint64_t timestamp, int32_t sampleRate, int32_t channels) {
  auto delegate = audioFrameDelegate();
  if (auto frame = FrameFor(delegate, FrameMethod::onMixedPlayAudioFrame, data, timestamp, sampleRate, channels)) {
    delegate->onMixedPlayAudioFrame(std::move(frame));
  }
}

void QumoEngine::onRemoteUserPlayedAudio(const std::shared_ptr<std::vector<uint8_t>>& data, uint64_t timeStampMs,
                                         int32_t sampleRate, int32_t channels, const std::string& userId) {
  auto delegate = audioFrameDelegate();
  // Every member's every block passes here: a frame only for a delegate
  // that takes them.
  if (!delegate || !delegate->implements(FrameMethod::onRemoteUserAudioFrame)) return;
  auto frame = std::make_shared<QumoAudioFrame>();
  frame->setSharedData(data);
  frame->sampleRate = sampleRate;
  frame->channels = channels;
  frame->timestamp = timeStampMs;
  delegate->onRemoteUserAudioFrame(frame, userId);
}

void QumoEngine::onAudioEngineMixedAllAudioFrame(const AudioFrame& frame) {
  // The engine's buffer is reused after this call, and the delivery is
  // queued: the frame keeps a copy.
  auto copied = std::make_shared<QumoAudioFrame>();
  const size_t size = frame.buffer ? static_cast<size_t>(std::max(frame.data_size, 0)) : 0;
  copied->setOwnedData(std::vector<uint8_t>(frame.buffer, frame.buffer + size));
  copied->sampleRate = frame.sample_rate;
  copied->channels = frame.channels;
  copied->timestamp = frame.timestamp_ms;
  asyncRunOnDelegateQueue([this, copied] {
    auto delegate = audioFrameDelegate();
    if (delegate && delegate->implements(FrameMethod::onMixedAllAudioFrame)) delegate->onMixedAllAudioFrame(copied);
  });
}

// ---- events ----

void QumoEngine::onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                                    const std::string& params) {
  AudioOnlineLog(kAudioOnlineInfo, code, message, params);
  onAudioEngineEventInternal(id, code, message, params);
}

void QumoEngine::onAudioEngineWarning(const std::string& id, int32_t code, const std::string& message,
                                      const std::string& params) {
  AudioOnlineLog(kAudioOnlineWarning, code, message, params);
  onAudioEngineEventInternal(id, code, message, params);
}

void QumoEngine::onAudioEngineEventInternal(const std::string& id, int32_t code, const std::string& message,
                                            const std::string& /*params*/) {
  if (code == kAudioEventCaptureStopped || code == kAudioWarningCaptureStopFailed) {
    FinishExitHeldForAudioCapture(*this, "notify exiting room after stopping audio capture! self:%p");
  }
  asyncRunOnDelegateQueue([this, id, code, message] {
    if (code == kAudioEventFirstCaptureData) ZoCKeyPointReportProxy::tagKeyPointEnd(kKeyPointAudioCaptureStart, 0);
    auto publicCode = ZoCAudioEventFilter::publicCode(code);
    if (!publicCode) return;
    if (*publicCode == ZoCAudioEventFilter::kMicrophoneWarning || *publicCode == ZoCAudioEventFilter::kSpeakerWarning) {
      sendWarningToDelegate(*publicCode, message);
      return;
    }
    routeAudioEngineEvent(*publicCode, ZoCAudioEventFilter::filter(id, code, message));
  });
}

void QumoEngine::onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                                    const std::string& params) {
  AudioOnlineLog(kAudioOnlineError, code, message, params);
  asyncRunOnDelegateQueue([code] {
    if (!IsCaptureStartError(code)) return;
    ZoCKeyPointReportProxy::tagKeyPointEnd(kKeyPointAudioCaptureStart, code);
    if (code == kAudioErrorNoMicPermission) {
      ZoCEventRecorderProxy::addEventMsg(kLocalUserId, kEventMicPermissionDenied, 4, static_cast<unsigned>(-1), nullptr,
                                         1);
    }
  });
  if (code == kAudioErrorCaptureStopFailed || IsCaptureStartError(code)) {
    // A capture that could not stop, or never started, reports no stop: the
    // exit waiting for one is finished now.
    const char* line = code == kAudioErrorCaptureStopFailed
                           ? "notify exiting room after stopping audio capture failed! self:%p"
                           : "notify exiting room without audio capture! self:%p";
    FinishExitHeldForAudioCapture(*this, line);
  }
  ZoEventParams event;
  event["EVT_USERID"] = id;
  event["EVT_ID"] = static_cast<int64_t>(code);
  event["EVT_TIME"] = static_cast<uint64_t>(zof_getutctick());
  event["EVT_MSG"] = message + "," + params;
  asyncRunOnDelegateQueue([this, code, event] { routeAudioEngineEvent(code, event); });
}

void QumoEngine::routeAudioEngineEvent(int32_t code, const ZoEventParams& params) {
  const auto message = params.find("EVT_MSG");
  QUMO_ENGINE_LOG(kZoLogDebug, "%s code:%d msg:%s", __FUNCTION__, code,
                  message != params.end() && std::holds_alternative<std::string>(message->second)
                      ? std::get<std::string>(message->second).c_str()
                      : "");
  onNotifyEvent(code, params);
}

}  // namespace zomirel::api
