// Capture and encode sizes, the configuration of the capture modules, the
// encoder parameters of the big, sub and small streams and the encode
// configuration flushed to the network core. Engine queue unless a method
// says otherwise.
#include <cmath>
#include <utility>

#include "api/common/QumoUtil.h"
#include "api/common/ZoCCommonHelper.h"
#include "api/common/ZoCRenderAndDec.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// Both capture modules get this one code whatever size is configured; the real dimensions reach
// them separately through setVideoSize.
constexpr int64_t kCaptureResolution = 6;
constexpr int32_t kAudioFormatOpus = 11;
constexpr int kEventAudioFormat = 3003;
constexpr int kEventEncodeSize = 4007;
constexpr int kEventEncodeFps = 4008;
constexpr int kEventEncodeBitrate = 4009;
// Fills the second parameter of events that carry a single value, such as rate and bitrate. The
// size event uses both parameters, for width and height.
constexpr uint32_t kEncodeEventNoParam = 0xFFFFFFFF;
constexpr int64_t kPauseTimeForever = 0x7FFFFFFF;
// Equals 1280 x 720 pixels. The comparison is >=, so a 1280x720 picture is already refused RPS
// while 960x540, with 518400 pixels, still qualifies.
constexpr double kRpsPixelLimit = 921600;
// Equals 1080 x 720 pixels. An area must lie strictly below it for 15 fps, so 1080x720 itself gets
// 10.
constexpr uint32_t kScreenFpsPixelLimit = 777600;
constexpr int32_t kMixLongSide = 1920;
// Orientation is decided by equality with this value alone, so a mode that is not portrait, even
// an unknown one, gives a landscape size.
constexpr int64_t kPortrait = QumoVideoResolutionModePortrait;
// Where the room core keeps the server's stall threshold for the local user.
constexpr int kStatusVideoBlockThreshold = 17020;
constexpr int32_t kDefaultVideoBlockThresholdMs = 600;
// Codec modes share their numbers with the application scenes, which is why a scene can be cast
// straight into codecMode elsewhere.
constexpr int32_t kCodecModeLive = QumoAppSceneLive;

// A size counts as given only when both sides are positive; 500x0 is treated as no size, and
// callers then fall back to the resolution code.
bool IsSet(ZoSize size) { return size.width > 0 && size.height > 0; }

bool SameSize(ZoSize a, ZoSize b) { return a.width == b.width && a.height == b.height; }

// Drops the fraction, so 719.9 becomes 719. The side must not be -1 or lower, since converting
// such a double to an unsigned type is undefined in C++.
uint32_t EncodePixels(double side) { return static_cast<uint32_t>(side); }

void AddLocalEvent(int eventId, uint32_t param1, uint32_t param2, int streamType) {
  ZoCEventRecorderProxy::addEventMsg(QumoEngine::kLocalUserId, eventId, param1, param2, "", streamType);
}

// The three encode reports carry the values as the application asked.
void ReportEncodeRequest(ZoSize size, const QumoVideoEncParam& param, int streamType) {
  // This has to run before CorrectEncoderFps, which overwrites the rate in the same object. The
  // casts wrap negative values, so a requested rate of -5 is reported as 4294967291.
  AddLocalEvent(kEventEncodeSize, EncodePixels(size.width), EncodePixels(size.height), streamType);
  AddLocalEvent(kEventEncodeFps, static_cast<uint32_t>(param.videoFps), kEncodeEventNoParam, streamType);
  AddLocalEvent(kEventEncodeBitrate, static_cast<uint32_t>(param.videoBitrate), kEncodeEventNoParam, streamType);
}

// 31 and above become 30; 0 and negative rates become 15, so no module and
// no unsigned frame-rate field ever sees them.
void CorrectEncoderFps(QumoVideoEncParam& param, const QumoEngine* engine) {
  // The correction is written into the object passed in, so whoever shares it sees the new rate.
  // For example 60 becomes 30, -5 becomes 15, and 24 stays as it is without a warning.
  const void* self = static_cast<const void*>(engine);
  if (param.videoFps >= 31) {
    param.videoFps = QumoEngine::kMaxFps;
    QUMO_ENGINE_LOG(kZoLogWarning, "setVideoEncoderParam fix fps to QUMO_MAX_FPS. self:%p", self);
  } else if (param.videoFps == 0) {
    param.videoFps = QumoEngine::kDefaultFps;
    QUMO_ENGINE_LOG(kZoLogWarning, "setVideoEncoderParam fix 0 fps to default 15fps. self:%p", self);
  } else if (param.videoFps < 0) {
    // The warning prints the rejected rate, so it must be logged before the assignment replaces
    // it.
    QUMO_ENGINE_LOG(kZoLogWarning, "setVideoEncoderParam fix negative fps %d to default 15fps. self:%p",
                    param.videoFps, self);
    param.videoFps = QumoEngine::kDefaultFps;
  }
}

// Guards only the lower end: -3 and 0 give 15, but 60 passes unchanged. Callers that need the
// upper cap must go through CorrectEncoderFps as well.
int32_t UsableFps(int32_t fps) { return fps > 0 ? fps : static_cast<int32_t>(QumoEngine::kDefaultFps); }

}  // namespace

// ---- sizes ----

ZoSize QumoEngine::getEncVideoSize() const {
  // A stored custom size outranks the resolution code and is returned as it stands, without
  // alignment: 500x300 stays 500x300, while the 640x360 code in landscape gives 640x368.
  if (IsSet(ZoSize{config_.videoSize.width, config_.videoSize.height})) {
    return ZoSize{config_.videoSize.width, config_.videoSize.height};
  }
  return QumoUtil::videoSizeByResolution(config_.videoResolution, config_.resolutionMode == kPortrait);
}

// Supplies the dimensions of the flushed sub stream record and does follow the mode: 1280x720 in
// landscape stays 1280x720 here, though setSubStreamEncVideoSize gives the module 720x1280.
ZoSize QumoEngine::getSubStreamEncVideoSize() const {
  const ZoSize custom{sub_stream_config_.videoSize.width, sub_stream_config_.videoSize.height};
  if (IsSet(custom)) return custom;
  return QumoUtil::videoSizeByResolution(sub_stream_config_.videoResolution,
                                         sub_stream_config_.resolutionMode == kPortrait);
}

// The custom size comes from an earlier doSetSmallVideoEncParam call and keeps winning over later
// resolution codes, because nothing in that method clears it.
ZoSize QumoEngine::getSmallEncVideoSize() const {
  if (IsSet(small_video_size_)) return small_video_size_;
  return QumoUtil::videoSizeByResolution(small_video_enc_param_.videoResolution,
                                         small_video_enc_param_.resMode == kPortrait);
}

// Works from the request alone and does not look at the stored configuration, so it can be used
// before the request has been taken over, for reports and for the RPS decision.
ZoSize QumoEngine::getEncVideoSizeWithParam(const QumoVideoEncParam& param, ZoSize customSize) {
  if (IsSet(customSize)) return customSize;
  return QumoUtil::videoSizeByResolution(param.videoResolution, param.resMode == kPortrait,
                                         QumoUtil::isiOSAppExtension());
}

void QumoEngine::setEncVideoSize() {
  // The size is computed and logged even without a capture module, so the log line alone does not
  // prove that a module was changed.
  const ZoSize size = getEncVideoSize();
  zof_logger_print(kZoLogInfo, kModuleName, __LINE__, __FUNCTION__,
                   "setVideoSize: width x heigth = %0.f x %0.f self:%p", size.width, size.height,
                   static_cast<void*>(this));
  if (!capture_) return;
  capture_->setVideoResolution(kCaptureResolution);
  // Compares with what the module itself holds, not with a remembered value, so a repeated call
  // with the same size does not set it again.
  if (!SameSize(capture_->videoSize(), size)) capture_->setVideoSize(size);
}

void QumoEngine::setSubStreamEncVideoSize() {
  const ZoSize custom{sub_stream_config_.videoSize.width, sub_stream_config_.videoSize.height};
  // The sub stream's own default is portrait whatever its mode says.
  const ZoSize size = IsSet(custom) ? custom : QumoUtil::videoSizeByResolution(sub_stream_config_.videoResolution, true);
  zof_logger_print(kZoLogInfo, kModuleName, __LINE__, __FUNCTION__,
                   "setSubStreamVideoSize: width x heigth = %0.f x %0.f self:%p", size.width, size.height,
                   static_cast<void*>(this));
  // As with the big stream, the size is already logged at this point, and a missing module only
  // ends the call.
  if (!sub_stream_capture_) return;
  sub_stream_capture_->setVideoResolution(kCaptureResolution);
  if (!SameSize(sub_stream_capture_->videoSize(), size)) sub_stream_capture_->setVideoSize(size);
}

// Sets the size without locking the output itself; dosetSubStreamEncoderParam calls it inside the
// bracket it has already opened.
void QumoEngine::setScreenVideoSizeWithParam(const QumoVideoEncParam& param, ZoSize customSize) {
  const ZoSize size = getEncVideoSizeWithParam(param, customSize);
  zof_logger_print(kZoLogInfo, kModuleName, __LINE__, __FUNCTION__,
                   "setScreenVideoSize: width x heigth = %0.f x %0.f self:%p", size.width, size.height,
                   static_cast<void*>(this));
  if (screen_capture_) screen_capture_->setVideoSize(size);
}

// Only 0 to 3 are passed through. Anything outside, such as -1 or 4, becomes 0 instead of reaching
// a render module.
int64_t QumoEngine::convertRotation(int64_t rotation) { return (rotation >= 0 && rotation <= 3) ? rotation : 0; }

// Needs a video call, a picture below the pixel limit, a process that is not an app extension and
// a big stream capture module that supports RPS. Without that module the answer is false, which
// flushBigVideoEncodeConfig turns into the Live codec mode for a video call.
bool QumoEngine::rpsAvailableWithScene(int64_t scene, ZoSize size) const {
  if (scene != QumoAppSceneVideoCall) return false;
  if (size.width * size.height >= kRpsPixelLimit) return false;
  if (QumoUtil::isiOSAppExtension()) return false;
  return capture_ && capture_->isRPSSupported();
}

// Changes both sides in place so that the longer one is at most 1920. A null pointer leaves the
// other value untouched.
void QumoEngine::calcScreenResolution(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return;
  // One unusable side discards both, so 0x500 becomes 1920x1080 and not some mixture of the two.
  if (*width <= 0 || *height <= 0) {
    *width = 1920;
    *height = 1080;
  }
  // Sizes that already fit are returned without snapping, so 1440x900 keeps its 900.
  if (*width <= kMixLongSide && *height <= kMixLongSide) return;
  // The short side may only end as 1440, 1200 or 1080. 2560x1600 scales to 1200 and keeps it,
  // whereas 2560x1080 scales to 810 and is raised to 1080.
  auto snap = [](int32_t side) { return (side == 1440 || side == 1200) ? side : 1080; };
  if (*width <= *height) {
    // The product is formed in 64 bits because a side above about 1.1 million times 1920 would
    // overflow int32_t.
    const int32_t scaled = static_cast<int32_t>(static_cast<int64_t>(*width) * kMixLongSide / *height);
    *height = kMixLongSide;
    *width = snap(scaled);
  } else {
    const int32_t scaled = static_cast<int32_t>(static_cast<int64_t>(*height) * kMixLongSide / *width);
    *width = kMixLongSide;
    *height = snap(scaled);
  }
}

void QumoEngine::logVideoCallSwitchToLive(ZoSize size) const {
  QUMO_ENGINE_LOG(kZoLogInfo,
                  "enter room, res:%.0fx%.0f, forceHardWareVideoEncoder:%d! streamType:%d VideoCall switch to "
                  "Live! self:%p",
                  size.width, size.height, ZoCCommonHelper::forceHardWareVideoEncoder() ? 1 : 0,
                  capture_ ? capture_->streamType() : 0, static_cast<const void*>(this));
}

// ---- module configuration ----

void QumoEngine::applyCaptureConfig() {
  // The module is optional, and without it the audio format event below is not reported either.
  if (!capture_) return;
  capture_->setID(kLocalUserId);
  capture_->setStreamType(kStreamBig);
  capture_->setIsAnnexB(true);
  capture_->setDelegate(moduleSinkDelegate());
  capture_->setAudioFormat(kAudioFormatOpus);
  AddLocalEvent(kEventAudioFormat, kAudioFormatOpus, kEncodeEventNoParam, 0);
  capture_->setEnableEosMode(enable_audio_eos_mode_);
  // The settings from here to the matching unlock belong to one bracket. Moving a size, rate,
  // bitrate or RPS setter outside it breaks the rule that ExpectBracketed checks in the tests.
  capture_->lockOutput(true);
  capture_->setEnableFaceDetect(is_auto_face_focus_);
  // Face detection and touch focus exclude each other, so both setters derive from the same flag.
  capture_->setEnableTouchFocus(!is_auto_face_focus_);
  capture_->setEnableRPS(rpsAvailableWithScene(config_.appScene, getEncVideoSize()));
  capture_->setRenderMode(config_.renderMode);
  capture_->setVideoBitrate(config_.videoBitrate);
  // Takes the rate through the getter rather than from config_, so the camera limit and the
  // default for unusable rates are applied.
  capture_->setVideoFPS(getBigStreamVideoFPS());
  capture_->setVideoEncodeGop(1);
  capture_->setOutputRotation(config_.outputRotation);
  capture_->setRotation(config_.renderRotation);
  capture_->setPauseTime(kPauseTimeForever);
  capture_->setRealtimeMode(true);
  // Has to stay before the unlock, because setEncVideoSize touches the module without opening a
  // bracket of its own.
  setEncVideoSize();
  capture_->setEnableFpsLimit(true);
  capture_->setPreprocessInCustomMode(!QumoUtil::isiOSAppExtension());
  capture_->lockOutput(false);
}

void QumoEngine::applySubStreamCaptureConfig() {
  if (!sub_stream_capture_) return;
  sub_stream_capture_->setID(kLocalUserId);
  sub_stream_capture_->setStreamType(kStreamSub);
  sub_stream_capture_->setIsAnnexB(true);
  sub_stream_capture_->setDelegate(moduleSinkDelegate());
  // The same single bracket as for the camera module; setSubStreamEncVideoSize relies on it as
  // well.
  sub_stream_capture_->lockOutput(true);
  sub_stream_capture_->setVideoBitrate(sub_stream_config_.videoBitrate);
  sub_stream_capture_->setVideoFPS(getSubStreamVideoFPS());
  sub_stream_capture_->setVideoEncodeGop(5);
  sub_stream_capture_->setPauseTime(kPauseTimeForever);
  sub_stream_capture_->setRealtimeMode(true);
  setSubStreamEncVideoSize();
  sub_stream_capture_->setEnableFpsLimit(true);
  sub_stream_capture_->setPreprocessInCustomMode(true);
  sub_stream_capture_->lockOutput(false);
}

void QumoEngine::applyRenderConfig(ZoCRenderAndDec& render) const {
  render.setRotation(convertRotation(0));
  render.setRenderMode(config_.renderMode);
  render.setEnableSortFrame(false);
  render.setEnableVideoHWAcceleration(true);
  // Zero stands for no stored threshold, so 0 gives 600 ms and 900 gives 900 ms. The value is read
  // each time a render module is configured, so a later change in the status store does not reach
  // modules through this call.
  const long long stored = ZoCStatus::intValueForID(kLocalUserId, kStatusVideoBlockThreshold);
  render.setVideoBlockThreshold(stored != 0 ? static_cast<int32_t>(stored) : kDefaultVideoBlockThresholdMs);
}

// ---- frame rates and the flushed configuration ----

namespace {

// A new custom size, or else a new code or orientation, goes into `config`;
// true when the size must be set again.
bool TakeEncodeSize(QumoConfig& config, const QumoVideoEncParam& param, ZoSize customSize) {
  // A new custom size is taken alone: the method returns before looking at the code or mode, which
  // therefore stay as they were. An unset custom size does not clear the stored one, and
  // getEncVideoSize goes on preferring it.
  const ZoSize stored{config.videoSize.width, config.videoSize.height};
  if (IsSet(customSize) && !SameSize(customSize, stored)) {
    config.videoSize = QumoSize{customSize.width, customSize.height};
    return true;
  }
  // Reached when the custom size is unset or equals the stored one, so repeating a custom size
  // still lets a changed code or mode through.
  if (config.videoResolution == param.videoResolution && config.resolutionMode == param.resMode) return false;
  config.videoResolution = param.videoResolution;
  config.resolutionMode = param.resMode;
  return true;
}

// Prints the request before any correction. The unsigned casts make a negative rate such as -5
// appear as 4294967291.
std::string EncoderParamLine(const char* name, const QumoVideoEncParam& param, const void* engine) {
  return StringFormat("%s videoResolution:%u videoFps:%u videoBitrate:%u resolutionMode:%u, minVideoBitrate:%u self:%p",
                      name, static_cast<uint32_t>(param.videoResolution), static_cast<uint32_t>(param.videoFps),
                      static_cast<uint32_t>(param.videoBitrate), static_cast<uint32_t>(param.resMode),
                      static_cast<uint32_t>(param.minVideoBitrate), engine);
}

int32_t LimitedFps(int32_t fps, uint32_t cameraMax) {
  // The rate must be made positive before the unsigned comparison below; a negative one would
  // convert to a huge number and be replaced by the camera limit instead of the default.
  const int32_t usable = UsableFps(fps);
  // A camera maximum of 0 means no limit. With a maximum of 10 a rate of 15 becomes 10, while a
  // maximum of 30 leaves it at 15.
  if (cameraMax != 0 && cameraMax < static_cast<uint32_t>(usable)) return static_cast<int32_t>(cameraMax);
  return usable;
}

}  // namespace

// The limit is applied on reading and config_ keeps the requested rate, so a raised camera limit
// takes effect at the next read without a new request.
int32_t QumoEngine::getBigStreamVideoFPS() const { return LimitedFps(config_.videoFps, camera_max_capture_fps_); }

int32_t QumoEngine::getSmallStreamVideoFPS() const {
  return LimitedFps(small_video_enc_param_.videoFps, camera_max_capture_fps_);
}

int32_t QumoEngine::getSubStreamVideoFPS() const {
  return LimitedFps(sub_stream_config_.videoFps, camera_max_capture_fps_);
}

// Builds the record from config_ alone, so callers must store their changes first. It decides RPS
// again and tells the camera module, which keeps the module and the flushed codec mode in step.
void QumoEngine::flushBigVideoEncodeConfig() {
  const ZoSize size = getEncVideoSize();
  const int64_t scene = config_.appScene;
  const bool rps = rpsAvailableWithScene(scene, size);
  if (capture_) {
    // Opens its own output bracket, so a caller must have closed its bracket before calling; the
    // tests reject nested ones.
    capture_->lockOutput(true);
    capture_->setEnableRPS(rps);
    capture_->lockOutput(false);
  }
  _QumoEncodeConfigParam param;
  param.codecMode = static_cast<uint32_t>(scene);
  // A video call without RPS is encoded in Live mode. That covers large pictures as well as small
  // ones on an encoder without support, and config_.appScene itself stays a video call.
  if (!rps && scene == QumoAppSceneVideoCall) {
    param.codecMode = kCodecModeLive;
    logVideoCallSwitchToLive(size);
  }
  param.br = static_cast<uint32_t>(config_.videoBitrate);
  param.minBr = static_cast<uint32_t>(config_.minVideoBitrate);
  param.enableAdjustRes = config_.enableAdjustRes;
  param.setByAPI = config_.setByAPI;
  param.fps = static_cast<uint32_t>(getBigStreamVideoFPS());
  param.width = EncodePixels(size.width);
  param.height = EncodePixels(size.height);
  flushVideoEncodeConfig(kStreamBig, param);
}

void QumoEngine::flushSmallVideoEncodeConfig() {
  _QumoEncodeConfigParam param;
  // When the stream is off, the record keeps its initial values, which the tests see as zero
  // bitrate, rate and size. It is still flushed, with only the codec mode filled in.
  if (enable_small_video_) {
    const ZoSize size = getSmallEncVideoSize();
    param.br = static_cast<uint32_t>(small_video_enc_param_.videoBitrate);
    param.minBr = static_cast<uint32_t>(small_video_enc_param_.minVideoBitrate);
    param.fps = static_cast<uint32_t>(getSmallStreamVideoFPS());
    param.width = EncodePixels(size.width);
    param.height = EncodePixels(size.height);
  }
  param.codecMode = kCodecModeLive;
  flushVideoEncodeConfig(kStreamSmall, param);
}

// The codec mode is fixed to Live whatever the scene, and the rate is the camera-limited one.
void QumoEngine::flushSubStreamVideoEncodeConfig() {
  const ZoSize size = getSubStreamEncVideoSize();
  _QumoEncodeConfigParam param;
  param.br = static_cast<uint32_t>(sub_stream_config_.videoBitrate);
  param.minBr = static_cast<uint32_t>(sub_stream_config_.minVideoBitrate);
  param.enableAdjustRes = sub_stream_config_.enableAdjustRes;
  param.fps = static_cast<uint32_t>(getSubStreamVideoFPS());
  param.width = EncodePixels(size.width);
  param.height = EncodePixels(size.height);
  param.codecMode = kCodecModeLive;
  flushVideoEncodeConfig(kStreamSub, param);
}

_QumoEncodeConfigParam QumoEngine::encodeConfigFrom(ZoRect area) const {
  const uint32_t w = EncodePixels(area.width);
  const uint32_t h = EncodePixels(area.height);
  const double pixels = static_cast<double>(w) * static_cast<double>(h);
  _QumoEncodeConfigParam param;
  // The bitrate grows with the square root of the area: 1920x1080 has a root of 1440 and gives
  // 2160, and 1080x720 gives 1322 after the fraction is dropped.
  param.br = static_cast<uint32_t>(std::sqrt(pixels) * 1.5);
  // Smaller areas get the higher rate: 960x720 has 691200 pixels and gets 15 fps, 1280x720 gets
  // 10.
  param.fps = pixels < kScreenFpsPixelLimit ? 15 : 10;
  param.width = w;
  param.height = h;
  param.codecMode = static_cast<uint32_t>(config_.appScene);
  return param;
}

// ---- encoder parameters ----

void QumoEngine::setVideoEncoderParam(std::shared_ptr<QumoVideoEncParam> param) {
  if (!param) {
    apiLog("setVideoEncoderParam param nil");
    return;
  }
  apiLog(EncoderParamLine("setVideoEncoderParam", *param, this), true);
  // An empty size means that the application gave no custom one, so the dimensions come from the
  // resolution code.
  doSetVideoEncoderParam(param, ZoSize{});
}

// Reporting and rate correction run on the calling thread, so the caller's object already shows
// the corrected rate on return. The configuration and the module change later, on the engine
// queue.
void QumoEngine::doSetVideoEncoderParam(const std::shared_ptr<QumoVideoEncParam>& param, ZoSize customSize) {
  if (!param) return;
  const ZoSize encodeSize = getEncVideoSizeWithParam(*param, customSize);
  ReportEncodeRequest(encodeSize, *param, kStreamBig);
  CorrectEncoderFps(*param, this);
  asyncRun([param, encodeSize, customSize](QumoEngine& engine) {
    QumoConfig& config = engine.config_;
    const int32_t fps = UsableFps(param->videoFps);
    config.videoBitrate = param->videoBitrate;
    config.minVideoBitrate = param->minVideoBitrate;
    const auto& capture = engine.capture_;
    if (capture) capture->lockOutput(true);
    // RPS is judged by the requested size, since config still holds the previous one until
    // TakeEncodeSize has run.
    const bool rps = engine.rpsAvailableWithScene(config.appScene, encodeSize);
    if (capture) capture->setEnableRPS(rps);
    if (!rps && config.appScene == QumoAppSceneVideoCall) {
      engine.logVideoCallSwitchToLive(encodeSize);
    }
    if (TakeEncodeSize(config, *param, customSize)) engine.setEncVideoSize();
    // An unchanged rate is not sent to the module again, while the bitrate and the rate control
    // method below are applied on each call.
    if (config.videoFps != fps) {
      config.videoFps = fps;
      if (capture) capture->setVideoFPS(engine.getBigStreamVideoFPS());
    }
    config.enableAdjustRes = param->enableAdjustRes;
    config.setByAPI = true;
    if (capture) {
      capture->setVideoBitrate(config.videoBitrate);
      capture->setRcMethod(param->rcMethod);
      capture->lockOutput(false);
    }
    // Comes last because the flush reads config, and after the unlock because it takes the output
    // lock itself.
    engine.flushBigVideoEncodeConfig();
  });
}

void QumoEngine::setSubStreamEncoderParam(std::shared_ptr<QumoVideoEncParam> param) {
  if (!param) {
    apiLog("setSubStreamEncoderParam param nil");
    return;
  }
  apiLog(EncoderParamLine("setSubStreamEncoderParam", *param, this), true);
  asyncRun([param](QumoEngine& engine) { engine.dosetSubStreamEncoderParam(param, ZoSize{}); });
}

// Serves two consumers from one request: first the screen module with its own record, then the sub
// stream module with the stored sub configuration. It touches engine state directly and so must
// already run on the engine queue.
void QumoEngine::dosetSubStreamEncoderParam(const std::shared_ptr<QumoVideoEncParam>& param, ZoSize customSize) {
  if (!param) return;
  const ZoSize encodeSize = getEncVideoSizeWithParam(*param, customSize);
  // An explicit request ends automatic screen sizing; the tests show applyScreenConfig switching
  // it on again.
  auto_set_screen_param_ = false;
  // Governs the reports and the first flush only. The second flush at the end goes to the sub
  // stream either way.
  const int32_t streamType = publishes_screen_in_big_stream_ ? kStreamBig : kStreamSub;
  ReportEncodeRequest(encodeSize, *param, streamType);
  // The screen module and its record take the rate as asked, except one
  // that is not a rate at all.
  const int32_t requestedFps = UsableFps(param->videoFps);
  if (screen_capture_) {
    screen_capture_->lockOutput(true);
    setScreenVideoSizeWithParam(*param, customSize);
    screen_capture_->setVideoFPS(requestedFps);
    screen_capture_->setVideoBitrate(param->videoBitrate);
    screen_capture_->setRcMethod(param->rcMethod);
    screen_capture_->lockOutput(false);
  }
  _QumoEncodeConfigParam record;
  record.br = static_cast<uint32_t>(param->videoBitrate);
  record.fps = static_cast<uint32_t>(requestedFps);
  record.width = EncodePixels(encodeSize.width);
  record.height = EncodePixels(encodeSize.height);
  record.codecMode = static_cast<uint32_t>(config_.appScene);
  record.minBr = static_cast<uint32_t>(param->minVideoBitrate);
  flushVideoEncodeConfig(streamType, record);

  // Placed after the screen part on purpose of order: a request for 60 gives the screen module 60
  // and the sub stream 30, since only the latter gets the capped value.
  CorrectEncoderFps(*param, this);
  const int32_t fps = param->videoFps;
  QumoConfig& config = sub_stream_config_;
  config.videoBitrate = param->videoBitrate;
  config.minVideoBitrate = param->minVideoBitrate;
  const auto& capture = sub_stream_capture_;
  if (capture) {
    capture->lockOutput(true);
    capture->setEnableRPS(false);
  }
  if (TakeEncodeSize(config, *param, customSize)) setSubStreamEncVideoSize();
  if (config.videoFps != fps) {
    config.videoFps = fps;
    if (capture) capture->setVideoFPS(getSubStreamVideoFPS());
  }
  // The request's own enableAdjustRes is ignored here, so the flushed sub stream record carries
  // false even when the application asked for true.
  config.enableAdjustRes = false;
  if (capture) {
    capture->setVideoBitrate(config.videoBitrate);
    capture->setRcMethod(param->rcMethod);
    capture->setEnableGSensor(false);
    capture->lockOutput(false);
  }
  flushSubStreamVideoEncodeConfig();
}

// ---- the small stream ----

int32_t QumoEngine::enableEncSmallVideoStream(bool enable, std::shared_ptr<QumoVideoEncParam> quality) {
  // Parameters are required even for switching the stream off; without them the call returns -1
  // and changes nothing.
  if (!quality) {
    apiLog(StringFormat("enableEncSmallVideoStream enable:%u quality nil self:%p", enable ? 1u : 0u,
                        static_cast<void*>(this)));
    return -1;
  }
  apiLog(StringFormat("enableEncSmallVideoStream enable:%u videoResolution:%u videoFps:%u videoBitrate:%u "
                      "minVideoBitrate:%u self:%p",
                      enable ? 1u : 0u, static_cast<uint32_t>(quality->videoResolution),
                      static_cast<uint32_t>(quality->videoFps), static_cast<uint32_t>(quality->videoBitrate),
                      static_cast<uint32_t>(quality->minVideoBitrate), static_cast<void*>(this)));
  // The big stream's resolution is the engine queue's; the check reads a
  // copy taken there, so a caller never races the queue's writes.
  int64_t bigResolution = 0;
  if (queue_->IsCurrent()) {
    bigResolution = config_.videoResolution;
  } else {
    syncRun([&bigResolution](QumoEngine& engine) { bigResolution = engine.config_.videoResolution; });
  }
  // The refusal comes before the rate is corrected, so a refused request leaves the caller's
  // object as it was.
  if (bigResolution == QumoVideoResolution_120_120) return -1;
  // The corrections are visible to the caller at once: 60 becomes 30, and 0 or a negative rate
  // becomes 15.
  if (quality->videoFps >= 31) quality->videoFps = kMaxFps;
  if (quality->videoFps <= 0) quality->videoFps = static_cast<int32_t>(kDefaultFps);
  asyncRun([quality, enable](QumoEngine& engine) { engine.doSetSmallVideoEncParam(*quality, enable, ZoSize{}); });
  // Zero says that the request was accepted and queued, not that the stream has already changed.
  return 0;
}

// Stores the parameters even when disabling, so the getters answer with them afterwards. The
// network sees the stream added or removed first, then the flushed record, then the small stream
// switch.
void QumoEngine::doSetSmallVideoEncParam(const QumoVideoEncParam& param, bool enable, ZoSize customSize) {
  const int32_t fps = UsableFps(param.videoFps);
  enable_small_video_ = enable;
  small_video_enc_param_.videoResolution = param.videoResolution;
  small_video_enc_param_.resMode = param.resMode;
  small_video_enc_param_.videoFps = fps;
  small_video_enc_param_.videoBitrate = param.videoBitrate;
  small_video_enc_param_.minVideoBitrate = param.minVideoBitrate;
  if (enable) {
    addUpStream(kStreamSmall);
  } else {
    removeUpStream(kStreamSmall);
  }
  // Only a complete custom size replaces the stored one. After 256x144, a call with an empty size
  // still encodes 256x144.
  if (IsSet(customSize)) small_video_size_ = customSize;
  const ZoSize size = getSmallEncVideoSize();
  if (capture_) capture_->enableSmallVideo(enable, size, param.videoBitrate, fps);
  flushSmallVideoEncodeConfig();
  enableNetworkSmallStream(enable_small_video_);
}

}  // namespace zomirel::api
