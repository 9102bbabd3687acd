// The video path of the capture-and-encode module: camera frames into the
// pre-processor, its deliveries into the encode step, the encoders' start,
// stop and restart with the indices that keep frames continuous across
// restarts, QoS and reference-selection inputs, and the clock overlay.
#include <algorithm>
#include <cstring>

#include "api/common/ZoBeautyManager.h"
#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCPusherUtil.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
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

// Handed to the encoder as is in every parameter record, for the main and the small stream alike.
constexpr int32_t kCaeVideoProfileHigh = 3;
// The overlay's text shows the time of day of this zone.
constexpr int64_t kCaeClockHourOffset = 8;

// Glyphs of the overlay's text, 5 x 7 pixels, one row per byte (bit 4 left).
constexpr int kCaeGlyphWidth = 5;
constexpr int kCaeGlyphRows = 7;
// Strokes are drawn two pixels wide, so a glyph covers 6 columns and an advance of 7 leaves one
// free column between neighbours.
constexpr int kCaeGlyphAdvance = 7;
// A character's position here is its row in kCaeGlyphs, so both must keep the same order, and a
// new character needs a new glyph row at the same place.
constexpr char kCaeGlyphChars[] = "0123456789:.";
constexpr uint8_t kCaeGlyphs[12][kCaeGlyphRows] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
};

const uint8_t* GlyphFor(char c) {
  // strchr also finds the terminating zero, which would give index 12, one past the table; hence
  // the separate test for '\0'. A character without a glyph gives nullptr, and drawClockOverlay
  // then leaves its place blank.
  const char* at = std::strchr(kCaeGlyphChars, c);
  return at != nullptr && c != '\0' ? kCaeGlyphs[at - kCaeGlyphChars] : nullptr;
}

}  // namespace

// ---- the pre-processor ----

void ZoCCaptureAndEnc::_startVideoPreprocessor() {
  std::shared_ptr<ZoCVideoPreprocessorEx> preprocessor;
  std::shared_ptr<ZoBeautyManager> beautyManager;
  {
    // Only the creation and the copies of the two pointers happen under mutex_. The set-up calls
    // below work on the copies with the lock released, since mutex_ is not recursive and accessors
    // such as videoSize() take it themselves.
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start leaves the existing pre-processor and its settings as they are.
    if (videoPreproccessor_) return;
    videoPreproccessor_ = ZoCVideoPreprocessorEx::init();
    preprocessor = videoPreproccessor_;
    beautyManager = beautyManager_;
  }
  // shared_from_this() needs the module to be owned by a shared_ptr already, so this method must
  // not run from the constructor.
  preprocessor->setDelegate(shared_from_this());
  preprocessor->setNotify(shared_from_this());
  preprocessor->setCustomProcessFormat(customPreprocessFormat_);
  if (beautyManager) beautyManager->setPreprocessor(preprocessor);
  preprocessor->setCustomRenderOutputFormat(customRenderFormat_);
  if (enableCustomProcess_) preprocessor->setCustomProcessed(true);
  const std::string id = getID();
  if (!id.empty()) preprocessor->setID(id);
  PlaceWatermark();
}

// The first call builds the manager with this control; later calls keep that manager, with its
// state, and only exchange the control. Callers therefore share one manager.
std::shared_ptr<ZoBeautyManager> ZoCCaptureAndEnc::beautyManagerWithControl(
    std::weak_ptr<ZoBeautyManagerTraitControl> control) {
  std::shared_ptr<ZoBeautyManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!beautyManager_) {
      // Made under the lock so that a pre-processor started meanwhile is
      // either given here or handed over by _startVideoPreprocessor.
      std::weak_ptr<ZoCBeautyParamSetter> preprocessor = videoPreproccessor_;
      // videoSize_ is read directly because videoSize() would lock mutex_ a second time and
      // deadlock. The last argument is the forbid flag, thus the negation, as in setVideoSize.
      beautyManager_ = std::make_shared<ZoBeautyManager>(preprocessor, std::move(control),
                                                         !isSharpnessAllowed(videoSize_));
      return beautyManager_;
    }
    manager = beautyManager_;
  }
  manager->setTraitControl(std::move(control));
  return manager;
}

std::shared_ptr<ZoBeautyManager> ZoCCaptureAndEnc::beautyManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return beautyManager_;
}

// Entry of the camera path: the frame goes to the pre-processor, whose results come back through
// didProcessFrame or onRenderSampleBuferFrame and from there into encodeFrame.
void ZoCCaptureAndEnc::onCameraCaptureFrame(const ZoSVFrame& frame) {
  // In the background pause nothing below runs, so the frame neither ends the camera key point nor
  // stops the black stream.
  if ((videoPauseFlag_ & kPauseBackgroundBit) != 0) return;
  // The null test comes first so that an empty frame does not use up the flag. exchange(true) lets
  // just one frame end the key point, even if two arrive at once.
  if (frame.sampleBuffer != nullptr && !hasRecvFirstVideoFrame_.exchange(true)) {
    keyPoints_->tagKeyPointEnd(kKeyPointCamera, 0);
  }
  stopBlackStreamNalSend();
  if (frame.sampleBuffer == nullptr || !isVideoProcessing()) return;
  auto preprocessor = videoPreproccessor();
  if (!preprocessor) return;
  // With custom processing the pre-processor has no encoder branch: its
  // render branch carries the picture to encode, in the render format.
  const int64_t outputFormat = enableCustomProcess_ ? customRenderFormat_.load() : EncodeOutputFormat();
  // The pre-processor reads the camera's pixels in place, padded rows
  // included, and keeps the record as its current frame. The pixels are the
  // capturer's only while this call lasts (an asynchronous pre-processor
  // holds them itself until it has run).
  auto record = std::make_shared<ZoSVFrame>(frame);
  preprocessor->processFrame(record, outputFormat);
  // The record outlives this call inside the pre-processor, while the buffer does not, so the raw
  // pointer is cleared once a synchronous run is over. Clearing it for an asynchronous one would
  // take the picture away before it is processed.
  if (!preprocessor->isAsync()) record->sampleBuffer = nullptr;
}

// The encoder branch, taken without custom processing. The new sample shares the image buffer with
// the delivered frame and copies no pixels, so whatever is later drawn into it shows in that
// buffer too.
void ZoCCaptureAndEnc::didProcessFrame(ZoSVFrame* frame) {
  if (frame == nullptr || frame->sampleBuffer == nullptr) return;
  // The frame's buffer is the pre-processor's for the call only; the
  // encoder keeps the picture by its own reference.
  auto sample = platform::SampleBuffer::CreateForImageBuffer(frame->sampleBuffer->GetImageBuffer(),
                                                             frame->sampleBuffer->timing());
  if (sample) encodeFrame(sample, frame->timeStamp);
}

// The render branch serves the delegate first. With custom processing it also replaces the encoder
// branch: the same picture is encoded and then drawn in the previews.
void ZoCCaptureAndEnc::onRenderSampleBuferFrame(ZoSVFrame* frame) {
  if (frame == nullptr || frame->sampleBuffer == nullptr) return;
  // The first frames are withheld unless they carry custom data. In the tests indices 0 to 2 stop
  // here, 3 and 4 pass, and a custom frame with index 0 passes as well.
  if (frame->frameIndex < kFirstDrawnFrameIndex && !frame->isCustomData) return;
  std::shared_ptr<ZoICaptureAndEncDelegate> delegate;
  std::shared_ptr<ZoCRenderStats> stats;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
    stats = renderStats_;
  }
  // Without a living delegate the frame ends here, before the encode step, even with custom
  // processing on.
  if (!delegate) return;
  delegate->onRenderVideoFrame(frame, streamType_);
  if (!enableCustomProcess_) {
    // Views count the frames they draw themselves; without one the
    // statistics still count each frame that would have been shown.
    if (stats && !HasPreviewView()) stats->notifyRender(nullptr);
    // Without custom processing didProcessFrame does the encoding; going on from here would push
    // each picture twice.
    return;
  }
  auto sample = platform::SampleBuffer::CreateForImageBuffer(frame->sampleBuffer->GetImageBuffer(),
                                                             frame->sampleBuffer->timing());
  // The software encoder takes I420 only.
  if (sample && customRenderFormat_ == kFormatNV12 && !enableVideoHWAcceleration_) {
    sample = ZoCPusherUtil::nv12ToI420sampleBuffer(sample);
  }
  // Covers both a sample that could not be made and a conversion to I420 that gave nothing.
  if (!sample) return;
  encodeFrame(sample, frame->timeStamp);
  // The previews get the very sample that encodeFrame had. Drawn after it, they can carry the
  // clock overlay, which is written into the pixels in place.
  DrawRenderBranchInPreviews(sample.get(), frame->renderRotation);
}

std::shared_ptr<platform::PixelBuffer> ZoCCaptureAndEnc::createPixelBufferForEncodeFromBGRABuffer(
    const std::shared_ptr<platform::PixelBuffer>& bgra) {
  // Without custom processing the BGRA buffer goes back unchanged as the same object, and a null
  // input stays null. Otherwise the caller gets a separate NV12 buffer.
  if (!enableCustomProcess_ || !bgra) return bgra;
  return ZoCPusherUtil::newBGRAToNV12PixelBuffer(bgra.get());
}

void ZoCCaptureAndEnc::onCustomProcessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t format) {
  std::shared_ptr<ZoICustomPreprocessDelegate> delegate;
  {
    // The delegate is held weakly, so it is turned into a strong reference under the lock and
    // called after the lock is released. A delegate that calls back into the module from here
    // would otherwise block on mutex_. The next two callbacks do the same.
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = customPreprocessDelegate_.lock();
  }
  if (delegate) delegate->onCustomPreprocessFrame(source, destination, format);
}

void ZoCCaptureAndEnc::onDetectFacePoints(const std::shared_ptr<void>& points) {
  std::shared_ptr<ZoICustomPreprocessDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = customPreprocessDelegate_.lock();
  }
  if (delegate) delegate->onDetectFacePoints(points);
}

void ZoCCaptureAndEnc::onTextureDestoryed() {
  std::shared_ptr<ZoICustomPreprocessDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = customPreprocessDelegate_.lock();
  }
  if (delegate) delegate->onTextureDestoryed();
}

// ---- the encode step ----

void ZoCCaptureAndEnc::encodeFrame(const std::shared_ptr<platform::SampleBuffer>& sample, uint64_t timestampMs) {
  // Both branches end here. Snapshots and the pre-encode hook see each picture, pushed or not;
  // what follows the lockOutput_ test is for pushing only.
  if (!sample) return;
  snapshotManager_->callbackWithSampleBuffer(sample);
  std::shared_ptr<ZoICaptureAndEncDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  // The hook runs before the clock is drawn, and before the encoder gets the sample.
  if (delegate) delegate->onPreEncodeVideoFrame(sample);
  if (lockOutput_ || !isPushing_) return;
  // Called for each picture because this is where encoders are started, also after restartEncoder
  // has stopped them. On a running encoder it returns early.
  startEncoder();
  if (enableClockOverlay_) DrawClockInto(*sample);
  if (auto encoder = videoEncoder()) encoder->pushSampleBuffer(sample, timestampMs);
  // The small stream gets the same sample at the same timestamp, with the clock already in it;
  // scaling is left to its encoder, which is started with smallVideoSize_.
  if (enableSmallVideo_) encodeFrameForSmallVideo(sample, timestampMs);
}

void ZoCCaptureAndEnc::encodeFrameForSmallVideo(const std::shared_ptr<platform::SampleBuffer>& sample,
                                                uint64_t timestampMs) {
  // The flags are read afresh, as they are atomically changeable between the main push and this
  // one.
  if (lockOutput_ || !isPushing_) return;
  startSmallVideoEncoder();
  if (auto encoder = smallVideoEncoder()) encoder->pushSampleBuffer(sample, timestampMs);
}

void ZoCCaptureAndEnc::DrawClockInto(platform::SampleBuffer& sample) {
  const std::shared_ptr<platform::PixelBuffer>& image = sample.GetImageBuffer();
  // Plane 0 is taken as luma with one byte per pixel, which holds for I420 and NV12 but not for
  // packed formats such as BGRA; those are left without a clock.
  if (!image || !image->IsPlanar()) return;
  // Flags 0 ask for write access, unlike the read-only lock, since the overlay changes the pixels.
  image->Lock(0);
  drawClockOverlay(zof_getutctick(), image->BaseAddressOfPlane(0), image->WidthOfPlane(0), image->HeightOfPlane(0),
                   image->BytesPerRowOfPlane(0));
  image->Unlock(0);
}

// ---- encoders ----

ZoSVideoEncoderParam ZoCCaptureAndEnc::encoderParam(bool small) const {
  // Takes a snapshot of the current settings for one encoder start. A running encoder keeps the
  // record it was started with, which is why the setters for GOP, QP, rate control, size and frame
  // rate call restartEncoder on a change. It locks mutex_ itself, so it must be called without it.
  ZoSVideoEncoderParam param;
  const ZoSize size = small ? [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    return smallVideoSize_;
  }()
                            : videoSize();
  // Sizes are floating point and the cast cuts the fraction: 640.7 x 368.2 becomes 640 x 368.
  param.width = static_cast<uint32_t>(size.width);
  param.height = static_cast<uint32_t>(size.height);
  param.fps = small ? smallVideoFps_.load() : static_cast<uint32_t>(videoFPS_.load());
  param.bitrate = small ? smallVideoBitrate_.load() : static_cast<uint32_t>(videoBitrate_.load());
  param.gop = static_cast<uint32_t>(videoEncodeGop_.load());
  param.minQP = static_cast<uint32_t>(minQP_.load());
  param.maxQP = static_cast<uint32_t>(maxQP_.load());
  param.profile = kCaeVideoProfileHigh;
  param.rateControl = rcMethod_;
  // B-frames are left out for the small stream and in real-time mode even when enabled, as they
  // make the encoder wait for later pictures.
  param.enableBFrame = small ? false : enableBFrame_ && !realtimeMode_;
  if (small) {
    param.realTime = true;
  } else {
    auto encoder = videoEncoder();
    // An existing encoder's own type counts before the selected one, because that is the encoder
    // about to be started. The hardware type runs in real time whatever realtimeMode_ says.
    const int32_t type = encoder ? encoder->encoderType() : SelectedEncoderType();
    param.realTime = type == kHardwareEncoder ? true : realtimeMode_.load();
  }
  param.annexB = isAnnexB_;
  param.enableNalCallback = small ? false : enableNalCallback_.load();
  param.enableRPS = enableRPS_;
  // The gap keeps new frame indices clear of those already sent: after frame 500 the tests expect
  // a base of 520.
  param.baseFrameIndex = static_cast<uint32_t>(lastEncodedFrameIndex_.load()) + kFrameIndexGap;
  param.streamType = small ? kSmallStream : streamType_.load();
  // Both streams continue from the main stream's index, the only one that is recorded. The tests
  // expect 1 after 254, 255 after 253, and 2 after 0.
  param.baseGopIndex = ZoNextBaseGopIndex(static_cast<uint64_t>(lastEncodedGopIndex_.load()));
  param.enableEncodeCache = small ? false : enableFpsLimit_.load();
  return param;
}

// Creates the encoder on first use and starts it if it is idle. The object stays in videoEncoder_
// across stops, so each later start goes through the full set-up below again.
void ZoCCaptureAndEnc::startEncoder() {
  const int32_t type = SelectedEncoderType();
  std::shared_ptr<ZoCVideoEncoder> encoder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoEncoder_) {
      videoEncoder_ = ZoCVideoEncoder::encoder(type);
      videoEncoder_->setEncodeIdrFpsFromQos(idrFps_);
    }
    encoder = videoEncoder_;
  }
  // While a screen recording is paused the encoder exists but is not started, so later calls such
  // as setBitrate still have an object to reach.
  if (isScreenRecording_ && isScreenRecordPaused_) return;
  if (encoder->isRunning() || isPaused_) return;
  // The object may have been made under another type selection, so the type is set again before
  // the start.
  encoder->setEncoderType(type);
  encoder->setID(getID());
  // The module owns the encoder, so the encoder gets only weak references back; strong ones would
  // keep both alive for good. They are set at each start because stopEncoder clears them.
  encoder->setDelegate(weak_from_this());
  encoder->setNotifyDelegate(weak_from_this());
  encoder->setBitrate(videoBitrate_);

  const uint16_t key2 = static_cast<uint16_t>(streamType_.load());
  const int32_t kind = encoder->encoderType();
  const ZoSize size = videoSize();
  setStatusValue(int64_t{kind}, kStatusEncoderType, key2);
  ZoCEventRecorderProxy::addEventMsg(getID().c_str(), kMsgEncoderKind, kind == kHardwareEncoder ? 1 : 0,
                                     kNoParam, "", streamType_);
  // Status and quality values are written before the start, so they describe the attempted
  // configuration even if startWith fails. The tests show the packing: 320 x 180 is stored as (320
  // << 16) | 180.
  setStatusValue(PackedStatusSize(size), kStatusEncodeSize, key2);
  auto engine = audioEngine();
  setStatusValue(int64_t{engine ? engine->GetCaptureSampleRate() : 0}, kStatusAudioSampleRate);
  ZoCEventRecorderProxy::addEventMsg(getID().c_str(), kMsgEncodeSize, static_cast<uint32_t>(size.width),
                                     static_cast<uint32_t>(size.height), "", streamType_);
  keyPoints_->setLocalQuality(kQualityEncoderKind, static_cast<uint32_t>(kind), key2);
  keyPoints_->setLocalQuality(kQualityEncodeSize, static_cast<uint32_t>(PackedStatusSize(size)), key2);
  // The GOP is kept in seconds and reported in milliseconds: 3 becomes 3000.
  setStatusValue(int64_t{videoEncodeGop_ * 1000}, kStatusGopMs, key2);

  // The record is built last, after the type is settled, because realTime depends on
  // encoderType().
  const ZoSVideoEncoderParam param = encoderParam(false);
  if (encoder->startWith(&param) == 0) {
    encoder->setEncodeIdrFpsFromQos(idrFps_);
    ZOC_LOGI("Init video encoder success");
  }
}

void ZoCCaptureAndEnc::startSmallVideoEncoder() {
  std::shared_ptr<ZoCVideoEncoder> encoder;
  ZoSize size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!smallVideoEncoder_) {
      // The small stream is always encoded in hardware, whatever enableVideoHWAcceleration_ says.
      smallVideoEncoder_ = ZoCVideoEncoder::encoder(kHardwareEncoder);
      smallVideoEncoder_->setEncodeIdrFpsFromQos(static_cast<int32_t>(smallVideoFps_.load()));
    }
    encoder = smallVideoEncoder_;
    // The size is copied under the lock for the status entries only; encoderParam(true) below
    // reads it again under its own lock, which is why this block has to end first.
    size = smallVideoSize_;
  }
  if (encoder->isRunning() || isPaused_) return;
  encoder->setID(getID());
  encoder->setDelegate(weak_from_this());
  encoder->setNotifyDelegate(weak_from_this());
  encoder->setBitrate(smallVideoBitrate_);

  // The second key keeps the small stream's status values apart from the main stream's under the
  // same first keys.
  const uint16_t key2 = kSmallStream;
  setStatusValue(int64_t{kHardwareEncoder}, kStatusEncoderType, key2);
  setStatusValue(int64_t{videoEncodeGop_ * 1000}, kStatusGopMs, key2);
  setStatusValue(PackedStatusSize(size), kStatusEncodeSize, key2);
  setStatusValue(static_cast<double>(smallVideoFps_.load()), kStatusSmallFps, key2);
  ZoCEventRecorderProxy::addEventMsg(getID().c_str(), kMsgEncoderKind, 1, kNoParam, "",
                                     kSmallStream);
  ZoCEventRecorderProxy::addEventMsg(getID().c_str(), kMsgEncodeSize, static_cast<uint32_t>(size.width),
                                     static_cast<uint32_t>(size.height), "", kSmallStream);

  const ZoSVideoEncoderParam param = encoderParam(true);
  if (encoder->startWith(&param) == 0) ZOC_LOGI("Init small video encoder");
}

void ZoCCaptureAndEnc::stopEncoder() {
  // Runs on the camera queue, so the encoder may still be running when this method returns to a
  // caller elsewhere.
  RunOnCameraQueue([](ZoCCaptureAndEnc& self) {
    auto encoder = self.videoEncoder();
    if (!encoder) return;
    // Stopping comes before the delegates are cleared, so that output and final indices reported
    // during the stop can still arrive; the next start builds on those indices.
    encoder->stop();
    encoder->setDelegate({});
    encoder->setNotifyDelegate({});
  });
}

void ZoCCaptureAndEnc::stopSmallVideoEncoder() {
  // Unlike stopEncoder this acts at once on the calling thread. The object is kept here too, ready
  // for the next start.
  auto encoder = smallVideoEncoder();
  if (!encoder) return;
  encoder->stop();
  encoder->setDelegate({});
  encoder->setNotifyDelegate({});
}

void ZoCCaptureAndEnc::restartEncoder() {
  // Only stops the encoders. The restart itself happens when the next picture passes encodeFrame
  // while pushing, and encoderParam then picks up the new settings. Without pictures both stay
  // stopped.
  stopEncoder();
  stopSmallVideoEncoder();
}

void ZoCCaptureAndEnc::onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) {
  if (errorCode != 0) {
    // A packet that comes with an error code is dropped even when it is not null, so it moves no
    // index and the delegate never sees it.
    encodeErrorLogger_([errorCode](int64_t) { ZOC_LOGE("onEncodeNAL error width code %d", errorCode); });
    return;
  }
  if (packet) onEncNAL(packet);
}

void ZoCCaptureAndEnc::onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex) {
  // The base indices follow the main stream alone; a small-stream report would pull them out of
  // step with what was sent there.
  if (streamType != static_cast<uint32_t>(kMainStream)) return;
  lastEncodedGopIndex_ = static_cast<int64_t>(gopIndex);
  lastEncodedFrameIndex_ = rpsFrameIndex;
}

void ZoCCaptureAndEnc::onEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) {
  if (!packet) return;
  // The indices are stored before the packet is handed on, so a restart triggered from within the
  // delegate already continues after this frame. Packets of other streams skip this step but are
  // still forwarded.
  if (packet->streamType == static_cast<uint32_t>(kMainStream)) {
    lastEncodedGopIndex_ = static_cast<int64_t>(packet->gopIndex);
    lastEncodedFrameIndex_ = packet->frameIndex;
  }
  std::shared_ptr<ZoICaptureAndEncDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->onEncNAL(packet);
}

// ---- encoder settings ----

void ZoCCaptureAndEnc::setVideoFPS(int32_t fps) {
  std::shared_ptr<ZoCScreenCapturerBase> screen;
  std::shared_ptr<ZoCScreenCapturerBase> window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    screen = screenCapture_;
    window = windowCapture_;
  }
  // Screen and window capturers take the new rate at once on the calling thread, even if it equals
  // the old one. The camera and the encoders follow on the camera queue, and only on a change.
  if (window) window->setMaxFPS(static_cast<uint32_t>(fps));
  if (screen) screen->setMaxFPS(static_cast<uint32_t>(fps));
  RunOnCameraQueue([fps](ZoCCaptureAndEnc& self) {
    if (self.videoFPS_.exchange(fps) == fps) return;
    self.cameraCapturer_->setFrameRate(fps);
    self.restartEncoder();
  });
}

ZoSize ZoCCaptureAndEnc::videoSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSize_;
}

void ZoCCaptureAndEnc::setVideoSize(ZoSize size) {
  RunOnCameraQueue([size](ZoCCaptureAndEnc& self) {
    std::shared_ptr<ZoCScreenCapturerBase> screen;
    std::shared_ptr<ZoCScreenCapturerBase> window;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      screen = self.screenCapture_;
      window = self.windowCapture_;
      // Compared before videoSize_ is overwritten, and under the same lock, so that repeating the
      // current size does not restart the encoders.
      changed = size.width != self.videoSize_.width || size.height != self.videoSize_.height;
      self.videoSize_ = size;
    }
    self.cameraCapturer_->setVideoSize(size);
    if (screen) screen->setVideoSize(size);
    if (window) window->setVideoSize(size);
    if (changed) self.restartEncoder();
    self.forbidSharpness_ = !isSharpnessAllowed(size);
    // beautyManager() locks mutex_ itself, so it has to come after the locked block above.
    if (auto manager = self.beautyManager()) manager->forbidSharpnessEnhancement(self.forbidSharpness_);
    self.updateBackgroundNal();
  });
}

void ZoCCaptureAndEnc::setVideoBitrate(int64_t kbps) {
  // A bitrate change needs no restart: a present encoder takes it directly, and the stored value
  // serves the next start.
  videoBitrate_ = kbps;
  if (auto encoder = videoEncoder()) encoder->setBitrate(kbps);
}

void ZoCCaptureAndEnc::setVideoEncodeGop(int64_t seconds) {
  RunOnCameraQueue([seconds](ZoCCaptureAndEnc& self) {
    if (self.videoEncodeGop_.exchange(seconds) != seconds) self.restartEncoder();
  });
}

void ZoCCaptureAndEnc::setQP(int32_t minQP, int32_t maxQP) {
  RunOnCameraQueue([minQP, maxQP](ZoCCaptureAndEnc& self) {
    // Both exchanges have to run. With `changed` as the left operand below, || would skip the
    // second one and lose maxQP: going from (10, 40) to (12, 42) would leave 40 stored.
    const bool changed = self.minQP_.exchange(minQP) != minQP;
    if ((self.maxQP_.exchange(maxQP) != maxQP) || changed) self.restartEncoder();
  });
}

void ZoCCaptureAndEnc::setRcMethod(int32_t method) {
  // Values outside the range go to the nearer end: 0 becomes 1 and 5 becomes 2.
  const int32_t clamped = std::clamp(method, 1, 2);
  RunOnCameraQueue([clamped](ZoCCaptureAndEnc& self) {
    if (self.rcMethod_.exchange(clamped) != clamped) self.restartEncoder();
  });
}

void ZoCCaptureAndEnc::setRealtimeMode(bool realtime) {
  RunOnCameraQueue([realtime](ZoCCaptureAndEnc& self) {
    if (self.realtimeMode_.exchange(realtime) != realtime) self.restartEncoder();
  });
}

void ZoCCaptureAndEnc::setEnableVideoHWAcceleration(bool enable) {
  RunOnCameraQueue([enable](ZoCCaptureAndEnc& self) {
    if (self.enableVideoHWAcceleration_.exchange(enable) == enable) return;
    if (auto encoder = self.videoEncoder()) encoder->setEncoderType(enable ? kHardwareEncoder : kSoftwareEncoder);
  });
}

void ZoCCaptureAndEnc::setEnableRPS(bool enable) {
  RunOnCameraQueue([enable](ZoCCaptureAndEnc& self) {
    if (self.enableRPS_ == enable) return;
    // A request that isn't supported leaves the setting off, so a repeated request is not caught
    // by the test above and runs again.
    self.enableRPS_ = enable && isRPSSupported();
    // RPS and hardware encoding exclude each other here, so the acceleration is set to the
    // opposite of the result. A refused request therefore switches the hardware encoder on, even
    // if it was off before.
    if (self.streamType_ != 0) self.setEnableVideoHWAcceleration(!self.enableRPS_);
    ZOC_LOGI("enable rps:%d", enable ? 1 : 0);
    self.restartEncoder();
  });
}

// Applies a decision to the running encoder without storing its rate or bitrate in videoFPS_ or
// videoBitrate_, so a later start begins from the configured values again. The size is the
// exception: it goes through setVideoSize and replaces the stored one.
void ZoCCaptureAndEnc::setVideoQosWithFps(int64_t fps, int64_t /*gop*/, int64_t bitrate, int32_t totalBitrate,
                                          ZoSize size, uint32_t streamType) {
  if (streamType == static_cast<uint32_t>(kSmallStream)) {
    if (auto encoder = smallVideoEncoder()) {
      encoder->setEncodeFps(static_cast<int32_t>(fps));
      encoder->setBitrateFromQos(bitrate, totalBitrate);
    }
    return;
  }
  if (streamType != static_cast<uint32_t>(kMainStream)) return;
  const ZoSize current = videoSize();
  // During screen recording the size belongs to the recorded screen, so the decision's size is
  // passed over while its rate and bitrate still apply.
  if ((size.width != current.width || size.height != current.height) && !isScreenRecording_) setVideoSize(size);
  if (auto encoder = videoEncoder()) {
    encoder->setEncodeFps(static_cast<int32_t>(fps));
    encoder->setBitrateFromQos(bitrate, totalBitrate);
  }
}

void ZoCCaptureAndEnc::setVideoQosWithIDRFps(int64_t fps) {
  // Stored as well as passed on, so that an encoder created later starts with the last decision.
  idrFps_ = static_cast<int32_t>(fps);
  if (auto encoder = videoEncoder()) encoder->setEncodeIdrFpsFromQos(static_cast<int32_t>(fps));
}

void ZoCCaptureAndEnc::enableNearestRPS(int64_t mode) {
  if (auto encoder = videoEncoder()) encoder->enableNearestRPS(static_cast<int32_t>(mode));
}

void ZoCCaptureAndEnc::enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps) {
  RunOnCameraQueue([enable, size, bitrate, fps](ZoCCaptureAndEnc& self) {
    self.enableSmallVideo_ = enable;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.smallVideoSize_ = size;
    }
    self.smallVideoBitrate_ = static_cast<uint32_t>(bitrate);
    self.smallVideoFps_ = static_cast<uint32_t>(fps);
    // Serves both cases: when disabled the encoder stays stopped, when enabled the next pushed
    // picture starts it with the values stored above. That is why the values are written first.
    self.stopSmallVideoEncoder();
  });
}

void ZoCCaptureAndEnc::restartIDR(uint32_t streamType) {
  std::shared_ptr<ZoCVideoEncoder> encoder;
  if (streamType == static_cast<uint32_t>(kSmallStream)) encoder = smallVideoEncoder();
  if (streamType == static_cast<uint32_t>(kMainStream)) encoder = videoEncoder();
  // Other stream types leave the pointer null, and a stopped encoder is not asked; neither case
  // creates or starts one.
  if (encoder && encoder->isRunning()) encoder->restartIDR();
}

void ZoCCaptureAndEnc::setRPSRefBitmap(int64_t frameIndex, uint16_t bitmap, int64_t recvTimestamp) {
  // Acknowledgements that arrive after RPS was switched off are ignored, even if the encoder still
  // runs.
  if (!enableRPS_) return;
  if (auto encoder = videoEncoder()) {
    encoder->setRPSRefBitmap(static_cast<uint64_t>(frameIndex), bitmap, static_cast<uint64_t>(recvTimestamp));
  }
}

int64_t ZoCCaptureAndEnc::videoEncodeRealGop() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->realGop() : 0;
}

bool ZoCCaptureAndEnc::isVideoResolution720P() const {
  const ZoSize size = videoSize();
  // Accepts exactly these two orientations; a fractional size such as 720.5 does not count.
  return (size.width == 720 && size.height == 1280) || (size.width == 1280 && size.height == 720);
}

// ---- the clock overlay ----

void ZoCCaptureAndEnc::writeBinClock(int64_t value, uint8_t* plane, int width, int height, size_t bytesPerRow) {
  // Writes the value in binary across the top of the plane, one cell per bit, the lowest bit in
  // the rightmost cell. A reader can recover it from the cells even after lossy encoding, since
  // each cell is many pixels wide.
  if (plane == nullptr || width <= 0) return;
  if (height < kClockStripRows) {
    ZOC_LOGE("Buffer is too small to draw a clock.");
    return;
  }
  // Clears the row with its padding, so the rows below can be copied whole from it.
  std::memset(plane, 0, bytesPerRow);
  // Cells are laid from the left. At width 240 with 24 cells each has 10 pixels; at width 250 the
  // last 10 pixels stay black. A width below the number of cells gives size 0, and nothing is lit.
  const int cell = width / kClockCells;
  // Ends once no set bits remain. For 5 (binary 101) bits 0 and 2 light cells 23 and 21 of 24.
  for (int k = 0; k < kClockCells && (value >> k) != 0; ++k) {
    if (((value >> k) & 1) != 0) std::memset(plane + (kClockCells - 1 - k) * cell, 255, static_cast<size_t>(cell));
  }
  for (int row = 1; row < kClockStripRows; ++row) std::memcpy(plane + bytesPerRow * row, plane, bytesPerRow);
}

std::string ZoCCaptureAndEnc::clockText(int64_t value) {
  // The value counts hundredths of a second since midnight UTC, with 360000 to the hour and 6000
  // to the minute. For 4567890 the hour is 12 + 8 = 20, the minute 247890 / 6000 = 41, and 1890
  // hundredths remain, giving "20:41:18.900".
  const int64_t hour = (value / 360000 + kCaeClockHourOffset) % 24;
  const int64_t minute = (value % 360000) / 6000;
  const int64_t hundredths = value % 360000 - minute * 6000;
  // Built by hand rather than with "%f", which follows the process locale.
  char text[32];
  // Seconds are not padded, so the text is 11 or 12 characters long. The third decimal is always
  // 0, as the value has no finer unit than 10 ms.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%lld.%03lld", static_cast<long long>(hour),
                static_cast<long long>(minute), static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100 * 10));
  return text;
}

void ZoCCaptureAndEnc::drawClockOverlay(uint64_t utcMs, uint8_t* plane, int width, int height, size_t bytesPerRow) {
  // Milliseconds become hundredths and wrap at midnight UTC, which keeps the value within the
  // strip's cells: the largest, 8639999, is below 2^24.
  const int64_t value = static_cast<int64_t>((utcMs / 10) % kClockUnitsPerDay);
  writeBinClock(value, plane, width, height, bytesPerRow);
  // The strip is drawn first and on its own terms, so a plane too short for the text still gets
  // it.
  if (plane == nullptr || height < kClockTextMinHeight) return;
  const int boxWidth = std::min(kClockTextBoxWidth, width);
  for (int row = 0; row < kClockTextRows; ++row) {
    std::memset(plane + bytesPerRow * static_cast<size_t>(kClockTextTop + row), 255, static_cast<size_t>(boxWidth));
  }
  const std::string text = clockText(value);
  // Centres the glyphs in the box: with 15 box rows from 20 on and 7 glyph rows, the text starts
  // at row 24.
  const int top = kClockTextTop + (kClockTextRows - kCaeGlyphRows) / 2;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t* glyph = GlyphFor(text[i]);
    if (glyph == nullptr) continue;
    // The place depends on the index alone, so a skipped character leaves a gap and does not shift
    // the rest. The twelfth character starts at column 78 and ends at 83, inside a box 85 wide.
    const int left = 1 + static_cast<int>(i) * kCaeGlyphAdvance;
    for (int row = 0; row < kCaeGlyphRows; ++row) {
      uint8_t* line = plane + bytesPerRow * static_cast<size_t>(top + row);
      for (int col = 0; col < kCaeGlyphWidth; ++col) {
        // Bit 4 is the leftmost column, so the mask moves right with col.
        if ((glyph[row] & (0x10 >> col)) == 0) continue;
        // Strokes two pixels wide, for a bold face.
        for (int x = left + col; x <= left + col + 1 && x < boxWidth; ++x) line[x] = 0;
      }
    }
  }
}


}  // namespace zomirel::api
