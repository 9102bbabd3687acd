/*
 * Estimates per frequency bin how much of the near-end power is echo, limits the suppression gains
 * and adds comfort noise, with all state between frames in NsInst. EchoEstimate_PrepareReference
 * turns the reference frame into a power spectrum, and EchoEstimate_Update combines that with the
 * near-end power into echo_estimate. The band and bin rules then lower the gains.
 * EchoEstimate_BinRules also runs the gate and sets echo_level and echo_presence, which steer the
 * next frame's estimate. The preparation has to come first in a frame, since later steps read its
 * echo_ratio_db and suppression_db.
 */
#include "modules/libAecmaec/EchoEstimate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/libAecmaec/NsInst.h"
#include "modules/libAecmaec/RealFft.h"

namespace zomirel {

namespace {

// Nearest bin for a frequency; adding 0.5 before the truncation rounds it. With n 256 and rate
// 16000, 100 Hz lies at 1.6 and gives bin 2.
inline int32_t BinOf(float hz, int32_t n, int32_t rate) {
  return static_cast<int32_t>(hz * static_cast<float>(n) / static_cast<float>(rate) + 0.5f);
}

// Upper limit on the ratio of near-end power to echo in EchoEstimate_Update; levels other than 3
// and 4 get 16.
float RatioCap(int32_t level) { return level == 3 ? 8.0f : level == 4 ? 4.0f : 16.0f; }

float HoldFactor(int32_t level) { return level == 3 ? 8.0f : level == 4 ? 4.0f : 64.0f; }

// How much the reference spectra are trusted as echo at each suppression level.
float ReferenceOverestimate(const NsInst* inst, float f) {
  switch (inst->echo_level) {
    case 0: return 2.0f * f;
    case 1: return f;
    case 2: return inst->echo_info_hangover != 0 ? 0.9f * f : 0.5f * f;
    case 3: return inst->echo_info_hangover != 0 ? 0.2f * f : 0.04f * f;
    // Level 4 ends here too. A factor of 0 lets the distorted copies add nothing, except above 3
    // kHz when echo_mode is 2, which sets its own factor.
    default: return 0.0f;
  }
}

// Rises at once and falls at two speeds, slowly while value is over 100 times floor. With floor 1
// and a peak of 1000, a value of 500 gives 990, but a value of 50 gives 810.
void UpdatePeak(float* peak, float value, float floor) {
  if (value > *peak) {
    *peak = value;
  } else if (value > 100.0f * floor) {
    *peak = 0.98f * *peak + 0.02f * value;
  } else {
    *peak = 0.8f * *peak + 0.2f * value;
  }
}

}  // namespace

// The factor falls in steps as the smoothed ratio rises. Each limit belongs to the step above it,
// so exactly 5 dB gives 0.4.
float EchoEstimate_Trust(const NsInst* inst) {
  const float r = inst->smoothed_echo_ratio_db;
  return r < 0.0f ? 2.0f : r < 5.0f ? 0.6f : r < 10.0f ? 0.4f : 0.2f;
}

void EchoEstimate_PrepareReference(NsInst* inst, const int16_t* input, const int16_t* reference, float* reference_power) {
  const int32_t frame = inst->frame_length;
  const int32_t n = inst->fft_size;
  const int32_t rate = inst->sample_rate;
  const int32_t bins = inst->bin_count;
  // Each transform spans n samples: keep older ones followed by the frame new ones written from
  // index keep on.
  const int32_t keep = n - frame;

  // 1-3. Energy of the input against that of input plus reference: a
  // reference that cancels the input is no echo; one that adds to it is.
  float e_in = 1e-10f;
  // Both energies start slightly above zero, so that the logarithms below stay finite on silent
  // frames.
  float e_sum = 1e-10f;
  for (int32_t i = 0; i < frame; ++i) {
    const float x = input[i];
    const float s = static_cast<float>(reference[i]) + x;
    e_in += x * x;
    e_sum += s * s;
  }
  inst->smoothed_input_energy = 0.7f * inst->smoothed_input_energy + 0.3f * e_in;
  inst->smoothed_sum_energy = 0.7f * inst->smoothed_sum_energy + 0.3f * e_sum;
  inst->echo_ratio_db =
      std::min(30.0f, 10.0f * std::log10(inst->smoothed_sum_energy) - 10.0f * std::log10(inst->smoothed_input_energy));
  // A negative ratio replaces the smoothed value at once, doubled, while others move it by a
  // tenth. After -3 dB it is -6, and a following frame at 10 dB brings it to -4.4.
  if (inst->echo_ratio_db < 0.0f) {
    inst->smoothed_echo_ratio_db = 2.0f * inst->echo_ratio_db;
  } else {
    inst->smoothed_echo_ratio_db = 0.9f * inst->smoothed_echo_ratio_db + 0.1f * inst->echo_ratio_db;
  }
  // A reference equal to the input doubles each sample, which is four times the energy, so the
  // ratio settles near 6.02 dB, just over this limit. This function sets the flag but does not
  // clear it.
  if (inst->smoothed_echo_ratio_db > 6.0f) inst->echo_activity = 1;

  // 4. Reference spectrum.
  float block[kNsMaxFft];
  float spectrum[kNsMaxFft];
  for (int32_t i = 0; i < frame; ++i) inst->reference_buffer[keep + i] = reference[i];
  for (int32_t i = 0; i < n; ++i) block[i] = inst->window[i] * inst->reference_buffer[i];
  RealFft_ForwardCopy(&inst->fft, block, spectrum, static_cast<int16_t>(n));
  Dsp_PowerSpectrum(spectrum, n, reference_power, bins);

  // 5. Above 16 kHz the band split leaves a gap around 8 kHz; fill it.
  if (rate > 16000) {
    // Bins k7 to k8 are raised tenfold first, because the mirroring then reads them. With n 512
    // and rate 32000, k7 is 113, k8 is 129 and k9 is 144, so bin 130 takes the larger of itself
    // and bin 128.
    const int32_t k7 = BinOf(7000.0f, n, rate) + 1;
    const int32_t k8 = BinOf(8000.0f, n, rate) + 1;
    const int32_t k9 = BinOf(9000.0f, n, rate);
    for (int32_t k = k7; k <= k8 && k < bins; ++k) reference_power[k] *= 10.0f;
    for (int32_t j = 1; k8 + j <= k9 && k8 + j < bins; ++j)
      reference_power[k8 + j] = std::max(reference_power[k8 + j], reference_power[k8 - j]);
  }

  // 6-7. Trust in the reference, and the floor under the echo suppression.
  const float f = EchoEstimate_Trust(inst);
  // EchoEstimate_ComfortNoise turns this into a gain: -50 dB is about 0.003 and -20 dB is 0.1.
  inst->suppression_db = inst->frame_counter < 500 ? -50.0f : -20.0f;

  // 8. Soft-clipped and magnitude copies of the reference catch echo that
  // the loudspeaker's distortion spreads over the spectrum.
  for (int32_t i = 0; i < frame; ++i) {
    // Widened before std::abs, so that -32768 gives 32768.
    const int32_t v = reference[i];
    const float m = static_cast<float>(std::abs(v));
    // Small samples nearly double and large ones are compressed: 1000 becomes 1858, 20000 becomes
    // 15834. trunc rounds toward zero, so v and -v give the same size.
    inst->clipped_reference[keep + i] = 2.0f * std::trunc(32767.0f * static_cast<float>(v) / (2.5f * m + 32767.0f));
    inst->magnitude_reference[keep + i] = m;
  }
  float clipped_power[kNsMaxBins];
  float magnitude_power[kNsMaxBins];
  for (int32_t i = 0; i < n; ++i) block[i] = inst->window[i] * inst->clipped_reference[i];
  RealFft_ForwardCopy(&inst->fft, block, spectrum, static_cast<int16_t>(n));
  Dsp_PowerSpectrum(spectrum, n, clipped_power, bins);
  for (int32_t i = 0; i < n; ++i) block[i] = inst->window[i] * inst->magnitude_reference[i];
  RealFft_ForwardCopy(&inst->fft, block, spectrum, static_cast<int16_t>(n));
  Dsp_PowerSpectrum(spectrum, n, magnitude_power, bins);
  // Drops the oldest frame samples and frees the end of both buffers for the next call. This has
  // to follow the transforms above, which need the full n samples.
  std::copy(inst->clipped_reference + frame, inst->clipped_reference + n, inst->clipped_reference);
  std::copy(inst->magnitude_reference + frame, inst->magnitude_reference + n, inst->magnitude_reference);

  // 9. Overestimate.
  const int32_t k3 = BinOf(3000.0f, n, rate) + 1;
  // With echo_mode 0 both g and g2 are 0, and the maxima below leave reference_power unchanged.
  const float g = inst->echo_mode == 0 ? 0.0f : ReferenceOverestimate(inst, f);
  for (int32_t k = 16; k < k3 && k < bins; ++k)
    reference_power[k] = std::max({reference_power[k], g * clipped_power[k], g * magnitude_power[k]});
  // The upper bins get a larger factor. With echo_level 1, f 0.6 and sub_mode 0, g is 0.6 and g2
  // is 2.4; echo_mode 2 ignores the level and gives 1.2.
  const float g2 = inst->echo_mode == 2 ? 2.0f * f : g * (inst->sub_mode != 0 ? 2.0f : 4.0f);
  for (int32_t k = std::max(16, k3); k < bins; ++k)
    reference_power[k] = std::max({reference_power[k], g2 * clipped_power[k], g2 * magnitude_power[k]});
}

void EchoEstimate_Update(const float* power, const float* reference_power, int32_t bins, NsInst* inst) {
  const int32_t n = inst->fft_size;
  const int32_t rate = inst->sample_rate;
  const float cap = RatioCap(inst->echo_level);
  const int32_t k_lo = BinOf(100.0f, n, rate) + 1;
  const int32_t k_hi = std::min<int32_t>(BinOf(1500.0f, n, rate) + 1, bins);
  float y[kNsMaxBins];
  float ratio[kNsMaxBins];
  for (int32_t k = 0; k < bins; ++k) {
    float& avg = inst->echo_power_average[k];
    // echo_presence comes from the previous EchoEstimate_BinRules call. At 0, as after echo_level
    // 4, the average simply follows the reference.
    if (inst->echo_presence > 0.0f) {
      avg = k <= 15 ? reference_power[k] : 0.02f * reference_power[k] + 0.98f * avg;
    } else {
      avg = reference_power[k];
    }
    // The limited value is stored back, so a quiet near end also pulls down the average that later
    // frames build on.
    avg = std::min(power[k], avg);
    // The reference holds only the echo the canceller's filter spans; the
    // room goes on ringing after it at the rate the filter measured.
    float& tail = inst->echo_tail[k];
    // Rises at once with the reference and then fades by the decay factor per frame: with a factor
    // of 0.5, a power of 100 leaves 50 and then 25 once the reference is silent.
    tail = std::max(reference_power[k], inst->echo_tail_decay * tail);
    y[k] = std::max({reference_power[k], avg, tail});
    ratio[k] = std::min(cap, power[k] / (y[k] + 1e-10f));
  }

  // Share of the near end that stays after removing the echo, 100-1500 Hz:
  // small means the near end is mostly echo, large means double talk.
  float a = 0.0f;
  float b = 0.0f;
  float noise_sum = 0.0f;
  for (int32_t k = k_lo; k < k_hi; ++k) {
    // As long as the ratio is under its cap, ratio * y is about power and the residual about 0.
    // Above it the excess counts: power 200, y 10 and cap 16 leave 200 - 160 = 40.
    inst->residual_average[k] = 0.15f * (power[k] - ratio[k] * y[k]) + 0.85f * inst->residual_average[k];
    inst->near_average[k] = 0.15f * power[k] + 0.85f * inst->near_average[k];
    a += power[k];
    b += power[k] * inst->residual_average[k] / (inst->near_average[k] + 1e-10f);
    noise_sum += inst->noise[k];
  }
  inst->near_power = 0.9f * inst->near_power + 0.1f * a;
  inst->share_numerator = 0.9f * inst->share_numerator + 0.1f * b;
  inst->noise_sum = 0.9f * inst->noise_sum + 0.1f * noise_sum;
  const float r1 = inst->share_numerator / (inst->near_power + 1e-10f);
  // The noise is taken as at least 1000 per bin, so that a very low noise estimate does not
  // inflate r2.
  const float r2 = inst->share_numerator / std::max(inst->noise_sum, 1000.0f * static_cast<float>(k_hi - k_lo));
  const float d = 10.0f * std::log10(std::max(r1, 1e-10f));
  const bool double_talk = r2 > 43.0f && r1 > 0.1f;

  // The smaller the near-end share, the larger the factors. A share of 0.1 gives d = -10 and
  // factors of about 4 and 2; a share of 0.01 reaches the limits 64 and 4.
  float gamma_a = std::min(std::max(std::pow(10.0f, (-1.5f * d - 9.0f) / 10.0f), 2.0f), 64.0f);
  float gamma_b = std::min(std::max(std::pow(10.0f, (-0.75f * d - 4.5f) / 10.0f), 1.0f), 4.0f);
  if (double_talk) {
    gamma_a = std::min(gamma_a, 4.0f);
    gamma_b = std::min(gamma_b, 2.0f);
  }
  // Levels 3 and 4 use the milder gamma_b over the whole spectrum.
  float gamma_high = (inst->echo_level == 3 || inst->echo_level == 4) ? gamma_b : gamma_a;
  float gamma_low = gamma_b;

  // Forced suppression asked for by the echo canceller or by a reset.
  if (inst->echo_hold_a > 0) {
    // Replaces the factors worked out above, the double-talk limits included, for as many frames
    // as the counter holds.
    gamma_high = gamma_low = HoldFactor(inst->echo_level);
    inst->echo_hold_a -= 1;
  }
  // Independent of the first hold, so when both are set they count down in the same frame.
  if (inst->echo_hold_b > 0) {
    gamma_high = gamma_low = HoldFactor(inst->echo_level);
    inst->echo_hold_b = static_cast<uint16_t>(inst->echo_hold_b - 1);
  }

  for (int32_t k = 0; k < bins; ++k) {
    const float gamma = k < 16 ? gamma_low : gamma_high;
    // This is gamma * y limited to about the bin's own power. With power 100 and y 10, a gamma of
    // 4 gives 40 and a gamma of 64 gives 100.
    inst->echo_estimate[k] = std::min(gamma, power[k] / (y[k] + 1e-10f)) * y[k];
  }
}

void EchoEstimate_BandRules(NsInst* inst, float* band_gains, const float* speech_presence) {
  const float g0 = inst->min_floor_gain;
  int32_t open = 0;
  for (int32_t b = 0; b < kNsBands; ++b) {
    if (band_gains[b] >= 0.1f) ++open;
    if (b >= 6 && band_gains[b] < 0.1778f) band_gains[b] = std::min(band_gains[b], g0);
  }
  // With two or fewer open bands all gains become g0, which also raises those that were below it.
  if (open <= 2) std::fill(band_gains, band_gains + kNsBands, g0);

  if (inst->sample_rate > 16000) {
    // The three bands below start are averaged, so high_band_start has to be at least 3.
    const int32_t start = inst->high_band_start;
    const float p = (speech_presence[start - 3] + speech_presence[start - 2] + speech_presence[start - 1]) / 3.0f;
    const float g = (band_gains[start - 3] + band_gains[start - 2] + band_gains[start - 1]) / 3.0f;
    const float e = std::min(std::pow(10.0f, -inst->echo_ratio_db / 20.0f), 1.0f);
    // Speech presence p blends between g and the reduced e * g. With p 0.5, e 0.5 and g 0.8 the
    // limit is 0.2 + 0.4 = 0.6.
    const float limit = (1.0f - p) * e * g + p * g;
    for (int32_t b = start; b < kNsBands; ++b) band_gains[b] = std::min(band_gains[b], limit);
  }

  // Counted again because the rules above may have closed bands: one at 0.15 counted as open
  // before it was cut to g0.
  open = 0;
  for (int32_t b = 0; b < kNsBands; ++b)
    if (band_gains[b] >= 0.1f) ++open;
  if (open < 3) std::fill(band_gains, band_gains + kNsBands, g0);
}

void EchoEstimate_BinRules(NsInst* inst, float* g, const float* power) {
  const int32_t n = inst->fft_size;
  const int32_t rate = inst->sample_rate;
  const int32_t bins = inst->bin_count;
  const int32_t k500 = BinOf(500.0f, n, rate);
  const int32_t k4000 = BinOf(4000.0f, n, rate);
  const int32_t k_max = std::min(k4000 + 5, bins);
  const int32_t k150 = BinOf(150.0f, n, rate);
  const float floor = inst->power_floor;
  const float g0 = inst->min_floor_gain;

  // 1.
  float copy[kNsMaxBins];
  // Saved before any rule runs, so that step 10 can restore these gains when the gate is open.
  std::copy(g, g + bins, copy);

  // 2. When nearly all of the low band is suppressed and the mid band is
  // too, the low band may keep no more than its median.
  int32_t low_count = 0;
  for (int32_t k = 5; k <= k500; ++k)
    if (g[k] < 0.31f) ++low_count;
  // Bins 5 to k500 are k500 - 4 bins, so this allows at most two of them at 0.31 or more.
  if (low_count >= k500 - 6) {
    const float m1 = Dsp_Median(g + 5, BinOf(1400.0f, n, rate) - 4);
    const int32_t k3 = BinOf(3000.0f, n, rate) + 1;
    const float m2 = Dsp_Median(g + k3, k_max - k3);
    if (m2 < 0.1f)
      for (int32_t k = 0; k < k_max; ++k) g[k] = std::min(g[k], m1);
  }

  // 3.
  for (int32_t k = k500 + 1; k < bins; ++k)
    if (g[k] < 0.1778f) g[k] = std::min(g[k], g0);

  // 4. Low and mid band output energies.
  float low = 0.0f;
  float mid = 0.0f;
  for (int32_t k = 5; k <= k500; ++k) low += g[k] * g[k] * power[k];
  for (int32_t k = k500 + 1; k < k_max; ++k) mid += g[k] * g[k] * power[k];
  // Turned into means per bin so that bands of different width compare fairly; the divisor is kept
  // at 1 or more.
  low /= static_cast<float>(std::max(k500 - 4, 1));
  mid /= static_cast<float>(std::max(k_max - k500 - 1, 1));
  UpdatePeak(&inst->low_band_peak, low, floor);
  inst->mid_band_mean = 0.8f * inst->mid_band_mean + 0.2f * mid;

  // 5. Echo left in the mid band while the low band is quiet: cut both.
  if (inst->echo_info_state > 0 && inst->mid_band_mean >= 4.0f * inst->low_band_peak) {
    // The smallest mid-band gain, at most 0.1, becomes the ceiling for all bins above k500,
    // including those past k_max.
    const float t = std::min(Dsp_Min(g + k500 + 1, k_max - k500 - 1), 0.1f);
    for (int32_t k = k500 + 1; k < bins; ++k) g[k] = std::min(g[k], t);
    const float t2 = Dsp_Median(g + 5, k500 - 4);
    for (int32_t k = 0; k < k500; ++k) g[k] = std::min(g[k], t2);
  }

  // 6. Input and output energies.
  float in_sum = 0.0f;
  float out_sum = 0.0f;
  for (int32_t k = k150 + 1; k < k_max; ++k) {
    in_sum += power[k];
    // Uses the gains as the rules have cut them, so the gate below judges how much those rules
    // remove.
    out_sum += g[k] * g[k] * power[k];
  }
  UpdatePeak(&inst->output_peak, in_sum, floor);
  inst->output_mean = 0.8f * inst->output_mean + 0.2f * out_sum;

  // 7. The gate opens after two open frames and closes after the limit of
  // held-down frames; a canceller that has reported nothing for a while
  // closes it sooner.
  const int32_t limit = inst->frames_since_flag > 5 ? 10 : 20;
  // State 1 is open and 0 is closed. An open frame resets the counter while the gate is open, so
  // closing takes an unbroken run: with limit 10, ten held-down frames count up and the eleventh
  // closes the gate.
  if (inst->output_peak > 100.0f * inst->output_mean) {
    if (inst->gate_state == 0) {
      inst->gate_counter = 0;
    } else if (inst->gate_counter >= limit) {
      inst->gate_state = 0;
      inst->gate_counter = 0;
    } else {
      inst->gate_counter += 1;
    }
  } else {
    if (inst->gate_state == 1) {
      inst->gate_counter = 0;
    } else if (inst->gate_counter >= 1) {
      inst->gate_state = 1;
      inst->gate_counter = 0;
    } else {
      inst->gate_counter += 1;
    }
  }

  // 8-9.
  inst->frames_since_flag = inst->echo_info_flag != 0 ? 0 : inst->frames_since_flag + 1;
  // Still uses this frame's echo_level; step 11 replaces it afterwards.
  inst->echo_presence = inst->echo_level == 4 ? 0.0f : inst->gate_state == 1 ? 0.8f : 1.0f;

  // 10. An open gate undoes the rules above.
  if (inst->gate_state == 1) std::copy(copy, copy + (inst->sub_mode >= 1 ? bins : k_max), g);

  // 11. Echo suppression level of the next frame.
  if (inst->gate_state == 0) {
    inst->echo_level = 0;
  } else if (inst->sub_mode == 0) {
    inst->echo_level = 0;
  } else if (inst->sub_mode == 1) {
    inst->echo_level = inst->echo_info_counter > 0 ? 0 : 1;
  } else if (inst->sub_mode == 2) {
    inst->echo_level = inst->echo_info_counter > 0 ? 1 : 2;
  }
  // These two lines override the choice made from the gate, and the later one wins: sub_mode 3 or
  // 4 beats echo_mode 0.
  if (inst->echo_mode == 0) inst->echo_level = 2;
  if (inst->sub_mode == 3 || inst->sub_mode == 4) inst->echo_level = inst->sub_mode;
}

// Adds noise with a random phase and the level of slow_floor to bins 1 to bins - 2, so packed[0]
// and packed[1] stay as they are.
void EchoEstimate_ComfortNoise(NsInst* inst, float* packed, const float* gains, const float* power) {
  const int32_t bins = inst->bin_count;
  const int32_t rate = inst->sample_rate;
  if (bins < 3) return;
  const int32_t step = rate == 8000 ? 4 : rate == 16000 ? 2 : 1;
  const float e = std::pow(10.0f, inst->suppression_db / 20.0f);
  float re[kNsMaxBins];
  float im[kNsMaxBins];
  for (int32_t k = 1; k <= bins - 2; ++k) {
    // The seed is kept in the instance, so the sequence continues from frame to frame. It holds 31
    // bits.
    inst->dither_seed = (inst->dither_seed * 69069u + 1u) & 0x7fffffffu;
    // The shift leaves 0 to 127, so the largest index is 508 at 8000 Hz, 254 at 16000 Hz and 127
    // otherwise; both tables have to reach that far.
    const int32_t i = static_cast<int32_t>(inst->dither_seed >> 24) * step;
    const float a = std::sqrt(inst->slow_floor[k]);
    re[k] = inst->cos_table[i] * a;
    im[k] = -inst->sin_table[i] * a;
  }
  for (int32_t k = 1; k <= bins - 2; ++k) {
    // Noise goes in where the gain is below e and the power is not under slow_floor. With e 0.1
    // and a gain of 0.02 the weight is 0.01 * 0.08 = 0.0008.
    const float w = power[k] < inst->slow_floor[k] ? 0.0f : 0.01f * std::max(e - gains[k], 0.0f);
    packed[2 * k] += w * re[k];
    packed[2 * k + 1] += w * im[k];
  }
}

}  // namespace zomirel
