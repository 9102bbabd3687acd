/*
 * Decides whether a frame of 10, 20 or 30 ms contains speech. The frame is brought to 8 kHz and
 * split into six bands, and the log energy of each band is scored against a noise and a speech
 * model of two Gaussians each. The same pass then adapts the models, so a result depends on the
 * frames before it and a stream must be fed in order to its own instance. Filter states, models,
 * tracked minima and hang-over counters live in that instance, which must be created and then
 * initialized before a mode can be set or a frame processed.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/WebRtcVad.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

namespace {

// Initial model, Q7; index channel + 6 * gaussian.
constexpr int16_t kNoiseDataMeans[kVadTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                    7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechDataMeans[kVadTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                     9473, 9571,  10879, 7581,  8180,  7483};
constexpr int16_t kNoiseDataStds[kVadTableSize] = {378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455};
constexpr int16_t kSpeechDataStds[kVadTableSize] = {555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850};

// The two weights of a band add up to 128, for example 34 + 94 in band 0, so they act as Q7
// fractions. A weighted sum of Q7 means is therefore Q14.
constexpr int16_t kNoiseDataWeights[kVadTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechDataWeights[kVadTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kSpectrumWeight[kVadChannels] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kMinimumDifference[kVadChannels] = {544, 544, 576, 576, 576, 576};  // Q5
constexpr int16_t kMaximumSpeech[kVadChannels] = {11392, 11392, 11520, 11520, 11520, 11520};  // Q7
constexpr int16_t kMaximumNoise[kVadChannels] = {9216, 9088, 8960, 8832, 8704, 8576};  // Q7
constexpr int16_t kMinimumMean[kVadGaussians] = {640, 768};
constexpr int16_t kNoiseUpdateConst = 655;    // Q15
constexpr int16_t kSpeechUpdateConst = 6554;  // Q15
constexpr int16_t kBackEta = 154;             // Q8
constexpr int16_t kMinStd = 384;
constexpr int16_t kMinEnergy = 10;
constexpr int16_t kMaxSpeechFrames = 6;
constexpr int kDefaultMode = 0;

// Per mode, for 10, 20 and 30 ms frames.
struct VadModeTables {
  // Frames still reported as speech after a short run of speech. The counts shrink with the frame
  // length to keep the time similar: 8, 4 and 3 frames are 80, 80 and 90 ms.
  int16_t over_hang_max_1[3];
  // The same after a run of more than kMaxSpeechFrames speech frames.
  int16_t over_hang_max_2[3];
  // Threshold for a single band, compared with four times its log ratio: with 24, a ratio of 7
  // passes (28) and 6 does not (24).
  int16_t individual[3];
  // Threshold for the weighted sum over the bands.
  int16_t total[3];
};
constexpr VadModeTables kModes[4] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},          // quality
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},        // low bit rate
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},        // aggressive
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},     // very aggressive
};

// Filter bank.
constexpr int16_t kHpZeroCoefs[3] = {6631, -13262, 6631};
constexpr int16_t kHpPoleCoefs[3] = {16384, -7756, 5620};
constexpr int16_t kAllPassCoefsQ15[2] = {20972, 5571};
constexpr int16_t kOffsetVector[kVadChannels] = {368, 368, 272, 176, 176, 176};
constexpr int16_t kLogConst = 24660;            // 160 * log10(2) in Q9
constexpr int16_t kLogEnergyIntPart = 14336;    // 14 in Q10
constexpr int16_t kAllPassCoefsQ13[2] = {5243, 1392};
constexpr int16_t kSmoothingDown = 6553;  // 0.2 in Q15
constexpr int16_t kSmoothingUp = 32439;   // 0.99 in Q15

constexpr int32_t kCompVar = 22005;
constexpr int16_t kLog2Exp = 5909;  // log2(e) in Q12

// Second-order recursive filter with Q14 coefficients. The zero coefficients add up to 0, which
// removes a constant offset. state[0] and state[1] hold the last two inputs, state[2] and state[3]
// the last two outputs, so each older value must be moved before the newer one is overwritten.
void HighPassFilter(const int16_t* in, size_t length, int16_t* state, int16_t* out) {
  for (size_t i = 0; i < length; ++i) {
    int32_t sum = kHpZeroCoefs[0] * in[i] + kHpZeroCoefs[1] * state[0] + kHpZeroCoefs[2] * state[1];
    state[1] = state[0];
    state[0] = in[i];
    sum -= kHpPoleCoefs[1] * state[2];
    sum -= kHpPoleCoefs[2] * state[3];
    state[3] = state[2];
    state[2] = static_cast<int16_t>(sum >> 14);
    out[i] = state[2];
  }
}

// First-order all-pass on every second input sample.
void AllPassFilter(const int16_t* in, size_t length, int16_t coefficient, int16_t* state, int16_t* out) {
  // Only the upper half of the working state is kept between calls.
  int32_t state32 = SplShiftLeft(*state, 16);  // Q15
  for (size_t i = 0; i < length; ++i) {
    const int32_t sum = SplAdd(state32, coefficient * *in);
    // The sum is Q15, so a shift by 16 also halves the signal, which leaves headroom for the sum
    // and difference in SplitFilter.
    const int16_t y = static_cast<int16_t>(sum >> 16);
    out[i] = y;
    // As y is halved, both terms are Q14 here; the last shift restores Q15.
    state32 = SplShiftLeft(SplSub(SplShiftLeft(*in, 14), coefficient * y), 1);
    in += 2;
  }
  *state = static_cast<int16_t>(state32 >> 16);
}

// Sends the even samples through one all-pass and the odd ones through the other. Their difference
// is the upper half of the band and their sum the lower half, each at half the rate. The input
// must not be one of the outputs: the first pass would overwrite odd samples that the second still
// has to read.
void SplitFilter(const int16_t* in, size_t length, int16_t* upper_state, int16_t* lower_state, int16_t* hp_out,
                 int16_t* lp_out) {
  const size_t half = length >> 1;
  AllPassFilter(in, half, kAllPassCoefsQ15[0], upper_state, hp_out);
  AllPassFilter(in + 1, half, kAllPassCoefsQ15[1], lower_state, lp_out);
  for (size_t i = 0; i < half; ++i) {
    // Saved because the next line replaces it, while the sum needs the original value.
    const int16_t upper = hp_out[i];
    hp_out[i] = static_cast<int16_t>(hp_out[i] - lp_out[i]);
    lp_out[i] = static_cast<int16_t>(lp_out[i] + upper);
  }
}

// 10 log10 of the band energy in Q4, plus the band's offset; adds to the
// total energy while that is still at most the minimum energy.
void LogOfEnergy(const int16_t* in, size_t length, int16_t offset, int16_t* total_energy, int16_t* log_energy) {
  int shifts = 0;
  // The energy may come back scaled down; shifts holds by how many bits.
  uint32_t energy = static_cast<uint32_t>(WebRtcSpl_Energy(in, length, &shifts));
  if (energy == 0) {
    *log_energy = offset;
    return;
  }
  // Brings the energy to exactly 15 bits, so bit 14 is set and the lower 14 bits are the fraction
  // of the logarithm.
  const int normalizing = 17 - WebRtcSpl_NormU32(energy);
  shifts += normalizing;
  if (normalizing < 0) {
    energy <<= -normalizing;
  } else {
    energy >>= normalizing;
  }
  // Approximates log2 by a straight line between powers of two: 14 plus the fraction, in Q10.
  const int16_t log2_energy = static_cast<int16_t>(kLogEnergyIntPart + ((energy & 0x3FFF) >> 4));
  // An energy of 2^20 is shifted by 6 to 2^14: 674 for the 14 bits plus 288 for the shifts is 962,
  // about 60.1 dB in Q4.
  int16_t value = static_cast<int16_t>(((kLogConst * log2_energy) >> 19) + ((shifts * kLogConst) >> 9));
  // Rounding can fall just below zero: an energy of 1 gives 674 - 675 = -1.
  if (value < 0) value = 0;
  *log_energy = static_cast<int16_t>(value + offset);
  if (*total_energy <= kMinEnergy) {
    // The total is merely compared with kMinEnergy. Without negative shifts the energy is at least
    // 2^14, so adding a value just above the minimum is enough and cannot overflow; otherwise the
    // energy is small and its real value is added.
    if (shifts >= 0) {
      *total_energy = static_cast<int16_t>(*total_energy + kMinEnergy + 1);
    } else {
      *total_energy = static_cast<int16_t>(*total_energy + static_cast<int16_t>(energy >> -shifts));
    }
  }
}

// Adds `offset` to both Gaussians' values and returns their weighted sum.
int32_t WeightedAverage(int16_t* data, int16_t offset, const int16_t* weights) {
  int32_t sum = 0;
  for (int k = 0; k < kVadGaussians; ++k) {
    // The two Gaussians of a band lie kVadChannels entries apart, so data and weights must point
    // at the band's first entry. With an offset of 0 the values are read but not changed.
    data[k * kVadChannels] = static_cast<int16_t>(data[k * kVadChannels] + offset);
    sum += data[k * kVadChannels] * weights[k * kVadChannels];
  }
  return sum;
}

// Scores the features, adapts the models and applies the hang-over. Returns 0 for no speech, 1 for
// speech and 3 or more during hang-over, when the value is 2 plus the frames left before this one.
int16_t GmmProbability(VadInstT* self, const int16_t* features, int16_t total_power, size_t frame_length) {
  // The length is the one at 8 kHz: 80, 160 or, by exclusion, 240 samples.
  const int index = frame_length == 80 ? 0 : (frame_length == 160 ? 1 : 2);
  const int16_t overhead1 = self->over_hang_max_1[index];
  const int16_t overhead2 = self->over_hang_max_2[index];
  const int16_t individual_test = self->individual[index];
  const int16_t total_test = self->total[index];

  int16_t vadflag = 0;
  // Frames this quiet skip both the test and the adaptation, so silence does not drag the noise
  // model down. They still use up hang-over below.
  if (total_power > kMinEnergy) {
    int16_t delta_n[kVadTableSize];
    int16_t delta_s[kVadTableSize];
    int16_t share_n[kVadTableSize] = {0};
    int16_t share_s[kVadTableSize] = {0};
    int32_t sum_log_likelihood_ratios = 0;

    for (int channel = 0; channel < kVadChannels; ++channel) {
      int32_t h0_test = 0;
      int32_t h1_test = 0;
      int32_t noise_probability[kVadGaussians];
      int32_t speech_probability[kVadGaussians];
      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = channel + k * kVadChannels;
        int32_t p = WebRtcVad_GaussianProbability(features[channel], self->noise_means[g], self->noise_stds[g],
                                                  &delta_n[g]);
        // A Q20 probability times a Q7 weight is Q27.
        noise_probability[k] = kNoiseDataWeights[g] * p;
        h0_test = SplAdd(h0_test, noise_probability[k]);
        p = WebRtcVad_GaussianProbability(features[channel], self->speech_means[g], self->speech_stds[g],
                                          &delta_s[g]);
        speech_probability[k] = kSpeechDataWeights[g] * p;
        h1_test = SplAdd(h1_test, speech_probability[k]);
      }
      // The norm of 0 is 0, which would look like a very large likelihood; 31 makes it the
      // smallest instead.
      const int16_t shifts_h0 = h0_test == 0 ? 31 : WebRtcSpl_NormW32(h0_test);
      const int16_t shifts_h1 = h1_test == 0 ? 31 : WebRtcSpl_NormW32(h1_test);
      // The difference of the leading-zero counts is a whole-number log2 of speech over noise:
      // 2^22 against 2^18 has norms 8 and 12 and gives 4.
      const int16_t ratio = static_cast<int16_t>(shifts_h0 - shifts_h1);
      sum_log_likelihood_ratios += ratio * kSpectrumWeight[channel];
      // One clear band is enough for speech, whatever the weighted sum says.
      if (ratio * 4 > individual_test) vadflag = 1;

      const int16_t h0 = static_cast<int16_t>(h0_test >> 12);
      if (h0 > 0) {
        // The first Gaussian's share of the likelihood: Q29 divided by Q15 is Q14, where 16384 is
        // the whole. The second gets the remainder, so the two add up exactly.
        const int32_t q29 = SplShiftLeft(static_cast<int32_t>(noise_probability[0] & 0xFFFFF000), 2);
        share_n[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(q29, h0));
        share_n[channel + kVadChannels] = static_cast<int16_t>(16384 - share_n[channel]);
      } else {
        // With no measurable noise likelihood the first Gaussian takes the whole share. The speech
        // side below keeps both shares at 0 in that case, which leaves its model unadapted by this
        // frame.
        share_n[channel] = 16384;
      }
      const int16_t h1 = static_cast<int16_t>(h1_test >> 12);
      if (h1 > 0) {
        const int32_t q29 = SplShiftLeft(static_cast<int32_t>(speech_probability[0] & 0xFFFFF000), 2);
        share_s[channel] = static_cast<int16_t>(WebRtcSpl_DivW32W16(q29, h1));
        share_s[channel + kVadChannels] = static_cast<int16_t>(16384 - share_s[channel]);
      }
    }
    vadflag = static_cast<int16_t>(vadflag | (sum_log_likelihood_ratios >= total_test ? 1 : 0));

    int16_t maxspe = 12800;
    for (int channel = 0; channel < kVadChannels; ++channel) {
      // Must run for each band in each frame that gets here, as it also ages the stored minima.
      const int16_t feature_minimum = WebRtcVad_FindMinimum(self, features[channel], channel);
      int32_t noise_global_mean = WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
      const int16_t noise_global_q8 = static_cast<int16_t>(noise_global_mean >> 6);

      for (int k = 0; k < kVadGaussians; ++k) {
        const int g = channel + k * kVadChannels;
        // The values from before the update; the deviation updates below use them instead of the
        // means just moved.
        const int16_t nmk = self->noise_means[g];
        const int16_t smk = self->speech_means[g];
        const int16_t nsk = self->noise_stds[g];
        const int16_t ssk = self->speech_stds[g];

        int16_t nmk2 = nmk;
        // The noise means follow the features in frames without speech alone, or speech would leak
        // into the noise model.
        if (!vadflag) {
          // Q14 times Q11, shifted by 11, is Q14; with the Q15 rate and a shift by 22 the step
          // comes out in Q7 like the means.
          const int16_t delt = static_cast<int16_t>((share_n[g] * delta_n[g]) >> 11);
          nmk2 = static_cast<int16_t>(nmk + static_cast<int16_t>((delt * kNoiseUpdateConst) >> 22));
        }
        // Long-term correction towards the smoothed minimum.
        const int16_t ndelt = static_cast<int16_t>((feature_minimum << 4) - noise_global_q8);
        int16_t nmk3 = static_cast<int16_t>(nmk2 + static_cast<int16_t>((ndelt * kBackEta) >> 9));
        // For band 0 the first Gaussian stays between 640 and 9216, which is 5 to 72 in Q7.
        const int16_t low = static_cast<int16_t>((k + 5) << 7);
        const int16_t high = static_cast<int16_t>((72 + k - channel) << 7);
        if (nmk3 < low) nmk3 = low;
        if (nmk3 > high) nmk3 = high;
        self->noise_means[g] = nmk3;

        if (vadflag) {
          const int16_t delt = static_cast<int16_t>((share_s[g] * delta_s[g]) >> 11);
          // The step is in Q8, one bit finer than the means, and the next line rounds it to Q7.
          const int16_t t = static_cast<int16_t>((delt * kSpeechUpdateConst) >> 21);
          int16_t smk2 = static_cast<int16_t>(smk + ((t + 1) >> 1));
          // maxspe is set at the end of each pass, so this limit comes from the band before; band
          // 0 uses the 12800 set above the loop.
          const int16_t maxmu = static_cast<int16_t>(maxspe + 640);
          if (smk2 < kMinimumMean[k]) smk2 = kMinimumMean[k];
          if (smk2 > maxmu) smk2 = maxmu;
          self->speech_means[g] = smk2;

          const int16_t e = static_cast<int16_t>(features[channel] - static_cast<int16_t>((smk + 4) >> 3));
          // delta is the distance from the mean divided by the variance, so times the distance it
          // is the squared distance in variances. Subtracting 1.0 (4096 in Q12) widens the model
          // for outlying features and narrows it for close ones.
          const int32_t q12 = ((delta_s[g] * e) >> 3) - 4096;
          const int32_t q24 = SplMul(share_s[g] >> 2, q12);
          const int32_t q20 = q24 >> 4;
          const int16_t divisor = static_cast<int16_t>(ssk * 10);
          int16_t q;
          if (q20 > 0) {
            q = static_cast<int16_t>(WebRtcSpl_DivW32W16(q20, divisor));
          } else {
            q = static_cast<int16_t>(-static_cast<int16_t>(WebRtcSpl_DivW32W16(SplSub(0, q20), divisor)));
          }
          // Half of 256, to round the shift by 8 that follows.
          q = static_cast<int16_t>(q + 128);
          int16_t ssk2 = static_cast<int16_t>(ssk + (q >> 8));
          // The floor keeps the deviation well away from 0; WebRtcVad_GaussianProbability divides
          // by it.
          if (ssk2 < kMinStd) ssk2 = kMinStd;
          self->speech_stds[g] = ssk2;
        } else {
          const int16_t e = static_cast<int16_t>(features[channel] - (nmk >> 3));
          // The same variance rule as for speech, with the noise share and without the extra
          // factor of 10 in the divisor.
          const int32_t q12 = ((delta_n[g] * e) >> 3) - 4096;
          const int32_t q24 = SplMul((share_n[g] + 2) >> 2, q12);
          const int32_t q20 = q24 >> 14;
          int16_t q;
          if (q20 > 0) {
            q = static_cast<int16_t>(WebRtcSpl_DivW32W16(q20, nsk));
          } else {
            q = static_cast<int16_t>(-static_cast<int16_t>(WebRtcSpl_DivW32W16(SplSub(0, q20), nsk)));
          }
          q = static_cast<int16_t>(q + 32);
          int16_t nsk2 = static_cast<int16_t>(nsk + (q >> 6));
          if (nsk2 < kMinStd) nsk2 = kMinStd;
          self->noise_stds[g] = nsk2;
        }
      }

      // Keep the two models apart.
      noise_global_mean = WeightedAverage(&self->noise_means[channel], 0, &kNoiseDataWeights[channel]);
      int32_t speech_global_mean = WeightedAverage(&self->speech_means[channel], 0, &kSpeechDataWeights[channel]);
      const int16_t diff =
          static_cast<int16_t>(static_cast<int16_t>(speech_global_mean >> 9) - static_cast<int16_t>(noise_global_mean >> 9));
      if (diff < kMinimumDifference[channel]) {
        // The shortfall is Q5 and the means are Q7, so closing it takes 4 times its value: 13/4
        // from raising speech and 3/4 from lowering noise. A difference of 500 in band 0 falls 44
        // short; speech rises by 143 and noise drops by 33, together 176 = 4 * 44.
        const int16_t shortfall = static_cast<int16_t>(kMinimumDifference[channel] - diff);
        const int16_t speech_up = static_cast<int16_t>((13 * shortfall) >> 2);
        const int16_t noise_down = static_cast<int16_t>((3 * shortfall) >> 2);
        speech_global_mean = WeightedAverage(&self->speech_means[channel], speech_up, &kSpeechDataWeights[channel]);
        noise_global_mean = WeightedAverage(&self->noise_means[channel], static_cast<int16_t>(-noise_down),
                                            &kNoiseDataWeights[channel]);
      }
      // Keep the means from drifting too far.
      maxspe = kMaximumSpeech[channel];
      // Q14 to Q7, the scale of the limits.
      int16_t excess = static_cast<int16_t>(speech_global_mean >> 7);
      if (excess > maxspe) {
        excess = static_cast<int16_t>(excess - maxspe);
        // Both Gaussians move by the same amount, which keeps the distance between them.
        for (int k = 0; k < kVadGaussians; ++k) {
          int16_t& mean = self->speech_means[channel + k * kVadChannels];
          mean = static_cast<int16_t>(mean - excess);
        }
      }
      excess = static_cast<int16_t>(noise_global_mean >> 7);
      if (excess > kMaximumNoise[channel]) {
        excess = static_cast<int16_t>(excess - kMaximumNoise[channel]);
        for (int k = 0; k < kVadGaussians; ++k) {
          int16_t& mean = self->noise_means[channel + k * kVadChannels];
          mean = static_cast<int16_t>(mean - excess);
        }
      }
    }
    // Counts adapted frames, not calls. WebRtcVad_FindMinimum reads it to tell how much history it
    // has.
    self->frame_counter++;
  }

  // Hang-over.
  if (!vadflag) {
    if (self->over_hang > 0) {
      // Uses the count before the decrement: with 8 frames left the result is 10, then 9, down to
      // 3 for the last.
      vadflag = static_cast<int16_t>(2 + self->over_hang);
      self->over_hang--;
    }
    self->num_of_speech = 0;
  } else {
    self->num_of_speech++;
    // The run length is capped, so from the seventh speech frame in a row the longer hang-over is
    // loaded; a shorter run gets the short one. Each speech frame reloads the counter in full.
    if (self->num_of_speech > kMaxSpeechFrames) {
      self->num_of_speech = kMaxSpeechFrames;
      self->over_hang = overhead2;
    } else {
      self->over_hang = overhead1;
    }
  }
  return vadflag;
}

}  // namespace

// Returns null when memory runs out. The instance belongs to the caller and goes back through
// WebRtcVad_Free; until WebRtcVad_Init sets the flag, WebRtcVad_set_mode and WebRtcVad_Process
// return -1 for it.
VadInst* WebRtcVad_Create() {
  VadInstT* self = static_cast<VadInstT*>(std::malloc(sizeof(VadInstT)));
  if (self == nullptr) return nullptr;
  std::memset(self, 0, sizeof(*self));
  WebRtcSpl_Init();
  self->init_flag = 0;
  return self;
}

void WebRtcVad_Free(VadInst* handle) { std::free(handle); }

int WebRtcVad_Init(VadInst* handle) { return WebRtcVad_InitCore(handle); }

int WebRtcVad_set_mode(VadInst* handle, int mode) {
  if (handle == nullptr || handle->init_flag != kVadInitCheck) return -1;
  return WebRtcVad_set_mode_core(handle, mode);
}

int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  for (int ms = 10; ms <= 30; ms += 10) {
    // At 16000 Hz the valid lengths are 160, 320 and 480.
    if (frame_length == static_cast<size_t>(rate / 1000 * ms)) return 0;
  }
  return -1;
}

int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length) {
  if (handle == nullptr || handle->init_flag != kVadInitCheck || audio_frame == nullptr) return -1;
  // The fixed buffers further down rely on this check: they hold at most 30 ms.
  if (WebRtcVad_ValidRateAndFrameLength(fs, frame_length) != 0) return -1;
  int vad = -1;
  switch (fs) {
    case 48000: vad = WebRtcVad_CalcVad48khz(handle, audio_frame, frame_length); break;
    case 32000: vad = WebRtcVad_CalcVad32khz(handle, audio_frame, frame_length); break;
    case 16000: vad = WebRtcVad_CalcVad16khz(handle, audio_frame, frame_length); break;
    default: vad = WebRtcVad_CalcVad8khz(handle, audio_frame, frame_length); break;
  }
  // Folds the hang-over values into 1; 0 and -1 pass through.
  return vad > 0 ? 1 : vad;
}

int WebRtcVad_InitCore(VadInstT* self) {
  if (self == nullptr) return -1;
  self->vad = 1;
  self->frame_counter = 0;
  self->over_hang = 0;
  self->num_of_speech = 0;
  std::memset(self->downsampling_filter_states, 0, sizeof(self->downsampling_filter_states));
  WebRtcSpl_ResetResample48khzTo8khz(&self->state_48_to_8);
  for (int i = 0; i < kVadTableSize; ++i) {
    self->noise_means[i] = kNoiseDataMeans[i];
    self->speech_means[i] = kSpeechDataMeans[i];
    self->noise_stds[i] = kNoiseDataStds[i];
    self->speech_stds[i] = kSpeechDataStds[i];
  }
  for (int i = 0; i < kVadMinimumValues * kVadChannels; ++i) {
    // Marks an empty place: it is far above a real feature, so incoming values displace it.
    self->low_value_vector[i] = 10000;
    self->index_vector[i] = 0;
  }
  std::memset(self->upper_state, 0, sizeof(self->upper_state));
  std::memset(self->lower_state, 0, sizeof(self->lower_state));
  std::memset(self->hp_filter_state, 0, sizeof(self->hp_filter_state));
  for (int i = 0; i < kVadChannels; ++i) self->mean_value[i] = 1600;
  // Uses the core function, since WebRtcVad_set_mode would refuse an instance whose flag is not
  // yet set.
  if (WebRtcVad_set_mode_core(self, kDefaultMode) != 0) return -1;
  // Set last, once the models, filters and mode are in place.
  self->init_flag = kVadInitCheck;
  return 0;
}

int WebRtcVad_set_mode_core(VadInstT* self, int mode) {
  // Checked before the tables are copied, so a bad mode leaves the current one in force.
  if (mode < 0 || mode > 3) return -1;
  const VadModeTables& tables = kModes[mode];
  std::memcpy(self->over_hang_max_1, tables.over_hang_max_1, sizeof(self->over_hang_max_1));
  std::memcpy(self->over_hang_max_2, tables.over_hang_max_2, sizeof(self->over_hang_max_2));
  std::memcpy(self->individual, tables.individual, sizeof(self->individual));
  std::memcpy(self->total, tables.total, sizeof(self->total));
  return 0;
}

// The other rates end here after downsampling; length counts samples at 8 kHz.
int WebRtcVad_CalcVad8khz(VadInstT* self, const int16_t* frame, size_t length) {
  int16_t features[kVadChannels];
  const int16_t total_power = WebRtcVad_CalculateFeatures(self, frame, length, features);
  self->vad = GmmProbability(self, features, total_power, length);
  return self->vad;
}

int WebRtcVad_CalcVad16khz(VadInstT* self, const int16_t* frame, size_t length) {
  int16_t narrow[240];
  WebRtcVad_Downsampling(frame, narrow, &self->downsampling_filter_states[0], length);
  return WebRtcVad_CalcVad8khz(self, narrow, length / 2);
}

int WebRtcVad_CalcVad32khz(VadInstT* self, const int16_t* frame, size_t length) {
  int16_t wide[480];
  int16_t narrow[240];
  // The first halving uses states 2 and 3, the second states 0 and 1. Each stage needs its own
  // pair because the states carry over to the next frame.
  WebRtcVad_Downsampling(frame, wide, &self->downsampling_filter_states[2], length);
  WebRtcVad_Downsampling(wide, narrow, &self->downsampling_filter_states[0], length / 2);
  return WebRtcVad_CalcVad8khz(self, narrow, length / 4);
}

int WebRtcVad_CalcVad48khz(VadInstT* self, const int16_t* frame, size_t length) {
  constexpr size_t kBlock48khz = 480;
  constexpr size_t kBlock8khz = 80;
  int16_t narrow[240];
  int32_t scratch[kBlock48khz + 256] = {0};
  // The resampler takes 10 ms blocks: a frame of 1440 samples makes three, filling 240 of the
  // output.
  const size_t blocks = length / kBlock48khz;
  for (size_t i = 0; i < blocks; ++i) {
    WebRtcSpl_Resample48khzTo8khz(frame + i * kBlock48khz, narrow + i * kBlock8khz, &self->state_48_to_8, scratch);
  }
  return WebRtcVad_CalcVad8khz(self, narrow, length / 6);
}

// Splits the frame as a tree and fills features from the highest band down to the lowest. Just two
// pairs of buffers serve the whole tree, so a band must be measured before its buffer is reused
// and the order of the splits cannot change. The returned total is a measure against the minimum
// energy, not a full sum.
int16_t WebRtcVad_CalculateFeatures(VadInstT* self, const int16_t* frame, size_t length, int16_t* features) {
  int16_t total_energy = 0;
  int16_t hp_120[120];
  int16_t lp_120[120];
  int16_t hp_60[60];
  int16_t lp_60[60];
  const size_t half = length >> 1;

  // 0-4 kHz into 2-4 and 0-2 kHz.
  SplitFilter(frame, length, &self->upper_state[0], &self->lower_state[0], hp_120, lp_120);
  // 2-4 kHz into 3-4 and 2-3 kHz.
  SplitFilter(hp_120, half, &self->upper_state[1], &self->lower_state[1], hp_60, lp_60);
  // Samples per band after two splits. A 240-sample frame has 60 here, then 30 and 15 after the
  // later splits.
  size_t band = half >> 1;
  LogOfEnergy(hp_60, band, kOffsetVector[5], &total_energy, &features[5]);
  LogOfEnergy(lp_60, band, kOffsetVector[4], &total_energy, &features[4]);
  // 0-2 kHz into 1-2 and 0-1 kHz.
  SplitFilter(lp_120, half, &self->upper_state[2], &self->lower_state[2], hp_60, lp_60);
  LogOfEnergy(hp_60, band, kOffsetVector[3], &total_energy, &features[3]);
  // 0-1 kHz into 500-1000 and 0-500 Hz.
  SplitFilter(lp_60, band, &self->upper_state[3], &self->lower_state[3], hp_120, lp_120);
  band >>= 1;
  LogOfEnergy(hp_120, band, kOffsetVector[2], &total_energy, &features[2]);
  // 0-500 Hz into 250-500 and 0-250 Hz.
  SplitFilter(lp_120, band, &self->upper_state[4], &self->lower_state[4], hp_60, lp_60);
  band >>= 1;
  LogOfEnergy(hp_60, band, kOffsetVector[1], &total_energy, &features[1]);
  // 80-250 Hz.
  HighPassFilter(lp_60, band, self->hp_filter_state, hp_120);
  LogOfEnergy(hp_120, band, kOffsetVector[0], &total_energy, &features[0]);
  return total_energy;
}

// Returns exp(-(x - m)^2 / (2 * s^2)) / s. The constant factor of the normal density is left out,
// as it would cancel in the ratio of speech to noise.
int32_t WebRtcVad_GaussianProbability(int16_t input, int16_t mean, int16_t std, int16_t* delta) {
  // 131072 is 1.0 in Q17, so dividing by the Q7 deviation gives Q10; half the divisor is added for
  // rounding.
  const int16_t inv_std = static_cast<int16_t>(WebRtcSpl_DivW32W16(131072 + (std >> 1), std));  // Q10
  int16_t t16 = static_cast<int16_t>(inv_std >> 2);
  const int16_t inv_std2 = static_cast<int16_t>((t16 * t16) >> 2);  // Q14
  // Raises the Q4 feature to the Q7 of the mean.
  t16 = static_cast<int16_t>(input << 3);
  t16 = static_cast<int16_t>(t16 - mean);
  *delta = static_cast<int16_t>((inv_std2 * t16) >> 10);  // Q11
  const int32_t exponent = (*delta * t16) >> 9;           // Q10
  int16_t exp_value = 0;
  // Beyond this bound the result is 0. The bound also keeps the product below in 16 bits: 5909 *
  // 22005 / 4096 is 31745.
  if (exponent < kCompVar) {
    // Turns the exponent into a power of two, still in Q10.
    t16 = static_cast<int16_t>((kLog2Exp * exponent) >> 12);
    t16 = static_cast<int16_t>(-t16);
    // 1 plus the fraction stands in for the power of two, and the whole part becomes a right
    // shift. For 2^-1.5, t16 is -1536, the value is 1024 + 512 = 1536 and the shift 2, giving 384,
    // or 0.375 against the exact 0.354.
    exp_value = static_cast<int16_t>(0x0400 | (t16 & 0x03FF));
    t16 = static_cast<int16_t>(t16 ^ 0xFFFF);
    t16 = static_cast<int16_t>(t16 >> 10);
    t16 = static_cast<int16_t>(t16 + 1);
    exp_value = static_cast<int16_t>(exp_value >> t16);
  }
  return inv_std * exp_value;  // Q20
}

// Keeps the 16 smallest recent features of a band in ascending order with their ages, and returns
// a smoothed low value as the estimate of the noise floor.
int16_t WebRtcVad_FindMinimum(VadInstT* self, int16_t feature_value, int channel) {
  // Each band owns 16 consecutive entries.
  const int offset = channel << 4;
  int16_t* age = &self->index_vector[offset];
  int16_t* smallest = &self->low_value_vector[offset];

  // Every value ages; one of age 100 leaves and the larger ones move down.
  for (int i = 0; i < 16; ++i) {
    if (age[i] != 100) {
      age[i]++;
    } else {
      for (int j = i; j < 15; ++j) {
        smallest[j] = smallest[j + 1];
        age[j] = age[j + 1];
      }
      // Past the age of 100 that the test looks for, so the filler does not expire in turn.
      age[15] = 101;
      smallest[15] = 10000;
    }
  }

  // Where the new value goes, if it is among the 16 smallest.
  int position = -1;
  // A binary search written out over the sorted values. The comparisons are strict: an equal value
  // goes behind the stored ones, and one not below the largest is not stored.
  if (feature_value < smallest[7]) {
    if (feature_value < smallest[3]) {
      if (feature_value < smallest[1]) {
        position = feature_value < smallest[0] ? 0 : 1;
      } else {
        position = feature_value < smallest[2] ? 2 : 3;
      }
    } else if (feature_value < smallest[5]) {
      position = feature_value < smallest[4] ? 4 : 5;
    } else {
      position = feature_value < smallest[6] ? 6 : 7;
    }
  } else if (feature_value < smallest[15]) {
    if (feature_value < smallest[11]) {
      if (feature_value < smallest[9]) {
        position = feature_value < smallest[8] ? 8 : 9;
      } else {
        position = feature_value < smallest[10] ? 10 : 11;
      }
    } else if (feature_value < smallest[13]) {
      position = feature_value < smallest[12] ? 12 : 13;
    } else {
      position = feature_value < smallest[14] ? 14 : 15;
    }
  }
  if (position > -1) {
    // From the end towards the position, so no entry is overwritten before it is copied; the
    // largest value drops out.
    for (int i = 15; i > position; --i) {
      smallest[i] = smallest[i - 1];
      age[i] = age[i - 1];
    }
    smallest[position] = feature_value;
    age[position] = 1;
  }

  int16_t median = 1600;
  // Once there is enough history, the third smallest value is used, so that one or two stray low
  // values do not set the floor. With less history it is the smallest, and in the first frame the
  // default.
  if (self->frame_counter > 2) {
    median = smallest[2];
  } else if (self->frame_counter > 0) {
    median = smallest[0];
  }
  int16_t alpha = 0;
  // The floor falls fast and rises slowly, so speech hardly lifts it: from 1600, a value of 1200
  // gives 1280 at once, while 2000 gives just 1604. In the first frame alpha is 0 and the new
  // value counts in full.
  if (self->frame_counter > 0) alpha = median < self->mean_value[channel] ? kSmoothingDown : kSmoothingUp;
  int32_t smoothed = (alpha + 1) * self->mean_value[channel];
  smoothed += (32767 - alpha) * median;
  // Half of 2^15, to round the shift.
  smoothed += 16384;
  self->mean_value[channel] = static_cast<int16_t>(smoothed >> 15);
  return self->mean_value[channel];
}

// Halves the rate by sending even and odd samples through two all-pass filters and adding the
// results. Each branch is halved by the shift of 14 on Q13 coefficients, so the sum keeps the
// input's level. The two state values must be kept from frame to frame for the same stream, or the
// joins would be audible to the filter bank as jumps.
void WebRtcVad_Downsampling(const int16_t* in, int16_t* out, int32_t* state, size_t in_length) {
  int32_t s0 = state[0];
  int32_t s1 = state[1];
  const size_t half = in_length >> 1;
  for (size_t n = 0; n < half; ++n) {
    const int16_t a = static_cast<int16_t>((s0 >> 1) + ((kAllPassCoefsQ13[0] * *in) >> 14));
    out[n] = a;
    s0 = *in++ - ((kAllPassCoefsQ13[0] * a) >> 12);
    const int16_t b = static_cast<int16_t>((s1 >> 1) + ((kAllPassCoefsQ13[1] * *in) >> 14));
    out[n] = static_cast<int16_t>(out[n] + b);
    s1 = *in++ - ((kAllPassCoefsQ13[1] * b) >> 12);
  }
  state[0] = s0;
  state[1] = s1;
}

}  // namespace zomirel
