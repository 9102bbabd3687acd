/*
 * Computes the noise and echo suppression gains of one frame and scales the packed spectrum with
 * them. Bin powers are summed onto 24 bands through a table whose rows split a value between two
 * neighbouring bands; the gain rule runs on the bands, and the same weights interpolate the gains
 * back to bins. The instance supplies the table and the matching aggregate and expand functions,
 * so it must be initialised first. It also carries the smoothed SNR, the last clean power, the
 * speech absence and the global threshold from frame to frame, so frames must come in order and
 * once each.
 */
#include "modules/libAecmaec/NsBandGains.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/libAecmaec/EchoEstimate.h"
#include "modules/libAecmaec/NsInst.h"

namespace zomirel {

namespace {

// Band coordinate of each bin of the 10 ms transform (bins 62.5 Hz apart),
// on a Bark-like scale from 0 at DC to just below 23 at Nyquist.
constexpr float kBandCoordinates8[65] = {
    0.0000f, 0.8036f, 1.6176f, 2.4116f, 3.2093f, 3.9831f, 4.7531f, 5.4946f, 6.2283f, 6.9317f,
    7.6229f, 8.2803f, 8.9259f, 9.5374f, 10.1328f, 10.6966f, 11.2450f, 11.7630f, 12.2646f, 12.7400f,
    13.2033f, 13.6423f, 14.0714f, 14.4743f, 14.8652f, 15.2315f, 15.5893f, 15.9260f, 16.2538f, 16.5648f,
    16.8679f, 17.1542f, 17.4351f, 17.7021f, 17.9626f, 18.2091f, 18.4523f, 18.6840f, 18.9100f, 19.1253f,
    19.3372f, 19.5398f, 19.7388f, 19.9293f, 20.1162f, 20.2947f, 20.4721f, 20.6429f, 20.8103f, 20.9714f,
    21.1288f, 21.2820f, 21.4339f, 21.5795f, 21.7236f, 21.8623f, 22.0000f, 22.1327f, 22.2654f, 22.3927f,
    22.5197f, 22.6435f, 22.7657f, 22.8837f, 22.8837f,
};
// The scale is stretched to each layout's own Nyquist, so a band covers different frequencies at
// different rates: bin 16, at 1 kHz, lies at 11.2450 in the 8 kHz table, at 9.2328 here and at
// 8.0896 in the 32 kHz table.
constexpr float kBandCoordinates16[129] = {
    0.0000f, 0.6593f, 1.3277f, 1.9801f, 2.6351f, 3.2696f, 3.9022f, 4.5112f, 5.1138f, 5.6908f,
    6.2584f, 6.7988f, 7.3280f, 7.8307f, 8.3198f, 8.7823f, 9.2328f, 9.6578f, 10.0699f, 10.4599f,
    10.8410f, 11.2008f, 11.5538f, 11.8843f, 12.2047f, 12.5062f, 12.7997f, 13.0756f, 13.3455f, 13.6006f,
    13.8493f, 14.0848f, 14.3153f, 14.5343f, 14.7480f, 14.9512f, 15.1503f, 15.3404f, 15.5258f, 15.7035f,
    15.8773f, 16.0431f, 16.2064f, 16.3627f, 16.5170f, 16.6635f, 16.8090f, 16.9491f, 17.0861f, 17.2182f,
    17.3483f, 17.4740f, 17.5987f, 17.7181f, 17.8363f, 17.9501f, 18.0634f, 18.1726f, 18.2814f, 18.3858f,
    18.4901f, 18.5916f, 18.6919f, 18.7886f, 18.8851f, 18.9788f, 19.0718f, 19.1625f, 19.2537f, 19.3412f,
    19.4285f, 19.5137f, 19.5988f, 19.6808f, 19.7635f, 19.8433f, 19.9237f, 20.0017f, 20.0797f, 20.1556f,
    20.2321f, 20.3055f, 20.3796f, 20.4523f, 20.5247f, 20.5950f, 20.6657f, 20.7342f, 20.8033f, 20.8701f,
    20.9373f, 21.0029f, 21.0685f, 21.1327f, 21.1971f, 21.2603f, 21.3232f, 21.3836f, 21.4453f, 21.5055f,
    21.5655f, 21.6246f, 21.6833f, 21.7406f, 21.7983f, 21.8536f, 21.9101f, 21.9653f, 22.0203f, 22.0733f,
    22.1275f, 22.1804f, 22.2327f, 22.2844f, 22.3365f, 22.3870f, 22.4371f, 22.4866f, 22.5364f, 22.5854f,
    22.6340f, 22.6808f, 22.7288f, 22.7745f, 22.8210f, 22.8662f, 22.9116f, 22.9553f, 22.9553f,
};
// In all three tables the last two rows repeat one coordinate below 23. That keeps the upper band
// index at 23 or less, the last slot of a 24-band array.
constexpr float kBandCoordinates32[257] = {
    0.0000f, 0.5777f, 1.1632f, 1.7348f, 2.3087f, 2.8650f, 3.4189f, 3.9528f, 4.4808f, 4.9863f,
    5.4837f, 5.9571f, 6.4208f, 6.8612f, 7.2897f, 7.6949f, 8.0896f, 8.4620f, 8.8234f, 9.1648f,
    9.4986f, 9.8142f, 10.1232f, 10.4128f, 10.6938f, 10.9579f, 11.2147f, 11.4568f, 11.6933f, 11.9168f,
    12.1343f, 12.3410f, 12.5429f, 12.7349f, 12.9221f, 13.0998f, 13.2746f, 13.4411f, 13.6036f, 13.7592f,
    13.9115f, 14.0568f, 14.1998f, 14.3368f, 14.4720f, 14.6003f, 14.7278f, 14.8506f, 14.9709f, 15.0863f,
    15.2004f, 15.3105f, 15.4197f, 15.5243f, 15.6279f, 15.7276f, 15.8272f, 15.9228f, 16.0179f, 16.1093f,
    16.2007f, 16.2896f, 16.3775f, 16.4623f, 16.5467f, 16.6289f, 16.7107f, 16.7901f, 16.8701f, 16.9467f,
    17.0229f, 17.0975f, 17.1721f, 17.2439f, 17.3164f, 17.3863f, 17.4568f, 17.5255f, 17.5937f, 17.6603f,
    17.7273f, 17.7916f, 17.8565f, 17.9202f, 17.9837f, 18.0449f, 18.1068f, 18.1669f, 18.2274f, 18.2860f,
    18.3448f, 18.4026f, 18.4601f, 18.5163f, 18.5728f, 18.6282f, 18.6832f, 18.7362f, 18.7902f, 18.8430f,
    18.8955f, 18.9473f, 18.9988f, 19.0486f, 19.0992f, 19.1476f, 19.1971f, 19.2454f, 19.2940f, 19.3404f,
    19.3880f, 19.4342f, 19.4801f, 19.5254f, 19.5710f, 19.6153f, 19.6593f, 19.7026f, 19.7462f, 19.7891f,
    19.8317f, 19.8727f, 19.9148f, 19.9548f, 19.9955f, 20.0348f, 20.0745f, 20.1129f, 20.1523f, 20.1897f,
    20.2280f, 20.2649f, 20.3021f, 20.3388f, 20.3748f, 20.4103f, 20.4459f, 20.4804f, 20.5157f, 20.5497f,
    20.5833f, 20.6171f, 20.6509f, 20.6829f, 20.7157f, 20.7472f, 20.7797f, 20.8110f, 20.8423f, 20.8732f,
    20.9036f, 20.9342f, 20.9642f, 20.9937f, 21.0222f, 21.0514f, 21.0800f, 21.1089f, 21.1372f, 21.1644f,
    21.1924f, 21.2192f, 21.2468f, 21.2733f, 21.2999f, 21.3262f, 21.3525f, 21.3777f, 21.4038f, 21.4288f,
    21.4538f, 21.4786f, 21.5032f, 21.5270f, 21.5514f, 21.5750f, 21.5993f, 21.6225f, 21.6457f, 21.6687f,
    21.6917f, 21.7137f, 21.7365f, 21.7590f, 21.7808f, 21.8023f, 21.8248f, 21.8462f, 21.8667f, 21.8878f,
    21.9090f, 21.9292f, 21.9503f, 21.9710f, 21.9910f, 22.0104f, 22.0304f, 22.0499f, 22.0697f, 22.0890f,
    22.1085f, 22.1278f, 22.1464f, 22.1654f, 22.1839f, 22.2028f, 22.2212f, 22.2392f, 22.2581f, 22.2758f,
    22.2930f, 22.3108f, 22.3286f, 22.3461f, 22.3639f, 22.3805f, 22.3981f, 22.4146f, 22.4320f, 22.4483f,
    22.4649f, 22.4820f, 22.4977f, 22.5145f, 22.5308f, 22.5469f, 22.5629f, 22.5788f, 22.5941f, 22.6099f,
    22.6251f, 22.6409f, 22.6567f, 22.6714f, 22.6872f, 22.7019f, 22.7175f, 22.7322f, 22.7469f, 22.7615f,
    22.7761f, 22.7906f, 22.8051f, 22.8195f, 22.8340f, 22.8483f, 22.8626f, 22.8767f, 22.8903f, 22.9044f,
    22.9186f, 22.9319f, 22.9460f, 22.9592f, 22.9733f, 22.9864f, 22.9864f,
};

// Splits each coordinate into two neighbouring bands and their weights. table points into the
// arrays of the same object, so a copy would still refer to the original's arrays; the instances
// must stay where they were built.
template <int Rows>
struct BandRows {
  std::array<int16_t, Rows> lower{};
  std::array<int16_t, Rows> upper{};
  std::array<float, Rows> lower_weight{};
  std::array<float, Rows> upper_weight{};
  NsBandTable table{};

  explicit BandRows(const float* coordinates) {
    for (int i = 0; i < Rows; ++i) {
      const float c = coordinates[i];
      int16_t lo = static_cast<int16_t>(c);
      // Row 0 is exempt because the step down would give band -1. Row 56 of the 8 kHz table is
      // exactly 22, so it gets lower band 21 with weight 0 and upper band 22 with weight 1.
      if (i > 0 && static_cast<float>(lo) == c) lo = static_cast<int16_t>(lo - 1);  // whole numbers sit at the top of the band below
      lower[i] = lo;
      upper[i] = static_cast<int16_t>(lo + 1);
      upper_weight[i] = i == 0 ? 0.0f : c - static_cast<float>(lo);
      lower_weight[i] = 1.0f - upper_weight[i];
    }
    table = {Rows, lower.data(), upper.data(), lower_weight.data(), upper_weight.data()};
  }
};

const std::array<float, 512>& LsaTable() {
  static const std::array<float, 512> table = [] {
    std::array<float, 512> t{};
    for (int i = 1; i <= 511; ++i) t[i - 1] = static_cast<float>(std::exp(-std::expint(-0.01 * i) / 2.0));
    t[511] = 1.0f;
    return t;
  }();
  return table;
}

inline float DbToGain(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

// The layouts are function statics, built on the first call and alive until the program ends, so
// an instance keeps the returned pointer without owning it.
const NsBandTable* NsBands_TableForRate(int32_t rate) {
  static const BandRows<65> rows8(kBandCoordinates8);
  static const BandRows<129> rows16(kBandCoordinates16);
  static const BandRows<257> rows32(kBandCoordinates32);
  if (rate == 8000) return &rows8.table;
  if (rate == 16000) return &rows16.table;
  return &rows32.table;
}

// Bands hold sums, not means. The two weights of a row add up to 1, so the total power is kept:
// bin 1 at 8 kHz, coordinate 0.8036, gives 0.1964 of its power to band 0 and 0.8036 to band 1.
void NsBands_Aggregate10ms(const NsInst* inst, const float* bins, float* bands) {
  const NsBandTable& t = *inst->band_table;
  std::fill(bands, bands + kNsBands, 0.0f);
  const int32_t rows = std::min<int32_t>(inst->bin_count, t.rows);
  for (int32_t i = 0; i < rows; ++i) {
    bands[t.lower[i]] += t.lower_weight[i] * bins[i];
    bands[t.upper[i]] += t.upper_weight[i] * bins[i];
  }
}

// Each bin becomes a weighted mean of two band values, so an expanded gain cannot leave the range
// of those two bands.
void NsBands_Expand10ms(const NsInst* inst, const float* bands, float* bins) {
  const NsBandTable& t = *inst->band_table;
  const int32_t rows = std::min<int32_t>(inst->bin_count, t.rows);
  for (int32_t i = 0; i < rows; ++i) bins[i] = t.lower_weight[i] * bands[t.lower[i]] + t.upper_weight[i] * bands[t.upper[i]];
}

// A 20 ms transform has twice the resolution of the table, so row i takes bins 2i and 2i + 1. With
// 129 bins there are 65 rows.
void NsBands_Aggregate20ms(const NsInst* inst, const float* bins, float* bands) {
  const NsBandTable& t = *inst->band_table;
  std::fill(bands, bands + kNsBands, 0.0f);
  const int32_t rows = std::min<int32_t>((inst->bin_count - 1) / 2 + 1, t.rows);
  for (int32_t i = 0; i < rows; ++i) {
    // The last row holds the Nyquist bin alone; reading its partner would run one past the end of
    // bins.
    const float v = i < rows - 1 ? bins[2 * i] + bins[2 * i + 1] : bins[2 * i];
    bands[t.lower[i]] += t.lower_weight[i] * v;
    bands[t.upper[i]] += t.upper_weight[i] * v;
  }
}

// Both bins of a pair receive the same value, and the last row writes one bin only, for the same
// reason as in NsBands_Aggregate20ms.
void NsBands_Expand20ms(const NsInst* inst, const float* bands, float* bins) {
  const NsBandTable& t = *inst->band_table;
  const int32_t rows = std::min<int32_t>((inst->bin_count - 1) / 2 + 1, t.rows);
  for (int32_t i = 0; i < rows; ++i) {
    const float v = t.lower_weight[i] * bands[t.lower[i]] + t.upper_weight[i] * bands[t.upper[i]];
    bins[2 * i] = v;
    if (i < rows - 1) bins[2 * i + 1] = v;
  }
}

float Ns_LsaGain(float v) {
  // The clamp keeps the rounded index within 1 to 512. For example v = 1.0 gives index 100 and
  // reads entry 99, about 1.116.
  v = std::min(std::max(v, 0.01f), 5.12f);
  const int index = static_cast<int>(100.0f * v + 0.5f);
  return LsaTable()[static_cast<size_t>(index - 1)];
}

// packed holds DC in slot 0, Nyquist in slot 1 and then real and imaginary pairs, so slot 1 takes
// the gain of the last bin and gains[0] is never read.
void NsSpectrum_ApplyGains(float* packed, const float* gains, int32_t bins) {
  packed[0] = 0.0f;
  packed[1] *= gains[bins - 1];
  for (int32_t k = 1; k <= bins - 2; ++k) {
    packed[2 * k] *= gains[k];
    packed[2 * k + 1] *= gains[k];
  }
}

// Runs the steps in a fixed order, since each reads what earlier ones left in the local arrays and
// in inst. The band aggregation must follow the noise raise, and the bin caps must follow the
// expansion.
void NsCore_ComputeGains(const float* power, float* noise, const float* echo, float* speech_presence, NsInst* inst,
                         float* packed, int32_t fft_size) {
  const int32_t bins = inst->bin_count;
  const float bin_hz = static_cast<float>(inst->sample_rate) / static_cast<float>(fft_size);
  const float* rnn = inst->rnn_average;
  // Maps a bin to the denoiser's 50 Hz grid. Adding 0.495 rounds to the nearest entry but sends
  // exact halves down: bin 4 at 31.25 Hz spacing is 125 Hz, 2.5 + 0.495 = 2.995, entry 2.
  auto rnn_gain = [&](int32_t k) { return rnn[static_cast<int32_t>(static_cast<float>(k) * bin_hz / 50.0f + 0.495f)]; };

  // 1. The denoiser's gains raise the noise where it hears none of the voice.
  if ((inst->rnn_mode == 3 || inst->rnn_mode == 4) && rnn != nullptr) {
    const int32_t k500 = static_cast<int32_t>(500.0f / bin_hz);
    for (int32_t k = 0; k < bins; ++k) {
      const float r = rnn_gain(k);
      float w;
      if (k < k500) {
        // With a reference but little echo present, the bins below 500 Hz keep the estimator's
        // noise.
        if (echo != nullptr && inst->echo_presence < 0.85f) continue;
        w = r < 0.3f ? 0.9f : 1.0f - r;
      } else {
        w = 1.0f - (r < 0.3f ? r * r : r);
      }
      // w is a share of amplitude, hence the square. With r = 0.5 a quarter of the bin's power
      // counts as noise. The maximum means this step can raise the estimate but not lower it, and
      // the change stays in the caller's array.
      noise[k] = std::max(noise[k], power[k] * w * w);
    }
  }

  // 2. Bands.
  float pb[kNsBands], nb[kNsBands], eb[kNsBands], xb[kNsBands];
  inst->aggregate(inst, power, pb);
  inst->aggregate(inst, noise, nb);
  // With enabled at 0 only the echo is left as interference.
  if (inst->enabled == 0) std::fill(nb, nb + kNsBands, 0.0f);
  if (echo != nullptr) {
    inst->aggregate(inst, echo, eb);
  } else {
    std::fill(eb, eb + kNsBands, 0.0f);
    // Without a reference the two smoothing factors further down fall to their smallest offsets,
    // 0.2 and 0.05.
    inst->echo_presence = 0.0f;
  }
  // Noise and echo estimates can overlap or overshoot, so their sum is capped at the band's power.
  for (int32_t b = 0; b < kNsBands; ++b) xb[b] = std::min(pb[b], nb[b] + eb[b]);

  // 3. Floor.
  const float g0 = echo != nullptr ? inst->min_floor_gain : inst->floor_gain;
  const float floor_db = echo != nullptr ? -70.0f : inst->suppression_db;

  // 4. Presence thresholds: echo moves them up unless the echo level is weak.
  float lo = -20.0f, hi = -15.0f;
  // The raised pair asks for 5 dB more smoothed SNR before a band counts as speech.
  if (!(inst->echo_info_hangover == 0 && inst->echo_activity == 0) && inst->echo_level < 2) {
    lo = -15.0f;
    hi = -10.0f;
  }

  // 5. Decision-directed a-priori SNR and local presence.
  float xi[kNsBands], v[kNsBands], q[kNsBands];
  const float beta = 0.2f + 0.4f * inst->echo_presence;
  // alpha weights this frame's excess power against the last clean power. With pb = 4, xb = 1, s =
  // 3 and dd_offset = 0.3, gamma is 4, alpha is 0.6 x 3 / 4 + 0.3 = 0.75, x is 3 x 0.75 + 0.25 x 3
  // = 3 and v is 4 x 3 / 4 = 3.
  for (int32_t b = 0; b < kNsBands; ++b) {
    const float s = inst->previous_clean[b];
    const float gamma = std::max(pb[b] / (xb[b] + 1e-10f), 1.0f);
    const float alpha = 0.6f * s / (xb[b] + s + 1e-10f) + inst->dd_offset;
    float x = (gamma - 1.0f) * alpha + (1.0f - alpha) * s / (xb[b] + 1e-10f);
    // Written as a negated test so that NaN is replaced too; the logarithm below needs a positive
    // value.
    if (!(x > 0.0f)) x = 1e-5f;
    xi[b] = x;
    v[b] = gamma * x / (1.0f + x);
    inst->smoothed_xi[b] = beta * inst->smoothed_xi[b] + (1.0f - beta) * x;
    const float l = 10.0f * std::log10(inst->smoothed_xi[b]);
    // A linear ramp from 0.1 to 1 between the thresholds: at -17.5 dB with -20 and -15 it gives
    // 0.55.
    q[b] = l <= lo ? 0.1f : l >= hi ? 1.0f : 0.1f + 0.9f * (l - lo) / (hi - lo);
  }

  // 6. Global presence.
  const float lg = 10.0f * std::log10(Dsp_Mean(inst->smoothed_xi, kNsBands));
  // Without echo the two levels cancel and the target is -10 dB. With echo and suppression_db at
  // -20 it is -60 dB, approached by half the distance each frame: -10, -35, -47.5.
  inst->global_threshold_db = 0.5f * inst->global_threshold_db + 0.5f * (floor_db - inst->suppression_db - 10.0f);
  const float t = inst->global_threshold_db;
  // The lower the threshold, the closer the ramp starts to 1. At lg = -7.5 a threshold of -10
  // gives 0.55 and one of -60 gives about 0.96.
  float qg = lg <= -10.0f ? 0.1f : lg > -5.0f ? 1.0f : 0.1f + 0.9f * (lg - t) / (-5.0f - t);
  if (inst->rnn_mode >= 1 && inst->aec_off > 0) qg = 1.0f;

  // 7. Speech presence and band gains.
  float gains[kNsBands];
  const float beta_absence = 0.05f + 0.9f * inst->echo_presence;
  for (int32_t b = 0; b < kNsBands; ++b) {
    // With the denoiser active, bands 0 to 5 are judged on their own SNR, without the global
    // factor.
    const float qb = (inst->rnn_mode >= 1 && b <= 5) ? q[b] : q[b] * qg;
    const float p = std::min(1.0f - qb, 0.998f);
    inst->speech_absence[b] = (1.0f - beta_absence) * p + beta_absence * inst->speech_absence[b];
    // Taking the larger of the smoothed and the current absence lets absence rise at once, while
    // its fall follows the smoothing.
    const float absence = std::max(inst->speech_absence[b], p);
    const float p1 = absence >= 0.9f ? 0.001f
                                     : (1.0f - absence) / ((1.0f - absence) + absence * (1.0f + xi[b]) * std::exp(-v[b]));
    // Absence 0.5 with xi = 3 and v = 3 gives 0.5 / (0.5 + 0.5 x 4 x 0.0498), about 0.83. With a
    // floor gain of 0.1 the mix below then comes to about 0.65.
    speech_presence[b] = p1;
    gains[b] = std::min(std::max((1.0f - p1) * g0 + p1 * Ns_LsaGain(v[b]) * xi[b] / (1.0f + xi[b]), g0), 1.0f);
  }

  // 8. Clean power for the next frame's decision-directed estimate.
  for (int32_t b = 0; b < kNsBands; ++b) inst->previous_clean[b] = gains[b] * gains[b] * pb[b];

  // 9. Echo band rules.
  if (echo != nullptr) EchoEstimate_BandRules(inst, gains, speech_presence);

  // 10. Mean gain over bands 3..23.
  inst->mean_gain = Dsp_Mean(gains + 3, 21);

  // 11. Bin gains.
  float g[kNsMaxBins];
  inst->expand(inst, gains, g);

  // 12. Echo bin rules, gate and echo level.
  if (echo != nullptr) EchoEstimate_BinRules(inst, g, power);

  // 13. Caps from the denoiser.
  if (inst->rnn_mode == 1 || inst->rnn_mode == 2) {
    const float f = echo != nullptr ? inst->min_floor_gain : 0.01f;
    if (rnn != nullptr) {
      // The cap never goes below floor_gain, however low the denoiser's gain is.
      for (int32_t k = 0; k < bins; ++k) g[k] = std::min(g[k], std::max(inst->floor_gain, rnn_gain(k)));
    }
    for (int32_t k = 0; k < bins; ++k) {
      // Weak bins are halved but end no lower than f: 0.2 becomes 0.1, while a bin at 0.3 stays as
      // it is.
      if (g[k] < 0.3f) g[k] = std::max(0.5f * g[k], f);
    }
    if (inst->frame_ms == 20) {
      // At 20 ms these three bins cover 0 to 62.5 Hz.
      for (int32_t k = 0; k < 3; ++k) g[k] = std::min(0.3f * g[k], 0.01f);
    } else {
      for (int32_t k : {0, 1, bins - 2, bins - 1}) g[k] = std::min(0.5f * g[k], 0.1f);
    }
  }

  // 14. Apply.
  NsSpectrum_ApplyGains(packed, g, bins);

  // 15. Comfort noise under the echo suppression.
  if (echo != nullptr) EchoEstimate_ComfortNoise(inst, packed, g, power);
}

}  // namespace zomirel
