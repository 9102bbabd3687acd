// The software codec's x264 parameters at start and the rate changes that
// reach x264 while it runs.
#include <cmath>
#include <cstdio>

#include "basic/utils/zog_logger.h"
#include "videoencoder/ZoCSoftwareVideoCodec.h"
#include "videoencoder/ZoIVideoEncoder.h"

namespace zomirel {

namespace {

constexpr int32_t kSwStatusRpsState = 13006;
// The stream type whose ABR mode gets the larger VBV factor and tolerance and, unless NAL
// callbacks are on, a QP range of 20 to 32 with full-range video.
constexpr uint32_t kStreamTypeSub = 7;
constexpr uint32_t kRpsQueueLimit = 2;
constexpr uint32_t kInitialKeyFrameModeFps = 8;

// Installed for sessions without reference-picture selection, so x264's messages are dropped there
// whatever log level is set.
void SilentX264Log(void* /*priv*/, int /*level*/, const char* /*format*/, va_list /*args*/) {}

// The picture size's own bitrate: the diagonal times 1.2, in kbit/s.
uint32_t BaseBitrate(uint32_t width, uint32_t height) {
  // For 1280x720 the sum is 2156800, its root about 1468.6, and the result 1762. The sum is 32-bit
  // and fits while neither side exceeds 46340.
  const uint32_t squares = width * width + height * height;
  return static_cast<uint32_t>(std::sqrt(static_cast<double>(squares)) * 1.2);
}

}  // namespace

x264_multi_ref_param_t ZoCSoftwareVideoCodec::MultiRefBlock(uint8_t rpsMode) {
  x264_multi_ref_param_t block{};
  block.SEIEnable = rpsMode;
  block.iFirstNonIDR = 0;
  block.iIframeSizeScale = 1.0f;
  block.iBitrateAdjust = 1;
  block.bMultiRefMode = 1;
  // With 16 references: 9 long-term slots, 6 short-term and one reserved.
  block.bVarietyRef = 1;
  block.iVarietyRefNumber = 1;
  // The 9 + 6 + 1 split has to add up to the i_frame_reference of 16 set in initLiveEncoderParam,
  // so change them together.
  block.max_long_term_size = 9;
  block.iLongtermInterval = 7;
  return block;
}

void ZoCSoftwareVideoCodec::encode_log_callBack(void* priv, int level, const char* format, va_list args) {
  static const char* const kNames[] = {"error", "warning", "info", "debug"};
  const char* name = level >= 0 && level <= 3 ? kNames[level] : "unknown";
  char text[512];
  const int head = std::snprintf(text, sizeof text, "[%p] cpu [%s]: ", priv, name);
  // The message goes after the prefix and is cut to fit the buffer. The check on head keeps the
  // remaining size positive if the prefix failed or filled the buffer.
  if (head > 0 && head < static_cast<int>(sizeof text)) std::vsnprintf(text + head, sizeof text - head, format, args);
  ZOC_LOGI("%s", text);
}

// Changes only x264Param_; the caller must still reconfigure x264, as applyRates does. In ABR mode
// 1000 kbit/s gives 1150, or 1350 for the sub stream. Buffer and maximum rate are equal, so the
// buffer holds one second at the cap.
void ZoCSoftwareVideoCodec::setVbv(uint32_t kbps) {
  if (param_.rateControl == 2) {
    const bool sub = static_cast<uint32_t>(streamType_.load()) == kStreamTypeSub;
    const int vbv = static_cast<int>(kbps * (sub ? 1.35 : 1.15));
    x264Param_.rc.i_vbv_max_bitrate = vbv;
    x264Param_.rc.i_vbv_buffer_size = vbv;
    x264Param_.rc.f_rate_tolerance = sub ? 0.1f : 0.05f;
  } else {
    x264Param_.rc.i_vbv_max_bitrate = static_cast<int>(kbps);
    x264Param_.rc.i_vbv_buffer_size = static_cast<int>(kbps);
  }
}

// closeEncoder runs before the parameters are checked, so even a rejected start ends the previous
// encoder. The zero checks also protect the frame rate and key-frame interval derived later.
int32_t ZoCSoftwareVideoCodec::initEncoder(const ZoSVideoEncoderParam& param) {
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  closeEncoder();
  if (param.width == 0 || param.height == 0 || param.fps == 0 || param.gop == 0) return kZoVideoEncodeBadParameter;
  ZOC_LOGI("RPS[I] push: enableRPS = %s", param.enableRPS ? "true" : "false");

  param_ = param;
  const uint32_t base = BaseBitrate(param.width, param.height);
  x264Bitrate_ = base;
  normalFps_ = param.fps;
  keyFrameModeFps_ = kInitialKeyFrameModeFps;
  // x264 is opened at the full base but the target is two thirds of it, so unless a caller's
  // bitrate arrives first, the first applyRates reconfigures x264 downwards: for 1280x720 from
  // 1762 to 1174.
  normalBitrate_ = static_cast<uint32_t>(base / 1.5);
  keyFrameModeBitrate_ = normalBitrate_;
  width_ = param.width;
  height_ = param.height;
  streamType_ = param.streamType;
  enableNalCallback_ = param.enableNalCallback;
  profile_ = param.profile;
  enableRPS_ = param.enableRPS;
  allKeyFrames_ = param.allKeyFrames;
  gopSeconds_ = param.gop;
  configuredFps_ = param.fps;
  gopIndex_ = param.baseGopIndex;
  publishInt(kSwStatusRpsState, param.enableRPS ? 1 : 0);

  // This resets the whole structure, so it must precede every other setting; rates left from an
  // earlier session do not carry over.
  x264_param_default_preset(&x264Param_, "superfast", nullptr);
  // x264 holds this raw pointer, and the multi-reference callbacks get the same one, so the codec
  // must outlive the open encoder.
  x264Param_.p_log_private = this;
  x264Param_.b_deterministic = 0;
  const bool sub = static_cast<uint32_t>(param.streamType) == kStreamTypeSub;
  if (param.rateControl == 2) {
    ZOC_LOGI("Use ABR Mode");
    x264Param_.rc.i_rc_method = X264_RC_ABR;
    x264Param_.rc.i_bitrate = static_cast<int>(base);
    const int vbv = static_cast<int>(base * (sub ? 1.35 : 1.15));
    x264Param_.rc.i_vbv_max_bitrate = vbv;
    x264Param_.rc.i_vbv_buffer_size = vbv;
    x264Param_.rc.f_rate_tolerance = sub ? 0.1f : 0.05f;
  } else {
    ZOC_LOGI("Use CRF Mode");
    // In CRF mode quality follows f_rf_constant, set in initLiveEncoderParam, and the base bitrate
    // works through the VBV limits as a cap.
    x264Param_.rc.i_rc_method = X264_RC_CRF;
    x264Param_.rc.i_bitrate = static_cast<int>(base);
    x264Param_.rc.i_vbv_max_bitrate = static_cast<int>(base);
    x264Param_.rc.i_vbv_buffer_size = static_cast<int>(base);
  }
  initLiveEncoderParam(param);

  encoder_ = x264_encoder_open(&x264Param_);
  if (!encoder_) {
    ZOC_LOGE("ZoCSoftwareVideoCodec x264_encoder_open failed");
    return kZoVideoEncodeSessionFailed;
  }
  ZOC_LOGI("init param.bMultiRef:%d\n", param.enableRPS ? 1 : 0);
  if (param.enableRPS) {
    if (!multiRef_) multiRef_ = std::make_unique<x264_multi_ref_param_t>();
    x264_multi_ref_param_t& block = *multiRef_;
    block = MultiRefBlock(param.rpsMode);
    block.mPreEncodeCallback = &ZoCSoftwareVideoCodec::PreEncodeCallback;
    block.mEncodeEventCallBack = &ZoCSoftwareVideoCodec::EncodeEventCallback;
    block.mCallbackContext = this;
    x264_encoder_set_multi_ref_param(encoder_, block);
  }
  // Its planes are the queued frame's, set for each encode.
  x264_picture_init(&inPicture_);
  inPicture_.img.i_csp = X264_CSP_I420;
  inPicture_.img.i_plane = 3;
  // Must follow x264_picture_init, which resets the type to automatic.
  if (param.allKeyFrames) inPicture_.i_type = X264_TYPE_KEYFRAME;
  x264_picture_init(&outPicture_);
  return kZoVideoEncodeOK;
}

// Later assignments override earlier ones: real-time mode and reference-picture selection turn
// B-frames off even if the caller enabled them, and the last branch can replace the caller's QP
// limits.
void ZoCSoftwareVideoCodec::initLiveEncoderParam(const ZoSVideoEncoderParam& param) {
  ZOC_LOGE("cpu use live param");
  x264_param_t& p = x264Param_;
  p.b_deterministic = 0;
  p.i_csp = X264_CSP_I420;
  configuredFps_ = param.fps;
  p.rc.i_qp_min = static_cast<int>(param.minQP);
  // A maxQP of 0 means the caller set no limit, so the H.264 maximum for 8-bit video is used.
  p.rc.i_qp_max = param.maxQP == 0 ? 51 : static_cast<int>(param.maxQP);
  if (!param.enableBFrame) p.i_bframe = 0;
  p.rc.f_rf_constant = 24.0f;
  // With this off, x264's rate control goes by the frame rate and not by picture timestamps.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  // Repeats SPS and PPS with each key frame, so a decoder can begin at a later one.
  p.b_repeat_headers = 1;
  p.pf_log = SilentX264Log;
  p.i_log_level = X264_LOG_ERROR;
  p.i_level_idc = 41;
  p.b_annexb = param.annexB ? 1 : 0;
  // Lookahead, B-frames and frame threads each make x264 hold pictures back before output, so all
  // are switched off for low delay.
  if (param.realTime) {
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_bframe = 0;
    p.i_threads = 1;
  }
  static const char* const kProfiles[] = {"baseline", "main", "high"};
  if (param.profile >= 1 && param.profile <= 3) x264_param_apply_profile(&p, kProfiles[param.profile - 1]);
  p.i_width = static_cast<int>(param.width);
  p.i_height = static_cast<int>(param.height);
  enableRPS_ = param.enableRPS;
  uint32_t fps;
  int keyint;
  if (param.enableRPS) {
    {
      // queueLimit_ belongs to the frame queue's lock. initEncoder already holds encoder_mutex_
      // here, so code needing both must take them in this order.
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queueLimit_ = kRpsQueueLimit;
    }
    ZOC_LOGI("RPS Mode m_iYuvBufferSize [%d]", static_cast<int>(kRpsQueueLimit));
    // The GOP number sits above an 8-bit frame number: base GOP 3 and base frame 5 give 773.
    frameIndex_ = static_cast<uint32_t>((param.baseGopIndex << 8) + param.baseFrameIndex);
    p.i_frame_reference = 16;
    p.i_bframe = 0;
    p.i_threads = 1;
    p.pf_log = &ZoCSoftwareVideoCodec::encode_log_callBack;
    keyint = X264_KEYINT_MAX_INFINITE;
    // x264 sizes its frames by the frame rate it was opened with and keeps
    // it through every reconfiguration, so it is opened at the rate of the
    // P frames it makes most of its life; opened at the key-frame-mode rate
    // it would overshoot the bitrate by normal / key-frame-mode rate. The
    // key-frame modes still pace at their own rate (applyRates).
    fps = normalFps_;
  } else {
    fps = normalFps_;
    // The GOP is given in seconds: 15 fps and 2 seconds make 30 frames. applyRates leaves this
    // count alone, so at 10 fps the same GOP lasts 3 seconds.
    keyint = static_cast<int>(fps * param.gop);
  }
  p.i_keyint_max = keyint;
  p.i_keyint_min = keyint;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  // Must equal the rate x264 is opened with, because applyRates compares against it to detect a
  // change.
  currentFps_ = fps;
  // Tested first, so its wide QP range and finer CRF of 18 also win over the sub stream's
  // settings.
  if (param.enableNalCallback) {
    p.rc.i_qp_max = 50;
    p.rc.i_qp_constant = 18;
    p.rc.i_qp_min = 1;
    p.rc.f_rf_constant = 18.0f;
  } else if (static_cast<uint32_t>(param.streamType) == kStreamTypeSub) {
    p.vui.b_fullrange = 1;
    p.rc.i_qp_min = 20;
    p.rc.i_qp_max = 32;
  }
}

// Under the encoder lock, once per frame after its type is chosen.
void ZoCSoftwareVideoCodec::applyRates() {
  const int32_t mode = encodeMode_.load();
  // encodeMode_ starts as kModeIdr, so without the enableRPS_ test an ordinary session could be
  // held at the key-frame rate.
  const bool keyMode = enableRPS_.load() && (mode == kModeIdr || mode == kModeI);
  const uint32_t fps = keyMode ? keyFrameModeFps_ : normalFps_;
  const uint32_t bitrate = keyMode ? keyFrameModeBitrate_ : normalBitrate_;
  bool changed = false;
  if (currentFps_ != fps) {
    ZOC_LOGI("change video fps: [%u] -> [%u]", currentFps_, fps);
    currentFps_ = fps;
    x264Param_.i_fps_num = fps;
    x264Param_.i_fps_den = 1;
    changed = true;
  }
  if (x264Bitrate_ != bitrate) {
    x264Bitrate_ = bitrate;
    x264Param_.rc.i_bitrate = static_cast<int>(bitrate);
    setVbv(bitrate);
    changed = true;
  }
  // Frame rate and bitrate changes share one reconfiguration, and a frame that changes neither
  // costs none.
  if (changed && encoder_) x264_encoder_reconfig(encoder_, &x264Param_);
}

void ZoCSoftwareVideoCodec::setBitrate(uint32_t kbps) {
  if (kbps == 0) return;
  post([this, kbps] {
    // Converts units of 1024 bits to x264's 1000-bit units: 1000 becomes 1024. The shift is
    // 32-bit, so kbps must stay below 4194304.
    normalBitrate_ = (kbps << 10) / 1000;
    keyFrameModeBitrate_ = normalBitrate_;
  });
}

void ZoCSoftwareVideoCodec::setBitrateFromQos(uint32_t kbps, uint32_t totalKbps) {
  // A zero in either value rejects the whole update and keeps the previous rates.
  if (kbps == 0 || totalKbps == 0) {
    ZOC_LOGE("setBitrateFromQos error [%u][%u]", kbps, totalKbps);
    return;
  }
  post([this, kbps] {
    normalBitrate_ = (kbps << 10) / 1000;
    keyFrameModeBitrate_ = normalBitrate_;
  });
}

void ZoCSoftwareVideoCodec::setEncodeFps(uint32_t fps) {
  // The ceiling is the rate given at start, not the current one, so a lowered rate can be raised
  // again.
  if (fps == 0 || fps > configuredFps_.load()) {
    ZOC_LOGE("fps is error [%d]", static_cast<int>(fps));
    return;
  }
  post([this, fps] { normalFps_ = fps; });
}

void ZoCSoftwareVideoCodec::setEncodeIdrFpsFromQos(uint32_t fps) {
  ZOC_LOGE("setEncodeIdrFpsFromQos [%u]", fps);
  if (fps == 0 || fps > configuredFps_.load()) {
    ZOC_LOGE("setEncodeIdrFpsFromQos error [%u]", fps);
    return;
  }
  post([this, fps] { keyFrameModeFps_ = fps; });
}

void ZoCSoftwareVideoCodec::setLogLevel(int32_t level) {
  post([this, level] {
    // Levels outside -1 to 3 become 1, warning. The level is not stored, so the next start opens
    // at error level again.
    if (encoder_) x264_encoder_set_log_level(encoder_, level >= -1 && level <= 3 ? level : 1);
  });
}

// Copies x264Param_ under the encoder lock, so a posted rate change shows only once applyRates has
// taken it up.
ZoCSoftwareVideoCodec::Settings ZoCSoftwareVideoCodec::settings() const {
  std::lock_guard<std::recursive_mutex> lock(encoder_mutex_);
  Settings s;
  const x264_param_t& p = x264Param_;
  s.rcMethod = p.rc.i_rc_method;
  s.bitrate = p.rc.i_bitrate;
  s.vbvMaxBitrate = p.rc.i_vbv_max_bitrate;
  s.vbvBufferSize = p.rc.i_vbv_buffer_size;
  s.rateTolerance = p.rc.f_rate_tolerance;
  s.fpsNum = p.i_fps_num;
  s.fpsDen = p.i_fps_den;
  s.qpMin = p.rc.i_qp_min;
  s.qpMax = p.rc.i_qp_max;
  s.fullRange = p.vui.b_fullrange != 0;
  s.threads = p.i_threads;
  s.lookahead = p.rc.i_lookahead;
  s.syncLookahead = p.i_sync_lookahead;
  s.bframes = p.i_bframe;
  s.keyintMax = p.i_keyint_max;
  s.refs = p.i_frame_reference;
  return s;
}

}  // namespace zomirel
