// An owned, initialised noise suppressor and the signals its tests and
// benchmark feed it.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "modules/libAecmaec/NsInst.h"

namespace zomirel::voice_test {

// Lets unique_ptr release the instance with Ns_Free, the counterpart of Ns_Create, instead of
// delete.
struct NsDeleter {
  void operator()(NsInst* inst) const { Ns_Free(inst); }
};
using NsPtr = std::unique_ptr<NsInst, NsDeleter>;

// Null when creation or initialisation fails, so a non-null result has passed both steps.
inline NsPtr MakeNs(int32_t rate, int16_t frame_ms) {
  NsInst* raw = nullptr;
  if (Ns_Create(&raw) != 0) return nullptr;
  // Ownership is taken before Ns_Init, so the early return on a failed initialisation still frees
  // the instance.
  NsPtr inst(raw);
  if (Ns_Init(inst.get(), rate, frame_ms) != 0) return nullptr;
  return inst;
}

// Gaussian white noise of standard deviation sigma, as 16-bit samples.
inline std::vector<int16_t> WhiteNoise(size_t count, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, sigma);
  std::vector<int16_t> out(count);
  // Clamped before the narrowing cast, since a normal draw has no bound: 40000 becomes 32767
  // instead of wrapping negative.
  for (auto& v : out) v = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, dist(rng)))));
  return out;
}

inline std::vector<int16_t> Tone(size_t count, int32_t rate, double hz, double amplitude, double phase = 0.0) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate + phase)));
  return out;
}

// Whole frames of `in` (and of the reference, when given) through Ns_Process.
inline std::vector<int16_t> ProcessAll(NsInst* ns, const std::vector<int16_t>& in,
                                       const std::vector<int16_t>* ref = nullptr) {
  const size_t frame = static_cast<size_t>(ns->frame_length);
  std::vector<int16_t> out(in.size(), 0);
  // A tail shorter than a frame is not processed and stays zero: with frames of 160, 1000 samples
  // give six calls and 40 trailing zeros. A reference must cover the same whole frames.
  for (size_t f = 0; f + frame <= in.size(); f += frame) {
    Ns_Process(ns, in.data() + f, ref != nullptr ? ref->data() + f : nullptr, out.data() + f,
               static_cast<int32_t>(frame), nullptr);
  }
  return out;
}

inline double MeanSquare(const int16_t* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  // An empty range gives 0 instead of dividing by zero.
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

}  // namespace zomirel::voice_test
