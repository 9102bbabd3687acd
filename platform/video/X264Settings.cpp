/*
 * Collects an encoder session's properties one at a time and turns them into one x264 parameter
 * block. Apply checks a value and stores it in a field; Fill later reads the fields, going through
 * KeyframeInterval, BitrateBps and Vbv where a result depends on several of them. Nothing is
 * derived while properties arrive, so different keys may come in any order, but a change made
 * after Fill does not reach a block already filled. The fields have no lock, so Apply and Fill
 * must not run at the same time on one object.
 */
#include "platform/video/X264Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <qumo_x264/qumo_x264.h>

#include "platform/LogSink.h"
#include "platform/video/CompressionSession.h"

namespace zomirel::platform {

namespace {

// Lower x264 levels are more severe, hence the <= for errors. Messages over 1023 characters are
// cut by vsnprintf.
void X264Log(void*, int level, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  const size_t n = std::strlen(text);
  // The test of n keeps an empty message from reading text[-1].
  if (n && text[n - 1] == '\n') text[n - 1] = 0;
  PLATFORM_LOG(level <= X264_LOG_ERROR ? kLogError : level == X264_LOG_WARNING ? kLogWarning : kLogDebug, "x264: %s",
               text);
}

}  // namespace

// Has to list the same keys as the branches of Apply; a key added to one belongs in the other.
std::vector<std::string> X264Settings::SupportedKeys() {
  return {kVTCompressionPropertyKey_MaxKeyFrameInterval, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
          kVTCompressionPropertyKey_RealTime,            kVTCompressionPropertyKey_AllowTemporalCompression,
          kVTCompressionPropertyKey_AllowFrameReordering, kVTCompressionPropertyKey_ProfileLevel,
          kVTCompressionPropertyKey_ExpectedFrameRate,   kVTCompressionPropertyKey_AverageBitRate,
          kVTCompressionPropertyKey_DataRateLimits,      kVTCompressionPropertyKey_MaxFrameDelayCount,
          kVTCompressionPropertyKey_H264EntropyMode,     kVTCompressionPropertyKey_MultiPassStorage};
}

bool X264Settings::Apply(const std::string& key, const MediaValue& value) {
  double number = 0;
  // Infinity and NaN count as no number here, so the range checks below compare finite values
  // only.
  const bool is_number = value.AsNumber(&number) && std::isfinite(number);
  const bool* flag = value.AsBool();
  const std::string* text = value.AsString();
  if (key == kVTCompressionPropertyKey_MaxKeyFrameInterval) {
    if (!is_number || number < 0) return false;
    // The fraction is dropped, so 0.5 is stored as 0, which means no limit.
    max_keyframe_interval = static_cast<int64_t>(number);
  } else if (key == kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration) {
    if (!is_number || number < 0) return false;
    max_keyframe_duration = number;
  } else if (key == kVTCompressionPropertyKey_RealTime) {
    if (!flag) return false;
    real_time = *flag;
  } else if (key == kVTCompressionPropertyKey_AllowTemporalCompression) {
    if (!flag) return false;
    temporal_compression = *flag;
  } else if (key == kVTCompressionPropertyKey_AllowFrameReordering) {
    if (!flag) return false;
    frame_reordering = *flag;
  } else if (key == kVTCompressionPropertyKey_ProfileLevel) {
    if (!text || (*text != kVTProfileLevel_H264_Baseline_AutoLevel && *text != kVTProfileLevel_H264_Main_AutoLevel &&
                  *text != kVTProfileLevel_H264_High_AutoLevel)) {
      return false;
    }
    profile_level = *text;
  } else if (key == kVTCompressionPropertyKey_ExpectedFrameRate) {
    // 0 is accepted and brings back the 30 fps default of Fps().
    if (!is_number || number < 0 || number > 1000) return false;
    expected_fps = number;
  } else if (key == kVTCompressionPropertyKey_AverageBitRate) {
    if (!is_number || number < 0) return false;
    average_bitrate = static_cast<int64_t>(number);
  } else if (key == kVTCompressionPropertyKey_DataRateLimits) {
    const auto* list = value.AsList();
    // Entries come in pairs of bytes and seconds, so an odd count is refused. The first pair must
    // be positive because Vbv divides by its seconds.
    if (!list || list->size() < 2 || list->size() % 2 || (*list)[0] <= 0 || (*list)[1] <= 0) return false;
    data_rate_limits = *list;
  } else if (key == kVTCompressionPropertyKey_MaxFrameDelayCount) {
    if (!is_number) return false;
    // Every negative number becomes -1, the one value that stands for no limit.
    max_frame_delay = number < 0 ? -1 : static_cast<int64_t>(number);
  } else if (key == kVTCompressionPropertyKey_H264EntropyMode) {
    if (!text || (*text != kVTH264EntropyMode_CAVLC && *text != kVTH264EntropyMode_CABAC)) return false;
    entropy_mode = *text;
  } else if (key == kVTCompressionPropertyKey_MultiPassStorage) {
    if (!text || text->empty()) return false;
    multipass_storage = *text;
  } else {
    return false;
  }
  return true;
}

int X264Settings::KeyframeInterval() const {
  // Without temporal compression each frame is a key frame, whatever the two limits say.
  if (!temporal_compression) return 1;
  int64_t frames = max_keyframe_interval > 0 ? max_keyframe_interval : 0;
  if (max_keyframe_duration > 0) {
    // The duration becomes frames at the expected rate: 2 s at 30 fps is 60, and with a frame
    // limit of 100 the smaller 60 wins. 0.01 s would round to 0, which means no limit below, so it
    // is raised to 1.
    const int64_t by_time = std::max<int64_t>(1, std::llround(max_keyframe_duration * Fps()));
    frames = frames > 0 ? std::min(frames, by_time) : by_time;
  }
  return frames > 0 ? static_cast<int>(std::min<int64_t>(frames, 1 << 20)) : 250;
}

int64_t X264Settings::BitrateBps(int width, int height) const {
  if (average_bitrate > 0) return average_bitrate;
  // About a tenth of a bit per pixel: 640x480 at 30 fps gives 921600, while 160x120 gives 57600
  // and is raised to 100000. The rate loses its fraction first, so 29.97 counts as 29. Widening
  // width first keeps the product out of int arithmetic.
  return std::max<int64_t>(100000, static_cast<int64_t>(width) * height * static_cast<int64_t>(Fps()) / 10);
}

void X264Settings::Vbv(int width, int height, int* max_kbps, int* buffer_kbit) const {
  const int64_t average_kbps = std::max<int64_t>(1, BitrateBps(width, height) / 1000);
  if (data_rate_limits.size() >= 2) {
    // Only the first pair is used. 500000 bytes over 2 s is 4000000 bits, so the peak is 2000
    // kbit/s and the buffer 4000 kbit.
    const double bits = data_rate_limits[0] * 8;
    *max_kbps = static_cast<int>(std::max(1.0, bits / data_rate_limits[1] / 1000));
    *buffer_kbit = static_cast<int>(std::max(1.0, bits / 1000));
  } else {
    *max_kbps = static_cast<int>(std::min<int64_t>(2 * average_kbps, INT32_MAX));
    *buffer_kbit = static_cast<int>(std::min<int64_t>(2 * *max_kbps, INT32_MAX));
  }
  // x264 cannot honour a peak below the average.
  *max_kbps = std::max<int>(*max_kbps, static_cast<int>(std::min<int64_t>(average_kbps, INT32_MAX)));
}

bool X264Settings::Fill(int width, int height, x264_param_t* param) const {
  // This fills the whole block with defaults, so it has to come before every assignment below.
  if (x264_param_default_preset(param, "superfast", real_time ? "zerolatency" : nullptr) < 0) return false;
  param->pf_log = X264Log;
  param->i_log_level = X264_LOG_WARNING;
  param->i_csp = X264_CSP_I420;
  param->i_width = width;
  param->i_height = height;
  param->vui.b_fullrange = full_range ? 1 : 0;
  const double fps = Fps();
  // Thousandths keep fractional rates: 29.97 becomes 29970/1000.
  param->i_fps_num = static_cast<uint32_t>(std::llround(fps * 1000));
  param->i_fps_den = 1000;
  // Timestamps count in microseconds; with b_vfr_input off, rate control goes by the frame rate
  // instead of them.
  param->i_timebase_num = 1;
  param->i_timebase_den = 1000000;
  param->b_vfr_input = 0;
  param->i_keyint_max = KeyframeInterval();
  param->i_keyint_min = param->i_keyint_max;
  // Key frames come at the interval only, as the platform's encoder does.
  param->i_scenecut_threshold = 0;
  // Slices rather than frame threads: threads add no frame delay.
  param->b_sliced_threads = 1;
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into one
  // thread.
  param->i_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  int bframes = frame_reordering ? 2 : 0;
  int lookahead = real_time ? 0 : 10;
  if (max_frame_delay >= 0) {
    // B-frames take their share of the allowed delay first and lookahead gets the rest. A limit of
    // 3 without real_time gives 2 B-frames and a lookahead of 1; a limit of 1 gives 1 and 0.
    bframes = std::min<int>(bframes, static_cast<int>(max_frame_delay));
    lookahead = std::min<int>(lookahead, static_cast<int>(max_frame_delay) - bframes);
  }
  param->i_bframe = bframes;
  param->rc.i_lookahead = std::max(lookahead, 0);
  param->i_sync_lookahead = 0;
  // Macroblock-tree rate control works from lookahead, which is 0 in real time.
  if (real_time) param->rc.b_mb_tree = 0;
  param->rc.i_rc_method = X264_RC_ABR;
  // x264 takes kbit/s, so a rate under 1000 bits/s would divide down to 0 without the lower bound.
  param->rc.i_bitrate = static_cast<int>(std::min<int64_t>(std::max<int64_t>(1, BitrateBps(width, height) / 1000), INT32_MAX));
  Vbv(width, height, &param->rc.i_vbv_max_bitrate, &param->rc.i_vbv_buffer_size);
  if (!entropy_mode.empty()) param->b_cabac = entropy_mode == kVTH264EntropyMode_CABAC ? 1 : 0;
  // NAL units get a length in front instead of a start code, and the parameter sets are not
  // repeated before key frames, so a consumer has to get SPS and PPS separately.
  param->b_annexb = 0;
  param->b_repeat_headers = 0;
  param->b_aud = 0;
  const char* profile = profile_level == kVTProfileLevel_H264_Baseline_AutoLevel ? "baseline"
                        : profile_level == kVTProfileLevel_H264_High_AutoLevel  ? "high"
                                                                                 : "main";
  // Applied last because it trims what was set above: baseline, for one, switches off CABAC and
  // B-frames even if they were asked for.
  return x264_param_apply_profile(param, profile) == 0;
}

}  // namespace zomirel::platform
