/*
 * Runs a screen share from capture to encoded packets: it picks a capturer for the chosen source,
 * sends its frames through a preprocessor, and passes the results to preview, snapshots, the
 * delegate and a video encoder. Most public calls only queue work on one serial capture queue, so
 * settings take effect in call order; view work goes to the main queue. Frames return through
 * delegate callbacks, ending in encodeFrame, which starts the encoder on demand. A mutex guards
 * the shared pointers, sizes and window sets, and is released before capturers, encoders or
 * delegates are called.
 */
#include "api/common/ZoCScreenAndEnc.h"

#include "api/common/ZoCBorderWindow.h"
#include "api/common/ZoCCaptureAndEnc.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCFilteredScreenCapturer.h"
#include "capturer/capturer/src/ZoCIncludedWindowCapturer.h"
#include "capturer/capturer/src/ZoCScreenCapturer.h"
#include "capturer/capturer/src/ZoCWindowCapturer.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"

namespace zomirel::api {
namespace {

constexpr int32_t kSaeProfileHigh = 3;
// Used by setRcMethod for a method other than 1 or 2.
constexpr int32_t kSaeRcDefault = 2;
// The output format asked of the preprocessor while hardware encoding is on; kSaeFormatI420 is
// used otherwise.
constexpr int64_t kSaeFormatNV12 = 1;
constexpr int64_t kSaeFormatI420 = 2;
// The screen's own status key; the others are the capture-and-encode
// module's (ZoCCaptureAndEnc::kStatus...).
constexpr int kSaeStatusRps = 15006;

// The class keeps signed ids, while the capturers take unsigned ones. Non-negative ids keep their
// value; a negative one wraps, so -1 becomes 2^64-1.
std::set<uint64_t> SaeWindowSet(const std::set<int64_t>& ids) {
  std::set<uint64_t> out;
  for (int64_t id : ids) out.insert(static_cast<uint64_t>(id));
  return out;
}

}  // namespace

// ---- lifecycle ----

std::shared_ptr<ZoCScreenAndEnc> ZoCScreenAndEnc::init() {
  // The object must be owned by a shared_ptr: queued work and the delegate links use
  // weak_from_this() and shared_from_this(). Without such an owner the weak pointer is empty and
  // the queued settings would be dropped silently.
  return std::shared_ptr<ZoCScreenAndEnc>(new ZoCScreenAndEnc());
}

// The capture queue has to be serial, because blocks change plain settings and swap capturers
// relying on one running at a time. onEncodeNAL sends its error log through the throttle block
// instead of logging directly.
ZoCScreenAndEnc::ZoCScreenAndEnc()
    : captureQueue_(platform::DispatchQueue::CreateSerial(kQueueLabel)),
      encodeErrorLogger_(MakeBackoffThrottleBlock({1, 5, 10, 30})) {
  ZOC_LOGI("ZoCScreenAndEnc:%p init", static_cast<void*>(this));
}

// May run on whichever thread drops the last reference, including the capture queue, since a
// queued block holds a strong reference while it works. By now weak_from_this() can no longer be
// locked, so RunOnCaptureQueue and RunOnMain would skip their work; teardown is therefore done
// directly here.
ZoCScreenAndEnc::~ZoCScreenAndEnc() {
  ZOC_LOGI("ZoCScreenAndEnc:%p dealloc", static_cast<void*>(this));
  std::shared_ptr<ZoCScreenCapturerBase> capturer;
  std::shared_ptr<ZoCVideoEncoder> encoder;
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  {
    // The pointers are only moved out under the lock. Stopping happens after it is released,
    // because mutex_ is not recursive and the getters take it too.
    std::lock_guard<std::mutex> lock(mutex_);
    capturer = std::move(capturer_);
    encoder = std::move(videoEncoder_);
    preprocessor = std::move(videoPreproccessor_);
  }
  if (capturer) {
    capturer->stop();
    capturer->setDelegate({});
    capturer->setNotifyDelegate({});
  }
  if (encoder) {
    encoder->stop();
    encoder->setDelegate({});
    encoder->setNotifyDelegate({});
  }
  // The timer and the border window belong to the main queue; a module let
  // go elsewhere hands them over to be dropped there.
  std::shared_ptr<platform::DispatchTimer> timer = std::move(screenTimer_);
  std::shared_ptr<ZoCBorderWindow> border = std::move(borderWindow_);
  if (timer) timer->Cancel();
  if (border) {
    std::shared_ptr<platform::DispatchQueue> main = platform::DispatchQueue::MainQueue();
    if (main->IsCurrent()) {
      border->orderOut();
    } else {
      // The block holds its own reference to the border window, which keeps it alive until the
      // main queue has ordered it out, after this object is gone.
      main->Async([border] { border->orderOut(); });
    }
  }
}

// Queues work without keeping the object alive: the weak pointer is locked when the block runs,
// and the work is dropped if the object has gone. Even a call made on the capture queue is queued
// rather than run inline, so it runs after the work already waiting.
void ZoCScreenAndEnc::RunOnCaptureQueue(std::function<void(ZoCScreenAndEnc&)> work) {
  std::weak_ptr<ZoCScreenAndEnc> weak = weak_from_this();
  captureQueue_->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Waits for the work to finish. On the capture queue itself it runs inline, because a Sync onto
// the serial queue from one of its own blocks would wait for a block that cannot start until the
// current one ends.
void ZoCScreenAndEnc::RunOnCaptureQueueAndWait(const std::function<void()>& work) {
  if (captureQueue_->IsCurrent()) {
    work();
    return;
  }
  captureQueue_->Sync(work);
}

// The same weak hand-over as RunOnCaptureQueue, for the main queue. It is asynchronous even when
// called on the main queue.
void ZoCScreenAndEnc::RunOnMain(std::function<void(ZoCScreenAndEnc&)> work) {
  std::weak_ptr<ZoCScreenAndEnc> weak = weak_from_this();
  platform::DispatchQueue::MainQueue()->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Returns a strong reference, or null once the delegate is gone, so callers test it. The reference
// keeps the delegate alive during the call, which is made with mutex_ released so that the
// delegate may call the getters here.
std::shared_ptr<ScreenCaptureDelegate> ZoCScreenAndEnc::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void ZoCScreenAndEnc::setDelegate(std::weak_ptr<ScreenCaptureDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void ZoCScreenAndEnc::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(delegate);
}

// Hands out a reference rather than exposing the member, so a caller can go on using this capturer
// while switchToNewCapturer replaces it. Null when no capturer is set.
std::shared_ptr<ZoCScreenCapturerBase> ZoCScreenAndEnc::capturer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturer_;
}

std::shared_ptr<ZoCVideoEncoder> ZoCScreenAndEnc::videoEncoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoEncoder_;
}

std::shared_ptr<ZoCVideoPreprocessorEx> ZoCScreenAndEnc::videoPreproccessor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoPreproccessor_;
}

std::shared_ptr<ZoCRenderView> ZoCScreenAndEnc::renderView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renderView_;
}

std::shared_ptr<platform::Image> ZoCScreenAndEnc::watermark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watermark_;
}

ZoRect ZoCScreenAndEnc::cropRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cropRect_;
}

ZoSize ZoCScreenAndEnc::videoSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSize_;
}

std::set<int64_t> ZoCScreenAndEnc::excludedWindowIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return excludedWindowIds_;
}

std::set<int64_t> ZoCScreenAndEnc::includedWindowIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return includedWindowIds_;
}

void ZoCScreenAndEnc::startVideoCapture() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) { self._startVideoCapture(); });
}

void ZoCScreenAndEnc::stopVideoCapture() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) { self._stopVideoCapture(kReasonCaller); });
}

void ZoCScreenAndEnc::pauseCapture() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) { self._pauseCapture(kReasonCaller); });
}

void ZoCScreenAndEnc::resumeCapture() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) { self._resumeCapture(kReasonCaller); });
}

void ZoCScreenAndEnc::stopAll() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) { self._stop(); });
}

// ---- source and capture settings ----

void ZoCScreenAndEnc::setVideoInputSource(int64_t source) {
  // The source is stored on the queue, and updateScreenCapturerType then decides whether it calls
  // for another capturer. If the kind changes, switchToNewCapturer also starts capture.
  RunOnCaptureQueue([source](ZoCScreenAndEnc& self) {
    self.videoInputSource_ = source;
    self.updateScreenCapturerType();
  });
}

void ZoCScreenAndEnc::setDisplayID(int64_t id) {
  RunOnCaptureQueue([id](ZoCScreenAndEnc& self) {
    self.displayID_ = id;
    // The value is stored first, then passed to a capturer if there is one. With none yet,
    // applyScreenCaptureSettings delivers the stored value when one is made; the setters below
    // follow the same pattern.
    if (auto capturer = self.capturer()) capturer->setDisplayID(id);
  });
}

void ZoCScreenAndEnc::setCropRect(ZoRect rect) {
  RunOnCaptureQueue([rect](ZoCScreenAndEnc& self) {
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.cropRect_ = rect;
    }
    if (auto capturer = self.capturer()) capturer->setCropRect(rect);
  });
}

void ZoCScreenAndEnc::setCapturesCursor(bool captures) {
  RunOnCaptureQueue([captures](ZoCScreenAndEnc& self) {
    self.capturesCursor_ = captures;
    if (auto capturer = self.capturer()) capturer->setCapturesCursor(captures);
  });
}

void ZoCScreenAndEnc::setCapturesMouseClicks(bool captures) {
  RunOnCaptureQueue([captures](ZoCScreenAndEnc& self) {
    self.capturesMouseClicks_ = captures;
    if (auto capturer = self.capturer()) capturer->setCapturesMouseClicks(captures);
  });
}

void ZoCScreenAndEnc::setStreamType(int32_t type) {
  RunOnCaptureQueue([type](ZoCScreenAndEnc& self) {
    self.streamType_ = type;
    if (auto capturer = self.capturer()) capturer->setStreamType(type);
  });
}

void ZoCScreenAndEnc::setVideoFPS(int32_t fps) {
  RunOnCaptureQueue([fps](ZoCScreenAndEnc& self) {
    self.videoFPS_ = fps;
    // The clamp comes before the cast because a negative rate would wrap: -1 would become
    // 4294967295, where the clamp gives 0.
    if (auto capturer = self.capturer()) capturer->setMaxFPS(static_cast<uint32_t>(std::max(fps, 0)));
    self.restartEncoder();
  });
}

void ZoCScreenAndEnc::setVideoSize(ZoSize size) {
  RunOnCaptureQueue([size](ZoCScreenAndEnc& self) {
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.videoSize_ = size;
    }
    if (auto capturer = self.capturer()) capturer->setVideoSize(size);
    self.restartEncoder();
  });
}

// Shared body of the excluded-window calls. The change runs with mutex_ held, so it must not call
// the getters, which lock the same mutex. The set is copied so that the capturer is called after
// the lock is released.
void ZoCScreenAndEnc::ChangeExcludedWindows(std::function<void(std::set<int64_t>&)> change) {
  RunOnCaptureQueue([change = std::move(change)](ZoCScreenAndEnc& self) {
    std::set<int64_t> ids;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      change(self.excludedWindowIds_);
      ids = self.excludedWindowIds_;
    }
    // Only a filtered capturer takes this list. If the change turns a plain display capture into a
    // filtered one, the cast fails here and the new capturer gets the list from
    // applyScreenCaptureSettings during the switch below.
    if (auto filtered = std::dynamic_pointer_cast<ZoCFilteredScreenCapturer>(self.capturer())) {
      filtered->setExcludedWindowIds(SaeWindowSet(ids));
    }
    self.updateScreenCapturerType();
  });
}

// Shared body of the included-window calls. As with the excluded set, the change runs under mutex_
// and must not lock it again.
void ZoCScreenAndEnc::ChangeIncludedWindows(std::function<void(std::set<int64_t>&)> change) {
  RunOnCaptureQueue([change = std::move(change)](ZoCScreenAndEnc& self) {
    std::set<int64_t> ids;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      change(self.includedWindowIds_);
      ids = self.includedWindowIds_;
    }
    // The kind first: a capturer made for the new list gets it as well.
    self.updateScreenCapturerType();
    // The capturer is looked up after the switch. When the first window is added to an empty list
    // under the window source, the earlier capturer is of another kind and the cast would fail on
    // it; applyScreenCaptureSettings does not pass on this list.
    if (auto included = std::dynamic_pointer_cast<ZoCIncludedWindowCapturer>(self.capturer())) {
      included->setIncludedWindowIds(SaeWindowSet(ids));
    }
  });
}

void ZoCScreenAndEnc::addExcludedWindow(int64_t id) {
  ChangeExcludedWindows([id](std::set<int64_t>& ids) { ids.insert(id); });
}

void ZoCScreenAndEnc::removeExcludedWindow(int64_t id) {
  ChangeExcludedWindows([id](std::set<int64_t>& ids) { ids.erase(id); });
}

void ZoCScreenAndEnc::removeAllExcludedWindows() {
  ChangeExcludedWindows([](std::set<int64_t>& ids) { ids.clear(); });
}

void ZoCScreenAndEnc::addIncludedShareWindow(int64_t id) {
  ChangeIncludedWindows([id](std::set<int64_t>& ids) { ids.insert(id); });
}

void ZoCScreenAndEnc::removeIncludedShareWindow(int64_t id) {
  ChangeIncludedWindows([id](std::set<int64_t>& ids) { ids.erase(id); });
}

void ZoCScreenAndEnc::removeAllIncludedShareWindows() {
  ChangeIncludedWindows([](std::set<int64_t>& ids) { ids.clear(); });
}

// ---- capturer choice ----

void ZoCScreenAndEnc::updateScreenCapturerType() {
  int64_t type = kCapturerNone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoInputSource_ == kSourceWindows) {
      type = includedWindowIds_.empty() ? kCapturerWindow : kCapturerIncludedWindows;
    } else if (videoInputSource_ == kSourceDisplay) {
      type = excludedWindowIds_.empty() ? kCapturerDisplay : kCapturerFilteredDisplay;
    }
  }
  // The exchange stores the new kind and yields the earlier one in a single step. The new kind has
  // to be stored before the switch, since switchToNewCapturer reads it from the member.
  if (screenCapturerType_.exchange(type) == type) return;
  switchToNewCapturer();
}

// The capturers are created with captureQueue_, the same queue that runs the settings. Returns
// null for kCapturerNone or an unknown kind, so users of capturer_ must test it.
std::shared_ptr<ZoCScreenCapturerBase> ZoCScreenAndEnc::createNewCapturer(int64_t type) {
  switch (type) {
    case kCapturerDisplay: return ZoCScreenCapturer::Create(captureQueue_);
    case kCapturerFilteredDisplay: return ZoCFilteredScreenCapturer::Create(captureQueue_);
    case kCapturerWindow: return ZoCWindowCapturer::Create(captureQueue_);
    case kCapturerIncludedWindows: return ZoCIncludedWindowCapturer::Create(captureQueue_);
    default: return nullptr;
  }
}

// Replaces the capturer, carries the stored settings over and starts it. Settings are applied
// before _startVideoCapture so that the new capturer is configured when it starts. If the share
// was already running, the delegate gets no second start event.
void ZoCScreenAndEnc::switchToNewCapturer() {
  std::shared_ptr<ZoCScreenCapturerBase> old;
  std::shared_ptr<ZoCScreenCapturerBase> fresh = createNewCapturer(screenCapturerType_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(capturer_);
    capturer_ = fresh;
  }
  if (old) {
    old->stop();
    // Delegates are cleared as well as the capturer stopped, because another holder of a reference
    // could keep the old capturer alive, and it must not go on reporting here.
    old->setDelegate({});
    old->setNotifyDelegate({});
  }
  applyScreenCaptureSettings();
  _startVideoCapture();
  restartEncoder();
}

// Replays the stored settings into a fresh capturer, since the individual setters reach only the
// one that exists when they run. A new capture setting has to be added here too, or it is lost
// when the capturer kind changes.
void ZoCScreenAndEnc::applyScreenCaptureSettings() {
  std::shared_ptr<ZoCScreenCapturerBase> capturer = this->capturer();
  if (!capturer) return;
  ZoRect crop;
  ZoSize size;
  std::set<int64_t> excluded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    crop = cropRect_;
    size = videoSize_;
    excluded = excludedWindowIds_;
  }
  capturer->setID(getID());
  capturer->setDisplayID(displayID_);
  capturer->setCropRect(crop);
  capturer->setCapturesCursor(capturesCursor_);
  capturer->setCapturesMouseClicks(capturesMouseClicks_);
  capturer->setMaxFPS(static_cast<uint32_t>(std::max(videoFPS_.load(), 0)));
  capturer->setVideoSize(size);
  capturer->setStreamType(streamType_);
  if (auto filtered = std::dynamic_pointer_cast<ZoCFilteredScreenCapturer>(capturer)) {
    filtered->setExcludedWindowIds(SaeWindowSet(excluded));
  }
}

// ---- capture start, stop, pause ----

void ZoCScreenAndEnc::startVideoPreprocessor() {
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoPreproccessor_) return;
    videoPreproccessor_ = ZoCVideoPreprocessorEx::init();
    preprocessor = videoPreproccessor_;
  }
  preprocessor->setDelegate(shared_from_this());
  preprocessor->setNotify(shared_from_this());
  // A format, id or watermark set before the preprocessor existed had nothing to be applied to, so
  // they are applied now.
  preprocessor->setCustomRenderOutputFormat(customRenderFormat_);
  const std::string id = getID();
  if (!id.empty()) preprocessor->setID(id);
  ApplyWatermark();
}

// Also runs on each capturer switch, so its steps tolerate repetition. The preprocessor comes
// first because capturerDidCaptureFrame drops frames without one, and the delegates are set before
// start() so that the first frame has a receiver.
void ZoCScreenAndEnc::_startVideoCapture() {
  startVideoPreprocessor();
  if (auto capturer = this->capturer()) {
    capturer->setDelegate(weak_from_this());
    capturer->setNotifyDelegate(weak_from_this());
    capturer->start();
  }
  RunOnMain([](ZoCScreenAndEnc& self) { self.StartScreenTimer(); });
  // Skipped while already pushing: _start would otherwise stop the running encoder and report the
  // stream's status again on each capturer switch.
  if (!isPushing_) _start();
  // exchange returns the earlier value, so the delegate hears of a start only when the state goes
  // from stopped to running.
  if (!isRunning_.exchange(true)) {
    if (auto delegate = this->delegate()) delegate->onScreenShareStart();
  }
}

// Reached both from the caller's stop and from capturerDidStopCapture. If both happen, the
// exchange on isRunning_ lets only the first one report, with its own reason.
void ZoCScreenAndEnc::_stopVideoCapture(int32_t reason) {
  if (auto capturer = this->capturer()) {
    capturer->stop();
    capturer->setDelegate({});
    capturer->setNotifyDelegate({});
  }
  RunOnMain([](ZoCScreenAndEnc& self) { self.StopScreenTimer(); });
  if (isRunning_.exchange(false)) {
    if (auto delegate = this->delegate()) delegate->onScreenShareStop(reason);
  }
}

// Unlike a stop, this keeps the capturer's delegates, the timer and isPushing_. That is why
// _resumeCapture only has to start the capturer: the next processed frame reaches encodeFrame,
// which starts the encoder again.
void ZoCScreenAndEnc::_pauseCapture(int32_t reason) {
  if (auto capturer = this->capturer()) capturer->stop();
  stopEncoder();
  if (auto delegate = this->delegate()) delegate->onScreenSharePause(reason);
}

void ZoCScreenAndEnc::_resumeCapture(int32_t reason) {
  if (auto capturer = this->capturer()) capturer->start();
  if (auto delegate = this->delegate()) delegate->onScreenShareResume(reason);
}

void ZoCScreenAndEnc::AddEventMsg(int eventId, uint32_t param1, uint32_t param2) {
  ZoCEventRecorderProxy::addEventMsg(kLocalUserId, eventId, param1, param2, "", streamType_);
}

// Opens the gate for encodeFrame and reports the planned encoder kind, size and bitrate. No
// encoder is made here; the first processed frame does that in startEncoder. If pushing is already
// on, it is stopped first. The result is always 0.
int32_t ZoCScreenAndEnc::_start() {
  if (isPushing_) _stop();
  isPushing_ = true;
  const uint16_t key2 = static_cast<uint16_t>(streamType_.load());
  const ZoSize size = videoSize();
  setStatusValue(int64_t{SelectedEncoderType()}, ZoCCaptureAndEnc::kStatusEncoderType, key2);
  AddEventMsg(ZoCCaptureAndEnc::kMsgEncoderKind, enableVideoHWAcceleration_ ? 1 : 0, ZoCCaptureAndEnc::kNoParam);
  setStatusValue(ZoCCaptureAndEnc::PackedStatusSize(size), ZoCCaptureAndEnc::kStatusEncodeSize, key2);
  setStatusValue(int64_t{videoBitrate_}, ZoCCaptureAndEnc::kStatusBitrate);
  AddEventMsg(ZoCCaptureAndEnc::kMsgEncodeSize, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
  return 0;
}

// Ends encoding but does not stop the capturer. Frames that still arrive can reach the preview and
// snapshots, while encodeFrame drops them because isPushing_ is false.
void ZoCScreenAndEnc::_stop() {
  stopEncoder();
  if (auto view = renderView()) view->resetStats();
  isPushing_ = false;
}

// ---- encoder settings ----

void ZoCScreenAndEnc::setVideoEncodeGop(int64_t seconds) {
  RunOnCaptureQueue([seconds](ZoCScreenAndEnc& self) {
    self.videoEncodeGop_ = seconds;
    self.restartEncoder();
  });
}

void ZoCScreenAndEnc::setRealtimeMode(bool realtime) {
  RunOnCaptureQueue([realtime](ZoCScreenAndEnc& self) {
    self.realtimeMode_ = realtime;
    self.restartEncoder();
  });
}

void ZoCScreenAndEnc::setVideoBitrate(int64_t kbps) {
  RunOnCaptureQueue([kbps](ZoCScreenAndEnc& self) {
    self.videoBitrate_ = kbps;
    // Applied to the existing encoder without a restart. startEncoder sets the stored value again,
    // so an encoder started later has it too.
    if (auto encoder = self.videoEncoder()) encoder->setBitrate(kbps);
  });
}

void ZoCScreenAndEnc::setEnableVideoHWAcceleration(bool enable) {
  RunOnCaptureQueue([enable](ZoCScreenAndEnc& self) {
    bool value = enable;
    // Compared before the fallback below, so a request for the present setting leaves the encoder
    // alone.
    if (self.enableVideoHWAcceleration_ == value) return;
    // Without a software encoder, hardware stays.
    if (!value && !ZoCVideoEncoder::hasEncoder(kSoftwareEncoder)) value = true;
    self.enableVideoHWAcceleration_ = value;
    if (auto encoder = self.videoEncoder()) encoder->setEncoderType(value ? kHardwareEncoder : kSoftwareEncoder);
  });
}

void ZoCScreenAndEnc::setEnableRPS(bool enable) {
  RunOnCaptureQueue([enable](ZoCScreenAndEnc& self) { self.enableRPS_ = enable; });
}

void ZoCScreenAndEnc::setRcMethod(int32_t method) {
  // Only 1 and 2 pass through: 1 stays 1, while 0 or 7 becomes kSaeRcDefault, which is 2. The
  // exchange below restarts the encoder only when the resulting value differs from the stored one.
  const int32_t value = method == 1 || method == 2 ? method : kSaeRcDefault;
  RunOnCaptureQueue([value](ZoCScreenAndEnc& self) {
    if (self.rcMethod_.exchange(value) != value) self.restartEncoder();
  });
}

void ZoCScreenAndEnc::setIsAnnexB(bool annexB) {
  RunOnCaptureQueue([annexB](ZoCScreenAndEnc& self) { self.isAnnexB_ = annexB; });
}

void ZoCScreenAndEnc::setQP(int32_t minQP, int32_t maxQP) {
  RunOnCaptureQueue([minQP, maxQP](ZoCScreenAndEnc& self) {
    self.minQP_ = minQP;
    self.maxQP_ = maxQP;
    self.restartEncoder();
  });
}

void ZoCScreenAndEnc::restartIDR() {
  RunOnCaptureQueue([](ZoCScreenAndEnc& self) {
    if (auto encoder = self.videoEncoder()) encoder->restartIDR();
  });
}

void ZoCScreenAndEnc::setRPSRefBitmap(int64_t frameIndex, uint16_t bitmap, int64_t recvTimestamp) {
  RunOnCaptureQueue([frameIndex, bitmap, recvTimestamp](ZoCScreenAndEnc& self) {
    // Reference feedback is dropped while RPS is switched off, and also when no encoder exists
    // yet.
    if (!self.enableRPS_) return;
    if (auto encoder = self.videoEncoder()) {
      encoder->setRPSRefBitmap(static_cast<uint64_t>(frameIndex), bitmap, static_cast<uint64_t>(recvTimestamp));
    }
  });
}

// Applies a quality decision to the main stream; other stream types are ignored. A new size, say
// 1280x720 in place of 1920x1080, is stored, sent to the capturer and restarts the encoder; with
// the same size only rate and bitrate change. These two go to the encoder alone, so videoFPS_ and
// videoBitrate_ keep the configured values, which startEncoder uses for its next start.
void ZoCScreenAndEnc::setVideoQosWithFps(int64_t fps, int64_t kbps, int32_t totalKbps, ZoSize size,
                                         uint32_t streamType) {
  RunOnCaptureQueue([fps, kbps, totalKbps, size, streamType](ZoCScreenAndEnc& self) {
    if (streamType != static_cast<uint32_t>(kMainStream)) return;
    const ZoSize current = self.videoSize();
    if (size.width != current.width || size.height != current.height) {
      {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.videoSize_ = size;
      }
      if (auto capturer = self.capturer()) capturer->setVideoSize(size);
      self.restartEncoder();
    }
    if (auto encoder = self.videoEncoder()) {
      encoder->setEncodeFps(static_cast<int32_t>(fps));
      encoder->setBitrateFromQos(kbps, totalKbps);
    }
  });
}

void ZoCScreenAndEnc::setVideoQosWithIDRFps(int64_t fps) {
  RunOnCaptureQueue([fps](ZoCScreenAndEnc& self) {
    // Kept because no encoder may exist yet; startEncoder passes it on when it creates one.
    self.idrFps_ = static_cast<int32_t>(fps);
    if (auto encoder = self.videoEncoder()) encoder->setEncodeIdrFpsFromQos(static_cast<int32_t>(fps));
  });
}

void ZoCScreenAndEnc::enableNearestRPS(int64_t mode) {
  RunOnCaptureQueue([mode](ZoCScreenAndEnc& self) {
    if (auto encoder = self.videoEncoder()) encoder->enableNearestRPS(static_cast<int32_t>(mode));
  });
}

void ZoCScreenAndEnc::lockOutput(bool lock) {
  // While set, willAddWatermark skips the preview and encodeFrame skips encoding. Capture,
  // snapshots and onRenderVideoFrame carry on.
  RunOnCaptureQueue([lock](ZoCScreenAndEnc& self) { self.lockOutput_ = lock; });
}

// ---- preview, custom rendering, snapshots ----

void ZoCScreenAndEnc::setRenderContainerView(const std::shared_ptr<platform::View>& container) {
  RunOnMain([container](ZoCScreenAndEnc& self) { self.SetPreviewOnMain(container); });
}

// Must run on the main queue, as it changes the view tree. It builds a surface of the container's
// size, configures a render view on it and then swaps that in for the earlier one. A null
// container just removes the preview.
void ZoCScreenAndEnc::SetPreviewOnMain(const std::shared_ptr<platform::View>& container) {
  std::shared_ptr<ZoCRenderView> earlier;
  std::shared_ptr<ZoCRenderView> view;
  if (container) {
    // A container backed by a native window gets a window surface on that same window; other kinds
    // get an offscreen surface of their own kind.
    std::shared_ptr<platform::View> surface =
        container->kind() == platform::View::Kind::kWindow
            ? platform::View::CreateWindow(container->native_window(), container->width(), container->height(),
                                           container->scale())
            : platform::View::CreateOffscreen(container->kind(), container->width(), container->height(),
                                              container->scale());
    view = ZoCRenderView::initWithFrame(surface);
    view->setDelegate(shared_from_this());
    view->setNotifyDelegate(shared_from_this());
    view->setID(getID());
    view->setRenderMode(renderMode_);
    // On top of everything the container holds.
    container->AddSubview(surface, platform::View::Place::kAbove);
  }
  {
    // Published only once fully set up, because willAddWatermark picks up renderView_ for each
    // frame and may do so from another thread. After the swap it finds the new view, and the
    // earlier one can be detached.
    std::lock_guard<std::mutex> lock(mutex_);
    earlier = std::move(renderView_);
    renderView_ = view;
  }
  // The earlier preview would otherwise stay in its container with its last
  // picture frozen.
  if (earlier && earlier != view) {
    if (auto surface = earlier->platformView()) surface->RemoveFromSuperview();
    earlier->setNotifyDelegate(nullptr);
    earlier->setDelegate(nullptr);
  }
}

void ZoCScreenAndEnc::setRenderMode(int64_t mode) {
  // Stored before the lookup, so that a preview built later by SetPreviewOnMain takes the same
  // mode.
  renderMode_ = mode;
  if (auto view = renderView()) view->setRenderMode(mode);
}

void ZoCScreenAndEnc::setCustomRenderFormat(int64_t format) {
  RunOnCaptureQueue([format](ZoCScreenAndEnc& self) {
    self.customRenderFormat_ = format;
    if (auto preprocessor = self.videoPreproccessor()) preprocessor->setCustomRenderOutputFormat(format);
  });
}

// A request for the view is answered at once with null on the calling thread. Any other source
// registers the callback with the snapshot manager, which didProcessFrame feeds. If this object is
// gone before the queued block runs, the completion is not called.
void ZoCScreenAndEnc::snapshotFrom(uint32_t source, ZoCSnapshotManager::SnapshotBlock completion) {
  if (!completion) return;
  if (source == kSnapshotFromView) {
    completion(nullptr);
    return;
  }
  RunOnCaptureQueue([completion = std::move(completion)](ZoCScreenAndEnc& self) mutable {
    std::shared_ptr<ZoCSnapshotManager> manager;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      // Made on the first request, so until then didProcessFrame finds no manager and skips the
      // snapshot step.
      if (!self.snapshotManager_) self.snapshotManager_ = ZoCSnapshotManager::initWithThreadSafeMode();
      manager = self.snapshotManager_;
    }
    manager->addSnapshotCallback(std::move(completion), self.captureQueue_);
  });
}

void ZoCScreenAndEnc::setID(const std::string& id) {
  // Set on the calling thread, ahead of the queued block, which only updates parts that already
  // exist. Parts made later read getID() when they are set up.
  ZoCModule::setID(id);
  RunOnCaptureQueue([id](ZoCScreenAndEnc& self) {
    if (auto encoder = self.videoEncoder()) encoder->setID(id);
    if (auto preprocessor = self.videoPreproccessor()) preprocessor->setID(id);
    if (auto capturer = self.capturer()) capturer->setID(id);
    if (auto view = self.renderView()) view->setID(id);
  });
}

// ---- the frame path ----

void ZoCScreenAndEnc::capturerDidCaptureFrame(ZoCCapturer* /*capturer*/, const ZoSVFrame& frame) {
  if (isPausingOnWindowFrameChange_) return;
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor = videoPreproccessor();
  if (!preprocessor || frame.sampleBuffer == nullptr) return;
  preprocessor->processFrame(std::make_shared<ZoSVFrame>(frame),
                             enableVideoHWAcceleration_ ? kSaeFormatNV12 : kSaeFormatI420);
  addWartMark();
}

// The capturer paused by itself, so only the encoder is stopped here, unlike _pauseCapture. After
// it resumes, the next processed frame starts the encoder again.
void ZoCScreenAndEnc::capturerDidPauseCapture(ZoCCapturer* /*capturer*/) {
  stopEncoder();
  if (auto delegate = this->delegate()) delegate->onScreenSharePause(kReasonCapturer);
}

void ZoCScreenAndEnc::capturerDidResumeCapture(ZoCCapturer* /*capturer*/) {
  if (auto delegate = this->delegate()) delegate->onScreenShareResume(kReasonCapturer);
}

void ZoCScreenAndEnc::capturerDidStopCapture(ZoCCapturer* /*capturer*/) { _stopVideoCapture(kReasonCapturer); }

void ZoCScreenAndEnc::willAddWatermark(ZoSVFrame* frame) {
  if (frame == nullptr || lockOutput_) return;
  if (auto view = renderView()) view->renderVFrame(*frame);
}

// Feeds the processed picture to snapshots and then to the encoder. Snapshots come before the
// checks in encodeFrame, so they work even while output is locked or nothing is being pushed.
void ZoCScreenAndEnc::didProcessFrame(ZoSVFrame* frame) {
  if (frame == nullptr || frame->sampleBuffer == nullptr) return;
  // The frame's buffer is the pre-processor's for the call only.
  auto sample = platform::SampleBuffer::CreateForImageBuffer(frame->sampleBuffer->GetImageBuffer(),
                                                             frame->sampleBuffer->timing());
  if (!sample) return;
  std::shared_ptr<ZoCSnapshotManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = snapshotManager_;
  }
  // Called after mutex_ is released, so a snapshot callback run from here could use the getters
  // without deadlock.
  if (manager) manager->callbackWithSampleBuffer(sample);
  encodeFrame(sample, frame->timeStamp);
}

void ZoCScreenAndEnc::onRenderSampleBuferFrame(ZoSVFrame* frame) {
  if (frame == nullptr) return;
  if (auto delegate = this->delegate()) delegate->onRenderVideoFrame(frame, streamType_);
}

// Gate before the encoder: frames pass only while pushing and not locked. startEncoder is called
// for each frame and returns early when the encoder runs, so any earlier stopEncoder is undone by
// the next frame that passes.
void ZoCScreenAndEnc::encodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestampMs) {
  if (!sample || lockOutput_ || !isPushing_) return;
  startEncoder();
  if (auto encoder = videoEncoder()) encoder->pushSampleBuffer(sample, timestampMs);
}

// Builds the start parameters from the present settings. Frame and GOP numbers carry on from the
// last encoded ones, so a restart does not begin numbering again.
ZoSVideoEncoderParam ZoCScreenAndEnc::encoderParam() const {
  const ZoSize size = videoSize();
  ZoSVideoEncoderParam param;
  param.width = static_cast<uint32_t>(size.width);
  param.height = static_cast<uint32_t>(size.height);
  param.fps = static_cast<uint32_t>(videoFPS_.load());
  // The bitrate is not passed here; startEncoder gives it to the encoder through setBitrate before
  // starting.
  param.bitrate = 0;
  param.gop = static_cast<uint32_t>(videoEncodeGop_.load());
  param.minQP = static_cast<uint32_t>(minQP_.load());
  param.maxQP = static_cast<uint32_t>(maxQP_.load());
  param.profile = kSaeProfileHigh;
  param.rateControl = rcMethod_;
  param.enableBFrame = false;
  param.realTime = true;
  param.annexB = true;
  param.allKeyFrames = false;
  param.enableNalCallback = false;
  param.enableRPS = false;
  // Starts beyond the last encoded frame by a fixed gap: after frame 100 the base is 100 +
  // kFrameIndexGap. The index is cut to 32 bits before the gap is added.
  param.baseFrameIndex = static_cast<uint32_t>(lastEncodedFrameIndex_.load()) + ZoCCaptureAndEnc::kFrameIndexGap;
  param.reservedFlag = false;
  param.reservedCallback = nullptr;
  param.streamType = streamType_;
  // As the main stream the share continues the camera's numbering.
  const uint64_t last = streamType_ == kMainStream ? static_cast<uint64_t>(ZoCCaptureAndEnc::lastEncodedGopIndex())
                                                   : lastEncodedGopIndex_.load();
  param.baseGopIndex = ZoNextBaseGopIndex(last);
  param.enableEncodeCache = false;
  param.reservedWord = 0;
  return param;
}

// Creates the encoder if needed and starts it if it is not running. A stopped encoder stays in
// videoEncoder_ and is used again, so type, id, delegates and bitrate are set on each start. The
// delegates must be in place before startWith, or early packets would have no receiver.
void ZoCScreenAndEnc::startEncoder() {
  std::shared_ptr<ZoCVideoEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoEncoder_) {
      videoEncoder_ = ZoCVideoEncoder::encoder(SelectedEncoderType());
      videoEncoder_->setEncodeIdrFpsFromQos(idrFps_);
    }
    encoder = videoEncoder_;
  }
  if (encoder->isRunning()) return;
  encoder->setEncoderType(SelectedEncoderType());
  encoder->setID(getID());
  encoder->setDelegate(weak_from_this());
  encoder->setNotifyDelegate(weak_from_this());
  encoder->setBitrate(videoBitrate_);

  const uint16_t key2 = static_cast<uint16_t>(streamType_.load());
  // Read back from the encoder, so the status and events below report the kind it states rather
  // than the one requested.
  const int32_t kind = encoder->encoderType();
  const ZoSize size = videoSize();
  setStatusValue(int64_t{kind}, ZoCCaptureAndEnc::kStatusEncoderType, key2);
  AddEventMsg(ZoCCaptureAndEnc::kMsgEncoderKind, kind == kHardwareEncoder ? 1 : 0, ZoCCaptureAndEnc::kNoParam);
  setStatusValue(ZoCCaptureAndEnc::PackedStatusSize(size), ZoCCaptureAndEnc::kStatusEncodeSize, key2);
  // The setting is in seconds and the status in milliseconds: a GOP of 2 is reported as 2000.
  setStatusValue(int64_t{videoEncodeGop_ * 1000}, ZoCCaptureAndEnc::kStatusGopMs, key2);
  setStatusValue(int64_t{enableRPS_ ? 1 : 0}, kSaeStatusRps);
  AddEventMsg(ZoCCaptureAndEnc::kMsgEncodeSize, static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
  ZoCKeyPointReportModule* keyPoints = ZoCKeyPointReportModule::getInstance();
  keyPoints->setLocalQuality(ZoCCaptureAndEnc::kQualityEncoderKind, static_cast<uint32_t>(kind), key2);
  keyPoints->setLocalQuality(ZoCCaptureAndEnc::kQualityEncodeSize, static_cast<uint32_t>(ZoCCaptureAndEnc::PackedStatusSize(size)), key2);

  const ZoSVideoEncoderParam param = encoderParam();
  if (encoder->startWith(&param) == 0) ZOC_LOGI("Init video encoder success");
}

// Stops the encoder but keeps the object for startEncoder to use again. The delegates are cleared
// after stop(), so anything it delivers while stopping still arrives. Does nothing when there is
// no encoder.
void ZoCScreenAndEnc::stopEncoder() {
  auto encoder = videoEncoder();
  if (!encoder) return;
  encoder->stop();
  encoder->setDelegate({});
  encoder->setNotifyDelegate({});
}

// A non-zero code means the packet is not used, even if one is given; the error goes only to the
// throttled log.
void ZoCScreenAndEnc::onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) {
  if (errorCode != 0) {
    encodeErrorLogger_([errorCode](int64_t) { ZOC_LOGE("onEncodeNAL error width code %d", errorCode); });
    return;
  }
  if (packet) onEncNAL(packet);
}

// Saves the final GOP and frame numbers from which encoderParam continues. The main stream's GOP
// number goes to the static value of ZoCCaptureAndEnc, so both modules number one sequence; other
// streams keep theirs in this object.
void ZoCScreenAndEnc::onEncodeFinished(uint32_t /*streamType*/, uint64_t gopIndex, uint64_t rpsFrameIndex) {
  if (streamType_ == kMainStream) {
    ZoCCaptureAndEnc::setLastEncodedGopIndex(static_cast<int64_t>(gopIndex));
  } else {
    lastEncodedGopIndex_ = gopIndex;
  }
  lastEncodedFrameIndex_ = rpsFrameIndex;
}

void ZoCScreenAndEnc::onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) {
  if (!packet) return;
  // Progress is saved per packet, before the delegate is called and even when there is none, so a
  // restart at any point continues from the last packet received.
  if (streamType_ == kMainStream) {
    ZoCCaptureAndEnc::setLastEncodedGopIndex(static_cast<int64_t>(packet->gopIndex));
  } else {
    lastEncodedGopIndex_ = packet->gopIndex;
  }
  lastEncodedFrameIndex_ = packet->frameIndex;
  // Every encoded frame goes out; the delegate is required to take it.
  if (auto delegate = this->delegate()) delegate->onScreenCaptureEncNAL(packet);
}

void ZoCScreenAndEnc::onNotifyEvent(int32_t event, const ZoEventParams& params) {
  // Falls back from hardware to software encoding. Clearing the flag makes capturerDidCaptureFrame
  // ask for I420 from then on, and a repeated failure event causes no further restart until
  // hardware is enabled again. The event is still forwarded below.
  if (event == kEventHardwareEncoderFailed && enableVideoHWAcceleration_) {
    enableVideoHWAcceleration_ = false;
    restartEncoder();
  }
  std::shared_ptr<ZoINotifyDelegate> notify;
  {
    // Only the lookup is locked; the notify delegate is called afterwards and may therefore call
    // back into this object.
    std::lock_guard<std::mutex> lock(mutex_);
    notify = notifyDelegate_.lock();
  }
  if (notify) notify->onNotifyEvent(event, params);
}

}  // namespace zomirel::api
