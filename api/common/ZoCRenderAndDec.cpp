/*
 * Plays the stream of one remote member: it makes and replaces the video decoder, passes decoded
 * pictures to snapshots, the application and the view, and relays audio events through small
 * callback objects. onNALAvaliable builds a decoder when there is none and prompts it; pictures
 * come back through onDecodeFrame, which may in turn replace the decoder or ask for a key frame.
 * decoderMutex_ makes swapping the decoder one step, while mutex_ guards the shared pointers and
 * is released before delegates are called. View changes run on the main queue, and a decoder
 * change asked for from the decode queue is posted there for later.
 */
#include "api/common/ZoCRenderAndDec.h"

#include <cstdio>

#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/NotificationCenter.h"
#include "qumo/src/DownStream/QumoAudioARQRequestSink.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"

namespace zomirel::api {
namespace {

constexpr int32_t kOnlineLogInfo = 2;
constexpr int32_t kBigStream = 2;
constexpr int32_t kEventFrameSize = 4003;
constexpr int32_t kEventFirstFrame = 5007;
// Fills both numeric arguments of the first-frame event, which has no values to carry.
constexpr uint32_t kNoParam = 0xFFFFFFFFu;
constexpr int32_t kQualityWidth = 40002;
constexpr int32_t kQualityHeight = 40003;
constexpr int32_t kQualityFirstFrame = 40022;
constexpr int32_t kQualityDecoderKind = 40026;
constexpr uint32_t kKeyPointRendered = 32004;
constexpr int32_t kEventDecodeError = 2101;
constexpr int32_t kEventDecoderBacklog = 2020;
// The member's audio down stream files its resend sink under stream key 1.
constexpr uint64_t kAudioStreamKey = 1;
// The lag mark: 24 cells across the top row, the sender's UTC time of day in
// units of 10 ms.
constexpr int kLagCells = 24;
// At 240 pixels a cell is 240 / 24 = 10 pixels wide, so the sample taken 240 / 48 = 5 pixels in
// falls at its middle.
constexpr int kLagMinWidth = 240;
constexpr int kLagMinHeight = 10;
// 24 * 60 * 60 seconds of 100 units each; the 24-bit mark can hold up to 16777215, which is more
// than a day.
constexpr int64_t kLagUnitsPerDay = 8640000;
// Cached-statistics keys published by the member's jitter buffers; second
// key 2 whatever the module's stream type.
constexpr uint16_t kStatsKey2 = 2;

}  // namespace

// ---- audio callbacks ----

QumoRemoteAudioStreamDataCallback::QumoRemoteAudioStreamDataCallback(
    std::weak_ptr<ZoIRemoteAudioStreamDelegate> module)
    : module_(std::move(module)) {}

// The locked pointer keeps the module alive for the length of the call; once the module is gone
// the audio data is simply not forwarded.
void QumoRemoteAudioStreamDataCallback::OnRemoteAudioStreamData(AudioFrame& frame, const std::string& memberId) {
  if (auto module = module_.lock()) module->onRemoteStreamPlayoutData(frame, memberId);
}

QumoRemoteAudioEventCallback::QumoRemoteAudioEventCallback(std::weak_ptr<ZoIRemoteAudioEventDelegate> module)
    : module_(std::move(module)) {}

QumoRemoteAudioEventCallback::~QumoRemoteAudioEventCallback() = default;

// Common path of the three events below: each one maps to a module event code, and the event is
// dropped when the module no longer exists.
void QumoRemoteAudioEventCallback::Relay(int64_t code, const std::string& memberId) {
  if (auto module = module_.lock()) module->onNotifyJitterBufferEvent(code, memberId);
}

void QumoRemoteAudioEventCallback::OnFirstAudioFrame(const std::string& memberId) {
  Relay(ZoCRenderAndDec::kEventFirstAudioFrame, memberId);
}

void QumoRemoteAudioEventCallback::OnLoadingBegin(const std::string& memberId) {
  Relay(ZoCRenderAndDec::kEventAudioLoadingStart, memberId);
}

void QumoRemoteAudioEventCallback::OnLoadingEnd(const std::string& memberId) {
  Relay(ZoCRenderAndDec::kEventAudioLoadingFinish, memberId);
}

// Turns a list of missing audio packets into a resend request. The sink is looked up on first use
// and then cached through a weak handle, so the registry is asked again only when the cached one
// has gone.
void QumoRemoteAudioEventCallback::OnNackList(const std::string& memberId,
                                              const std::vector<uint16_t>& sequenceNumbers) {
  if (module_.expired()) return;
  // Declared outside the locked block so that the sink stays held while the request is sent, after
  // mutex_ has been released.
  std::shared_ptr<void> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<SinkManager::ISink> handle = arqSink_.lock();
    // Two steps can fail here: the handle may have expired, or it may exist while its Lock()
    // yields nothing. Both lead to a new lookup.
    sink = handle ? handle->Lock() : nullptr;
    if (!sink) {
      // The member's audio down stream registers while it runs; a restarted
      // one is a new registration.
      std::weak_ptr<SinkManager::ISink> found;
      uint64_t extra = 0;
      // Cleared before the query, so a failed lookup leaves no old handle behind and the next call
      // tries again.
      arqSink_.reset();
      if (SinkManager::GetInstance().QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST, memberId, kAudioStreamKey, &found,
                                               &extra)) {
        arqSink_ = found;
      }
      handle = arqSink_.lock();
      sink = handle ? handle->Lock() : nullptr;
    }
  }
  // The empty-list test comes after the lookup, so even an empty list can refresh the cached
  // handle, though nothing is sent.
  if (!sink || sequenceNumbers.empty()) return;
  // Each number is widened as it stands: 65535 followed by 0 stays 65535 and 0, with no extension
  // across the 16-bit wrap.
  const std::vector<uint32_t> seqs(sequenceNumbers.begin(), sequenceNumbers.end());
  // The cast is not checked at run time: whatever is registered under SINK_AUDIO_SEND_ARQ_REQUEST
  // for this key has to be a QumoAudioARQRequestSink.
  std::static_pointer_cast<QumoAudioARQRequestSink>(sink)->OnSendAudioARQRequest(seqs);
}

// ---- lifecycle ----

std::shared_ptr<ZoCRenderAndDec> ZoCRenderAndDec::init(std::shared_ptr<audio::AudioEngine> engine,
                                                       std::shared_ptr<ZoIRemoteAudioPlay> player) {
  if (!player) player = MakeEngineRemoteAudioPlay(engine);
  if (!engine) engine = audioEngine();
  std::shared_ptr<ZoCRenderAndDec> module(new ZoCRenderAndDec(std::move(engine), std::move(player)));
  std::lock_guard<std::mutex> lock(module->mutex_);
  // The callbacks hold weak pointers to the module, which can be formed only once a shared_ptr
  // owns it. That is why they are made here and not in the constructor.
  module->playoutCallback_ = std::make_shared<QumoRemoteAudioStreamDataCallback>(module);
  module->audioEventCallback_ = std::make_shared<QumoRemoteAudioEventCallback>(module);
  return module;
}

ZoCRenderAndDec::ZoCRenderAndDec(std::shared_ptr<audio::AudioEngine> engine,
                                 std::shared_ptr<ZoIRemoteAudioPlay> player)
    : engine_(std::move(engine)),
      player_(std::move(player)),
      renderStats_(ZoCRenderStats::Create()),
      decodeQueue_(platform::DispatchQueue::CreateSerial(kDecodeQueueLabel)),
      keyPoints_(ZoCKeyPointReportModule::getInstance()) {
  // Default blocking threshold, in force until setVideoBlockThreshold replaces it.
  renderStats_->setBlockThreshold(kBlockThresholdMs);
  ZOC_LOGI("ZoCRenderAndDec:%p init", static_cast<void*>(this));
}

ZoCRenderAndDec::~ZoCRenderAndDec() {
  ZOC_LOGI("ZoCRenderAndDec:%p dealloc", static_cast<void*>(this));
  // Zero means that no container is being observed.
  if (containerObserver_ != 0) platform::NotificationCenter::Default().RemoveObserver(containerObserver_);
  std::shared_ptr<ZoCVideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    decoder = std::move(videoDecoder_);
  }
  // The decoder is moved out under the lock and stopped outside it; the delegates are cleared
  // first so that stopping does not report back to an object being destroyed.
  if (decoder) {
    decoder->setDelegate({});
    decoder->setNotifyDelegate({});
    decoder->stop();
  }
}

int32_t ZoCRenderAndDec::startForRealTimePlay(bool realtime) {
  isPlaying_ = true;
  // Has to be reset before recreateDecoder, because createDecoder chooses the decoder kind from
  // it. If the stream turns out to be HEVC, onNALAvaliable swaps the decoder at the first such
  // frame.
  isHevc_ = false;
  frameDecErrCount_ = 0;
  recreateDecoder();
  StartRemoteAudio(realtime);
  return 0;
}

// The video half of startForRealTimePlay: remote audio is not started and the decode failure count
// carries on.
void ZoCRenderAndDec::startVideo() {
  isPlaying_ = true;
  isHevc_ = false;
  recreateDecoder();
}

// Releases the decoder and nothing else: isPlaying_, the remote audio and the attached view stay
// as they are.
void ZoCRenderAndDec::stopVideo() { releaseDecoder(); }

void ZoCRenderAndDec::stopKeepLastFrame(bool keep) {
  StopRemoteAudio();
  isPlaying_ = false;
  releaseDecoder();
  // With keep set, the view stays attached to its container. Without it, the removal runs at once
  // on the main queue and is posted from elsewhere, so it may still be pending when this returns.
  if (!keep) removeRender();
}

void ZoCRenderAndDec::stop() {
  stopKeepLastFrame(false);
  isHevc_ = false;
}

// ---- configuration ----

void ZoCRenderAndDec::setID(const std::string& id) {
  renderStats_->setID(id);
  if (auto view = renderView()) view->setID(id);
  std::weak_ptr<ZoCRenderAndDec> weak = weak_from_this();
  // The decoder is looked up when the task runs, not when it is posted, so one that was replaced
  // in between still gets the id.
  decodeQueue_->Async([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    if (auto decoder = self->videoDecoder()) decoder->updateUserID(id);
  });
  ZoCModule::setID(id);
}

void ZoCRenderAndDec::setStreamType(int32_t type) {
  // The exchange stores the type and tells in one step whether it changed, so setting the same
  // type again touches neither view nor decoder.
  if (streamType_.exchange(type) == type) return;
  if (auto view = renderView()) view->setStreamType(type);
  renderStats_->setStreamType(type);
  // A decoder made before the type was known files its sink under the new
  // one, so frames of the stream reach it.
  if (auto decoder = videoDecoder()) decoder->setStreamType(type);
}

// This is the base rotation. onDecodeFrame adds the turn carried by each frame on top without
// changing the stored value, so frame turns never add up.
void ZoCRenderAndDec::setRotation(int64_t rotation) {
  rotation_ = rotation;
  if (auto view = renderView()) view->setRotation(rotation);
}

void ZoCRenderAndDec::setRenderMode(int64_t mode) {
  renderMode_ = mode;
  if (auto view = renderView()) view->setRenderMode(mode);
}

void ZoCRenderAndDec::enableMirror(bool mirror) {
  isMirrorEnabled_ = mirror;
  if (auto view = renderView()) view->setMirror(mirror);
}

void ZoCRenderAndDec::setEnableSortFrame(bool enable) {
  if (enableSortFrame_.exchange(enable) == enable) return;
  // Sorting is fixed when the decoder is made, so a running one must be rebuilt. With no decoder
  // the flag is just stored, and the next createDecoder reads it.
  if (videoDecoder()) recreateDecoder();
}

void ZoCRenderAndDec::setEnableVideoHWAcceleration(bool enable) {
  if (enableVideoHWAcceleration_.exchange(enable) == enable) return;
  // The flag decides between the hardware and software kinds in createDecoder, so it too takes
  // effect on a running stream only through a rebuild.
  if (videoDecoder()) recreateDecoder();
}

void ZoCRenderAndDec::setPixelFormat(int64_t format) {
  if (pixelFormat_.exchange(format) == format) return;
  // Unlike the two settings above, the output format can be switched on the running decoder.
  if (auto decoder = videoDecoder()) decoder->setI420Out(format == kPixelFormatI420);
}

void ZoCRenderAndDec::setVideoBlockThreshold(int32_t ms) { renderStats_->setBlockThreshold(ms); }

void ZoCRenderAndDec::setEnableLagDetection(bool enable) {
  enableLagDetection_ = enable;
  // Overwrites the last measured lag with -1, the same value LagFromTopRow gives for no reading,
  // so an old number does not linger in the status.
  if (!enable) setStatusValue(int64_t{-1}, kStatusLag);
}

void ZoCRenderAndDec::setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void ZoCRenderAndDec::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(delegate);
}

void ZoCRenderAndDec::setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  customRenderDelegate_ = std::move(delegate);
}

void ZoCRenderAndDec::setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioPlayDataDelegate_ = std::move(delegate);
}

// The pointer is bare and not owned, so the module must outlive its use here. A view receives it
// when it is attached.
void ZoCRenderAndDec::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  renderStats_->SetKeyPointModule(module);
  std::lock_guard<std::mutex> lock(mutex_);
  keyPoints_ = module;
}

// Returns a copy made under the lock, so the caller can go on using the decoder after mutex_ is
// released, even if another thread replaces it meanwhile.
std::shared_ptr<ZoCVideoDecoder> ZoCRenderAndDec::videoDecoder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoDecoder_;
}

std::shared_ptr<ZoCRenderView> ZoCRenderAndDec::renderView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renderView_;
}

std::shared_ptr<ZoCSnapshotManager> ZoCRenderAndDec::snapshotManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshotManager_;
}

std::shared_ptr<QumoRemoteAudioStreamDataCallback> ZoCRenderAndDec::playoutCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playoutCallback_;
}

std::shared_ptr<QumoRemoteAudioEventCallback> ZoCRenderAndDec::audioEventCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioEventCallback_;
}

ZoSize ZoCRenderAndDec::videoSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSize_;
}

// ---- decoder ----

void ZoCRenderAndDec::createDecoder() {
  int64_t kind = 0;
  {
    // Recursive because recreateDecoder and the software fallback in onDecodeFrame already hold it
    // when they call this.
    std::lock_guard<std::recursive_mutex> guard(decoderMutex_);
    // An existing decoder is kept as it is, which lets onNALAvaliable call this for every frame.
    // The key frame request and the report below are skipped as well.
    if (videoDecoder()) return;
    const bool hardware = enableVideoHWAcceleration_;
    const bool hevc = isHevc_;
    const int32_t type = streamType_;
    const uint16_t key2 = static_cast<uint16_t>(type);
    // HEVC always takes the hardware kind, even with hardware acceleration turned off, since the
    // software decoder handles H.264 only.
    kind = hardware || hevc ? ZoCVideoDecoder::kHardwareDecoder : ZoCVideoDecoder::kSoftwareDecoder;
    // The status is 3 for HEVC, 1 for hardware H.264 and 0 for software, so it tells apart two
    // cases that share one decoder kind.
    setStatusValue(int64_t{hevc ? 3 : (hardware ? 1 : 0)}, kStatusDecoderKind, key2);
    std::shared_ptr<ZoCVideoDecoder> decoder = ZoCVideoDecoder::initBy(kind, enableSortFrame_, decodeQueue_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      videoDecoder_ = decoder;
    }
    decoder->setStreamType(type);
    decoder->updateUserID(getID());
    decoder->setDelegate(weak_from_this());
    decoder->setNotifyDelegate(weak_from_this());
    decoder->setI420Out(false);
    if (pixelFormat_ == kPixelFormatI420) decoder->setI420Out(true);
    decoder->start(hevc);
  }
  // Goes straight to the delegate, past the interval check in requestKeyFrame: a new decoder has
  // no reference pictures, however recently a key frame was asked for.
  RequestKeyFrameFromDelegate();
  ReportRemoteQuality(kQualityDecoderKind, static_cast<uint64_t>(kind));
}

// Detaches the decoder under both locks, then stops it with this function's own locks released.
// Calling it without a decoder only resets the stored size.
void ZoCRenderAndDec::releaseDecoder() {
  std::shared_ptr<ZoCVideoDecoder> decoder;
  {
    std::lock_guard<std::recursive_mutex> guard(decoderMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    decoder = std::move(videoDecoder_);
    // Back to zero, so the first picture of the next decoder counts as a size change and its
    // dimensions are reported again.
    videoSize_ = ZoSize{};
  }
  if (!decoder) return;
  // The delegates go before stop(), so that output of the old decoder is not taken for that of its
  // successor.
  decoder->setDelegate({});
  decoder->setNotifyDelegate({});
  decoder->stop();
  // The facade's stop runs on the decode queue and needs the facade there.
  decodeQueue_->Async([decoder] { (void)decoder; });
}

void ZoCRenderAndDec::recreateDecoder() {
  // Held across both calls, so no other thread can create a decoder with old settings between the
  // release and the creation.
  std::lock_guard<std::recursive_mutex> guard(decoderMutex_);
  releaseDecoder();
  createDecoder();
}

// Runs work that replaces the decoder at a point where the decoder is not on the call stack: at
// once from other threads, as a later task when already on the decode queue.
void ZoCRenderAndDec::AfterCurrentDecode(std::function<void(ZoCRenderAndDec&)> work) {
  if (!decodeQueue_->IsCurrent()) {
    work(*this);
    return;
  }
  // On the decode queue the call comes from inside the decoder's own output:
  // the decoder is stopped only once it has returned.
  std::weak_ptr<ZoCRenderAndDec> weak = weak_from_this();
  // The weak pointer keeps a queued task from prolonging the module's life; if the module is gone,
  // the work is dropped.
  decodeQueue_->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ZoCRenderAndDec::RequestKeyFrameFromDelegate() {
  std::shared_ptr<ZoIRenderAndDecDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  // Called with mutex_ released, so the delegate may call back into this object without a deadlock
  // on it.
  if (delegate) delegate->onRequestKeyFrame(getID(), streamType_);
}

// The rate-limited way to ask for a key frame, used after errors and backlogs: calls within
// kKeyFrameIntervalMs of the last accepted one do nothing.
void ZoCRenderAndDec::requestKeyFrame() {
  const uint64_t now = zof_gettickcount();
  uint64_t last = lastReqKeyFrameMS_.load();
  do {
    if (now - last < kKeyFrameIntervalMs) return;
  } while (!lastReqKeyFrameMS_.compare_exchange_weak(last, now));
  ZOC_LOGE("requestKeyFrame");
  RequestKeyFrameFromDelegate();
}

void ZoCRenderAndDec::ReportRemoteQuality(int32_t type, uint64_t value) {
  const std::string id = getID();
  // Quality values are filed under the member's id, so there is nowhere to put them before one is
  // set.
  if (id.empty()) return;
  ZoCKeyPointReportModule* keyPoints;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keyPoints = keyPoints_;
  }
  if (keyPoints) keyPoints->setRemoteQuality(id, type, value, static_cast<uint32_t>(streamType_.load()));
}

// Of the frame only codecId is read here, and pushNal is called without any data. A codec change
// releases the decoder first, because createDecoder would otherwise keep the one made for the old
// codec.
void ZoCRenderAndDec::onNALAvaliable(const ZoSFrame& frame) {
  auto view = renderView();
  // Without a view that can render, this path neither creates a decoder nor feeds one.
  if (!view || !view->renderable()) return;
  const bool hevc = frame.codecId == 1;
  if (isHevc_ != hevc) {
    releaseDecoder();
    isHevc_ = hevc;
  }
  createDecoder();
  // Fetched again instead of assumed, since another thread may have released the decoder after
  // createDecoder returned.
  if (auto decoder = videoDecoder()) decoder->pushNal();
}

void ZoCRenderAndDec::onSEIAvaliable(const std::vector<uint8_t>& nalData) {
  ZoEventParams params;
  // Built from the iterator range, so zero bytes inside the message survive in the string.
  params["EVT_GET_MSG"] = std::string(nalData.begin(), nalData.end());
  std::shared_ptr<ZoINotifyDelegate> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notify = notifyDelegate_.lock();
  }
  if (notify) notify->onNotifyEvent(kEventSei, params);
}

int32_t ZoCRenderAndDec::onRequestVideoDecoderCacheNum() {
  auto decoder = videoDecoder();
  return decoder ? static_cast<int32_t>(decoder->getCacheFrameCount()) : 0;
}

// ---- decoded frames ----

void ZoCRenderAndDec::onDecodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t frameType,
                                    uint64_t frameIndex, uint64_t pts, uint64_t /*dts*/, uint8_t rotation,
                                    uint64_t errorCode) {
  std::shared_ptr<ZoCRenderView> view = renderView();
  const int64_t viewRotation = rotation_;
  // Both values count quarter turns: a base of 3 and a frame turn of 2 give 5 % 4 = 1. A frame
  // value of 4 or more leaves the view's rotation alone.
  if (rotation < 4 && view) view->setRotation((viewRotation + rotation) % 4);
  setStatusValue(static_cast<int64_t>(errorCode), kStatusDecodeResult);
  const int32_t type = streamType_;
  const uint16_t key2 = static_cast<uint16_t>(type);

  if (errorCode != 0) {
    ZOC_LOGE("onDecodeFrame errCode = %d", static_cast<int>(errorCode));
    // Decides whether the decoder itself is given up. That takes a reported malfunction, or a
    // failure on frame 0 of type 1 with hardware acceleration on, unless the session was merely
    // invalid. Other errors just ask for a key frame and are counted.
    const bool broken = errorCode == kZoVideoDecodeMalfunction ||
                        (frameIndex == 0 && enableVideoHWAcceleration_ && frameType == 1 &&
                         errorCode != kZoVideoDecodeSessionInvalid);
    if (broken && isHevc_) {
      // The software decoder takes H.264 only: the hardware one stays.
      std::shared_ptr<ZoINotifyDelegate> notify;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        notify = notifyDelegate_.lock();
      }
      if (notify) {
        notify->onNotifyEvent(kZoEvtHevcDecodeStartFailed,
                              MakeEventParams(kZoEvtHevcDecodeStartFailed, "H265 hardware decoder failed to start"));
      }
    } else if (broken) {
      // Falls back to the software decoder. The lock spans all three steps, and the flag is
      // cleared between them because createDecoder reads it to choose the kind.
      AfterCurrentDecode([](ZoCRenderAndDec& self) {
        std::lock_guard<std::recursive_mutex> guard(self.decoderMutex_);
        self.releaseDecoder();
        self.enableVideoHWAcceleration_ = false;
        self.createDecoder();
      });
    }
    requestKeyFrame();
    // Counts failures since startForRealTimePlay last zeroed it; a successful frame does not reset
    // it.
    const int64_t failures = ++frameDecErrCount_;
    setStatusValue(failures, kStatusDecodeFailures, key2);
    return;
  }
  if (!sample || !sample->GetImageBuffer()) return;

  if (auto decoder = videoDecoder()) {
    const int64_t cached = decoder->getCacheFrameCount();
    if (cached >= kDecoderCacheLimit) {
      ZOC_LOGW("onDecodeFrame, decoder cache too many frame:%d, restart decoder", static_cast<int>(cached));
      // Too many frames are waiting, so the decoder is replaced and its backlog goes with it. The
      // picture in hand is still shown below.
      AfterCurrentDecode([](ZoCRenderAndDec& self) {
        self.recreateDecoder();
        self.requestKeyFrame();
      });
    }
  }

  const std::shared_ptr<platform::PixelBuffer>& picture = sample->GetImageBuffer();
  const ZoSize size{static_cast<double>(picture->width()), static_cast<double>(picture->height())};
  bool resized = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Exact comparison of doubles works here because both sides come from whole pixel counts.
    resized = size.width != videoSize_.width || size.height != videoSize_.height;
    videoSize_ = size;
  }
  const std::string id = getID();
  if (resized) {
    // Width in the upper part, height in the low 16 bits: 1280 x 720 gives 1280 * 65536 + 720 =
    // 83886800.
    const int64_t packed = (int64_t{picture->width()} << 16) | picture->height();
    setStatusValue(packed, kStatusFrameSize, key2);
    if (!id.empty()) {
      ZoCEventRecorderProxy::addEventMsg(id.c_str(), kEventFrameSize, static_cast<uint32_t>(picture->width()),
                                         static_cast<uint32_t>(picture->height()), "", type);
      ReportRemoteQuality(kQualityWidth, static_cast<uint64_t>(picture->width()));
      ReportRemoteQuality(kQualityHeight, static_cast<uint64_t>(picture->height()));
    }
  }

  // Done before the choice of who draws, so snapshots work even when the application takes over
  // the drawing.
  if (auto snapshots = snapshotManager()) snapshots->callbackWithSampleBuffer(sample);

  bool render = true;
  std::shared_ptr<ZoICustomRenderDelegate> custom;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    custom = customRenderDelegate_.lock();
  }
  if (custom) {
    // Three outcomes: true means the application drew the picture and the view is skipped, false
    // leaves it to the view, and no value leads to the sample-based call below, after which the
    // view still draws.
    const std::optional<bool> took = custom->onCustomRender(picture);
    if (took.has_value()) {
      render = !*took;
    } else {
      // Uses the base rotation read at the top of the function, so a setRotation arriving
      // meanwhile cannot give the view and the application different turns for one frame.
      const int64_t turned = (viewRotation + rotation) % 4;
      if (view) {
        // The view draws the decoder's own buffer: the application gets its
        // own sample over the same picture.
        auto copy = platform::SampleBuffer::CreateForImageBuffer(picture, sample->timing(),
                                                                 sample->GetFormatDescription());
        // If the copy cannot be made, the application misses this frame, while the view still
        // draws it.
        if (copy) custom->onCustomRender(*this, copy, turned, pts);
      } else {
        custom->onCustomRender(*this, sample, turned, pts);
      }
    }
  }

  // The exchange lets the first picture through once, even if two calls were to overlap.
  if (!firstRender_.exchange(true)) OnFirstFrame(render);

  if (render && view) {
    if (enableLagDetection_) RunLagProbe(*sample);
    view->renderFrame(sample.get());
  } else {
    // No view draws this picture, so the statistics are told of it directly.
    renderStats_->notifyRender(nullptr);
  }

  // Posted for every picture that gets this far, whoever drew it; the notification carries the
  // sample itself along with the member's id.
  platform::Notification note;
  note.name = kPlayVideoDataNotify;
  note.object = PlayVideoData{sample, id};
  platform::NotificationCenter::Default().Post(note);
}

void ZoCRenderAndDec::OnFirstFrame(bool rendered) {
  setStatusValue(static_cast<int64_t>(zof_gettickcount()), kStatusFirstFrameTick);
  const std::string id = getID();
  if (id.empty()) return;
  const int32_t type = streamType_;
  ZoCEventRecorderProxy::addEventMsg(id.c_str(), kEventFirstFrame, kNoParam, kNoParam, "", type);
  if (rendered) return;
  // The application drew it; a view reports its own first frame.
  ReportRemoteQuality(kQualityFirstFrame, 0);
  // The key point is tagged for the big stream alone, whereas the first-frame quality value above
  // goes out for every stream type.
  if (type != kBigStream) return;
  ZoCKeyPointReportModule* keyPoints;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keyPoints = keyPoints_;
  }
  if (keyPoints) keyPoints->tagKeyPointVideo(id, kKeyPointRendered);
}

// Reads the sender's time of day from 24 dark or bright cells and returns how long ago that was in
// milliseconds, or -1 if there is no row or it is too narrow.
int64_t ZoCRenderAndDec::LagFromTopRow(const uint8_t* row, int width, uint64_t utcMs) {
  if (row == nullptr || width < kLagMinWidth) return -1;
  int64_t mark = 0;
  for (int k = 0; k < kLagCells; ++k) {
    // The leftmost cell is the highest bit, and 128 or more counts as 1. With a width of 240 the
    // samples lie at 5, 15 and so on up to 235; rounding down keeps the index inside the row for
    // other widths too.
    mark = (mark << 1) | (row[width / 48 + k * (width / 24)] >= 128 ? 1 : 0);
  }
  // Reduced to the time of day like the mark: 86400050 ms gives 8640005 units, which becomes 5, or
  // 50 ms after midnight.
  const int64_t now = static_cast<int64_t>(utcMs / 10) % kLagUnitsPerDay;
  // A mark past the end of a day (24 bits reach further) still gives a lag
  // within one day, never a negative one.
  int64_t units = (now - mark) % kLagUnitsPerDay;
  // The remainder keeps the sign of the difference, so midnight needs this step: a mark of 8639990
  // read at 10 gives -8639980, then 20 units, or 200 ms. Likewise a sender clock 10 ms ahead reads
  // as almost a full day.
  if (units < 0) units += kLagUnitsPerDay;
  return units * 10;
}

void ZoCRenderAndDec::RunLagProbe(platform::SampleBuffer& sample) {
  const std::shared_ptr<platform::PixelBuffer>& picture = sample.GetImageBuffer();
  if (!picture || picture->WidthOfPlane(0) < kLagMinWidth || picture->HeightOfPlane(0) < kLagMinHeight) return;
  // The plane's address is read only between Lock and Unlock; if the lock fails, the previous lag
  // value stays in place.
  if (picture->Lock(platform::kPixelBufferLock_ReadOnly) != platform::kMediaSuccess) return;
  const int64_t lag = LagFromTopRow(picture->BaseAddressOfPlane(0), picture->WidthOfPlane(0), zof_getutctick());
  picture->Unlock(platform::kPixelBufferLock_ReadOnly);
  if (lag >= 0) setStatusValue(lag, kStatusLag);
}

// ---- events ----

void ZoCRenderAndDec::onNotifyEvent(int32_t event, const ZoEventParams& params) {
  // Both decoder troubles ask for a key frame, but the backlog stays internal while the decode
  // error is also passed on. A stall goes out under the code that audio loading uses, so the
  // delegate sees one kind of loading event.
  switch (event) {
    case kEventDecodeError:
      ZOC_LOGE("decode error!");
      requestKeyFrame();
      PassOn(event, params);
      break;
    case kEventDecoderBacklog:
      ZOC_LOGE("decoding too many frame(>40) without output!");
      requestKeyFrame();
      break;
    case kEventDecoderStall:
      PassOn(kEventAudioLoadingStart, params);
      break;
    default:
      PassOn(event, params);
      break;
  }
}

void ZoCRenderAndDec::PassOn(int32_t code, const ZoEventParams& params) {
  std::shared_ptr<ZoINotifyDelegate> notify;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    notify = notifyDelegate_.lock();
  }
  if (!notify) return;
  // The incoming parameters are const, so the id is added to a copy; an "ID" entry already present
  // is overwritten.
  ZoEventParams withId = params;
  withId["ID"] = getID();
  notify->onNotifyEvent(code, withId);
}

// ---- views ----

void ZoCRenderAndDec::RunOnMain(std::function<void(ZoCRenderAndDec&)> work) {
  std::shared_ptr<platform::DispatchQueue> main = platform::DispatchQueue::MainQueue();
  // On the main queue the work is finished when the call returns; from any other thread it happens
  // later, and not at all if the module is gone by then.
  if (main->IsCurrent()) {
    work(*this);
    return;
  }
  std::weak_ptr<ZoCRenderAndDec> weak = weak_from_this();
  main->Async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ZoCRenderAndDec::renderToView(const std::shared_ptr<platform::View>& container, int64_t index) {
  // The captured shared pointer keeps the container alive until the task has run.
  RunOnMain([container, index](ZoCRenderAndDec& self) { self.RenderToViewOnMain(container, index); });
}

void ZoCRenderAndDec::removeRender() {
  RunOnMain([](ZoCRenderAndDec& self) { self.RemoveRenderOnMain(); });
}

void ZoCRenderAndDec::RenderToViewOnMain(const std::shared_ptr<platform::View>& container, int64_t index) {
  // The old view is taken down first, so a null container amounts to a plain removal.
  RemoveRenderOnMain();
  if (!container) {
    ZOC_LOGI("renderToView view nil %p", static_cast<void*>(this));
    return;
  }
  ZOC_LOGI("renderToView set view %p", static_cast<const void*>(container.get()));
  // The view draws on a surface of its own, made to match the container's kind, size and scale,
  // and not on the container itself.
  std::shared_ptr<platform::View> surface =
      container->kind() == platform::View::Kind::kWindow
          ? platform::View::CreateWindow(container->native_window(), container->width(), container->height(),
                                         container->scale())
          : platform::View::CreateOffscreen(container->kind(), container->width(), container->height(),
                                            container->scale());
  std::shared_ptr<ZoCRenderView> view = ZoCRenderView::initRemoteViewWithFrame(surface);
  ZoCKeyPointReportModule* keyPoints;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    renderView_ = view;
    keyPoints = keyPoints_;
  }
  view->SetKeyPointModule(keyPoints);
  const std::string id = getID();
  view->setID(id);
  view->setStreamType(streamType_);
  view->setNotifyDelegate(shared_from_this());
  // Period figures start afresh, so those gathered before this view do not count towards it.
  renderStats_->resetPeriodStatistics();
  renderStats_->enableReport(true);
  view->setRenderStats(renderStats_);
  // Passes the stored settings to the new view through the ordinary setters. They look the view up
  // in renderView_, so this has to come after the assignment above.
  setRotation(rotation_);
  setRenderMode(renderMode_);
  enableMirror(isMirrorEnabled_);

  // Sized with its container, both ways.
  containerObserver_ = platform::FollowContainerSize(container, surface);

  // Listed before the surface is added, so index refers to the children already there. A negative
  // index, or one equal to their number, leaves below null.
  const std::vector<std::shared_ptr<platform::View>> siblings = container->subviews();
  std::shared_ptr<platform::View> below =
      index >= 0 && static_cast<size_t>(index) < siblings.size() ? siblings[static_cast<size_t>(index)] : nullptr;
  container->AddSubview(surface, platform::View::Place::kBelow, below);

  char line[256];
  // Cuts the line at 255 characters, so an overlong id shortens the log text instead of
  // overrunning the buffer.
  std::snprintf(line, sizeof line, "Remote-VideoRender[%p]: Start [tinyID:%s] [streamType:%d]",
                static_cast<void*>(view.get()), id.c_str(), streamType_.load());
  ZoCMonitorAPI::OnlineLog(kOnlineLogInfo, line, ZoCVideoJitterBuffer::kStreamTypeLegend, 0);
}

void ZoCRenderAndDec::RemoveRenderOnMain() {
  std::shared_ptr<ZoCRenderView> view = renderView();
  if (!view) return;
  if (containerObserver_ != 0) {
    platform::NotificationCenter::Default().RemoveObserver(containerObserver_);
    containerObserver_ = 0;
  }
  char line[256];
  std::snprintf(line, sizeof line, "Remote-VideoRender[%p]: Stop [tinyID:%s] [streamType:%d]",
                static_cast<void*>(view.get()), getID().c_str(), streamType_.load());
  ZoCMonitorAPI::OnlineLog(kOnlineLogInfo, line, ZoCVideoJitterBuffer::kStreamTypeLegend, 0);
  if (auto surface = view->platformView()) surface->RemoveFromSuperview();
  // A picture asked of the view is answered now, with null: no frame of this
  // stream will reach it any more.
  view->setSnapshotCompletionBlock(nullptr);
  view->setNotifyDelegate(nullptr);
  view->resetStats();
  renderStats_->resetPeriodStatistics();
  renderStats_->enableReport(false);
  ZOC_LOGI("set render view nil %p", static_cast<void*>(view.get()));
}

// ---- statistics ----

void ZoCRenderAndDec::resetPeriodStatistics() { renderStats_->resetPeriodStatistics(); }
void ZoCRenderAndDec::resetPeriodFeelingStatistics() { renderStats_->resetPeriodFeelingStatistics(); }
void ZoCRenderAndDec::enableReport(bool enable) { renderStats_->enableReport(enable); }
void ZoCRenderAndDec::updateLoadInfo() { renderStats_->updateRenderFps(); }

// These getters read values cached under numeric keys and do not query the jitter buffers
// themselves.
int32_t ZoCRenderAndDec::audioCacheDuration() { return static_cast<int32_t>(intValueForKey(2007)); }
int32_t ZoCRenderAndDec::videoCacheDuration() { return static_cast<int32_t>(intValueForKey(6104, kStatsKey2)); }
int32_t ZoCRenderAndDec::videoCacheFrameCount() { return static_cast<int32_t>(intValueForKey(6105, kStatsKey2)); }
int32_t ZoCRenderAndDec::videoDecCacheFrameCount() { return static_cast<int32_t>(intValueForKey(6106, kStatsKey2)); }
int32_t ZoCRenderAndDec::avPlayInterval() { return static_cast<int32_t>(intValueForKey(6107, kStatsKey2)); }
int32_t ZoCRenderAndDec::avNetRecvInterval() { return static_cast<int32_t>(intValueForKey(6108, kStatsKey2)); }
int32_t ZoCRenderAndDec::audioJitter() { return static_cast<int32_t>(intValueForKey(2018)); }
// The cached value is in thousandths: 1500 comes back as 1.5.
float ZoCRenderAndDec::cacheThreshold() { return static_cast<float>(intValueForKey(2021) / 1000.0); }

std::string ZoCRenderAndDec::audioInfo() {
  char text[96];
  // Two cached numbers framed by fixed fields, as in "0|a,b|48000,2". Even two ints of 11
  // characters give 33 in all, well within the buffer.
  std::snprintf(text, sizeof text, "0|%d,%d|%d,%d", static_cast<int>(intValueForKey(2019)),
                static_cast<int>(intValueForKey(2020)), 48000, 2);
  std::lock_guard<std::mutex> lock(mutex_);
  audioInfo_ = text;
  // The returned copy is made while the lock is still held, so a parallel call cannot change the
  // string halfway through.
  return audioInfo_;
}

// ---- snapshots ----

void ZoCRenderAndDec::snapshotFrom(uint32_t source, ZoCSnapshotManager::SnapshotBlock completion) {
  if (!completion) return;
  if (source == kSnapshotFromView) {
    if (auto view = renderView()) {
      view->snapshotFromView(std::move(completion));
    } else {
      // With no view the caller gets null at once, on its own thread, instead of waiting for an
      // answer.
      completion(nullptr);
    }
    return;
  }
  std::shared_ptr<ZoCSnapshotManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Created at the first such request; until then onDecodeFrame finds no manager and skips the
    // snapshot step.
    if (!snapshotManager_) snapshotManager_ = ZoCSnapshotManager::initWithThreadSafeMode();
    manager = snapshotManager_;
  }
  // The request waits in the manager, which onDecodeFrame hands each usable picture, so it depends
  // on decoding to go on.
  manager->addSnapshotCallback(std::move(completion), nullptr);
}

}  // namespace zomirel::api
