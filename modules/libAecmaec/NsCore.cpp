/*
 * Sets up the suppressor instance and runs one frame through it by windowed overlap-add. A frame
 * is joined to the kept tail of the input, windowed and transformed; noise and, with a reference,
 * echo are estimated from its power, the gains are applied to the spectrum, and the result is
 * transformed back, windowed again and added to the previous frame's tail. All state lives in the
 * instance, so NsCore_Init must succeed before NsCore_Process is called and one instance serves
 * one stream.
 */
#include "modules/libAecmaec/NsCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/libAecmaec/EchoEstimate.h"
#include "modules/libAecmaec/NoiseEstimate.h"
#include "modules/libAecmaec/NsBandGains.h"

namespace zomirel {

namespace {

constexpr float kPowerFloor = 10737.418f;  // 32768^2 x 1e-5

// The denoiser's frames are 10 ms at its own rate; its per-bin gains are
// averaged over the sub-frames of one suppressor frame.
void RnnAssist(NsInst* inst, const int16_t* input, int32_t samples) {
  // Clearing rnn_mode outlasts this frame, because the field keeps its value; NsCore_ComputeGains
  // then skips every denoiser rule.
  if (inst->denoiser == nullptr) {
    inst->rnn_mode = 0;
  } else if (RnnDenoise_GetSampleRate(inst->denoiser) == 16000 && inst->sample_rate != 16000) {
    inst->rnn_mode = 0;
  }
  if (inst->rnn_mode < 1) return;
  const int32_t sub_frames = inst->frame_ms / 10;
  const int32_t count = std::min<int32_t>(samples, static_cast<int32_t>(sizeof(inst->rnn_samples) / sizeof(int16_t)));
  for (int32_t i = 0; i < count; ++i) {
    // A linear congruential generator kept to 31 bits. Its top 6 bits add 0 to 63 to the sample,
    // so the sum can overflow only upwards and needs only the upper clamp.
    inst->dither_seed = (inst->dither_seed * 69069u + 1u) & 0x7fffffffu;
    const int32_t v = input[i] + static_cast<int32_t>(inst->dither_seed >> 25);
    inst->rnn_samples[i] = static_cast<int16_t>(std::min(v, 32767));
  }
  inst->rnn_frame_samples = kRnnFrameSize;
  std::fill(inst->rnn_average_gains, inst->rnn_average_gains + kRnnBinCount, 0.0f);
  // Samples are synthesised only in mode 10, the one mode in which NsCore_Process copies them to
  // the output.
  const int32_t synthesize = inst->rnn_mode == 10 ? 1 : 0;
  for (int32_t s = 0; s < sub_frames; ++s) {
    int16_t* frame = inst->rnn_samples + kRnnFrameSize * s;
    RnnDenoise_ProcessFrame(inst->denoiser, frame, frame, inst->rnn_gains, synthesize);
    for (int32_t k = 0; k < kRnnBinCount; ++k) inst->rnn_average_gains[k] += inst->rnn_gains[k];
  }
  for (int32_t k = 0; k < kRnnBinCount; ++k) inst->rnn_average_gains[k] /= static_cast<float>(sub_frames);
  // The pointer is null after initialisation and set here once averages exist; the gain code tests
  // it before use.
  inst->rnn_average = inst->rnn_average_gains;
}

}  // namespace

// The square root is there because the window is applied twice, before and after the transform.
// The product is a raised cosine whose falling and rising ramps add up to 1: at i = 12 of 48 the
// shares are 0.146 and 0.854.
void NsWindow_Build(float* window, int32_t ramp, int32_t n) {
  const double pi = 3.14159265358979323846;
  for (int32_t i = 0; i < ramp; ++i) window[i] = static_cast<float>(std::sqrt((1.0 - std::cos(pi * i / ramp)) / 2.0));
  for (int32_t i = ramp; i < n - ramp; ++i) window[i] = 1.0f;
  for (int32_t i = n - ramp; i < n; ++i)
    window[i] = static_cast<float>(std::sqrt((1.0 - std::cos(pi * (n - i) / ramp)) / 2.0));
}

void NsCore_BuildTables(NsInst* inst) {
  // Each ramp equals the transform size minus the frame, so the overlap is all ramp: 128 - 80 = 48
  // at 8 kHz and 10 ms.
  NsWindow_Build(inst->window128, 48, 128);
  NsWindow_Build(inst->window256, 96, 256);
  NsWindow_Build(inst->window512, 192, 512);
  NsWindow_Build(inst->window1024, 384, 1024);
  const double pi = 3.14159265358979323846;
  for (int32_t i = 0; i < 512; ++i) {
    inst->sin_table[i] = static_cast<float>(std::sin(2.0 * pi * i / 512.0));
    inst->cos_table[i] = static_cast<float>(std::cos(2.0 * pi * i / 512.0));
  }
}

// Reads denoiser before clearing, so that field must hold null or a valid pointer even on the
// first call; everything else is reset. A rejected rate or frame length leaves fft_size at 0,
// which NsCore_Process refuses.
int32_t NsCore_Init(NsInst* inst, int32_t rate, int16_t frame_ms) {
  RnnDenoiseState* denoiser = inst->denoiser;
  std::memset(inst, 0, sizeof(*inst));
  inst->denoiser = denoiser;
  NsCore_BuildTables(inst);

  if (frame_ms != 10 && frame_ms != 20) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Init: frame of %d ms not supported\n", frame_ms);
    return -1;
  }
  if (rate == 48000) {
    // No transform size, window or band layout is defined for 48 kHz; the
    // front end runs the suppressor at 32 kHz at most.
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Init: 48000 Hz not supported\n");
    return -2;
  }
  if (rate != 8000 && rate != 16000 && rate != 32000) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_Init: rate %d not supported\n", rate);
    return -1;
  }

  inst->sample_rate = rate;
  inst->frame_length = static_cast<int16_t>(frame_ms * rate / 1000);
  inst->frame_ms = frame_ms;
  // 16 kHz at 20 ms gives 2 x 128 x 2 = 512; the largest case, 32 kHz at 20 ms, gives 1024.
  const int32_t fft = rate / 8000 * 128 * (frame_ms / 10);
  inst->fft_size = static_cast<int16_t>(fft);
  inst->analysis_length = static_cast<int16_t>(fft);
  // Points into the instance itself, so an instance copied by value would still use the original's
  // window.
  inst->window = fft == 128 ? inst->window128 : fft == 256 ? inst->window256 : fft == 512 ? inst->window512 : inst->window1024;
  if (frame_ms == 10) {
    inst->aggregate = NsBands_Aggregate10ms;
    inst->expand = NsBands_Expand10ms;
    inst->dd_offset = 0.1f;
  } else {
    inst->aggregate = NsBands_Aggregate20ms;
    inst->expand = NsBands_Expand20ms;
    inst->dd_offset = 0.3f;
  }
  inst->bin_count = static_cast<int16_t>(fft / 2 + 1);
  inst->band_table = NsBands_TableForRate(rate);

  // About 0.000316, the linear form of the -70 dB that NsCore_ComputeGains uses as its floor when
  // there is a reference.
  inst->min_floor_gain = std::pow(10.0f, -70.0f / 20.0f);
  // This is the value the threshold settles at without echo, so such a stream starts with no
  // transient.
  inst->global_threshold_db = -10.0f;
  RealFft_Init(&inst->fft, fft);

  std::fill(inst->slow_floor, inst->slow_floor + kNsMaxBins, 100.0f);
  std::fill(inst->block_minimum, inst->block_minimum + kNsMaxBins, 1e10f);
  inst->power_floor = kPowerFloor;
  inst->aec_off = 1;
  inst->echo_level = 0;
  inst->high_band_start = static_cast<uint16_t>(rate <= 16000 ? 24 : 20);

  inst->max_smoothing = 0.98f;
  inst->smoothing_correction = 0.98f;
  inst->sub_count = kNsSubWindows;
  inst->sub_index = 0;
  inst->startup_counter = 0;
  for (auto& minima : inst->sub_minima) std::fill(minima, minima + inst->bin_count, 1e32f);
  std::fill(inst->power_ratio, inst->power_ratio + inst->bin_count, 1.0f);
  const float half = static_cast<float>(fft / 2);
  inst->startup_threshold = 268.43549f * half * half;
  inst->startup_mode = 2;

  Ns_Set_Level(inst, 3);

  inst->gate_state = 0;
  inst->gate_counter = 1;
  inst->echo_presence = 0.0f;
  inst->enabled = 1;
  inst->output_peak = inst->output_mean = inst->low_band_peak = inst->mid_band_mean = kPowerFloor;

  inst->sub_mode = 1;
  inst->echo_mode = 1;
  inst->echo_mode_active = 0;
  inst->saved_level = 3;
  inst->saved_sub_mode = 1;
  inst->option_flag = 0;
  inst->howl_mode = 0;

  HowlDetector_Init(&inst->howl, inst);
  inst->max_gain_db = -30.0f;
  return 0;
}

// frame_length decides how much input is read and output written; samples only limits what the
// denoiser gets. A null reference selects suppression of noise alone.
int32_t NsCore_Process(NsInst* inst, const int16_t* input, const int16_t* reference, int16_t* output, int16_t samples) {
  const int32_t n = inst->fft_size;
  const int32_t frame = inst->frame_length;
  const int32_t bins = inst->bin_count;
  if (n == 0 || inst->fft.n != n) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "NsCore_Process: no transform of size %d\n", n);
    return -1;
  }
  const int32_t keep = n - frame;

  inst->frame_counter += 1;
  // The first keep samples are left from the previous frame. At 16 kHz and 20 ms the new 320 go to
  // positions 192 to 511.
  for (int32_t i = 0; i < frame; ++i) inst->near_buffer[keep + i] = input[i];

  float block[kNsMaxFft];
  float spectrum[kNsMaxFft];
  // The window goes into a separate block so the kept input stays unweighted for the next frame.
  for (int32_t i = 0; i < n; ++i) block[i] = inst->window[i] * inst->near_buffer[i];
  if (RealFft_ForwardCopy(&inst->fft, block, spectrum, static_cast<int16_t>(n)) != 0) return -1;
  float* power = inst->near_power_spectrum;
  Dsp_PowerSpectrum(spectrum, n, power, bins);

  // Must precede the gain computation, which reads the averages and the rnn_mode that this call
  // may clear.
  RnnAssist(inst, input, samples);

  if (inst->howl_mode != 0) {
    // Analysis only: the call succeeds without writing output.
    HowlDetector_Analyze(inst, power);
    return 0;
  }

  NoiseEstimate_Update(power, inst->noise, bins, inst);
  // Reset each frame so that a frame without a reference does not see the activity of an earlier
  // one in its presence thresholds.
  inst->echo_activity = 0;
  if (reference == nullptr) {
    NsCore_ComputeGains(power, inst->noise, nullptr, inst->speech_presence, inst, spectrum, n);
  } else {
    float reference_power[kNsMaxBins];
    // Fills reference_power, which EchoEstimate_Update takes as input, so the two calls cannot be
    // swapped.
    EchoEstimate_PrepareReference(inst, input, reference, reference_power);
    EchoEstimate_Update(power, reference_power, bins, inst);
    NoiseFloor_Track(inst->smoothed_power, inst->slow_floor, inst->block_minimum, &inst->floor_block_counter, bins, inst);
    NsCore_ComputeGains(power, inst->noise, inst->echo_estimate, inst->speech_presence, inst, spectrum, n);
  }

  if (RealFft_InverseCopy(&inst->fft, spectrum, block, static_cast<int16_t>(n)) != 0) return -1;
  for (int32_t i = 0; i < n; ++i) inst->synthesis_buffer[i] += inst->window[i] * block[i];
  // Only the first frame samples have received all their overlapping parts. They belong to the
  // start of the joined block, so the output lags the input by keep samples, 192 at 16 kHz and 20
  // ms.
  for (int32_t i = 0; i < frame; ++i) output[i] = Dsp_FloatToInt16(inst->synthesis_buffer[i]);

  std::copy(inst->synthesis_buffer + frame, inst->synthesis_buffer + n, inst->synthesis_buffer);
  // The tail must be zero because the next frame adds to it; the tail of near_buffer is
  // overwritten instead and needs no clearing.
  std::fill(inst->synthesis_buffer + keep, inst->synthesis_buffer + n, 0.0f);
  std::copy(inst->near_buffer + frame, inst->near_buffer + n, inst->near_buffer);
  if (reference != nullptr) std::copy(inst->reference_buffer + frame, inst->reference_buffer + n, inst->reference_buffer);

  if (inst->rnn_mode == 10) {
    // In mode 10 the denoiser's own samples replace the suppressed signal, limited to the frame so
    // the copy cannot run past output.
    const int32_t count = std::min<int32_t>(inst->frame_ms / 10 * kRnnFrameSize, frame);
    std::copy(inst->rnn_samples, inst->rnn_samples + count, output);
  }
  return 0;
}

}  // namespace zomirel
