/*
 * Runs the local stream's capture and encoding: it switches the camera and the audio engine on and
 * off, pauses and resumes the push, and turns capturer and encoder events into reports. Three bit
 * masks record who wants video, who wants audio and who wants a pause, and work happens only when
 * a mask leaves or returns to zero. Camera settings are written on the camera queue. Attached
 * objects and delegates sit behind mutex_ and are usually copied out first, so that they are
 * called without the lock.
 */
#include "api/common/ZoCCaptureAndEnc.h"

#include "api/common/ZoCCommonHelper.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "capturer/capturer/src/ZoCScreenCapturerBase.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"

namespace zomirel::api {
namespace {

constexpr int32_t kCaeOnlineLogInfo = 2;
// Key points of the audio record's start and stop.
constexpr int32_t kCaeKeyPointAudioRecord = 30002;
constexpr int32_t kCaeKeyPointAudioStop = 31003;
// Event messages recorded for reports.
constexpr int kCaeMsgCameraOpened = 4001;
constexpr int kCaeMsgCameraFailed = 4002;
constexpr int kCaeMsgCameraDenied = 2002;
constexpr int kCaeMsgSoftwareFallback = 4011;
constexpr uint32_t kCaeDeniedParam = 5;
// Camera events, as the capturer numbers them.
constexpr int32_t kCaeCameraOpened = 1003;
// Each of these closes the camera key point with the event as its result. Only -1315 and -1314
// also record an event message.
constexpr int32_t kCaeCameraFailures[] = {-1316, -1315, -1314, -1301};
constexpr int32_t kCaeCameraParamInvalid = -1315;
constexpr int32_t kCaeCameraDenied = -1314;
// The resolution code every camera can serve.
constexpr int64_t kCaeFallbackResolution = 7;

// -1: ask the encoder facade; 0 or 1: the answer set in its place.
std::atomic<int> gCaeRpsOverride{-1};

}  // namespace

// Static, so there is one value for all modules and not one for each stream.
std::atomic<int64_t> ZoCCaptureAndEnc::lastEncodedGopIndex_{0};

// ---- class-wide state ----

int64_t ZoCCaptureAndEnc::lastEncodedGopIndex() { return lastEncodedGopIndex_; }

void ZoCCaptureAndEnc::setLastEncodedGopIndex(int64_t index) { lastEncodedGopIndex_ = index; }

bool ZoCCaptureAndEnc::isRPSSupported() {
  // Read once, so both tests below see the same value even if the override changes in between.
  const int forced = gCaeRpsOverride;
  if (forced >= 0) return forced == 1;
  return ZoCVideoEncoder::hasEncoder(kSoftwareEncoder);
}

// An empty optional goes back to asking the encoder, while true and false replace its answer.
void ZoCCaptureAndEnc::SetRPSSupportedOverride(std::optional<bool> supported) {
  gCaeRpsOverride = supported.has_value() ? (*supported ? 1 : 0) : -1;
}

// ---- lifecycle ----

std::shared_ptr<ZoCCaptureAndEnc> ZoCCaptureAndEnc::initWithStreamType(int32_t streamType,
                                                                       std::shared_ptr<audio::AudioEngine> engine) {
  std::shared_ptr<ZoCCaptureAndEnc> module(new ZoCCaptureAndEnc(streamType, std::move(engine)));
  module->cameraCapturer_->setStreamType(streamType);
  // A weak reference can be taken only once a shared_ptr owns the module, so the callbacks are
  // made here and not in the constructor.
  const std::weak_ptr<ZoCCaptureAndEnc> weak = module;
  module->audioRawCaptureCallback_ = std::make_shared<ZoCAudioCaptureDataCallback>(weak, true);
  module->audioCaptureCallback_ = std::make_shared<ZoCAudioCaptureDataCallback>(weak, false);
  module->encodedAudioCallback_ = std::make_shared<ZoCEncodedAudioDataCallback>(weak);
  module->audioEncodedUlvoCallback_ = std::make_shared<ZoCAudioEncodeUlvoDataCallback>(weak);
  return module;
}

ZoCCaptureAndEnc::ZoCCaptureAndEnc(int32_t streamType, std::shared_ptr<audio::AudioEngine> engine)
    : engine_(std::move(engine)),
      cameraCapturer_(ZoCCameraCapturer::Create()),
      snapshotManager_(ZoCSnapshotManager::initWithThreadSafeMode()),
      keyPoints_(ZoCKeyPointReportModule::getInstance()),
      audioSendLogger_(MakeBackoffThrottleBlock({1, 10, 30})),
      customCaptureLogger_(MakeBackoffThrottleBlock({1, 5, 10, 30})),
      encodeErrorLogger_(MakeBackoffThrottleBlock({1, 5, 10, 30})),
      zeroSizeLogger_(MakeBackoffThrottleBlock({1, 5, 10, 30})),
      streamType_(streamType) {
  // Hardware is given up only when software is forced and a software encoder exists. Forced
  // without one, the module stays on hardware.
  enableVideoHWAcceleration_ =
      !(ZoCCommonHelper::forceSoftWareVideoEncoder() && ZoCVideoEncoder::hasEncoder(kSoftwareEncoder));
  ZOC_LOGI("ZoCCaptureAndEnc:%p init", static_cast<void*>(this));
  rcMethod_ = 1;
}

ZoCCaptureAndEnc::~ZoCCaptureAndEnc() {
  ZOC_LOGI("ZoCCaptureAndEnc:%p dealloc", static_cast<void*>(this));
  std::map<const ZoCRenderView*, platform::NotificationCenter::Token> sizeObservers;
  {
    std::lock_guard<std::mutex> lock(previewMutex_);
    // Swapped out under the lock and removed after it, so previewMutex_ is not held while the
    // notification centre is called.
    sizeObservers.swap(previewSizeObservers_);
  }
  for (const auto& observer : sizeObservers) platform::NotificationCenter::Default().RemoveObserver(observer.second);
  cameraCapturer_->stop();
  cameraCapturer_->setDelegate({});
  cameraCapturer_->setNotifyDelegate({});
  stopBackgroundSend();
  stopBlackStreamNalSend();
  CancelMutedAudioRequest();
  StopCustomLoop();
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  std::shared_ptr<ZoCVideoEncoder> encoders[2];
  {
    // The encoders are taken out under the lock and stopped once it is released. The pre-processor
    // is let go when the destructor's body ends.
    std::lock_guard<std::mutex> lock(mutex_);
    preprocessor = std::move(videoPreproccessor_);
    encoders[0] = std::move(videoEncoder_);
    encoders[1] = std::move(smallVideoEncoder_);
  }
  for (auto& encoder : encoders) {
    if (!encoder) continue;
    encoder->stop();
    encoder->setDelegate({});
    encoder->setNotifyDelegate({});
  }
}

std::shared_ptr<audio::AudioEngine> ZoCCaptureAndEnc::audioEngine() const {
  // An engine given at creation wins over the shared one. Callers in this class still check the
  // result for null.
  return engine_ ? engine_ : audio::AudioEngine::GetInstance();
}

// The work gets the module as an argument and must not capture it, because only the weak reference
// checked here tells whether it still exists. Work that comes up after the module is gone is
// skipped.
void ZoCCaptureAndEnc::RunOnCameraQueue(std::function<void(ZoCCaptureAndEnc&)> work) {
  std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
  cameraCapturer_->runZoCAsynchronouslyOnCameraProcessingQueue([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Waits for the work, so callers may capture `this` and locals by reference.
void ZoCCaptureAndEnc::RunOnCameraQueueAndWait(const std::function<void()>& work) {
  cameraCapturer_->runZoCSynchronouslyOnCameraProcessingQueue(work);
}

// ---- identity ----

void ZoCCaptureAndEnc::setID(const std::string& id) {
  cameraCapturer_->setID(id);
  std::shared_ptr<ZoCRenderStats> stats;
  std::shared_ptr<ZoCVideoEncoder> encoder;
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats = renderStats_;
    encoder = videoEncoder_;
    preprocessor = videoPreproccessor_;
  }
  if (stats) stats->setID(id);
  if (encoder) encoder->setID(id);
  if (preprocessor) preprocessor->setID(id);
  ZoCModule::setID(id);
}

void ZoCCaptureAndEnc::setStreamType(int32_t type) {
  streamType_ = type;
  cameraCapturer_->setStreamType(type);
  std::lock_guard<std::mutex> lock(mutex_);
  // Stats attached later take the type from streamType_ in setRenderStats.
  if (renderStats_) renderStats_->setStreamType(type);
}

// ---- masks ----

void ZoCCaptureAndEnc::startVideoCapture() {
  setVideoEnableFlag(videoEnableFlag_ | kVideoCaptureBit);
  setHasCapture(true);
}

void ZoCCaptureAndEnc::stopVideoCapture() {
  setVideoEnableFlag(videoEnableFlag_ & ~kVideoCaptureBit);
  setHasCapture(false);
}

void ZoCCaptureAndEnc::startVideoTest() { setVideoEnableFlag(videoEnableFlag_ | kVideoTestBit); }

void ZoCCaptureAndEnc::stopVideoTest() { setVideoEnableFlag(videoEnableFlag_ & ~kVideoTestBit); }

// The camera follows the change between zero and non-zero, not the single bits. With both capture
// and test set, stopping capture leaves the test bit, so the camera runs on until stopVideoTest
// clears it. The field is written last, so code run by the start or stop still reads the old mask.
void ZoCCaptureAndEnc::setVideoEnableFlag(uint64_t flag) {
  const uint64_t before = videoEnableFlag_;
  if (before == 0 && flag != 0) startCameraCapture();
  if (before != 0 && flag == 0) stopCameraCapture();
  videoEnableFlag_ = flag;
}

void ZoCCaptureAndEnc::startAudioRecord() {
  setAudioEnableFlag(audioEnableFlag_ | kAudioRecordBit);
  keyPoints_->tagKeyPointStart(kCaeKeyPointAudioRecord);
}

// The key point is opened before the bit is cleared and closed after, so it spans the engine's
// stop when this was the last bit.
void ZoCCaptureAndEnc::stopAudioRecord() {
  keyPoints_->tagKeyPointStart(kCaeKeyPointAudioStop);
  setAudioEnableFlag(audioEnableFlag_ & ~kAudioRecordBit);
  keyPoints_->tagKeyPointEnd(kCaeKeyPointAudioStop, 0);
}

void ZoCCaptureAndEnc::startAudioCaptureTest() { setAudioEnableFlag(audioEnableFlag_ | kAudioTestBit); }

void ZoCCaptureAndEnc::stopAudioCaptureTest() { setAudioEnableFlag(audioEnableFlag_ & ~kAudioTestBit); }

void ZoCCaptureAndEnc::setAudioEnableFlag(uint64_t flag) {
  // The exchange gives each call the mask it replaced, so of two calls racing up from zero only
  // one starts local audio. Unlike the video mask, this one is already updated when the start or
  // stop runs.
  const uint64_t before = audioEnableFlag_.exchange(flag);
  if (before == 0 && flag != 0) startLocalAudio();
  if (before != 0 && flag == 0) stopLocalAudio();
}

// Mute and background are separate reasons to pause. A muted stream that comes back to the
// foreground loses only the background bit and stays paused.
void ZoCCaptureAndEnc::setVideoMuted(bool muted) {
  setVideoPauseFlag(muted ? videoPauseFlag_ | kPauseMutedBit : videoPauseFlag_ & ~kPauseMutedBit);
}

void ZoCCaptureAndEnc::notifyAppStateInBackground(bool background) {
  setVideoPauseFlag(background ? videoPauseFlag_ | kPauseBackgroundBit : videoPauseFlag_ & ~kPauseBackgroundBit);
  ResetRenderStatsPeriod();
}

// On the way in, the encoders are stopped before the background pictures begin. On the way out,
// the pause is lifted before the pictures end. A second reason added to a first changes only the
// mask.
void ZoCCaptureAndEnc::setVideoPauseFlag(uint64_t flag) {
  const uint64_t before = videoPauseFlag_;
  if (before == 0 && flag != 0) {
    pauseEncode();
    // The long-pause rule measures from here too, not from the last pause().
    pauseTS_ = zof_gettickcount();
    startBackgroundSend();
  }
  if (before != 0 && flag == 0) {
    resumeEncode();
    stopBackgroundSend();
  }
  videoPauseFlag_ = flag;
}

void ZoCCaptureAndEnc::pauseEncode() {
  // pause() uses the same field, so encoders it has already dealt with are left alone here. The
  // caller still records the time and starts the background send.
  if (isPaused_) return;
  isPaused_ = true;
  // Stopping on the camera queue keeps it from overlapping with other work there, and waiting
  // means the stop calls have been made before the caller goes on.
  RunOnCameraQueueAndWait([this] {
    isScreenRecordPaused_ = true;
    auto delegate = currentDelegate();
    if (isScreenRecording_ && delegate) delegate->onScreenSharePause(1);
    stopEncoder();
    stopSmallVideoEncoder();
  });
}

// Lifts the pause and tells the delegate of a running screen share. The encoders stopped by
// pauseEncode are not started here.
void ZoCCaptureAndEnc::resumeEncode() {
  isPaused_ = false;
  RunOnCameraQueueAndWait([this] {
    isScreenRecordPaused_ = false;
    auto delegate = currentDelegate();
    if (isScreenRecording_ && delegate) delegate->onScreenShareResume(1);
  });
}

// ---- push lifecycle ----

void ZoCCaptureAndEnc::startPush() {
  if (isPushing_) return;
  isPushing_ = true;
  // Gives the new push its full number of silent restarts after invalid encoder sessions.
  invalidEncoderSessionCount_ = 0;
  setStatusStats();
  ResetRenderStatsPeriod();
}

// Returns the push to its defaults so the next one starts clean of this one's pause, background
// picture and restart count. It does not write videoEnableFlag_, which the capture and test calls
// own.
void ZoCCaptureAndEnc::stop() {
  ZOC_LOGI("stopRecord");
  stopAudioRecord();
  stopEncoder();
  stopSmallVideoEncoder();
  ResetPreviewStats();
  ResetRenderStatsPeriod();
  stopBackgroundSend();
  // The black stream is disabled before its sending is stopped, and the flag stays off for the
  // next push.
  setEnableBlackStreamNal(false);
  stopBlackStreamNalSend();
  {
    std::lock_guard<std::mutex> lock(mixerMutex_);
    replayMixer_.reset();
  }
  isPushing_ = false;
  setIsPaused(false);
  invalidEncoderSessionCount_ = 0;
  // Written directly: the next push starts from the defaults without a
  // background picture being built now.
  videoPauseFlag_ = 0;
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    pauseImage_ = nullptr;
  }
  pauseFPS_ = kMinPauseFps;
}

// Does nothing outside a push or when already paused. Local audio is muted only when enableMute_
// is set, and a pure audio push leaves the camera and the encoder as they are.
void ZoCCaptureAndEnc::pause() {
  if (!isPushing_ || isPaused_) return;
  isPaused_ = true;
  pauseTS_ = zof_gettickcount();
  SetLocalViewRenderable(false);
  ResetRenderStatsPeriod();
  if (enableMute_) {
    if (auto engine = audioEngine()) engine->MuteLocalAudio(true);
  }
  if (!enablePureAudioPush_) {
    pauseCapture();
    stopBlackStreamNalSend();
  } else if (enableBlackStreamNal_) {
    // With pure audio there is no background picture to send, so the black stream is what carries
    // video here.
    startBlackStreamNalSend();
  }
}

// Undoes pause(). The flag is cleared first, so encoder failures reported from now on are passed
// on again by onNotifyEvent.
void ZoCCaptureAndEnc::resume() {
  if (!isPaused_) return;
  isPaused_ = false;
  ResetRenderStatsPeriod();
  SetLocalViewRenderable(true);
  stopBackgroundSend();
  if (enableCameraCapture_ && !enablePureAudioPush_) {
    resumeCapture();
    // The black stream is needed only when no pre-processor exists to supply pictures.
    if (enableBlackStreamNal_ && !isVideoProcessing()) startBlackStreamNalSend();
  } else if (enableBlackStreamNal_) {
    startBlackStreamNalSend();
  }
  // Unmuted whatever enableMute_ says now, because the setting may have changed since pause() used
  // it.
  if (auto engine = audioEngine()) engine->MuteLocalAudio(false);
}

void ZoCCaptureAndEnc::pauseCapture() {
  // The source is stopped before the encoder it feeds, and the background pictures take over after
  // both.
  cameraCapturer_->stop();
  stopEncoder();
  startBackgroundSend();
}

void ZoCCaptureAndEnc::resumeCapture() {
  // The camera runs only while someone wants video: a pause of a module
  // whose camera was off must not switch it on when it ends.
  if (videoEnableFlag_ == 0) return;
  cameraCapturer_->start();
}

// The pre-processor and the resolution come before the camera starts. The frame rate is posted to
// the camera queue, and the result is 0 in every case.
int32_t ZoCCaptureAndEnc::startCameraCapture() {
  _startVideoPreprocessor();
  setCaptureResolution(videoResolution_);
  RunOnCameraQueue([](ZoCCaptureAndEnc& self) { self.cameraCapturer_->setFrameRate(self.videoFPS_); });
  startCamera();
  return 0;
}

void ZoCCaptureAndEnc::startCamera() {
  // Both delegates are set before the start, so that an early open or failure event reaches
  // onNotifyEvent, which closes the key point opened below on a failure.
  cameraCapturer_->setDelegate(weak_from_this());
  cameraCapturer_->setNotifyDelegate(weak_from_this());
  keyPoints_->tagKeyPointStart(kKeyPointCamera);
  cameraCapturer_->start();
}

void ZoCCaptureAndEnc::stopCameraCapture() {
  // Let go of the pre-processor outside the lock: its teardown tells this
  // module (its delegate) on the video-processing queue and waits for that.
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    preprocessor = std::move(videoPreproccessor_);
  }
  preprocessor.reset();
  cameraCapturer_->stop();
  cameraCapturer_->setDelegate({});
  cameraCapturer_->setNotifyDelegate({});
  // The push goes on without a camera, so the black stream fills the gap.
  if (enableBlackStreamNal_ && isPushing_) startBlackStreamNalSend();
}

// The pre-processor's existence is the test. stopCameraCapture takes it away, so the answer is
// false from then on.
bool ZoCCaptureAndEnc::isVideoProcessing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoPreproccessor_ != nullptr;
}

void ZoCCaptureAndEnc::setStatusStats() {
  const uint16_t key2 = static_cast<uint16_t>(streamType_.load());
  const bool hardware = enableVideoHWAcceleration_;
  const ZoSize size = videoSize();
  const uint32_t width = static_cast<uint32_t>(size.width);
  const uint32_t height = static_cast<uint32_t>(size.height);
  setStatusValue(int64_t{hardware ? 1 : 2}, kStatusEncoderType, key2);
  // The event uses 1 for hardware and 0 for software, while the status value above uses 1 and 2.
  AddEventMsg(kMsgEncoderKind, hardware ? 1 : 0, kNoParam, "", streamType_);
  // Width goes above the low 16 bits and height into them: 1280 by 720 becomes 83886080 + 720 =
  // 83886800. A height above 65535 would run into the width.
  setStatusValue(int64_t{(static_cast<int64_t>(width) << 16) | height}, kStatusEncodeSize, key2);
  auto engine = audioEngine();
  setStatusValue(int64_t{engine ? engine->GetCaptureSampleRate() : 0}, kStatusAudioSampleRate);
  setStatusValue(int64_t{videoBitrate_}, kStatusBitrate);
  AddEventMsg(kMsgEncodeSize, width, height, "", streamType_);
}

// ---- configuration ----

void ZoCCaptureAndEnc::setAudioFormat(int32_t format) {
  audioFormat_ = format;
  setStatusValue(int64_t{format}, kStatusAudioFormat);
}

// The field and the capturer change together on the camera queue, so work on that queue sees both
// old or both new. The call returns before either has changed.
void ZoCCaptureAndEnc::setEnableMirror(bool mirror) {
  RunOnCameraQueue([mirror](ZoCCaptureAndEnc& self) {
    self.enableMirror_ = mirror;
    self.cameraCapturer_->setMirror(mirror);
  });
}

void ZoCCaptureAndEnc::setHomeOrientation(int64_t orientation) {
  RunOnCameraQueue([orientation](ZoCCaptureAndEnc& self) {
    self.homeOrientation_ = orientation;
    self.cameraCapturer_->setHomeOrientation(orientation);
  });
  // The custom-capture state has its own lock and changes at once, without waiting for the camera
  // queue.
  std::lock_guard<std::recursive_mutex> lock(customMutex_);
  // Queued pictures were oriented by the old code.
  sampleBufferArray_.clear();
  isLastSampleBuffer_ = false;
  sampleHomeOrientation_ = orientation;
}

void ZoCCaptureAndEnc::setRotation(int64_t rotation) {
  RunOnCameraQueue([rotation](ZoCCaptureAndEnc& self) {
    self.rotation_ = rotation;
    self.cameraCapturer_->setRotation(rotation);
  });
}

void ZoCCaptureAndEnc::setOutputRotation(int64_t rotation) {
  RunOnCameraQueue([rotation](ZoCCaptureAndEnc& self) {
    self.outputRotation_ = rotation;
    self.cameraCapturer_->setOutputRotation(static_cast<int32_t>(rotation));
  });
}

void ZoCCaptureAndEnc::setEnableCustomProcess(bool enable) {
  // A repeated value stops here and does not reach the pre-processor a second time.
  if (enableCustomProcess_.exchange(enable) == enable) return;
  if (auto preprocessor = videoPreproccessor()) preprocessor->setCustomProcessed(enable);
}

void ZoCCaptureAndEnc::setCustomPreprocessFormat(int64_t format) {
  // Kept even when there is no pre-processor to tell.
  customPreprocessFormat_ = format;
  if (auto preprocessor = videoPreproccessor()) preprocessor->setCustomProcessFormat(format);
}

void ZoCCaptureAndEnc::setCustomRenderFormat(int64_t format) {
  customRenderFormat_ = format;
  if (auto preprocessor = videoPreproccessor()) preprocessor->setCustomRenderOutputFormat(format);
}

void ZoCCaptureAndEnc::lockOutput(bool lock) {
  RunOnCameraQueue([lock](ZoCCaptureAndEnc& self) { self.lockOutput_ = lock; });
}

void ZoCCaptureAndEnc::setCaptureResolution(int64_t code) {
  // A code the camera refuses is replaced by the fallback without telling the caller.
  if (!cameraCapturer_->setResolution(code)) cameraCapturer_->setResolution(kCaeFallbackResolution);
}

void ZoCCaptureAndEnc::setVideoResolution(int64_t code) {
  RunOnCameraQueue([code](ZoCCaptureAndEnc& self) {
    // The code asked for is kept even if the camera falls back, so the next startCameraCapture
    // tries it again.
    self.videoResolution_ = code;
    self.setCaptureResolution(code);
  });
}

// ---- delegates and attached objects ----

void ZoCCaptureAndEnc::setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

// Returns a strong reference, or null once the delegate is gone, so a caller can use the delegate
// after the lock is released.
std::shared_ptr<ZoICaptureAndEncDelegate> ZoCCaptureAndEnc::currentDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<ZoICustomPreprocessDelegate> ZoCCaptureAndEnc::currentCustomPreprocessDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return customPreprocessDelegate_.lock();
}

void ZoCCaptureAndEnc::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(delegate);
}

void ZoCCaptureAndEnc::setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  customPreprocessDelegate_ = std::move(delegate);
}

void ZoCCaptureAndEnc::setRenderStats(std::shared_ptr<ZoCRenderStats> stats) {
  // The stats get the stream type and any known id before they are published under the lock.
  // Passing null detaches the current ones.
  if (stats) {
    stats->setStreamType(streamType_);
    const std::string id = getID();
    if (!id.empty()) stats->setID(id);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  renderStats_ = std::move(stats);
}

void ZoCCaptureAndEnc::setScreenCapture(std::shared_ptr<ZoCScreenCapturerBase> capturer) {
  std::lock_guard<std::mutex> lock(mutex_);
  screenCapture_ = std::move(capturer);
}

void ZoCCaptureAndEnc::setWindowCapture(std::shared_ptr<ZoCScreenCapturerBase> capturer) {
  std::lock_guard<std::mutex> lock(mutex_);
  windowCapture_ = std::move(capturer);
}

void ZoCCaptureAndEnc::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  // The pointer is not owned, so a module given here has to outlive this object. Null goes back to
  // the shared one.
  keyPoints_ = module ? module : ZoCKeyPointReportModule::getInstance();
}

std::shared_ptr<ZoCVideoPreprocessorEx> ZoCCaptureAndEnc::videoPreproccessor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoPreproccessor_;
}

std::shared_ptr<ZoCVideoEncoder> ZoCCaptureAndEnc::videoEncoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoEncoder_;
}

std::shared_ptr<ZoCVideoEncoder> ZoCCaptureAndEnc::smallVideoEncoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return smallVideoEncoder_;
}

void ZoCCaptureAndEnc::ResetRenderStatsPeriod() {
  std::shared_ptr<ZoCRenderStats> stats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stats = renderStats_;
  }
  if (stats) stats->resetPeriodStatistics();
}

void ZoCCaptureAndEnc::AddEventMsg(int eventId, uint32_t param1, uint32_t param2, const std::string& desc,
                                   int streamType) {
  const std::string id = getID();
  ZoCEventRecorderProxy::addEventMsg(id.c_str(), eventId, param1, param2, desc.c_str(), streamType);
}

// ---- events ----

void ZoCCaptureAndEnc::onNotifyEvent(int32_t event, const ZoEventParams& params) {
  // A paused module has stopped its encoders on purpose, so an encode failure then is not news for
  // the delegate.
  if (event == kEventEncodeFailed && isPaused_) return;
  // A match does not end the handling: the event still goes on to the delegate below.
  for (int32_t failure : kCaeCameraFailures) {
    if (event != failure) continue;
    keyPoints_->tagKeyPointEnd(kKeyPointCamera, event);
    if (event == kCaeCameraParamInvalid) {
      // The first parameter is 0 for the front camera and 1 for the other.
      AddEventMsg(kCaeMsgCameraFailed, enableFrontCamera_ ? 0 : 1, kNoParam, "", streamType_);
    }
    if (event == kCaeCameraDenied) AddEventMsg(kCaeMsgCameraDenied, kCaeDeniedParam, kNoParam, "", streamType_);
  }
  if (event == kCaeCameraOpened) {
    AddEventMsg(kCaeMsgCameraOpened, enableFrontCamera_ ? 0 : 1, kNoParam, "", streamType_);
  }
  // The flag lets the switch to software happen once. A second report finds it cleared, changes
  // nothing and is only passed on.
  if (event == kEventHardwareStartFailed && enableVideoHWAcceleration_) {
    ZoCMonitorAPI::OnlineLog(kCaeOnlineLogInfo, "VideoEncoder: hardware encoder start fail, switch to software encoder",
                             "", 0);
    enableVideoHWAcceleration_ = false;
    AddEventMsg(kCaeMsgSoftwareFallback, kNoParam, kNoParam,
                stringValueForKey(kStatusDescription).value_or(""), streamType_);
    restartEncoder();
  }
  if (event == kEventSessionInvalid) {
    // Up to the limit, an invalid session is answered with a restart and hidden from the delegate.
    // With a limit of 2, the first two events return here, the third is passed on without a
    // restart, and the count begins again.
    if (invalidEncoderSessionCount_ < kMaxSilentRestarts) {
      // Posted rather than run in place, so the restart happens on the camera queue after this
      // handler may already have returned.
      RunOnCameraQueue([](ZoCCaptureAndEnc& self) { self.restartEncoder(); });
      ++invalidEncoderSessionCount_;
      return;
    }
    invalidEncoderSessionCount_ = 0;
  }
  PassOn(event, params);
}

void ZoCCaptureAndEnc::PassOn(int32_t event, const ZoEventParams& params) {
  std::shared_ptr<ZoINotifyDelegate> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notify = notifyDelegate_.lock();
  }
  // Called without mutex_, which is not recursive, so the delegate may call setters of this module
  // that take it.
  if (notify) notify->onNotifyEvent(event, params);
}

}  // namespace zomirel::api
