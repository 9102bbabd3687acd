/*
 * Each call either lets a frame through and learns from it, or overwrites it with synthetic noise.
 * The passing path meters the frame and writes quiet ones as mono values to a ring; the replacing
 * path fits a filter to the newest ring values and runs noise through it. The flags historyChanged
 * and derived join the two, so the fit runs again only after the ring has moved. Channels and
 * sampleRate must be set before the configuration call, which hands them to the meter and the
 * generator.
 */
#include "modules/libAecmaec/AgcShaping.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/BurgLpc.h"

namespace zomirel {
namespace {

constexpr float kQuietMarginDb = 4.0f;
constexpr float kExcitationAmplitude = 5000.0f;

inline int16_t Saturate(double v) {
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0));
}

int32_t FramesOf(const AgcShaping& s, int32_t samples) { return s.channels == 2 ? samples / 2 : samples; }

// One value per frame: stereo pairs averaged.
void ToMono(const AgcShaping& s, const int16_t* in, int32_t frames, int16_t* mono) {
  if (s.channels == 2) {
    // The sum is formed in int, so two samples of 32767 do not overflow; the division truncates
    // toward zero.
    for (int32_t i = 0; i < frames; ++i) mono[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
  } else {
    std::memcpy(mono, in, sizeof(int16_t) * frames);
  }
}

void Store(AgcShaping* s, const int16_t* values, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    s->history[s->historyWrite] = values[i];
    // historyWrite is the next slot to fill, which is also the oldest value once the ring is full.
    s->historyWrite = (s->historyWrite + 1) % kAgcShapingHistory;
  }
  s->historyCount = std::min(s->historyCount + n, kAgcShapingHistory);
  if (n > 0) s->historyChanged = 1;
}

void Derive(AgcShaping* s) {
  static thread_local double x[kBurgMaxSamples];
  // Marked as done before the early returns, so a history that cannot be fitted is not tried again
  // on every frame; its gain stays 0.
  s->derived = 1;
  s->historyChanged = 0;
  s->excitationGain = 0.0f;
  const int32_t n = std::min(s->historyCount, kBurgMaxSamples);
  if (n <= kAgcShapingOrder) return;
  double energy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    // Adding the ring size keeps the index from going negative: with historyWrite 5, n 10 and i 0
    // it is 105595.
    const int32_t at = (s->historyWrite - n + i + kAgcShapingHistory) % kAgcShapingHistory;
    x[i] = s->history[at];
    energy += x[i] * x[i];
  }
  if (energy == 0.0) return;
  double a[kAgcShapingOrder + 1];
  double residual = 0.0;
  if (BurgLpc(x, n, kAgcShapingOrder, a, &residual) != 0) return;
  const double rms = std::sqrt(energy / n);
  // Scales down only: an RMS of 10000 against 3276.8 gives 0.32768, while quieter backgrounds keep
  // 1.
  const double scale = rms > s->comfortScale ? s->comfortScale / rms : 1.0;
  for (int32_t k = 0; k <= kAgcShapingOrder; ++k) s->lpc[k] = static_cast<float>(a[k]);
  // Dividing by the generator's amplitude brings its values to unit deviation first: a residual of
  // 250000 gives 500 / 5000 = 0.1.
  s->excitationGain = static_cast<float>(std::sqrt(std::max(residual, 0.0)) * scale / kExcitationAmplitude);
}

void ComfortNoise(AgcShaping* s, int32_t samples, int16_t* out) {
  if (s->historyChanged != 0 || s->derived == 0) Derive(s);
  const int32_t frames = FramesOf(*s, samples);
  int16_t white[kAgcShapingMaxSamples];
  SignalGen_Process(&s->noise, nullptr, samples, white);
  const int32_t step = s->channels == 2 ? 2 : 1;
  for (int32_t f = 0; f < frames; ++f) {
    double y = static_cast<double>(white[f * step]) * s->excitationGain;
    for (int32_t k = 1; k <= kAgcShapingOrder; ++k) y -= s->lpc[k] * s->filterState[k - 1];
    if (std::fabs(y) < 1e-6) y = 0.0;
    std::memmove(s->filterState + 1, s->filterState, sizeof(double) * (kAgcShapingOrder - 1));
    // The state keeps the unsaturated value, so clipping in the output does not feed back into the
    // recursion.
    s->filterState[0] = y;
    const int16_t v = Saturate(y);
    for (int32_t c = 0; c < step; ++c) out[f * step + c] = v;
  }
  for (int32_t i = frames * step; i < samples; ++i) out[i] = 0;  // half a stereo pair
}

}  // namespace

void AgcCore_ResetShaping(AgcShaping* s) {
  std::memset(s->history, 0, sizeof(s->history));
  std::memset(s->filterState, 0, sizeof(s->filterState));
  s->historyWrite = s->historyCount = s->historyChanged = 0;
  s->derived = 0;
  s->excitationGain = 0.0f;
  std::fill(std::begin(s->lpc), std::end(s->lpc), 0.0f);
  s->lpc[0] = 1.0f;
  LevelActivity_Reset(&s->activity);
  SignalGen_Reset(&s->noise);
}

void AgcCore_ConfigShaping(AgcShaping* s) {
  s->activity.channels = s->channels;
  s->activity.sampleRate = s->sampleRate;
  LevelActivity_Init(&s->activity);
  s->noise.mode = kSignalGenGaussian;
  s->noise.levelDb = -20.0f;
  s->noise.sampleRate = s->sampleRate;
  s->noise.channels = s->channels;
  SignalGen_Configure(&s->noise);
  // Must stay the same constant that Derive divides by, or the noise level shifts.
  s->noise.gain = kExcitationAmplitude;
  s->levelDb = -20.0f;
  s->comfortScale = static_cast<float>(std::pow(10.0, s->levelDb / 20.0) * 32768.0);
}

void AgcCore_ShapeOutput(AgcShaping* s, const int16_t* in, int32_t samples, int16_t* out, int32_t update) {
  // The upper limit protects the stack buffers, which hold kAgcShapingMaxSamples values.
  const bool usable = (s->channels == 1 || s->channels == 2) && samples > 0 && samples <= kAgcShapingMaxSamples;
  if (!usable) {
    Aecmaec_Log_Print(kAecmaecLogWarning, __FILE__, __LINE__, "comfort noise: frame of %d samples passed\n", samples);
    if (in != out && samples > 0) std::memmove(out, in, sizeof(int16_t) * samples);
    return;
  }
  // Replaced frames reach neither the meter nor the ring, so the model does not learn from them.
  if (update != 0) {
    ComfortNoise(s, samples, out);
    return;
  }
  LevelActivity_Process(&s->activity, in, samples);
  if (s->activity.meanLevelDb <= s->activity.floorDb + kQuietMarginDb) {
    int16_t mono[kAgcShapingMaxSamples];
    const int32_t frames = FramesOf(*s, samples);
    ToMono(*s, in, frames, mono);
    Store(s, mono, frames);
  }
  if (in != out) std::memmove(out, in, sizeof(int16_t) * samples);
}

}  // namespace zomirel
