/*
 * Converts mono 16-bit audio between two sample rates in integer arithmetic. Setup picks one core
 * stage for the rate pair (a copy, a 2x up-sampler, an interpolator or a decimating FIR) and, for
 * rates above 48 kHz, puts a 2x or 4x down-sampler before it or an up-sampler after it. The main
 * call walks the input through pre stage, core and post stage in batches. The filter stages keep
 * their history in the shared state record, so consecutive calls continue one signal, and setup
 * has to succeed before the first conversion.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/SKP_Silk_resampler.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/SilkResamplerFracFir144.h"

namespace zomirel::audio {
namespace {

// 32-bit arithmetic wraps as the fixed-point reference does; intermediate
// products are formed in 64 bits and truncated back.
inline int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t Add(int32_t a, int32_t b) { return Wrap(static_cast<int64_t>(a) + b); }
inline int32_t Sub(int32_t a, int32_t b) { return Wrap(static_cast<int64_t>(a) - b); }
// Computes (a * b) >> 16 from the low 16 bits of b, read as signed. A factor above 32767 would
// turn negative, so callers pass it minus 65536 and add a back: Smlawb(y, y, -28753) is y * 36783
// / 65536.
inline int32_t Smulwb(int32_t a, int32_t b) {
  const int64_t b16 = static_cast<int16_t>(b);
  return Wrap(static_cast<int64_t>(a >> 16) * b16 + ((static_cast<int64_t>(a & 0xFFFF) * b16) >> 16));
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b) { return Add(c, Smulwb(a, b)); }
// Rounds to nearest by shifting s - 1 bits, adding one and halving, so no large constant is added
// to x. For s == 1 that +1 could overflow at the largest x, hence the separate form.
inline int32_t RshiftRound(int32_t x, int s) { return s == 1 ? (x >> 1) + (x & 1) : ((x >> (s - 1)) + 1) >> 1; }
// Gives (a * b) >> 16 for a full 32-bit b. Smulwb reads the low half as signed and the rounded
// high half makes up for it: b = 48000 splits into -17536 and 1, and a - a * 17536 / 65536 equals
// a * 48000 / 65536.
inline int32_t Smulww(int32_t a, int32_t b) {
  return Wrap(static_cast<int64_t>(Smulwb(a, b)) + static_cast<int64_t>(a) * RshiftRound(b, 16));
}
inline int16_t Sat16(int32_t x) { return static_cast<int16_t>(std::clamp<int32_t>(x, -32768, 32767)); }

constexpr int kFirOrder144 = 6;
constexpr int kDownFirOrder = 12;
// Upper bound of a core batch and the size of the stack buffers. The core runs at 48000 Hz input
// at most, and 48000 / 100 is 480 samples; a larger batch would overrun the buffers.
constexpr int kMaxBatch = 480;

// The first two values are the Q14 feedback terms of Ar2, the rest are FIR taps, six per phase.
// Three phases make 2 + 3 * 6 = 20 entries, so the array length has to agree with FIR_Fracs.
constexpr int16_t kCoefs3_4[20] = {-18249, -12532, -97, 284,  -495, 309,  10268, 20317, -94, 156,
                                   -48,    -720,   5984, 18278, -45, -4,  237,   -847,  2540, 14662};
constexpr int16_t kCoefs2_3[14] = {-11891, -12486, 20, 211, -657, 688, 8423, 15911, -44, 197, -152, -653, 3855, 13015};
constexpr int16_t kCoefs1_2[8] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
constexpr int16_t kCoefs3_8[20] = {13270, -13738, -294, -123, 747,  2043, 3339, 3995, -151, -311,
                                   414,   1583,   2947, 3877, -33,  -389, 143,  1141, 2503, 3653};
constexpr int16_t kCoefs1_3[8] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
// Six recursion terms for Arma4, then its output gain. The set is chosen by exact ratio: 44100 to
// 8000 Hz matches 80/441 because 441 * 8000 = 80 * 44100.
constexpr int16_t kArma4_80_441[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};
constexpr int16_t kArma4_120_441[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
constexpr int16_t kArma4_160_441[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
constexpr int16_t kArma4_240_441[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
constexpr int16_t kArma4_320_441[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};

// Output is in Q8, 32 bits.
void Ar2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a_q14, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t o = Add(s[0], static_cast<int32_t>(in[k]) << 8);
    out_q8[k] = o;
    // The coefficients are Q14, so two extra bits here make the >> 16 inside Smulwb land on Q8
    // again.
    const int32_t o4 = Wrap(static_cast<int64_t>(o) << 2);
    s[0] = Smlawb(s[1], o4, a_q14[0]);
    s[1] = Smulwb(o4, a_q14[1]);
  }
}

// Runs two second-order sections in series, the first on s[0] and s[1], the second on s[2] and
// s[3]. The states are Q6, hence << 2 on reading and >> 2 on writing. New s[0] and s[2] need the
// old s[1] and s[3], so they are updated first. The gain c[6] is Q16, and 128 rounds the final >>
// 8.
void Arma4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c, int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t in08 = static_cast<int32_t>(in[k]) << 8;
    const int32_t o1 = Add(in08, Wrap(static_cast<int64_t>(s[0]) << 2));
    const int32_t o2 = Add(o1, Wrap(static_cast<int64_t>(s[2]) << 2));
    s[0] = Smlawb(Smlawb(s[1], in08, c[0]), o1, c[2]);
    s[2] = Smlawb(Smlawb(s[3], o1, c[1]), o2, c[4]);
    s[1] = Smlawb(in08 >> 2, o1, c[3]);
    s[3] = Smlawb(o1 >> 2, o2, c[5]);
    out[k] = Sat16(Smlawb(128, o2, c[6]) >> 8);
  }
}

// One output of the low-quality 2x up-sampler's two all-pass branches.
inline int32_t Up2Even(int32_t* s, int32_t in32) {
  const int32_t y = Sub(in32, s[0]);
  const int32_t x = Smulwb(y, 8102);
  const int32_t out = Add(s[0], x);
  s[0] = Add(in32, x);
  return out;
}
inline int32_t Up2Odd(int32_t* s, int32_t in32) {
  const int32_t y = Sub(in32, s[1]);
  const int32_t x = Smlawb(y, y, -28753);
  const int32_t out = Add(s[1], x);
  s[1] = Add(in32, x);
  return out;
}

int32_t Gcd(int32_t a, int32_t b) {
  while (b > 0) {
    const int32_t t = a - b * (a / b);
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

// Both branches filter the same input sample and give one output each, so s[0] and s[1] are the
// whole history. Output grows faster than input is read, so the two must not share a buffer.
void SKP_Silk_resampler_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    out[2 * k] = Sat16(RshiftRound(Up2Even(s, in32), 10));
    out[2 * k + 1] = Sat16(RshiftRound(Up2Odd(s, in32), 10));
  }
}

void SKP_Silk_resampler_private_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    const int16_t even = Sat16(RshiftRound(Up2Even(s, in32), 10));
    out[4 * k] = even;
    // Each branch value is written twice: the second doubling is a plain repeat without filtering.
    out[4 * k + 1] = even;
    const int16_t odd = Sat16(RshiftRound(Up2Odd(s, in32), 10));
    out[4 * k + 2] = odd;
    out[4 * k + 3] = odd;
  }
}

void SKP_Silk_resampler_private_up2_HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;

    int32_t y = Sub(in32, s[0]);
    int32_t x = Smulwb(y, 4280);
    int32_t a = Add(s[0], x);
    s[0] = Add(in32, x);
    y = Sub(a, s[1]);
    x = Smlawb(y, y, -31809);
    int32_t b = Add(s[1], x);
    s[1] = Add(a, x);
    // The last section of each branch uses s[4] and s[5], which both branches share with the roles
    // swapped, because the outputs take turns on the doubled time grid. The even half therefore
    // has to run before the odd one.
    b = Smlawb(b, s[5], 13107);
    b = Smlawb(b, s[4], -3604);
    a = Smlawb(b, s[4], 7864);
    s[5] = Sub(b, s[5]);
    out[2 * k] = Sat16(Add(Smulwb(a, 28508), 256) >> 9);

    y = Sub(in32, s[2]);
    x = Smulwb(y, 16295);
    a = Add(s[2], x);
    s[2] = Add(in32, x);
    y = Sub(a, s[3]);
    x = Smlawb(y, y, -11521);
    b = Add(s[3], x);
    s[3] = Add(a, x);
    b = Smlawb(b, s[4], 13107);
    b = Smlawb(b, s[5], -3604);
    a = Smlawb(b, s[5], 7864);
    s[4] = Sub(b, s[4]);
    out[2 * k + 1] = Sat16(Add(Smulwb(a, 28508), 256) >> 9);
  }
}

// Even samples go through one all-pass and odd samples through the other. Their sum has twice the
// level, so Q10 data is shifted by 11. A trailing unpaired sample is ignored.
void SKP_Silk_resampler_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len / 2; ++k) {
    int32_t in32 = static_cast<int32_t>(in[2 * k]) << 10;
    int32_t y = Sub(in32, s[0]);
    int32_t x = Smlawb(y, y, -25727);
    int32_t out32 = Add(s[0], x);
    s[0] = Add(in32, x);

    in32 = static_cast<int32_t>(in[2 * k + 1]) << 10;
    y = Sub(in32, s[1]);
    x = Smulwb(y, 9872);
    out32 = Add(Add(out32, s[1]), x);
    s[1] = Add(in32, x);
    out[k] = Sat16(RshiftRound(out32, 11));
  }
}

void SKP_Silk_resampler_private_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len) {
  for (int32_t k = 0; k < in_len / 4; ++k) {
    // Adding two neighbours and shifting by 9 instead of 10 yields their average in Q10. The
    // averaged pairs are then halved in rate as in the 2x down-sampler; up to three leftover
    // samples are ignored.
    int32_t in32 = (static_cast<int32_t>(in[4 * k]) + in[4 * k + 1]) << 9;
    int32_t y = Sub(in32, s[0]);
    int32_t x = Smlawb(y, y, -25727);
    int32_t out32 = Add(s[0], x);
    s[0] = Add(in32, x);

    in32 = (static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3]) << 9;
    y = Sub(in32, s[1]);
    x = Smulwb(y, 9872);
    out32 = Add(Add(out32, s[1]), x);
    s[1] = Add(in32, x);
    out[k] = Sat16(RshiftRound(out32, 11));
  }
}

void SKP_Silk_resampler_copy(SKP_Silk_resampler_state_struct*, int16_t* out, const int16_t* in, int32_t in_len) {
  if (in_len > 0) std::memmove(out, in, static_cast<size_t>(in_len) * sizeof(int16_t));
}

void SKP_Silk_resampler_private_up2_HQ_wrapper(SKP_Silk_resampler_state_struct* state, int16_t* out,
                                               const int16_t* in, int32_t in_len) {
  SKP_Silk_resampler_private_up2_HQ(state->sIIR, out, in, in_len);
}

void SKP_Silk_resampler_private_IIR_FIR(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                                        int32_t in_len) {
  int16_t buf[2 * kMaxBatch + kFirOrder144];
  // The last six filter inputs of the previous call go in front of the new ones, so the first
  // outputs see a full window. They are packed as 16-bit values into sFIR, whereas the down-FIR
  // stage stores twelve 32-bit words there.
  std::memcpy(buf, state->sFIR, kFirOrder144 * sizeof(int16_t));
  const int32_t up = state->input2x;
  int32_t n = 0;
  while (true) {
    n = std::min(in_len, state->batchSize);
    if (up == 1) {
      state->up2_function(state->sIIR, buf + kFirOrder144, in, n);
    } else {
      Arma4(state->sIIR, buf + kFirOrder144, in, state->Coefs, n);
    }
    // index is a Q16 position in the batch and restarts at 0 for each one, so the step must not be
    // too small. From 16 to 48 kHz, 160 samples double to 320: a step of 43691 gives 480 outputs,
    // 43690 would give 481.
    const int32_t max_index_q16 = n << (16 + up);
    for (int32_t index = 0; index < max_index_q16; index += state->invRatio_Q16) {
      // The fraction picks the phase. The table holds three taps per phase; the other three come
      // from the mirrored phase in reverse order.
      const int32_t p = Smulwb(index & 0xFFFF, kSilkResamplerFracFirPhases);
      const int16_t* w = buf + (index >> 16);
      const int16_t* lo = kSilkResamplerFracFir144[p];
      const int16_t* hi = kSilkResamplerFracFir144[kSilkResamplerFracFirPhases - 1 - p];
      const int32_t r = w[0] * lo[0] + w[1] * lo[1] + w[2] * lo[2] + w[3] * hi[2] + w[4] * hi[1] + w[5] * hi[0];
      *out++ = Sat16(RshiftRound(r, 15));
    }
    in += n;
    in_len -= n;
    if (in_len <= 0) break;
    // Reached only after a full batch, which is at least 80 samples, so the six copied samples
    // never overlap their target.
    std::memcpy(buf, buf + (n << up), kFirOrder144 * sizeof(int16_t));
  }
  // For an empty call n is 0 and this stores back the history just loaded, leaving it unchanged.
  std::memcpy(state->sFIR, buf + (n << up), kFirOrder144 * sizeof(int16_t));
}

void SKP_Silk_resampler_private_down_FIR(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                                         int32_t in_len) {
  int32_t buf[kMaxBatch + kDownFirOrder];
  int16_t half[kMaxBatch];
  std::memcpy(buf, state->sFIR, kDownFirOrder * sizeof(int32_t));
  const int16_t* taps = state->Coefs + 2;
  const int32_t down = state->input2x;
  const int32_t fracs = state->FIR_Fracs;
  int32_t n = 0;
  while (true) {
    n = std::min(in_len, state->batchSize);
    if (down == 1) {
      SKP_Silk_resampler_down2(state->sDown2, half, in, n);
      n >>= 1;
      Ar2(state->sIIR, buf + kDownFirOrder, half, state->Coefs, n);
    } else {
      Ar2(state->sIIR, buf + kDownFirOrder, in, state->Coefs, n);
    }
    const int32_t max_index_q16 = n << 16;
    for (int32_t index = 0; index < max_index_q16; index += state->invRatio_Q16) {
      const int32_t* w = buf + (index >> 16);
      int32_t r;
      // A single phase is symmetric: tap i serves samples i and 11 - i, so these are added before
      // one multiplication.
      if (fracs == 1) {
        r = Smulwb(Add(w[0], w[11]), taps[0]);
        for (int i = 1; i < 6; ++i) r = Smlawb(r, Add(w[i], w[11 - i]), taps[i]);
      } else {
        // Each phase stores half a window and the mirrored phase supplies the other half. From 48
        // to 32 kHz the step is 98304, so the second output lies at sample 1 with fraction 32768:
        // q is 1 and the mirrored phase is 0.
        const int32_t q = Smulwb(index & 0xFFFF, fracs);
        const int16_t* f = taps + 6 * q;
        r = Smulwb(w[0], f[0]);
        for (int i = 1; i < 6; ++i) r = Smlawb(r, w[i], f[i]);
        const int16_t* g = taps + 6 * (fracs - 1 - q);
        for (int i = 0; i < 6; ++i) r = Smlawb(r, w[11 - i], g[i]);
      }
      *out++ = Sat16(RshiftRound(r, 6));
    }
    in += n << down;
    in_len -= n << down;
    // When the input is halved first, one remaining sample cannot form a pair, so it ends the loop
    // as well.
    if (in_len <= down) break;
    std::memcpy(buf, buf + n, kDownFirOrder * sizeof(int32_t));
  }
  std::memcpy(state->sFIR, buf + n, kDownFirOrder * sizeof(int32_t));
}

int32_t SKP_Silk_resampler_init(SKP_Silk_resampler_state_struct* state, int32_t input_rate, int32_t output_rate) {
  std::memset(state, 0, sizeof(*state));
  if (input_rate < kSilkResamplerMinRate || input_rate > kSilkResamplerMaxRate ||
      output_rate < kSilkResamplerMinRate || output_rate > kSilkResamplerMaxRate) {
    return -1;
  }
  state->input_rate = input_rate;
  state->output_rate = output_rate;

  if (input_rate > 96000) {
    state->nPreDownsamplers = 2;
    state->down_pre_function = SKP_Silk_resampler_private_down4;
  } else if (input_rate > 48000) {
    state->nPreDownsamplers = 1;
    state->down_pre_function = SKP_Silk_resampler_down2;
  }
  if (output_rate > 96000) {
    state->nPostUpsamplers = 2;
    state->up_post_function = SKP_Silk_resampler_private_up4;
  } else if (output_rate > 48000) {
    state->nPostUpsamplers = 1;
    state->up_post_function = SKP_Silk_resampler_up2;
  }
  if (state->nPreDownsamplers + state->nPostUpsamplers > 0) {
    // Shifting by 13 keeps 192000 inside 31 bits; the loop below then raises the truncated value
    // until it reaches the output rate. For 192000 to 16000 Hz, 5456 becomes 5462, and 1920
    // samples give 160 outputs; 5461 would give 159.
    state->ratio_Q16 = ((output_rate << 13) / input_rate) << 3;
    while (Smulww(state->ratio_Q16, input_rate) < output_rate) state->ratio_Q16++;
    state->batchSizePrePost = input_rate / 100;
    // From here on the local rates are those of the core, while the record keeps the rates of the
    // caller.
    input_rate >>= state->nPreDownsamplers;
    output_rate >>= state->nPostUpsamplers;
  }

  state->batchSize = input_rate / 100;
  // Without a whole 10 ms batch, the largest multiple of the ratio's input cycle that fits is
  // used, so a batch ends on a whole output. For 22050 to 48000 Hz the cycle is 147, and three
  // cycles make 441 samples for 960 outputs.
  if (state->batchSize * 100 != input_rate) {
    const int32_t cycle = input_rate / Gcd(input_rate, output_rate);
    const int32_t cycles = kMaxBatch / cycle;
    state->batchSize = cycles > 0 ? cycles * cycle : kMaxBatch;
  }

  int32_t up = 0;
  int32_t down = 0;
  if (output_rate > input_rate) {
    if (output_rate == 2 * input_rate) {
      state->resampler_function = SKP_Silk_resampler_private_up2_HQ_wrapper;
    } else {
      state->resampler_function = SKP_Silk_resampler_private_IIR_FIR;
      up = 1;
      state->up2_function =
          input_rate > 24000 ? SKP_Silk_resampler_up2 : SKP_Silk_resampler_private_up2_HQ;
    }
  } else if (output_rate < input_rate) {
    state->resampler_function = SKP_Silk_resampler_private_down_FIR;
    // Cross-multiplied comparisons match the ratio exactly, with no rounding from a division.
    if (4 * output_rate == 3 * input_rate) {
      state->FIR_Fracs = 3;
      state->Coefs = kCoefs3_4;
    } else if (3 * output_rate == 2 * input_rate) {
      state->FIR_Fracs = 2;
      state->Coefs = kCoefs2_3;
    } else if (2 * output_rate == input_rate) {
      state->FIR_Fracs = 1;
      state->Coefs = kCoefs1_2;
    } else if (8 * output_rate == 3 * input_rate) {
      state->FIR_Fracs = 3;
      state->Coefs = kCoefs3_8;
    } else if (3 * output_rate == input_rate) {
      state->FIR_Fracs = 1;
      state->Coefs = kCoefs1_3;
    } else if (4 * output_rate == input_rate) {
      state->FIR_Fracs = 1;
      // A ratio of 4 or 6 is split into a halving step and the filter for the remaining 2 or 3.
      down = 1;
      state->Coefs = kCoefs1_2;
    } else if (6 * output_rate == input_rate) {
      state->FIR_Fracs = 1;
      down = 1;
      state->Coefs = kCoefs1_3;
    } else {
      state->resampler_function = SKP_Silk_resampler_private_IIR_FIR;
      const int64_t o441 = 441LL * output_rate;
      if (o441 == 80LL * input_rate) {
        state->Coefs = kArma4_80_441;
      } else if (o441 == 120LL * input_rate) {
        state->Coefs = kArma4_120_441;
      } else if (o441 == 160LL * input_rate) {
        state->Coefs = kArma4_160_441;
      } else if (o441 == 240LL * input_rate) {
        state->Coefs = kArma4_240_441;
      } else if (o441 == 320LL * input_rate) {
        state->Coefs = kArma4_320_441;
      } else {
        up = 1;
        state->up2_function =
            input_rate > 24000 ? SKP_Silk_resampler_up2 : SKP_Silk_resampler_private_up2_HQ;
      }
    }
  } else {
    state->resampler_function = SKP_Silk_resampler_copy;
  }
  // At most one of the two is set. The flag means doubling in the IIR_FIR stage and halving in the
  // down-FIR stage.
  state->input2x = up | down;

  // Truncated first, then raised to the smallest step that reaches the input rate. From 48 to 36
  // kHz this gives 87382: the second output has fraction 21846, times 3 is 65538, so phase 1. With
  // 87381 it would be 65535 and wrongly phase 0.
  state->invRatio_Q16 = ((input_rate << (14 + up - down)) / output_rate) << 2;
  while (Smulww(state->invRatio_Q16, output_rate << down) < (input_rate << up)) state->invRatio_Q16++;

  state->magic_number = kSilkResamplerMagic;
  return 0;
}

int32_t SKP_Silk_resampler_clear(SKP_Silk_resampler_state_struct* state) {
  std::memset(state->sIIR, 0, sizeof(state->sIIR));
  std::memset(state->sFIR, 0, sizeof(state->sFIR));
  std::memset(state->sDown2, 0, sizeof(state->sDown2));
  std::memset(state->sDownPre, 0, sizeof(state->sDownPre));
  std::memset(state->sUpPost, 0, sizeof(state->sUpPost));
  return 0;
}

int32_t SKP_Silk_resampler(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in, int32_t in_len) {
  if (state->magic_number != kSilkResamplerMagic) return -1;
  if (state->nPreDownsamplers + state->nPostUpsamplers == 0) {
    state->resampler_function(state, out, in, in_len);
    return 0;
  }
  int16_t pre[kMaxBatch];
  int16_t post[kMaxBatch];
  while (in_len > 0) {
    const int32_t n = std::min(in_len, state->batchSizePrePost);
    // m is the output count of this batch at the final rate; out advances by it, so it has to
    // match what the last stage writes.
    const int32_t m = Smulwb(state->ratio_Q16, n);
    if (state->nPreDownsamplers > 0) {
      state->down_pre_function(state->sDownPre, pre, in, n);
      // Without a post stage the core writes straight to the caller's buffer; otherwise its output
      // waits in post, at the rate before up-sampling.
      state->resampler_function(state, state->nPostUpsamplers > 0 ? post : out, pre, n >> state->nPreDownsamplers);
    } else {
      state->resampler_function(state, post, in, n);
    }
    if (state->nPostUpsamplers > 0) {
      state->up_post_function(state->sUpPost, out, post, m >> state->nPostUpsamplers);
    }
    in += n;
    out += m;
    in_len -= n;
  }
  return 0;
}

}  // namespace zomirel::audio
