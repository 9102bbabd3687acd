// Look-ahead dynamic range processor on stereo pairs of float samples in
// [-1, 1]: limit, compress, unity and expand regions and a gate, one gain
// for both channels of a pair. Mono is processed as a pair of equal
// samples.
//
// Results: 0 success; -1002 null handle; -1003 refused block (null handle,
// n of 0 or above 48000, channels not 1 or 2); -1004 a value out of range
// (the setting is left unchanged).
#pragma once

#include <cstdint>

namespace zomirel::audio {

inline constexpr int32_t kDrcNullHandle = -1002;
inline constexpr int32_t kDrcBadBlock = -1003;
inline constexpr int32_t kDrcBadValue = -1004;
inline constexpr int32_t kDrcMaxBlock = 48000;
inline constexpr int32_t kDrcMaxDelay = 100;

struct LibDrc {
  float attack_ms = 0.5f;
  float release_ms = 200.0f;
  float lt = -0.5f;
  float ct = -20.0f;
  float et = -90.0f;
  float nt = -120.0f;
  float cr = 1.0f;
  float er = 1.0f;
  float nr = 0.0001f;
  int32_t makeup_on = 1;
  float makeup_db = 0;
  int32_t delay_size = 20;
  int32_t sample_rate = 48000;
  int32_t enabled = 1;

  float alpha_attack = 0;
  float alpha_release = 0;
  float slope_l = 1;
  float slope_c = 0;
  float slope_e = 0;
  float slope_n = 0;

  float gain = 1.0f;
  float envelope = 0;
  float level_db = 0;
  float delay_l[kDrcMaxDelay] = {};
  float delay_r[kDrcMaxDelay] = {};
  uint16_t pos_l = 0;
  uint16_t pos_r = 0;
};

int32_t lib_drc_init(LibDrc** out);
int32_t lib_drc_free(LibDrc* handle);
int32_t lib_drc_reset(LibDrc* handle);
int32_t lib_drc_set_sample_rate(LibDrc* handle, int32_t rate);
int32_t lib_drc_set_drc_LT(LibDrc* handle, float db);
int32_t lib_drc_set_drc_CT(LibDrc* handle, float db);
int32_t lib_drc_set_drc_ET(LibDrc* handle, float db);
int32_t lib_drc_set_drc_NT(LibDrc* handle, float db);
int32_t lib_drc_set_drc_CR(LibDrc* handle, float ratio);
int32_t lib_drc_set_drc_ER(LibDrc* handle, float ratio);
int32_t lib_Set_DRC_Attack_time(LibDrc* handle, float ms);
int32_t lib_Set_DRC_Release_time(LibDrc* handle, float ms);
// Look-ahead in samples; values outside 1..100 are ignored.
int32_t lib_Set_DRC_Delay_size(LibDrc* handle, int32_t samples);
// Switch 1: make-up computed from the thresholds; otherwise `db` is used.
int32_t lib_Set_DRC_M_gain(LibDrc* handle, int32_t on, float db);
int32_t lib_drc_set_drc_flag(LibDrc* handle, int32_t on);
int32_t lib_drc_get_drc_flag(const LibDrc* handle);
// n frames; stereo interleaved; in and out may be the same buffer.
int32_t lib_drc_proc_floatIO(LibDrc* handle, const float* in, float* out, int32_t n, int32_t channels);
int32_t lib_drc_proc(LibDrc* handle, const int16_t* in, int16_t* out, int32_t n, int32_t channels);

}  // namespace zomirel::audio
