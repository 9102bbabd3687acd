/*
 * Generates noise, tones and chirps block by block, and filters 16-bit samples with a direct-form
 * recursion. Configuring turns the level and mode into a gain, a phase factor or a pair of
 * coefficient pointers; resetting restores the seed, histories and phase; processing then draws or
 * computes values, scales them and mixes or writes them. The seed, filter histories, phase and
 * chirp counter live in the caller's struct, which is what lets consecutive blocks join.
 * Configuring must come before the first block, while its order relative to the reset does not
 * matter because the two write different fields.
 */
#include "modules/libAecmaec/SignalGen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

// The generator state is kept modulo 2^20, and the scale 2^-20 maps it to [0, 1). Both must change
// together.
constexpr uint32_t kSeedMask = (1u << 20) - 1;
constexpr float kSeedScale = 1.0f / 1048576.0f;

// Shaping filters (a[0] = 1).
constexpr float kPinkB[6] = {0.002f, 0.0059608002f, -0.156749204f, -0.139359936f, 0.561771214f, -0.268239588f};
constexpr float kPinkA[6] = {1.0f, -1.753f, 0.505301058f, 0.374832928f, -0.137360603f, 0.0108349826f};
constexpr float kBrownB[11] = {4.0e-6f,       2.38432003e-5f, -5.91465679e-4f, -2.42614117e-3f,
                               0.0251560062f, 0.0493133701f,  -0.159891054f,   -0.0724841133f,
                               0.39035061f,   -0.301378578f,  0.0719524771f};
constexpr float kBrownA[11] = {1.0f,           -3.506f,        4.08361101f,      -1.02191961f,
                               -1.33355629f,   0.88206321f,    -0.0363046527f,   -0.0920246989f,
                               0.0269905534f,  -2.97659962e-3f, 1.17396841e-4f};
// Unit gain at 0 Hz: (0.1936 + 0.1936) / (1 - 0.6128) = 1. The equal numerator terms cancel a
// signal at half the sampling rate.
constexpr float kLowPassB[2] = {0.193599612f, 0.193599612f};
constexpr float kLowPassA[2] = {1.0f, -0.612800777f};
// With a numerator of 1 the filter adds no zeros, so the denominator alone shapes the noise.
constexpr float kUnitNumerator[1] = {1.0f};

// Order-20 all-pole noise shapes, one per rate. The 8000 Hz one is the
// reference; the others follow its spectrum below 3.7 kHz and fall off
// above it (fitted by autocorrelation and Levinson recursion, so they are
// minimum phase).
constexpr float kAllPole8000[21] = {1.0f,          -0.110165447f, 0.446370244f,  -0.486996084f, 0.112342536f,
                                    -0.231950879f, 0.168334648f,  -0.129040852f, 0.192143947f,  -0.0448499918f,
                                    0.0819241032f, -0.125745937f, 0.0882944614f, -0.116818823f, 0.0717471913f,
                                    -0.164581269f, 0.0409320965f, -0.117986478f, 0.030409839f,  -0.082092613f,
                                    0.0178455375f};
// 16000 Hz: about +23 dB at 0 Hz.
constexpr float kAllPole16000[21] = {1.0f, -3.7871773f, 8.34366871f, -13.1125941f, 16.2070296f, -16.6142054f, 14.5817052f, -11.2805022f, 7.79283957f, -4.84229937f, 2.67066934f, -1.24862128f, 0.403657775f, 0.0622778736f, -0.289459957f, 0.387226912f, -0.386163613f, 0.332792677f, -0.226312573f, 0.109026587f, -0.031883263f};
// 24000 Hz: about +31 dB at 0 Hz.
constexpr float kAllPole24000[21] = {1.0f, -4.01171339f, 7.96458704f, -10.0456067f, 8.90376392f, -5.79656498f, 2.76301512f, -0.843603255f, -0.014500973f, 0.223151287f, -0.176724503f, 0.0738694619f, 0.000587395238f, -0.0429405867f, 0.0729161619f, -0.114317832f, 0.169277503f, -0.210624598f, 0.195939193f, -0.118101513f, 0.0358164643f};
// 32000 Hz: about +38 dB at 0 Hz.
constexpr float kAllPole32000[21] = {1.0f, -3.96616886f, 6.95482832f, -6.64220578f, 3.20534888f, 0.0420544627f, -1.10115895f, 0.649137816f, -0.0309549013f, -0.193432514f, 0.127237737f, -0.0188089196f, -0.0285119804f, 0.0195373267f, 0.000128997287f, -0.00935409064f, 0.00394311021f, 0.00857568819f, -0.0161230627f, 0.0118230245f, -0.00349407912f};
// 44100 Hz: about +47 dB at 0 Hz.
constexpr float kAllPole44100[21] = {1.0f, -3.38567468f, 3.74941178f, -0.406849693f, -1.64397255f, 0.0198374011f, 0.891597531f, 0.232345929f, -0.424607184f, -0.268540792f, 0.144144568f, 0.197462352f, -0.0119400665f, -0.113154873f, -0.0308365757f, 0.0536032124f, 0.032217905f, -0.0252855977f, -0.0225913084f, 0.0230510839f, -0.0057139489f};
// 48000 Hz: about +50 dB at 0 Hz.
constexpr float kAllPole48000[21] = {1.0f, -2.95873677f, 2.22209791f, 0.893181944f, -0.786975461f, -0.9114572f, -0.0899406327f, 0.533419928f, 0.47142584f, 0.0102054933f, -0.322702063f, -0.278991898f, -0.0058717638f, 0.195550115f, 0.167118338f, -0.00717038133f, -0.128984393f, -0.0869996256f, 0.0457312999f, 0.0896892342f, -0.0475663048f};

// One row per supported rate. The gain belongs to its denominator, since the shapes amplify the
// noise by different amounts; replacing one means refitting the other.
struct AllPoleRate {
  int32_t rate;
  float gain;  // multiplies 10^((levelDb + 10) / 20)
  const float* denominator;
};
constexpr AllPoleRate kAllPoleRates[] = {
    {8000, 2665.06787f, kAllPole8000},   {16000, 508.064301f, kAllPole16000}, {24000, 67.0393524f, kAllPole24000},
    {32000, 31.6729774f, kAllPole32000}, {44100, 22.5870571f, kAllPole44100}, {48000, 22.8080616f, kAllPole48000},
};

// The lower limit is tested and the upper one applied before the cast, because converting an
// out-of-range float is undefined. Fractions are cut toward zero: -1.9 gives -1.
inline int16_t SignalGenSaturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0f));
}

inline int16_t SaturateInt(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// The generate-only paths truncate to 16 bits without saturation; the level
// keeps the values in range.
inline int16_t Truncate(float v) { return static_cast<int16_t>(static_cast<int32_t>(v)); }

// Even modes draw Gaussian values and odd ones uniform values. The tone (8) and the chirp (9) fit
// the pattern too, but they draw no noise.
bool Gaussian(uint32_t mode) { return mode % 2 == 0 || mode == kSignalGenGaussianAllPole; }

// A Gaussian value advances the seed twelve steps and a uniform one a single step, so the number
// of draws per block determines where the next block starts.
float Draw(SignalGen* gen) {
  return Gaussian(gen->mode) ? Noise_Gaussian(&gen->seed, 0.0f, 1.0f) : Noise_Uniform(&gen->seed, -1.0f, 1.0f);
}

// Stores pointers, not copies; the tables here are constants that outlive the generator. Other
// modes leave the previous filter in place.
void SetFilter(SignalGen* gen, const float* b, int32_t nb, const float* a, int32_t na) {
  gen->numerator = b;
  gen->numeratorCount = nb;
  gen->denominator = a;
  gen->denominatorCount = na;
}

// Full scale is 32768 at 0 dB. With no offset, -85 dB gives 32768 x 10^(-4.25) = 1.84.
float LevelGain(float levelDb, double offsetDb) {
  float exponent = static_cast<float>(levelDb + offsetDb) / 20.0f;
  return static_cast<float>(32768.0 * std::pow(10.0, static_cast<double>(exponent)));
}

// The first block after a reset takes its phase from toneParam; later blocks continue from the
// stored one. The phase advances before the sine, so the first value is at toneParam + omega, not
// at toneParam.
void ToneValues(SignalGen* gen, float* tone, int32_t count) {
  if (!gen->phaseSet) {
    gen->phase = gen->toneParam;
    gen->phaseSet = 1;
  }
  for (int32_t i = 0; i < count; ++i) {
    gen->phase += gen->omega;
    tone[i] = static_cast<float>(static_cast<double>(gen->gain) * std::sin(static_cast<double>(gen->phase)));
  }
}

// Keeps the phase within one turn so that long runs keep their precision.
void WrapPhase(SignalGen* gen) {
  // Dropping whole turns leaves the sine unchanged: a phase of 20 is 3.18 turns, and the remaining
  // 0.18 turn is 1.15 rad. Truncation keeps the sign, so a negative phase stays negative.
  double turns = gen->phase / (2.0 * M_PI);
  gen->phase = static_cast<float>(2.0 * M_PI * (turns - std::trunc(turns)));
}

}  // namespace

// Leaves gain, omega and the filter pointers alone, so a configured generator can be restarted
// without configuring it again. Clearing phaseSet makes the next tone block read toneParam afresh.
void SignalGen_Reset(SignalGen* gen) {
  gen->seed = kSignalGenSeed;
  gen->sampleCount = 0;
  std::memset(gen->xHistory, 0, sizeof(gen->xHistory));
  std::memset(gen->yHistory, 0, sizeof(gen->yHistory));
  gen->phase = 0.0f;
  gen->phaseSet = 0;
}

// Gaussian variants get a lower offset than their uniform siblings because their draws have unit
// deviation and can reach 6 in magnitude, while uniform draws stay within 1. Call again after
// changing levelDb, toneHz, toneParam, sampleRate or mode, as the values derived from them are
// stored.
void SignalGen_Configure(SignalGen* gen) {
  switch (gen->mode) {
    case kSignalGenGaussian:
      gen->gain = LevelGain(gen->levelDb, -10.0);
      break;
    case kSignalGenUniform:
      gen->gain = LevelGain(gen->levelDb, 0.0);
      break;
    case kSignalGenGaussianPink:
    case kSignalGenUniformPink:
      gen->gain = LevelGain(gen->levelDb, gen->mode == kSignalGenGaussianPink ? -7.6 : -2.3);
      SetFilter(gen, kPinkB, 6, kPinkA, 6);
      break;
    case kSignalGenGaussianBrown:
    case kSignalGenUniformBrown:
      gen->gain = LevelGain(gen->levelDb, gen->mode == kSignalGenGaussianBrown ? -14.3 : -13.0);
      SetFilter(gen, kBrownB, 11, kBrownA, 11);
      break;
    case kSignalGenGaussianLowPass:
    case kSignalGenUniformLowPass:
      gen->gain = LevelGain(gen->levelDb, gen->mode == kSignalGenGaussianLowPass ? -4.0 : 3.0);
      SetFilter(gen, kLowPassB, 2, kLowPassA, 2);
      break;
    case kSignalGenTone:
      gen->gain = LevelGain(gen->levelDb, 0.0);
      // Radians per sample: 1000 Hz at 8000 Hz gives 2 pi / 8 = 0.785.
      gen->omega = static_cast<float>(2.0 * M_PI * gen->toneHz / gen->sampleRate);
      break;
    case kSignalGenChirp:
      gen->gain = LevelGain(gen->levelDb, 0.0);
      // The chirp phase is omega x k^2, which advances by about 2 x omega x k per sample. At k =
      // toneParam x sampleRate that is pi, so the sweep runs from 0 Hz to half the sampling rate.
      // toneParam and sampleRate must not be 0.
      gen->omega = static_cast<float>(M_PI / 2.0 / gen->toneParam / gen->sampleRate);
      break;
    case kSignalGenGaussianAllPole: {
      float level = static_cast<float>(std::pow(10.0, static_cast<double>((gen->levelDb + 10.0f) / 20.0f)));
      for (const AllPoleRate& r : kAllPoleRates) {
        // The rate must match exactly. On a match the function returns from inside the loop, which
        // skips the warning below.
        if (r.rate != gen->sampleRate) continue;
        gen->gain = r.gain * level;
        SetFilter(gen, kUnitNumerator, 1, r.denominator, 21);
        return;
      }
      Aecmaec_Log_Print(kAecmaecLogWarning, __FILE__, __LINE__,
                        "SignalGen_Configure: no noise shape for %d Hz; the previous one stays\n", gen->sampleRate);
      break;
    }
    default:
      break;
  }
}

// White noise and the chirp need no work buffer and accept a block of any length. The tone and
// filtered modes check their length before touching any state, so a refused block costs no draws
// and no phase.
int32_t SignalGen_Process(SignalGen* gen, const int16_t* in, int32_t n, int16_t* out) {
  if (gen->mode > kSignalGenGaussianAllPole || n <= 0) return 0;
  const bool mono = gen->channels == 1;
  // An odd n in stereo rounds down: n = 5 gives 2 values, 4 samples are written and the fifth is
  // left as it was.
  const int32_t values = mono ? n : n / 2;
  const int32_t step = mono ? 1 : 2;
  switch (gen->mode) {
    case kSignalGenGaussian:
    case kSignalGenUniform:
      for (int32_t v = 0; v < values; ++v) {
        // Drawn once per value, outside the channel loop, so both channels of a pair carry the
        // same noise.
        float r = Draw(gen) * gen->gain;
        for (int32_t i = v * step; i < (v + 1) * step; ++i)
          out[i] = in ? SignalGenSaturate(static_cast<float>(in[i]) + r) : Truncate(r);
      }
      return 0;
    case kSignalGenTone: {
      if (values > kSignalGenMaxTone) break;
      // Tested before the phase moves, so an unknown combination leaves both the output and the
      // generator unchanged.
      if (in && gen->toneCombine != 0 && gen->toneCombine != 1) return 0;
      float tone[kSignalGenMaxTone];
      ToneValues(gen, tone, values);
      for (int32_t i = 0; i < values * step; ++i) {
        float t = tone[i / step];
        if (!in) {
          out[i] = Truncate(t);
        } else {
          // Multiplying uses the full gain, so a level of about -90.3 dB (gain 1) keeps the
          // input's scale.
          out[i] = gen->toneCombine == 0 ? SignalGenSaturate(static_cast<float>(in[i]) + t)
                                         : SignalGenSaturate(static_cast<float>(in[i]) * t);
        }
      }
      WrapPhase(gen);
      return 0;
    }
    case kSignalGenChirp:
      // The chirp exists in mono only; a stereo call returns 0 with nothing written.
      if (!mono) return 0;
      for (int32_t i = 0; i < n; ++i) {
        float t = static_cast<float>(gen->sampleCount) / static_cast<float>(gen->sampleRate);
        // The end point is included: 1 s at 16000 Hz yields samples 0 to 16000, that is 16001. The
        // counter then stops, so the output stays silent until a reset.
        if (t <= gen->toneParam) {
          float k = static_cast<float>(gen->sampleCount);
          float arg = gen->omega * k * k;
          out[i] = Truncate(static_cast<float>(gen->gain * std::sin(static_cast<double>(arg))));
          ++gen->sampleCount;
        } else {
          out[i] = 0;
        }
      }
      return 0;
    default: {
      if (values > kSignalGenMaxFiltered) break;
      int16_t t[kSignalGenMaxFiltered];
      // The noise is cut to whole 16-bit values before shaping, since the filter takes 16-bit
      // input.
      for (int32_t v = 0; v < values; ++v) t[v] = Truncate(Draw(gen) * gen->gain);
#if defined(__GNUC__) && !defined(__clang__)
// GCC cannot see that the loop above wrote the `values` samples read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      // Filtering in place works because the filter copies its input first. Its output is already
      // saturated, so it can be written alone as it is.
      Iir_FilterInt16(t, t, values, gen->yHistory, gen->xHistory, gen->numerator,
                      static_cast<int16_t>(gen->numeratorCount), gen->denominator,
                      static_cast<int16_t>(gen->denominatorCount));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      for (int32_t i = 0; i < values * step; ++i)
        out[i] = in ? SaturateInt(int32_t{in[i]} + t[i / step]) : t[i / step];
      return 0;
    }
  }
  // Reached only through the two length checks that break out of the switch.
  Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "SignalGen_Process: block of %d samples refused\n", n);
  return kSignalGenBadLength;
}

// Shares phase and phaseSet with the 16-bit tone, so mixing both kinds of call continues one tone.
// No work buffer is involved, hence no upper limit on n; the channel count is ignored and each
// sample takes its own phase step.
void SignalGen_ProcessToneFloat(SignalGen* gen, const float* in, int32_t n, float* out) {
  if (gen->mode != kSignalGenTone || n <= 0) return;
  if (in && gen->toneCombine != 0 && gen->toneCombine != 1) return;
  if (!gen->phaseSet) {
    gen->phase = gen->toneParam;
    gen->phaseSet = 1;
  }
  for (int32_t i = 0; i < n; ++i) {
    gen->phase += gen->omega;
    float t = static_cast<float>(static_cast<double>(gen->gain) * std::sin(static_cast<double>(gen->phase)));
    out[i] = !in ? t : (gen->toneCombine == 0 ? in[i] + t : in[i] * t);
  }
  WrapPhase(gen);
}

// Ignores the gain but needs omega, so the tone must have been configured first.
void SignalGen_SineFloat(SignalGen* gen, float* out, int32_t n) {
  if (!gen->phaseSet) {
    gen->phase = gen->toneParam;
    gen->phaseSet = 1;
  }
  for (int32_t i = 0; i < n; ++i) {
    gen->phase += gen->omega;
    out[i] = static_cast<float>(std::sin(static_cast<double>(gen->phase)));
  }
  if (n > 0) WrapPhase(gen);
}

void SignalGen_SineInt32(SignalGen* gen, int32_t* out, int32_t n, float offset) {
  if (!gen->phaseSet) {
    gen->phase = gen->toneParam;
    gen->phaseSet = 1;
  }
  for (int32_t i = 0; i < n; ++i) {
    gen->phase += gen->omega;
    // The offset goes in before the cut toward zero. With 0.5, 2.7 becomes 3.2 and gives 3, while
    // -2.7 becomes -2.2 and gives -2.
    out[i] = static_cast<int32_t>(static_cast<double>(gen->gain) * std::sin(static_cast<double>(gen->phase)) +
                                  static_cast<double>(offset));
  }
  if (n > 0) WrapPhase(gen);
}

void Iir_FilterInt16(int16_t* out, const int16_t* in, int32_t n, float* yHistory, int16_t* xHistory, const float* b,
                     int16_t nb, const float* a, int16_t na) {
  // Room for a full block plus up to 64 history entries in front of it; n and the coefficient
  // counts must respect this.
  constexpr int32_t kWork = kSignalGenMaxFiltered + 64;
  const int32_t xKeep = std::max<int32_t>(nb - 1, 0);
  const int32_t yKeep = std::max<int32_t>(na - 1, 0);
  int16_t x[kWork];
  float y[kWork];
  std::memcpy(x, xHistory, sizeof(int16_t) * xKeep);
  std::memcpy(x + xKeep, in, sizeof(int16_t) * n);
  std::memcpy(y, yHistory, sizeof(float) * yKeep);
  // Pointing past the history lets index -1 reach the newest earlier sample, so the loop needs no
  // special case at the start of a block.
  const int16_t* xs = x + xKeep;
  float* ys = y + yKeep;
  for (int32_t i = 0; i < n; ++i) {
    float ff = 0.0f;
    for (int32_t k = 0; k < nb; ++k) ff += b[k] * static_cast<float>(xs[i - k]);
    float fb = 0.0f;
    for (int32_t k = 1; k < na; ++k) fb += a[k] * ys[i - k];
    // The unsaturated value feeds the recursion; clipping affects the output alone and does not
    // disturb later samples.
    ys[i] = ff - fb;
    out[i] = SignalGenSaturate(ys[i]);
  }
  // The last entries of history plus block become the new history. This also holds for a block
  // shorter than the history: with 3 kept and n = 1, two old entries and the new one remain.
  std::memcpy(xHistory, x + n, sizeof(int16_t) * xKeep);
  std::memcpy(yHistory, y + n, sizeof(float) * yKeep);
}

// Multiplier 2045 and increment 1 give the full period modulo 2^20, so the sequence repeats after
// 1048576 draws, about 65 s of mono uniform noise at 16000 Hz.
float Noise_Uniform(uint32_t* seed, float lo, float hi) {
  *seed = (*seed * 2045u + 1u) & kSeedMask;
  return lo + static_cast<float>(*seed) * kSeedScale * (hi - lo);
}

// Twelve uniform draws sum to a mean of 6 and a variance of 12 x 1/12 = 1, so no further scaling
// is needed. Results stay within 6 deviations of the mean.
float Noise_Gaussian(uint32_t* seed, float mean, float std) {
  float sum = 0.0f;
  for (int k = 0; k < 12; ++k) {
    *seed = (*seed * 2045u + 1u) & kSeedMask;
    sum += static_cast<float>(*seed) * kSeedScale;
  }
  return mean + (sum - 6.0f) * std;
}

}  // namespace zomirel
