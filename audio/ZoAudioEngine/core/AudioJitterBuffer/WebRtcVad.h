// Voice activity detector: a Gaussian-mixture classifier over six sub-band
// log energies of an 8 kHz signal, with adaptive noise and speech models and
// a hang-over. Higher rates are brought to 8 kHz first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SplResampler.h"

namespace zomirel {

constexpr int kVadChannels = 6;
constexpr int kVadGaussians = 2;
constexpr int kVadTableSize = kVadChannels * kVadGaussians;
constexpr int kVadMinimumValues = 16;  // smallest feature values kept per channel
constexpr int32_t kVadInitCheck = 42;

struct VadInstT {
  int32_t vad;
  int32_t downsampling_filter_states[4];
  WebRtcSpl_State48khzTo8khz state_48_to_8;
  int16_t noise_means[kVadTableSize];
  int16_t speech_means[kVadTableSize];
  int16_t noise_stds[kVadTableSize];
  int16_t speech_stds[kVadTableSize];
  int32_t frame_counter;
  int16_t over_hang;
  int16_t num_of_speech;
  int16_t index_vector[kVadMinimumValues * kVadChannels];
  int16_t low_value_vector[kVadMinimumValues * kVadChannels];
  int16_t mean_value[kVadChannels];
  int16_t upper_state[5];
  int16_t lower_state[5];
  int16_t hp_filter_state[4];
  int16_t over_hang_max_1[3];
  int16_t over_hang_max_2[3];
  int16_t individual[3];
  int16_t total[3];
  int32_t init_flag;
};

using VadInst = VadInstT;

// Allocates an instance (init flag 0) and runs the kernels' one-time setup;
// null when memory is exhausted.
VadInst* WebRtcVad_Create();
void WebRtcVad_Free(VadInst* handle);
// 0, or -1 for null.
int WebRtcVad_Init(VadInst* handle);
// 0, or -1 for null, an uninitialised instance or a mode outside 0..3.
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 speech, 0 no speech, -1 for null arguments, an uninitialised instance or
// an invalid rate and length.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
// 0 for 10, 20 or 30 ms at 8, 16, 32 or 48 kHz, else -1.
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);

// The core, on an initialised instance.
int WebRtcVad_InitCore(VadInstT* self);
int WebRtcVad_set_mode_core(VadInstT* self, int mode);
int WebRtcVad_CalcVad8khz(VadInstT* self, const int16_t* frame, size_t length);
int WebRtcVad_CalcVad16khz(VadInstT* self, const int16_t* frame, size_t length);
int WebRtcVad_CalcVad32khz(VadInstT* self, const int16_t* frame, size_t length);
int WebRtcVad_CalcVad48khz(VadInstT* self, const int16_t* frame, size_t length);

// Six sub-band log energies (Q4) of at most 240 samples at 8 kHz; returns
// the total energy (at most a little above the minimum energy).
int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* frame, size_t length, int16_t* features);
// Gaussian probability (Q20) of a Q4 feature, with delta (Q11) for the update.
int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta);
// The smoothed minimum of the channel's recent feature values.
int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel);
// Downsampling by two with the all-pass pair on two int32 states.
void WebRtcVad_Downsampling(const int16_t* in, int16_t* out, int32_t* state, size_t in_length);

}  // namespace zomirel
