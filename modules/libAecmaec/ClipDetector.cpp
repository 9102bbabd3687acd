/*
 * Judges clipping in two passes over each channel: the first finds the extremes, the second looks
 * for long runs of samples close to them. The run lengths scale with the sample rate, and the
 * worst channel decides the result.
 */
#include "modules/libAecmaec/ClipDetector.h"

#include <algorithm>

namespace zomirel {
namespace {

constexpr int32_t kMinPeak = 9000;
constexpr float kNearExtreme = 0.973f;

struct Extremes {
  int32_t max = 0;
  int32_t min = 0;
};

// Both extremes start from 0, so max is never negative and min never positive, even for a channel
// that stays on one side of zero.
Extremes Scan(const int16_t* x, int32_t count, int32_t stride) {
  Extremes e;
  for (int32_t i = 0; i < count; i += stride) {
    e.max = std::max<int32_t>(e.max, x[i]);
    e.min = std::min<int32_t>(e.min, x[i]);
  }
  return e;
}

// 2 when a run reaches the long length, 1 when one reaches the short one.
int32_t Runs(const int16_t* x, int32_t count, int32_t stride, const Extremes& e, int32_t short_run,
             int32_t long_run) {
  const int32_t upper = static_cast<int32_t>(static_cast<float>(e.max) * kNearExtreme);
  const int32_t lower = static_cast<int32_t>(static_cast<float>(e.min) * kNearExtreme);
  int32_t above = 0, below = 0, result = 0;
  for (int32_t i = 0; i < count; i += stride) {
    if (x[i] > upper) {
      // The counter holds the samples before this one, so a run must exceed the limit: with
      // long_run = 34 (0.00218 * 16000, truncated) the 35th sample in a row returns 2.
      if (above >= long_run) return 2;
      if (above >= short_run) result = 1;
      ++above;
    } else {
      above = 0;
    }
    if (x[i] < lower) {
      if (below >= long_run) return 2;
      if (below >= short_run) result = 1;
      ++below;
    } else {
      below = 0;
    }
  }
  return result;
}

}  // namespace

int32_t ClipDetector_Check(const int16_t* samples, int32_t count, int32_t channels, int32_t sample_rate) {
  if (samples == nullptr || count <= 0 || (channels != 1 && channels != 2) || sample_rate <= 0) return 0;
  const int32_t short_run = static_cast<int32_t>(0.00136 * sample_rate);
  const int32_t long_run = static_cast<int32_t>(0.00218 * sample_rate);
  Extremes e[2];
  int32_t peak = 0;
  for (int32_t c = 0; c < channels; ++c) {
    // The second channel starts one sample later, so its count is one less and the stride stays
    // inside the buffer.
    e[c] = Scan(samples + c, count - c, channels);
    peak = std::max(peak, std::max(e[c].max, -e[c].min));
  }
  // The peak is taken over both channels, so a quiet channel is still examined against its own
  // extremes when the other one is loud.
  if (peak < kMinPeak) return 0;
  int32_t result = 0;
  for (int32_t c = 0; c < channels; ++c) {
    const int32_t r = Runs(samples + c, count - c, channels, e[c], short_run, long_run);
    if (r == 2) return 2;
    result = std::max(result, r);
  }
  return result;
}

}  // namespace zomirel
