// What a compression session's properties ask of x264, and the one place that
// turns them into x264's parameters (the benchmark drives x264 directly with
// the same parameters).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video/MediaTypes.h"

typedef struct x264_param_t x264_param_t;

namespace zomirel::platform {

struct X264Settings {
  int64_t max_keyframe_interval = 0;  // frames; 0 none
  double max_keyframe_duration = 0;   // seconds; 0 none
  bool real_time = false;
  bool temporal_compression = true;
  bool frame_reordering = true;
  std::string profile_level;  // empty: Main
  double expected_fps = 0;    // 0: 30
  int64_t average_bitrate = 0;  // bits/s; 0: from the size and rate
  std::vector<double> data_rate_limits;  // [bytes, seconds, ...]
  int64_t max_frame_delay = -1;  // -1: no limit
  std::string entropy_mode;  // empty: the profile's
  bool full_range = false;
  std::string multipass_storage;  // statistics file; empty: one pass

  // Applies one property; false for an unknown key or a value of the wrong
  // kind (the settings are then unchanged).
  bool Apply(const std::string& key, const MediaValue& value);
  static std::vector<std::string> SupportedKeys();

  double Fps() const { return expected_fps > 0 ? expected_fps : 30.0; }
  int KeyframeInterval() const;
  int64_t BitrateBps(int width, int height) const;
  // VBV, kbit/s and kbit: from the data-rate limit, else twice the average
  // over two seconds.
  void Vbv(int width, int height, int* max_kbps, int* buffer_kbit) const;

  // False when x264 rejects the preset or the profile.
  bool Fill(int width, int height, x264_param_t* param) const;
};

}  // namespace zomirel::platform
