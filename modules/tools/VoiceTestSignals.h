// Test material the denoiser's training never saw: a formant synthesiser
// standing in for a talker (the model learned from espeak-ng voices) and
// noise kinds absent from training (half-pink, engine, clatter), plus the
// segmental SNR used to judge the result. Shared by the denoiser's tests and
// its benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zomirel::voice_test {

constexpr size_t kFrame = 160;
constexpr int kRate = 16000;

inline std::vector<float> SynthesiseTalker(size_t count, unsigned seed) {
  struct Vowel {
    float f1, f2, f3;
  };
  const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480}, {570, 840, 2410},
                          {300, 870, 2240},  {660, 1720, 2410}, {440, 1020, 2240}, {490, 1350, 1690}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::normal_distribution<float> white(0, 1);
  std::vector<float> out(count, 0.0f);
  size_t pos = 0;
  float phase = 0;
  float state[3][2] = {};
  float glottal_lp = 0;
  while (pos < count) {
    // a syllable: 120-300 ms of voiced sound, sometimes led by a fricative
    const size_t len = static_cast<size_t>((0.12f + 0.18f * u(rng)) * kRate);
    const Vowel v = vowels[rng() % 8];
    const float f0_start = 90 + 150 * u(rng);
    const float f0_end = f0_start * (0.8f + 0.4f * u(rng));
    const bool fricative = u(rng) < 0.4f;
    const size_t fric_len = fricative ? static_cast<size_t>(0.06f * kRate) : 0;
    float hp_prev = 0;
    for (size_t i = 0; i < fric_len && pos < count; ++i, ++pos) {
      const float w = white(rng);
      out[pos] = 0.15f * (w - hp_prev);
      hp_prev = w;
    }
    for (size_t i = 0; i < len && pos < count; ++i, ++pos) {
      const float t = static_cast<float>(i) / len;
      const float f0 = f0_start + (f0_end - f0_start) * t;
      phase += f0 / kRate;
      float pulse = 0;
      if (phase >= 1) {
        phase -= 1;
        pulse = 1;
      }
      glottal_lp = 0.9f * glottal_lp + pulse;
      float x = glottal_lp + 0.02f * white(rng);
      const float formants[3] = {v.f1, v.f2, v.f3};
      const float bw[3] = {80, 100, 140};
      float y = 0;
      for (int k = 0; k < 3; ++k) {
        const float r = std::exp(-static_cast<float>(M_PI) * bw[k] / kRate);
        const float c = 2 * r * std::cos(2 * static_cast<float>(M_PI) * formants[k] / kRate);
        const float o = x * (1 - r) + c * state[k][0] - r * r * state[k][1];
        state[k][1] = state[k][0];
        state[k][0] = o;
        y += o / (k + 1);
      }
      const float envelope = std::sin(static_cast<float>(M_PI) * t);
      out[pos] = y * envelope;
    }
    pos += static_cast<size_t>((0.02f + (u(rng) < 0.2f ? 0.4f : 0.08f) * u(rng)) * kRate);
  }
  return out;
}

inline std::vector<float> UnseenNoise(int kind, size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> white(0, 1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> v(count);
  if (kind == 0) {
    // half-pink: power falling as 1/f^0.5, from a bank of leaky integrators
    float s[6] = {};
    const float a[6] = {0.9995f, 0.995f, 0.97f, 0.85f, 0.5f, 0.0f};
    const float g[6] = {0.02f, 0.05f, 0.12f, 0.3f, 0.6f, 1.0f};
    for (size_t i = 0; i < count; ++i) {
      const float w = white(rng);
      float y = 0;
      for (int k = 0; k < 6; ++k) {
        s[k] = a[k] * s[k] + (1 - a[k]) * w / std::sqrt(1 - a[k] + 1e-6f);
        y += g[k] * s[k];
      }
      v[i] = y;
    }
  } else if (kind == 1) {
    // engine: a firing rate drifting 25..45 Hz with its harmonics over rumble
    float phase = 0;
    float lp = 0;
    for (size_t i = 0; i < count; ++i) {
      const float rate = 35 + 10 * std::sin(2 * static_cast<float>(M_PI) * 0.1f * i / kRate);
      phase += rate / kRate;
      float y = 0;
      for (int h = 1; h <= 12; ++h) y += std::sin(2 * static_cast<float>(M_PI) * h * phase) / h;
      lp = 0.98f * lp + 0.02f * white(rng);
      v[i] = y + 8 * lp;
    }
  } else {
    // clatter: random decaying metallic pings over a faint hiss
    std::vector<float> ring(4, 0.0f);
    float f = 2000, decay = 0.999f, amp = 0, ph = 0;
    for (size_t i = 0; i < count; ++i) {
      if (u(rng) < 8.0f / kRate) {
        f = 1500 + 3500 * u(rng);
        decay = 0.9990f + 0.0008f * u(rng);
        amp = 1 + 2 * u(rng);
      }
      ph += f / kRate;
      amp *= decay;
      v[i] = amp * std::sin(2 * static_cast<float>(M_PI) * ph) + 0.05f * white(rng);
    }
  }
  return v;
}

inline std::vector<int16_t> ToPcm(const std::vector<float>& x) {
  std::vector<int16_t> v(x.size());
  for (size_t i = 0; i < x.size(); ++i) v[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -32768.0f, 32767.0f)));
  return v;
}

inline double Power(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return s / static_cast<double>(x.size());
}

// Mean segmental SNR in dB (each 10 ms frame clamped to -10..35 dB) of `y`
// against `ref`, over the frames where `ref` is within 40 dB of its loudest.
inline double SegmentalSnr(const std::vector<float>& ref, const std::vector<float>& y) {
  const size_t frames = std::min(ref.size(), y.size()) / kFrame;
  std::vector<double> energy(frames);
  double top = 0;
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < kFrame; ++i) energy[f] += std::pow(ref[f * kFrame + i], 2);
    top = std::max(top, energy[f]);
  }
  double sum = 0;
  int used = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (energy[f] < top * 1e-4) continue;
    double err = 0;
    for (size_t i = 0; i < kFrame; ++i) err += std::pow(ref[f * kFrame + i] - y[f * kFrame + i], 2);
    sum += std::clamp(10 * std::log10(energy[f] / std::max(err, 1e-9)), -10.0, 35.0);
    ++used;
  }
  return used ? sum / used : 0;
}

// Scale-invariant signal-to-distortion ratio of `y` against `ref`, in dB.
inline double SiSdr(const std::vector<float>& ref, const std::vector<float>& y) {
  const size_t n = std::min(ref.size(), y.size());
  double ry = 0, rr = 0;
  for (size_t i = 0; i < n; ++i) {
    ry += static_cast<double>(ref[i]) * y[i];
    rr += static_cast<double>(ref[i]) * ref[i];
  }
  const double alpha = ry / std::max(rr, 1e-12);
  double target = 0, error = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = alpha * ref[i];
    target += s * s;
    error += (y[i] - s) * (y[i] - s);
  }
  return 10 * std::log10(std::max(target, 1e-12) / std::max(error, 1e-12));
}

// The denoiser's input high-pass, to build references aligned with its output.
inline std::vector<float> HighPass(const std::vector<int16_t>& x) {
  std::vector<float> y(x.size());
  float m0 = 0, m1 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const float xi = x[i];
    const float yi = xi + m0;
    m0 = m1 + 1.99599f * yi - 2.0f * xi;
    m1 = xi - 0.996f * yi;
    y[i] = yi;
  }
  return y;
}

}  // namespace zomirel::voice_test
