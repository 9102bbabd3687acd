// The noise suppressor of the voice-processing library ("Ns V2."): removes
// stationary background noise and residual echo from one channel of 16-bit
// PCM in the short-time spectrum, can be steered by the neural denoiser, and
// carries a howling detector whose notch bank the caller runs over its
// signal. One instance is used by one thread at a time.
//
// Order of calls: Ns_Create, Ns_Init (8000, 16000 or 32000 Hz; 10 or 20 ms),
// setters, one Ns_Process per frame, Ns_Free. Ns_Init may be repeated; it
// resets everything except the denoiser, whose mode must be set again.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/HowlDetector.h"
#include "modules/libAecmaec/RealFft.h"
#include "modules/libAecmaec/RnnDenoise.h"

namespace zomirel {

constexpr int32_t kNsMaxFft = 1024;
constexpr int32_t kNsMaxBins = 513;
constexpr int32_t kNsBands = 24;
constexpr int32_t kNsSubWindows = 8;

struct NsInst;

// Per-bin rows placing each bin of the 10 ms transform on the 24 bands.
struct NsBandTable {
  int32_t rows;
  const int16_t* lower;
  const int16_t* upper;
  const float* lower_weight;
  const float* upper_weight;
};

using NsBandAggregateFn = void (*)(const NsInst* inst, const float* bins, float* bands);
using NsBandExpandFn = void (*)(const NsInst* inst, const float* bands, float* bins);

struct NsInst {
  uint32_t frame_counter;
  uint16_t echo_hold_b;
  int32_t sample_rate;
  const float* window;
  int16_t analysis_length;
  int16_t frame_length;
  int16_t fft_size;
  float near_buffer[kNsMaxFft];
  float reference_buffer[kNsMaxFft];
  float synthesis_buffer[kNsMaxFft];
  int16_t bin_count;
  int16_t frame_ms;
  uint16_t aec_off;
  const NsBandTable* band_table;

  // Noise estimator
  float noise[kNsMaxBins];
  float smoothed_noise[kNsMaxBins];
  float smoothed_power[kNsMaxBins];
  float sub_minima[kNsSubWindows][kNsMaxBins];
  float power_ratio[kNsMaxBins];
  float max_smoothing;
  float smoothing_correction;
  int32_t sub_count;
  int32_t sub_length;
  int32_t sub_frame;
  int32_t sub_index;
  float overall_minimum[kNsMaxBins];
  int32_t minimum_updated[kNsMaxBins];
  int32_t local_minimum[kNsMaxBins];
  int32_t startup_counter;
  float startup_threshold;
  int32_t startup_mode;

  float echo_power_average[kNsMaxBins];
  float echo_estimate[kNsMaxBins];

  // Band gains
  float speech_presence[kNsBands];
  float smoothed_xi[kNsBands];
  float suppression_db;
  float previous_clean[kNsBands];
  float speech_absence[kNsBands];
  float global_threshold_db;
  float dd_offset;
  uint32_t dither_seed;

  // Echo-reference path
  float smoothed_input_energy;
  float smoothed_sum_energy;
  float echo_ratio_db;
  float smoothed_echo_ratio_db;
  float share_numerator;
  float noise_sum;
  float near_power;
  float residual_average[kNsMaxBins];
  float near_average[kNsMaxBins];
  float slow_floor[kNsMaxBins];
  float block_minimum[kNsMaxBins];
  int32_t floor_block_counter;
  float near_power_spectrum[kNsMaxBins];
  uint16_t high_band_start;
  int32_t echo_level;
  uint32_t echo_activity;
  uint32_t enabled;
  float power_floor;
  uint32_t option_flag;
  float output_peak;
  float output_mean;
  float low_band_peak;
  float mid_band_mean;
  float min_floor_gain;
  float floor_gain;
  float previous_floor_gain;
  int32_t gate_state;
  int32_t gate_counter;
  float echo_presence;
  int32_t echo_info_state;
  int32_t echo_info_hangover;
  int32_t echo_info_counter;
  int32_t echo_aux[2];
  int32_t echo_info_flag;
  int32_t frames_since_flag;

  float noise_scale;
  float presence_ratio_limit;
  NsBandAggregateFn aggregate;
  NsBandExpandFn expand;
  int32_t echo_hold_a;
  // Late echo beyond the canceller's filter: how fast the room's echo
  // decays (power factor per frame, 0 while unknown) and the decaying
  // envelope of the reference it extends.
  float echo_tail_decay;
  float echo_tail[kNsMaxBins];
  float clipped_reference[kNsMaxFft];
  float magnitude_reference[kNsMaxFft];
  RealFftState fft;
  uint32_t aux_flag;
  float mean_gain;
  float snr_db;
  float noise_level_db;
  int32_t level;
  int32_t echo_mode;
  int32_t echo_mode_active;
  int32_t saved_level;
  int32_t saved_sub_mode;
  int32_t sub_mode;

  // Neural denoiser
  int32_t rnn_frame_samples;
  int16_t rnn_samples[960];
  float rnn_gains[481];
  float rnn_average_gains[481];
  const float* rnn_average;  // set once averaged gains exist
  float max_gain_db;
  RnnDenoiseState* denoiser;
  int32_t rnn_mode;

  float window128[128];
  float window256[256];
  float window512[512];
  float window1024[1024];
  float sin_table[512];
  float cos_table[512];
  HowlDetector howl;
  uint32_t howl_mode;  // 1: analyse for howling only, write no output
};

// Argument checks: a null instance or buffer, a non-finite dB value and a
// rate, frame or count outside the ranges below are refused with one error
// line in the library's log and change nothing. Functions with a result
// return -1 then; those without one just return; the float getters return 0.

// Copies "Ns V2." with its terminating zero; -1 for a null buffer or fewer
// than 7 bytes.
int32_t Ns_GetVersion(char* buffer, int16_t length);
// 0 with *out the new zeroed instance; -1 (and *out null) when out of memory.
int32_t Ns_Create(NsInst** out);
// A null instance is ignored.
void Ns_Free(NsInst* inst);
// 0; -1 for a frame other than 10 or 20 ms or a rate other than 8000, 16000,
// 32000; -2 for 48000, which has no layout here. A refused call leaves the
// instance as it was.
int32_t Ns_Init(NsInst* inst, int32_t rate, int16_t frame_ms);
// Floor of -|db| dB, clamped to -5..-70; 0, or -1 for NaN or infinity.
int32_t Ns_Set_SuppressionDb(NsInst* inst, float db);
// Level row -2..3 (values outside are clamped); 0.
int32_t Ns_Set_Level(NsInst* inst, int32_t level);
int32_t Ns_Set_LevelCompat(NsInst* inst, int32_t level);
// 0; -1 for frames outside 1..99.
int32_t Ns_Set_MinWindowFrames(NsInst* inst, int32_t frames);
int32_t Ns_Nop();
// Sub-mode max(value, 0); 0.
int32_t Ns_Set_SubMode(NsInst* inst, int32_t value);
int32_t Ns_Set_SubModeCompat(NsInst* inst, int32_t value);
// Echo mode as given; 0.
int32_t Ns_Set_ModeRaw(NsInst* inst, int32_t value);
// Enters (value >= 1) or leaves (0) the special setting; 0.
int32_t Ns_Set_Mode(NsInst* inst, int32_t value);
void Ns_Set_EchoInfo(NsInst* inst, int32_t state, int32_t hangover, int32_t counter, int32_t flag);
void Ns_Set_EchoAux(NsInst* inst, int32_t a, int32_t b);
// 0 for a pointer, -1 for null (not logged: this is the question asked).
int32_t Ns_Validate(const void* pointer);
// Mode max(mode, 0), creating the denoiser at the first mode >= 1; 0 (also
// when the denoiser cannot be created).
int32_t Ns_Set_RnnMode(NsInst* inst, int32_t mode, const char* model_path);
// Floor of -|db| dB in RNN modes 1-4, clamped to -20..-70; 0, or -1 for NaN
// or infinity.
int32_t Ns_Set_MaxGainDb(NsInst* inst, float db);
// The RNN mode (plus the model tag from mode 1 on); -1 without a denoiser.
int32_t Ns_Get_RnnMode(const NsInst* inst);
// 0.
int32_t Ns_Set_Enable(NsInst* inst, uint32_t on);
// One frame: samples must equal the frame length. 0 with the frame written
// to output (which may be input); -1 for a null instance, input or output, an
// instance that is not initialised, or a sample count other than the frame
// length (nothing changes then). reference and echo_activity may be null.
int32_t Ns_Process(NsInst* inst, const int16_t* input, const int16_t* reference, int16_t* output, int32_t samples,
                   uint32_t* echo_activity);
int32_t Ns_ProcessNoRef(NsInst* inst, const int16_t* input, int16_t* output, int32_t samples);
void Ns_Reset(NsInst* inst);
void Ns_Set_EchoHold(NsInst* inst);
// The room's echo decay measured by the echo canceller, in dB per ms (< 0;
// 0 or above: unknown, no late echo assumed). A null or uninitialised
// instance or a non-finite value is refused with a log line.
void Ns_Set_EchoTailDecay(NsInst* inst, float db_per_ms);
float Ns_Get_MeanGain(const NsInst* inst);
float Ns_Get_SnrDb(const NsInst* inst);
float Ns_Get_NoiseLevelDb(const NsInst* inst);
// 0 with *out written; -1 for a null instance or out.
int32_t Ns_Get_SubMode(const NsInst* inst, int32_t* out);
int32_t Ns_Get_Level(const NsInst* inst, int32_t* out);
void Ns_Empty1();
void Ns_Empty2();
void Ns_Empty3();
void Ns_Set_AuxFlag(NsInst* inst, uint32_t value);
void Ns_Set_StartupMode(NsInst* inst, int32_t value);
// 0.
int32_t Ns_Set_OptionFlag(NsInst* inst, uint32_t value);
// Runs the howling notch bank over at most 960 samples in place; 0, -1 for a
// null instance or samples (samples may be null for count 0), or -5 for a
// negative count or a longer block (samples untouched).
int32_t Ns_ApplyNotchFilters(NsInst* inst, int16_t* samples, int32_t count);
void Ns_Set_HowlMode(NsInst* inst, uint32_t value);
void Ns_Set_AecBypassed(NsInst* inst, uint32_t value);

}  // namespace zomirel
