/*
 * Builds a repeatable room response, convolves the far end with it and scales the result to an
 * asked level, then measures what a canceller left of echo and talker. Signals are summed in wider
 * types and clamped to 16 bits only at the end.
 */
#include "tests/support/EchoRoom.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zomirel::test {

std::vector<float> RoomImpulseResponse(uint32_t seed, int32_t sample_rate, int32_t length, double rt60_ms) {
  std::vector<float> h(static_cast<size_t>(std::max(length, 1)), 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_int_distribution<int32_t> early_tap(sample_rate / 1000, sample_rate / 100);
  // An amplitude drop of 60 dB is a factor of 1000, hence ln 1000 spread over the decay time. At
  // 16 kHz and 100 ms that is 6.908 / 1600, about 0.0043 per sample.
  const double decay_per_sample = std::log(1000.0) / (rt60_ms * 1e-3 * sample_rate);
  h[0] = 1.0f;
  for (int r = 0; r < 4; ++r) {
    const int32_t tap = early_tap(rng);
    // Reflections alternate in sign and shrink: 0.6, -0.25, 0.2, -0.125. Two on the same tap add
    // up.
    if (tap < length) h[static_cast<size_t>(tap)] += static_cast<float>((r % 2 ? -0.5 : 0.6) / (1 + r));
  }
  const int32_t tail_start = sample_rate / 200;
  for (int32_t n = tail_start; n < length; ++n) {
    h[static_cast<size_t>(n)] += static_cast<float>(0.25 * noise(rng) * std::exp(-decay_per_sample * n));
  }
  return h;
}

std::vector<int16_t> RoomEcho(const std::vector<int16_t>& far, const std::vector<float>& response,
                              int32_t delay_samples, double level_db) {
  const size_t n = far.size();
  std::vector<double> y(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (far[i] == 0) continue;
    // Cuts the response where the output ends, so y[i + k] stays below n.
    const size_t reach = std::min(response.size(), n - i);
    for (size_t k = 0; k < reach; ++k) y[i + k] += far[i] * static_cast<double>(response[k]);
  }
  double ef = 0, ey = 0;
  for (size_t i = 0; i < n; ++i) {
    ef += static_cast<double>(far[i]) * far[i];
    ey += y[i] * y[i];
  }
  // The gain comes from the undelayed echo, so the samples a delay pushes past the end still count
  // towards the level. A silent far end gives gain 0 instead of a division by zero.
  const double gain = ey > 0 ? std::sqrt(ef / ey) * std::pow(10.0, level_db / 20.0) : 0.0;
  std::vector<int16_t> out(n, 0);
  for (size_t i = static_cast<size_t>(std::max(delay_samples, 0)); i < n; ++i) {
    const double v = std::round(gain * y[i - static_cast<size_t>(delay_samples)]);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

std::vector<int16_t> MixS16(const std::vector<std::vector<int16_t>>& parts) {
  size_t n = 0;
  for (const auto& p : parts) n = std::max(n, p.size());
  std::vector<int16_t> out(n, 0);
  for (size_t i = 0; i < n; ++i) {
    int32_t sum = 0;
    for (const auto& p : parts) sum += i < p.size() ? p[i] : 0;
    out[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
  }
  return out;
}

double ErleDb(const std::vector<int16_t>& near, const std::vector<int16_t>& out, size_t from, size_t to) {
  // The tiny floors keep silence finite: two silent ranges give 0 dB.
  double en = 1e-9, eo = 1e-9;
  for (size_t i = from; i < to && i < near.size() && i < out.size(); ++i) {
    en += static_cast<double>(near[i]) * near[i];
    eo += static_cast<double>(out[i]) * out[i];
  }
  return 10.0 * std::log10(en / eo);
}

double SpeechLossDb(const std::vector<int16_t>& speech, const std::vector<int16_t>& out, size_t lag, size_t from,
                    size_t to) {
  double ss = 1e-9, so = 0.0;
  for (size_t i = from; i < to && i < speech.size() && i + lag < out.size(); ++i) {
    ss += static_cast<double>(speech[i]) * speech[i];
    so += static_cast<double>(speech[i]) * out[i + lag];
  }
  const double gain = so / ss;
  // The gain is a projection onto the speech. Zero or inverted speech has no usable logarithm and
  // counts as a loss of 120 dB.
  return gain > 1e-6 ? -20.0 * std::log10(gain) : 120.0;
}

}  // namespace zomirel::test
