// Neural denoiser: 10 ms frames of 16 kHz mono audio, 22-band gains from a
// small recurrent network, a pitch comb filter and overlap-add synthesis.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/libAecmaec/RnnFft.h"
#include "modules/libAecmaec/RnnNet.h"
#include "modules/libAecmaec/RnnPitch.h"

namespace zomirel {

constexpr int kRnnFrameSize = 160;
constexpr int kRnnWindowSize = 320;
constexpr int kRnnBinCount = 161;
constexpr int kRnnCepsMem = 8;
constexpr int kRnnDeltaCeps = 6;
constexpr int kRnnModelTag = 10;
// What the entry points return for a null instance or buffer; each refusal
// also writes one error line to the library's log and changes nothing.
constexpr int32_t kRnnNullArgument = -3;

struct RnnDenoiseState {
  float analysis_mem[kRnnFrameSize];
  float synthesis_mem[kRnnFrameSize];
  float cepstral_mem[kRnnCepsMem][kRnnBandCount];
  int32_t memid;
  float pitch_buf[kRnnPitchBufSize];
  float last_gain;
  int32_t last_period;
  float hp_mem[2];
  float vad_gru_state[kRnnVadGruSize];
  float noise_gru_state[kRnnNoiseGruSize];
  float denoise_gru_state[kRnnDenoiseGruSize];
  int32_t sample_rate;
  int32_t frame_ms;
  const void* spectrum;
  RnnModel model;
  float weights[kRnnWeightCount];
  int32_t tables_built;
  RnnFftState* fft;
  float half_window[kRnnFrameSize];
  float dct_table[kRnnBandCount * kRnnBandCount];
  // Loud stretch the network is holding down as noise: its level (dB of the
  // band energy sum, held with a slow decay) and how many frames it lasted.
  // Frames far below it mean the noise has stopped, and the network's memory
  // of it is dropped (see RnnDenoise_ProcessFrame).
  float burst_level_db;
  int32_t burst_frames;
  int32_t burst_low_frames;  // frames in a row far below the stretch
};

// What the analysis of one frame yields; the tool that prepares training
// data reads the same values the network sees.
struct RnnFrameAnalysis {
  RnnComplex x[kRnnBinCount];  // frame spectrum
  RnnComplex p[kRnnBinCount];  // pitch spectrum
  float ex[kRnnBandCount];
  float ep[kRnnBandCount];
  float exp[kRnnBandCount];
  float features[kRnnFeatureCount];
  bool silent;
};

// A new instance, or null when out of memory.
RnnDenoiseState* RnnDenoise_Create();
// 0; kRnnNullArgument for a null instance. The network starts from the
// state a quiet floor leaves it in, not from zeros: from zeros it takes the
// first half second of speech for noise. `st` must come from
// RnnDenoise_Create (it may have been initialised before).
int32_t RnnDenoise_Init(RnnDenoiseState* st);
// Same as Init with caller-supplied int8 weights (value x 1/256), so that
// tests and training can load another model; kRnnNullArgument for a null
// instance or weights.
int32_t RnnDenoise_InitWithWeights(RnnDenoiseState* st, const int8_t* weights);
// A null instance is ignored.
void RnnDenoise_Free(RnnDenoiseState* st);
// 16000 and 10; kRnnNullArgument for a null instance.
int32_t RnnDenoise_GetSampleRate(const RnnDenoiseState* st);
int32_t RnnDenoise_GetFrameMs(const RnnDenoiseState* st);
// 10 for any instance (the instance is not read).
int32_t RnnDenoise_GetModelTag(const RnnDenoiseState* st);
int32_t RnnDenoise_GetBinCount();
int32_t RnnDenoise_GetStateSize();
// Records `buffer` (which may be null); 0, or kRnnNullArgument for a null
// instance.
int32_t RnnDenoise_SetSpectrum(RnnDenoiseState* st, const void* buffer, int32_t length);

// Denoises 160 samples; the output lags the input by 160 samples. `out` may
// be `in`; it is written only when synthesize > 0 (and may be null
// otherwise). `gains` (161) may be null. Returns the voice-activity
// probability, 0..1; kRnnNullArgument for a null instance or input, or a null
// output with synthesize > 0.
float RnnDenoise_ProcessFrame(RnnDenoiseState* st, int16_t* out, const int16_t* in, float* gains,
                              int32_t synthesize);

// Steps 1 to 6 of a frame: high-pass, analysis, pitch and features. Returns
// false for a null argument or when the transform tables could not be built.
bool RnnDenoise_AnalyseFrame(RnnDenoiseState* st, const int16_t* in, RnnFrameAnalysis* a);

bool RnnDenoise_BuildTables(RnnDenoiseState* st);
void RnnBands_Energy(float* e, const RnnComplex* x);
void RnnBands_Correlation(float* q, const RnnComplex* x, const RnnComplex* p);
void RnnBands_Interpolate(float* g, const float* bands);
void RnnDenoise_Dct(const RnnDenoiseState* st, float* out, const float* in);
void RnnDenoise_PitchFilter(RnnComplex* x, const RnnComplex* p, const float* ex, const float* ep,
                            const float* exp, const float* g);

}  // namespace zomirel
