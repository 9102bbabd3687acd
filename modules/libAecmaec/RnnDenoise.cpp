/*
 * Suppresses noise in 16 kHz speech, one 10 ms frame at a time. RnnDenoise_AnalyseFrame turns
 * samples into a spectrum, a pitch-delayed spectrum, band energies and features;
 * RnnDenoise_ProcessFrame has the recurrent network map the features to band gains and a voice
 * value, applies the gains and overlap-adds the result. RnnDenoiseState carries filter memories,
 * past samples, cepstra and network states between calls, so the frames of a stream must go
 * through one instance in order. The transform and its tables are built at the first analysis and
 * last until the next Init or Free.
 */
#include "modules/libAecmaec/RnnDenoise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/RnnDenoiseWeights.h"

namespace zomirel {
namespace {

// Band edges in units of 4 bins (200 Hz at 16 kHz).
constexpr int16_t kBandEdges[kRnnBandCount] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                               12, 14, 16, 20, 22, 24, 26, 28, 31, 35, 40};
// Compared with the sum of the band energies; below it the network is not run.
constexpr float kSilenceEnergy = 0.04f;
// Reported as the gain of each bin in a silent frame; synthesis of such a frame leaves its
// spectrum as it is.
constexpr float kSilentGain = 0.01f;

// The network's noise memory is learned on noise that changes level slowly;
// after seconds of loud noise that stops at once it can keep the gains of far
// quieter speech near zero for many seconds, whether it held the noise down
// or let it through. A loud stretch counts once it lasted kBurstMinFrames
// frames near its level; kBurstLowFrames frames in a row kBurstDropDb below
// that level which the network holds down (mean band gain below kBurstGain)
// restart the recurrent state, as a fresh instance would hear the quiet
// talker (one frame is not enough: the window that straddles the end of the
// noise is low as well). The level decays by kBurstDecayDb per frame, so a
// noise that fades out slowly is left to the network.
constexpr int32_t kBurstMinFrames = 50;
// Caps the counter so that it cannot overflow on a stream that stays loud.
constexpr int32_t kBurstMaxFrames = 1 << 20;
constexpr float kBurstGain = 0.3f;
constexpr float kBurstNearDb = 6.0f;
constexpr float kBurstDropDb = 20.0f;
constexpr int32_t kBurstLowFrames = 3;
constexpr float kBurstDecayDb = 0.1f;
// Far below the -30 dB that BandEnergyDb gives for zero energy, so the first frame measured after
// a start sets the level.
constexpr float kBurstFloorDb = -100.0f;

// The window is symmetric, so one stored half serves both ends as i walks inwards. This relies on
// kRnnWindowSize being two frames.
void ApplyWindow(const RnnDenoiseState* st, float* x) {
  for (int i = 0; i < kRnnFrameSize; ++i) {
    x[i] *= st->half_window[i];
    x[kRnnWindowSize - 1 - i] *= st->half_window[i];
  }
}

void ForwardTransform(const RnnDenoiseState* st, RnnComplex* out, const float* in) {
  RnnComplex x[kRnnWindowSize];
  RnnComplex y[kRnnWindowSize];
  for (int i = 0; i < kRnnWindowSize; ++i) x[i] = {in[i], 0.0f};
  RnnFft_Forward(st->fft, x, y);
  // For real input the bins left out are conjugate mirrors of these and carry nothing new.
  std::copy_n(y, kRnnBinCount, out);
}

// The forward transform run on the conjugate-symmetric spectrum and read
// backwards is an unscaled inverse.
void InverseTransform(const RnnDenoiseState* st, float* out, const RnnComplex* in) {
  RnnComplex x[kRnnWindowSize];
  RnnComplex y[kRnnWindowSize];
  std::copy_n(in, kRnnBinCount, x);
  // Bin k is the conjugate of bin kRnnWindowSize - k. This symmetry makes the time signal real, so
  // the imaginary parts of y can be dropped below.
  for (int k = kRnnBinCount; k < kRnnWindowSize; ++k) {
    x[k].r = x[kRnnWindowSize - k].r;
    x[k].i = -x[kRnnWindowSize - k].i;
  }
  RnnFft_Forward(st->fft, x, y);
  out[0] = kRnnWindowSize * y[0].r;
  // A forward transform used as an inverse returns time reversed: sample i sits at kRnnWindowSize
  // - i, while sample 0 keeps its place.
  for (int i = 1; i < kRnnWindowSize; ++i) out[i] = kRnnWindowSize * y[kRnnWindowSize - i].r;
}

float BandEnergyDb(const float* ex) {
  double e = 0;
  for (int b = 0; b < kRnnBandCount; ++b) e += ex[b];
  // The 1e-3 keeps the logarithm finite when the bands are empty.
  return static_cast<float>(10.0 * std::log10(1e-3 + e));
}

// Back to the all-zero state the network starts from.
void StartNetwork(RnnDenoiseState* st) {
  std::fill(std::begin(st->vad_gru_state), std::end(st->vad_gru_state), 0.0f);
  std::fill(std::begin(st->noise_gru_state), std::end(st->noise_gru_state), 0.0f);
  std::fill(std::begin(st->denoise_gru_state), std::end(st->denoise_gru_state), 0.0f);
}

// Acts on the count left by earlier frames and has to run before the network, so that the current
// frame is already heard from the zero state. Clearing the tracker as well means a new loud
// stretch must build up in full before another restart.
void RestartNetworkWhenNoiseStopped(RnnDenoiseState* st) {
  if (st->burst_low_frames < kBurstLowFrames) return;
  StartNetwork(st);
  st->burst_low_frames = 0;
  st->burst_frames = 0;
  st->burst_level_db = kBurstFloorDb;
}

// Takes the gains as the network gave them, before they are limited to 1. Example: after 50 frames
// of noise near 60 dB, a frame at 35 dB lies below 60 - 20 = 40, and with a mean gain of 0.1 it
// counts as low. Three such frames in a row make the next non-silent frame restart the network.
void TrackLoudStretch(RnnDenoiseState* st, float level_db, const float* g) {
  float mean = 0.0f;
  for (int b = 0; b < kRnnBandCount; ++b) mean += g[b];
  mean /= kRnnBandCount;
  if (st->burst_frames >= kBurstMinFrames && level_db < st->burst_level_db - kBurstDropDb && mean < kBurstGain) {
    ++st->burst_low_frames;
  } else {
    st->burst_low_frames = 0;
  }
  // Frames near the level, or above it, extend the stretch and may raise the level. Quieter frames
  // leave burst_frames as it is, so a short pause does not lose the stretch.
  if (level_db > st->burst_level_db - kBurstNearDb) {
    st->burst_level_db = std::max(st->burst_level_db, level_db);
    st->burst_frames = std::min(st->burst_frames + 1, kBurstMaxFrames);
  }
  // Runs for quiet frames too: at 0.1 dB per 10 ms frame the level sinks by 10 dB in a second.
  st->burst_level_db = std::max(kBurstFloorDb, st->burst_level_db - kBurstDecayDb);
}

int16_t ToInt16(float v) {
  // Without this check NaN would leave the clamp below as -32768, a full-scale click.
  if (std::isnan(v)) return 0;
  v = std::min(32767.0f, std::max(-32768.0f, v));
  return static_cast<int16_t>(v);
}

// True, with the one line that says why, when a required pointer is null.
bool RnnRefuseNull(const void* pointer, const char* function) {
  if (pointer != nullptr) return false;
  Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: null instance or buffer refused\n", function);
  return true;
}

}  // namespace

RnnDenoiseState* RnnDenoise_Create() {
  // Cleared: Init frees the transform of an instance whose tables were built.
  auto* st = static_cast<RnnDenoiseState*>(std::calloc(1, sizeof(RnnDenoiseState)));
  if (st == nullptr) {
    Aecmaec_Log_Print(3, __FILE__, __LINE__, "RnnDenoise_Create: out of memory\n");
    return nullptr;
  }
  RnnDenoise_Init(st);
  return st;
}

// Reads tables_built before clearing anything, so st must be either zeroed memory or an instance
// initialised earlier.
int32_t RnnDenoise_InitWithWeights(RnnDenoiseState* st, const int8_t* weights) {
  if (RnnRefuseNull(st, "RnnDenoise_Init") || RnnRefuseNull(weights, "RnnDenoise_Init")) return kRnnNullArgument;
  // Has to come before the memset, which wipes the only pointer to the transform. The tables are
  // then rebuilt at the next analysis.
  if (st->tables_built) RnnFft_Free(st->fft);
  std::memset(st, 0, sizeof(*st));
  st->sample_rate = 16000;
  st->frame_ms = 10;
  st->burst_level_db = kBurstFloorDb;
  // Scales int8 weights to the range -0.5 to just under 0.5: 64 becomes 0.25 and -128 becomes
  // -0.5.
  for (int i = 0; i < kRnnWeightCount; ++i) st->weights[i] = static_cast<float>(weights[i]) * (1.0f / 256.0f);
  // Must follow the memset, which also clears the model.
  RnnNet_BindModel(&st->model, st->weights);
  return 0;
}

int32_t RnnDenoise_Init(RnnDenoiseState* st) { return RnnDenoise_InitWithWeights(st, kRnnDenoiseWeights); }

void RnnDenoise_Free(RnnDenoiseState* st) {
  if (st == nullptr) return;
  if (st->tables_built) RnnFft_Free(st->fft);
  std::free(st);
}

int32_t RnnDenoise_GetSampleRate(const RnnDenoiseState* st) {
  return RnnRefuseNull(st, "RnnDenoise_GetSampleRate") ? kRnnNullArgument : st->sample_rate;
}

int32_t RnnDenoise_GetFrameMs(const RnnDenoiseState* st) {
  return RnnRefuseNull(st, "RnnDenoise_GetFrameMs") ? kRnnNullArgument : st->frame_ms;
}

// The instance is not looked at here, so a null pointer gets the same answer.
int32_t RnnDenoise_GetModelTag(const RnnDenoiseState*) { return kRnnModelTag; }
int32_t RnnDenoise_GetBinCount() { return kRnnBinCount; }
int32_t RnnDenoise_GetStateSize() { return static_cast<int32_t>(sizeof(RnnDenoiseState)); }

int32_t RnnDenoise_SetSpectrum(RnnDenoiseState* st, const void* buffer, int32_t) {
  if (RnnRefuseNull(st, "RnnDenoise_SetSpectrum")) return kRnnNullArgument;
  // Keeps the pointer without copying the data, so the buffer stays the caller's to keep alive;
  // the next Init sets it back to null.
  st->spectrum = buffer;
  return 0;
}

bool RnnDenoise_BuildTables(RnnDenoiseState* st) {
  if (st->tables_built) return true;
  st->fft = RnnFft_Alloc(kRnnWindowSize, nullptr, nullptr, nullptr);
  if (st->fft == nullptr) {
    Aecmaec_Log_Print(3, __FILE__, __LINE__, "RnnDenoise: cannot build the %d-point transform\n", kRnnWindowSize);
    return false;
  }
  for (int i = 0; i < kRnnFrameSize; ++i) {
    // The squares of half_window[i] and its mirror half_window[kRnnFrameSize - 1 - i] add up to 1.
    // As the window is applied once before the transform and once after it, overlapping halves of
    // an unchanged signal sum back to the original level.
    const double s = std::sin(0.5 * M_PI * (i + 0.5) / kRnnFrameSize);
    st->half_window[i] = static_cast<float>(std::sin(0.5 * M_PI * s * s));
  }
  for (int j = 0; j < kRnnBandCount; ++j) {
    for (int i = 0; i < kRnnBandCount; ++i) {
      float v = static_cast<float>(std::cos((j + 0.5) * i * M_PI / kRnnBandCount));
      // The first basis function is constant and has twice the energy of the others; 1 / sqrt(2)
      // evens that out. Together with the factor 0.30151135 = sqrt(2 / 22) in RnnDenoise_Dct the
      // transform is orthonormal, so that factor depends on there being 22 bands.
      if (i == 0) v *= 0.70710677f;
      st->dct_table[j * kRnnBandCount + i] = v;
    }
  }
  // Set last, so a failed allocation leaves it at 0 and the next frame tries again.
  st->tables_built = 1;
  return true;
}

void RnnBands_Energy(float* e, const RnnComplex* x) {
  std::fill(e, e + kRnnBandCount, 0.0f);
  for (int b = 0; b < kRnnBandCount - 1; ++b) {
    const int n = 4 * (kBandEdges[b + 1] - kBandEdges[b]);
    const int start = 4 * kBandEdges[b];
    for (int j = 0; j < n; ++j) {
      const float frac = static_cast<float>(j) / n;
      const RnnComplex v = x[start + j];
      const float p = v.r * v.r + v.i * v.i;
      e[b] += (1.0f - frac) * p;
      e[b + 1] += frac * p;
    }
  }
  // The first and last bands have half a triangle each, and doubling puts them on a par with the
  // others.
  e[0] *= 2.0f;
  e[kRnnBandCount - 1] *= 2.0f;
}

void RnnBands_Correlation(float* q, const RnnComplex* x, const RnnComplex* p) {
  std::fill(q, q + kRnnBandCount, 0.0f);
  for (int b = 0; b < kRnnBandCount - 1; ++b) {
    const int n = 4 * (kBandEdges[b + 1] - kBandEdges[b]);
    const int start = 4 * kBandEdges[b];
    for (int j = 0; j < n; ++j) {
      const float frac = static_cast<float>(j) / n;
      // Real part of x times the conjugate of p. The band weights match those of RnnBands_Energy,
      // which is what allows dividing by the band energies later.
      const float c = x[start + j].r * p[start + j].r + x[start + j].i * p[start + j].i;
      q[b] += (1.0f - frac) * c;
      q[b + 1] += frac * c;
    }
  }
  q[0] *= 2.0f;
  q[kRnnBandCount - 1] *= 2.0f;
}

// Spreads band values over bins with the same weights as RnnBands_Energy: values 0.2 in band 10
// and 0.6 in band 11 give bin 42 the value 0.75 * 0.2 + 0.25 * 0.6 = 0.3. Bins from 160 up stay 0,
// so a gain made here mutes them.
void RnnBands_Interpolate(float* g, const float* bands) {
  std::fill(g, g + kRnnBinCount, 0.0f);
  for (int b = 0; b < kRnnBandCount - 1; ++b) {
    const int n = 4 * (kBandEdges[b + 1] - kBandEdges[b]);
    const int start = 4 * kBandEdges[b];
    for (int j = 0; j < n; ++j) {
      const float frac = static_cast<float>(j) / n;
      g[start + j] = (1.0f - frac) * bands[b] + frac * bands[b + 1];
    }
  }
}

void RnnDenoise_Dct(const RnnDenoiseState* st, float* out, const float* in) {
  for (int i = 0; i < kRnnBandCount; ++i) {
    float sum = 0.0f;
    for (int j = 0; j < kRnnBandCount; ++j) sum += in[j] * st->dct_table[j * kRnnBandCount + i];
    out[i] = sum * 0.30151135f;
  }
}

// Adds the pitch-delayed spectrum p to x in place, more strongly where a band is periodic and the
// network wants to suppress it, and then brings each band back to about its old energy. Harmonics
// gain against the noise between them while the level stays.
void RnnDenoise_PitchFilter(RnnComplex* x, const RnnComplex* p, const float* ex, const float* ep,
                            const float* exp, const float* g) {
  float r[kRnnBandCount];
  float rf[kRnnBinCount];
  for (int b = 0; b < kRnnBandCount; ++b) {
    // A correlation above the gain takes p at full strength. Otherwise, with exp 0.5 and g 0.8, r
    // is 0.25 * 0.36 / (0.001 + 0.64 * 0.75) = 0.187, and its square root is 0.43. A gain above 1
    // would make r negative, which the clamp turns into 0.
    if (exp[b] > g[b])
      r[b] = 1.0f;
    else
      r[b] = exp[b] * exp[b] * (1.0f - g[b] * g[b]) / (0.001f + g[b] * g[b] * (1.0f - exp[b] * exp[b]));
    r[b] = std::sqrt(std::min(1.0f, std::max(0.0f, r[b])));
    // Matches the level of p to that of x in this band; the small constant guards against an empty
    // band.
    r[b] *= std::sqrt(ex[b] / (1e-8f + ep[b]));
  }
  RnnBands_Interpolate(rf, r);
  for (int k = 0; k < kRnnBinCount; ++k) {
    x[k].r += rf[k] * p[k].r;
    x[k].i += rf[k] * p[k].i;
  }
  float newe[kRnnBandCount];
  float norm[kRnnBandCount];
  float normf[kRnnBinCount];
  RnnBands_Energy(newe, x);
  for (int b = 0; b < kRnnBandCount; ++b) norm[b] = std::sqrt(ex[b] / (1e-8f + newe[b]));
  RnnBands_Interpolate(normf, norm);
  for (int k = 0; k < kRnnBinCount; ++k) {
    x[k].r *= normf[k];
    x[k].i *= normf[k];
  }
}

// Advances the filter, sample and pitch memories with each call, so a frame must be analysed
// exactly once. Returns false for a null argument or when the transform cannot be built; a silent
// frame still returns true, with silent set.
bool RnnDenoise_AnalyseFrame(RnnDenoiseState* st, const int16_t* in, RnnFrameAnalysis* a) {
  if (RnnRefuseNull(st, "RnnDenoise_AnalyseFrame") || RnnRefuseNull(in, "RnnDenoise_AnalyseFrame") ||
      RnnRefuseNull(a, "RnnDenoise_AnalyseFrame"))
    return false;
  if (!RnnDenoise_BuildTables(st)) return false;
  float filtered[kRnnFrameSize];
  float m0 = st->hp_mem[0];
  float m1 = st->hp_mem[1];
  // Second-order high-pass whose gain for a constant input is 0: a steady 1000 gives 1000, then
  // 995.99, and decays from there. m0 has to be updated from the old m1 before m1 is overwritten.
  for (int i = 0; i < kRnnFrameSize; ++i) {
    const float xi = static_cast<float>(in[i]);
    const float y = xi + m0;
    m0 = m1 + 1.99599f * y - 2.0f * xi;
    m1 = xi - 0.996f * y;
    filtered[i] = y;
  }
  st->hp_mem[0] = m0;
  st->hp_mem[1] = m1;

  float buf[kRnnWindowSize];
  std::copy_n(st->analysis_mem, kRnnFrameSize, buf);
  std::copy_n(filtered, kRnnFrameSize, buf + kRnnFrameSize);
  // The old frame is already in buf, so the memory can now take the current one for the next call.
  std::copy_n(filtered, kRnnFrameSize, st->analysis_mem);
  ApplyWindow(st, buf);
  ForwardTransform(st, a->x, buf);
  RnnBands_Energy(a->ex, a->x);

  // The regions overlap, hence memmove; the newest frame then goes in at the end.
  std::memmove(st->pitch_buf, st->pitch_buf + kRnnFrameSize, sizeof(float) * (kRnnPitchBufSize - kRnnFrameSize));
  std::copy_n(filtered, kRnnFrameSize, st->pitch_buf + kRnnPitchBufSize - kRnnFrameSize);

  float decimated[kRnnPitchBufSize / 2];
  RnnPitch_Downsample(st->pitch_buf, decimated, kRnnPitchBufSize);
  int index;
  RnnPitch_Search(decimated + (kRnnPitchMaxPeriod >> 1), decimated, kRnnPitchFrameSize,
                  kRnnPitchMaxPeriod - 3 * kRnnPitchMinPeriod, &index);
  // The search result counts from the longest lag, so index 0 stands for kRnnPitchMaxPeriod.
  int period = kRnnPitchMaxPeriod - index;
  const float gain = RnnPitch_RemoveDoubling(decimated, kRnnPitchMaxPeriod, kRnnPitchMinPeriod, kRnnPitchFrameSize,
                                             &period, st->last_period, st->last_gain);
  st->last_period = period;
  st->last_gain = gain;

  // The same window length, but ending period samples before the newest one. A period above
  // kRnnPitchBufSize - kRnnWindowSize would start in front of the buffer.
  std::copy_n(st->pitch_buf + kRnnPitchBufSize - kRnnWindowSize - period, kRnnWindowSize, buf);
  ApplyWindow(st, buf);
  ForwardTransform(st, a->p, buf);
  RnnBands_Energy(a->ep, a->p);
  RnnBands_Correlation(a->exp, a->x, a->p);
  // Turns the raw correlation into one relative to the energies of both spectra; 0.001 avoids
  // dividing by zero in empty bands.
  for (int b = 0; b < kRnnBandCount; ++b) a->exp[b] /= std::sqrt(0.001f + a->ex[b] * a->ep[b]);

  float* f = a->features;
  float t[kRnnBandCount];
  RnnDenoise_Dct(st, t, a->exp);
  // The correlation cepstrum goes through t because f has room for just its first kRnnDeltaCeps
  // values at this place.
  for (int i = 0; i < kRnnDeltaCeps; ++i) f[kRnnBandCount + 2 * kRnnDeltaCeps + i] = t[i];
  f[kRnnBandCount + 2 * kRnnDeltaCeps] -= 1.3f;
  f[kRnnBandCount + 2 * kRnnDeltaCeps + 1] -= 0.9f;
  f[kRnnBandCount + 3 * kRnnDeltaCeps] = 0.01f * static_cast<float>(period - 300);

  float ly[kRnnBandCount];
  float log_max = -2.0f;
  float follow = -2.0f;
  float e = 0.0f;
  for (int b = 0; b < kRnnBandCount; ++b) {
    ly[b] = static_cast<float>(std::log10(0.01 + static_cast<double>(a->ex[b])));
    // Limits how far a band may fall below its neighbours: at most 7 decades under the loudest
    // band so far and 1.5 under the trailing level. Raw values of 4, -2 and -2 become 4, 2.5 and
    // 1, so near-empty bands do not dominate the cepstrum.
    ly[b] = std::max(log_max - 7.0f, std::max(follow - 1.5f, ly[b]));
    log_max = std::max(log_max, ly[b]);
    follow = std::max(follow - 1.5f, ly[b]);
    e += a->ex[b];
  }
  // Leaves before the cepstral history is touched, so silence does not push out the frames that
  // the differences below compare with.
  if (e < kSilenceEnergy) {
    std::fill(f, f + kRnnFeatureCount, 0.0f);
    a->silent = true;
    return true;
  }
  a->silent = false;
  RnnDenoise_Dct(st, f, ly);
  f[0] -= 12.0f;
  f[1] -= 4.0f;
  float* ceps0 = st->cepstral_mem[st->memid];
  // Adding kRnnCepsMem before the modulo keeps the index from going negative: with memid 0 the
  // previous frame is in the last slot.
  const float* ceps1 = st->cepstral_mem[(st->memid + kRnnCepsMem - 1) % kRnnCepsMem];
  const float* ceps2 = st->cepstral_mem[(st->memid + kRnnCepsMem - 2) % kRnnCepsMem];
  std::copy_n(f, kRnnBandCount, ceps0);
  st->memid = (st->memid + 1) % kRnnCepsMem;
  // Sum, first difference and second difference over three frames. They are read from ceps0
  // because f[i] is overwritten here; the higher coefficients in f keep their plain values.
  for (int i = 0; i < kRnnDeltaCeps; ++i) {
    f[i] = ceps0[i] + ceps1[i] + ceps2[i];
    f[kRnnBandCount + i] = ceps0[i] - ceps2[i];
    f[kRnnBandCount + kRnnDeltaCeps + i] = ceps0[i] - 2.0f * ceps1[i] + ceps2[i];
  }
  // Adds up each stored frame's squared distance to its nearest other frame. A steady sound has
  // close neighbours and scores low, changing sound scores high.
  float variability = 0.0f;
  for (int i = 0; i < kRnnCepsMem; ++i) {
    float mindist = 1e15f;
    for (int j = 0; j < kRnnCepsMem; ++j) {
      if (i == j) continue;
      float dist = 0.0f;
      for (int k = 0; k < kRnnBandCount; ++k) {
        const float d = st->cepstral_mem[i][k] - st->cepstral_mem[j][k];
        dist += d * d;
      }
      mindist = std::min(mindist, dist);
    }
    variability += mindist;
  }
  f[kRnnBandCount + 3 * kRnnDeltaCeps + 1] = variability * 0.125f - 2.1f;
  return true;
}

// Returns the network's voice value, 0 for a silent frame, or kRnnNullArgument as a float. With
// synthesize at 0 or below out is not used, and the overlap memory stays where it was. out may be
// the same buffer as in, since the input has been read completely before the first output sample
// is written.
float RnnDenoise_ProcessFrame(RnnDenoiseState* st, int16_t* out, const int16_t* in, float* gains,
                              int32_t synthesize) {
  if (RnnRefuseNull(st, "RnnDenoise_ProcessFrame") || RnnRefuseNull(in, "RnnDenoise_ProcessFrame") ||
      (synthesize > 0 && RnnRefuseNull(out, "RnnDenoise_ProcessFrame")))
    return static_cast<float>(kRnnNullArgument);
  RnnFrameAnalysis a;
  if (!RnnDenoise_AnalyseFrame(st, in, &a)) {
    // Without a transform the frame passes unprocessed rather than muted.
    if (gains != nullptr) std::fill(gains, gains + kRnnBinCount, 1.0f);
    if (synthesize > 0 && out != in) std::copy_n(in, kRnnFrameSize, out);
    return 0.0f;
  }
  float vad = 0.0f;
  if (a.silent) {
    if (gains != nullptr) std::fill(gains, gains + kRnnBinCount, kSilentGain);
    if (synthesize <= 0) return 0.0f;
  } else {
    float g[kRnnBandCount];
    const float level_db = BandEnergyDb(a.ex);
    // Comes before the network run so that a restart takes effect on this frame.
    RestartNetworkWhenNoiseStopped(st);
    RnnNet_Run(&st->model, st->vad_gru_state, st->noise_gru_state, st->denoise_gru_state, g, &vad, a.features);
    TrackLoudStretch(st, level_db, g);
    // Needs the spectrum before the gains are applied, because its energies in a.ex describe that
    // state.
    RnnDenoise_PitchFilter(a.x, a.p, a.ex, a.ep, a.exp, g);
    for (float& v : g) v = std::min(v, 1.0f);
    float gf[kRnnBinCount];
    RnnBands_Interpolate(gf, g);
    if (synthesize > 0) {
      for (int k = 0; k < kRnnBinCount; ++k) {
        gf[k] = std::min(gf[k], 1.0f);
        a.x[k].r *= gf[k];
        a.x[k].i *= gf[k];
      }
    }
    if (gains != nullptr) std::copy_n(gf, kRnnBinCount, gains);
    if (synthesize <= 0) return vad;
  }
  float y[kRnnWindowSize];
  InverseTransform(st, y, a.x);
  ApplyWindow(st, y);
  // The first half of this window overlaps the second half of the previous one, so the output runs
  // one frame behind the input. synthesis_mem must be used here before the next line replaces it.
  for (int i = 0; i < kRnnFrameSize; ++i) out[i] = ToInt16(y[i] + st->synthesis_mem[i]);
  std::copy_n(y + kRnnFrameSize, kRnnFrameSize, st->synthesis_mem);
  return vad;
}

}  // namespace zomirel
