/*
 * Estimates the noise power in each frequency bin from minima of the smoothed power over several
 * sub-windows. NoiseEstimate_Update first passes a start-up gate, then smooths the power, updates
 * the minima and moves the noise toward the power where it lies near its minimum. The steps share
 * state in NsInst and use last frame's ratios, so their order matters. NoiseFloor_Track keeps a
 * separate, slower floor in arrays of the caller. frame_counter is read here but not advanced.
 */
#include "modules/libAecmaec/NoiseEstimate.h"

#include <algorithm>
#include <cmath>

#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/libAecmaec/NsInst.h"

namespace zomirel {

namespace {

// Larger than normal powers, so the first value seen in a cleared sub-window becomes its minimum.
constexpr float kNoMinimum = 1e32f;

// While the estimator has seen too little, it only tracks the largest power
// per bin so that nothing is suppressed before a minimum exists.
void StartupStep(const float* power, float* noise, int32_t bins, NsInst* inst) {
  for (int32_t k = 0; k < bins; ++k) {
    inst->power_ratio[k] = 1.0f;
    inst->smoothed_power[k] = std::max(inst->smoothed_power[k], power[k]);
    inst->overall_minimum[k] = std::max(inst->overall_minimum[k], power[k]);
    noise[k] = inst->overall_minimum[k];
  }
}

// True when this frame ends in the start-up step (or, in mode 0 after the
// start-up, is too quiet to change anything).
bool StartupDecides(const float* power, float* noise, int32_t bins, NsInst* inst) {
  float sum = 0.0f;
  for (int32_t k = 5; k < bins; ++k) sum += power[k];
  const uint32_t f = inst->frame_counter;
  if (inst->startup_mode == 1 || inst->startup_mode == 2) {
    inst->startup_threshold = 100.0f;
    const uint32_t frame_limit = inst->startup_mode == 1 ? 6 : 10;
    const int32_t count_limit = inst->startup_mode == 1 ? 1 : 5;
    // In mode 1 the first frame with a sum over 100 ends the start-up; in mode 2 the fifth does.
    // That frame already gets the full update.
    if (f < frame_limit && inst->startup_counter < count_limit) {
      if (sum > 100.0f) inst->startup_counter += 1;
      if (inst->startup_counter < count_limit) {
        StartupStep(power, noise, bins, inst);
        return true;
      }
    }
    // Parks the counter past the limit, so the start-up cannot resume before a reset.
    inst->startup_counter = count_limit + 1;
    return false;
  }
  const float half = static_cast<float>(inst->fft_size / 2);
  inst->startup_threshold = 268.43549f * half * half;
  // Quiet frames do not advance the counter until frame 50; from then on each frame counts. The
  // tenth counted frame leaves the start-up.
  if (f <= 49 && inst->startup_counter <= 9 && sum <= inst->startup_threshold) {
    StartupStep(power, noise, bins, inst);
    return true;
  }
  if (inst->startup_counter < 10) {
    inst->startup_counter += 1;
    if (inst->startup_counter < 10) {
      StartupStep(power, noise, bins, inst);
      return true;
    }
  }
  // A true result here makes the update return without writing noise, so the caller's array must
  // still hold the previous estimate.
  return sum < inst->startup_threshold;
}

}  // namespace

void NoiseEstimate_Reset(NsInst* inst) {
  inst->smoothing_correction = inst->max_smoothing;
  // A full sub-frame count makes the first full update close a sub-window, which rebuilds
  // overall_minimum from the cleared minima instead of keeping an older value.
  inst->sub_frame = inst->sub_length;
  inst->sub_index = 0;
  inst->startup_counter = 0;
  const int32_t bins = inst->bin_count;
  for (int32_t u = 0; u < inst->sub_count && u < kNsSubWindows; ++u)
    std::fill(inst->sub_minima[u], inst->sub_minima[u] + bins, kNoMinimum);
  std::fill(inst->power_ratio, inst->power_ratio + bins, 1.0f);
  std::fill(inst->minimum_updated, inst->minimum_updated + bins, 0);
  std::fill(inst->local_minimum, inst->local_minimum + bins, 0);
}

void NoiseEstimate_Update(const float* power, float* noise, int32_t bins, NsInst* inst) {
  if (StartupDecides(power, noise, bins, inst)) return;

  float smoothed_input[kNsMaxBins];
  Dsp_Smooth3(power, smoothed_input, bins);

  // Smoothing correction: how far last frame's smoothed power is from the
  // new spectrum as a whole.
  float sum_smoothed = 0.0f;
  float sum_input = 0.0f;
  for (int32_t k = 3; k < bins; ++k) {
    sum_smoothed += inst->smoothed_power[k];
    sum_input += smoothed_input[k];
  }
  const float r = sum_smoothed / std::max(sum_input, inst->power_floor);
  // A ratio of 1 gives 1; a ratio of 2 gives 0.5, raised to 0.7.
  const float c = std::max(1.0f / ((r - 1.0f) * (r - 1.0f) + 1.0f), 0.7f);
  inst->smoothing_correction = 0.7f * inst->smoothing_correction + 0.3f * c;

  for (int32_t k = 0; k < bins; ++k) {
    const float q = inst->power_ratio[k] - 1.0f;
    // power_ratio is still last frame's. With both smoothing factors at 1, a ratio of 2 gives 0.5,
    // and a ratio of 3 gives 0.2, raised to 0.3, so rising bins follow the input faster.
    const float alpha = std::max(inst->max_smoothing * inst->smoothing_correction / (q * q + 1.0f), 0.3f);
    inst->smoothed_power[k] = (1.0f - alpha) * smoothed_input[k] + alpha * inst->smoothed_power[k];
  }

  const int32_t subs = std::min(std::max(inst->sub_count, 1), kNsSubWindows);
  float* current = inst->sub_minima[inst->sub_index];
  for (int32_t k = 0; k < bins; ++k) {
    // Minima are stored doubled: a power of 10 is kept as 20. The cap further down then holds
    // overall_minimum at or below the current smoothed power.
    const float twice = 2.0f * inst->smoothed_power[k];
    if (current[k] > twice) {
      current[k] = twice;
      inst->minimum_updated[k] = 1;
    } else {
      inst->minimum_updated[k] = 0;
    }
  }

  if (inst->sub_frame == inst->sub_length) {
    for (int32_t k = 0; k < bins; ++k) {
      // A minimum still falling in the closing frame is not a turning point inside the window, so
      // its mark is dropped.
      if (inst->minimum_updated[k]) inst->local_minimum[k] = 0;
      float m = inst->sub_minima[0][k];
      for (int32_t u = 1; u < subs; ++u) m = std::min(m, inst->sub_minima[u][k]);
      inst->overall_minimum[k] = m;
      // A minimum found inside the window that is barely above the overall
      // one is taken: the noise has risen a little.
      const float own = current[k];
      if (inst->local_minimum[k] && own > m && own < 1.2f * m) inst->overall_minimum[k] = own;
      inst->local_minimum[k] = 0;
    }
    // Advances before clearing, so the oldest sub-window is discarded and the one just closed
    // stays in the search, unless there is only one.
    inst->sub_index = (inst->sub_index + 1) % subs;
    inst->sub_frame = 1;
    std::fill(inst->sub_minima[inst->sub_index], inst->sub_minima[inst->sub_index] + bins, kNoMinimum);
  } else {
    if (inst->sub_frame >= 2) {
      for (int32_t k = 0; k < bins; ++k) {
        if (inst->minimum_updated[k]) inst->local_minimum[k] = 1;
        inst->overall_minimum[k] = std::min(inst->overall_minimum[k], current[k]);
      }
    }
    inst->sub_frame += 1;
  }

  const float b = inst->presence_ratio_limit;
  for (int32_t k = 0; k < bins; ++k) {
    inst->overall_minimum[k] = std::min(inst->smoothed_power[k], inst->overall_minimum[k]);
    const float q =
        std::min(std::max(inst->smoothed_power[k] / std::max(inst->overall_minimum[k], inst->power_floor), 0.01f), 100.0f);
    inst->power_ratio[k] = q;
    // p falls from 1 at a ratio of 0.8 to 0 at b, which must be above 0.8. With b = 1.8 and q =
    // 1.3, p is 0.5 and beta 0.925; at p = 0, beta is 1 and the noise is held.
    const float p = q > b ? 0.0f : q < 0.8f ? 1.0f : (b - q) / (b - 0.8f);
    const float beta = 0.85f + 0.15f * (1.0f - std::min(p, 0.99f));
    inst->smoothed_noise[k] = (1.0f - beta) * inst->smoothed_power[k] + beta * inst->smoothed_noise[k];
    noise[k] = inst->smoothed_noise[k] * inst->noise_scale;
  }

  float sum_power = 0.0f;
  float sum_noise = 0.0f;
  for (int32_t k = 0; k < bins; ++k) {
    sum_power += inst->smoothed_power[k];
    sum_noise += inst->smoothed_noise[k];
  }
  inst->snr_db = 10.0f * std::log10(sum_power / std::max(sum_noise, inst->power_floor));
  const float n = static_cast<float>(inst->fft_size);
  // The lower bound of 1e-5 keeps the logarithm finite and the level at -50 dB or above.
  inst->noise_level_db = 10.0f * std::log10(std::max(sum_noise * 4.0f / (32768.0f * 32768.0f) / (n * n), 1e-5f));
}

void NoiseFloor_Track(const float* smoothed, float* slow_floor, float* block_minimum, int32_t* block_counter,
                      int32_t bins, const NsInst* inst) {
  const uint32_t f = inst->frame_counter;
  const int32_t block = f < 10 ? 200 : f < 1000 ? 400 : 1000;
  if (f <= 10) {
    for (int32_t k = 0; k < bins; ++k) {
      slow_floor[k] = 0.1f * smoothed[k] + 0.9f * slow_floor[k];
      block_minimum[k] = 0.1f * smoothed[k] + 0.9f * block_minimum[k];
    }
  }
  const int32_t c = *block_counter;
  *block_counter = c + 1;
  // The counter is compared before its increment, so a block spans block + 1 calls. After frame 10
  // this is the one place where slow_floor can rise, by a tenth of its distance to the block
  // minimum.
  if (c >= block) {
    for (int32_t k = 0; k < bins; ++k) {
      slow_floor[k] = 0.9f * slow_floor[k] + 0.1f * block_minimum[k];
      block_minimum[k] = smoothed[k];
    }
    *block_counter = 0;
  }
  for (int32_t k = 0; k < bins; ++k) {
    // Falls are gradual for the floor and immediate for the block minimum: with a smoothed power
    // of 50, a floor of 100 goes to 95.
    if (slow_floor[k] > smoothed[k]) slow_floor[k] = 0.9f * slow_floor[k] + 0.1f * smoothed[k];
    if (block_minimum[k] > smoothed[k]) block_minimum[k] = smoothed[k];
  }
}

}  // namespace zomirel
