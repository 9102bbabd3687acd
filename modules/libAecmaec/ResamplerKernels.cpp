/*
 * Holds the core conversion kernels and their coefficient tables. The two batching kernels share
 * one scheme: filter up to batchSize samples into a buffer behind the saved history, walk it in
 * Q16 steps of invRatio_Q16 with a FIR at each position, then move the tail to the front for the
 * next batch or into sFIR for the next call. One keeps sFIR as int16 and the other as int32, so a
 * history only makes sense to the kernel that wrote it.
 */
#include "modules/libAecmaec/ResamplerKernels.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/SilkResamplerFracFir144.h"
#include "modules/libAecmaec/ResamplerDownBy2AllPass.h"
#include "modules/libAecmaec/ResamplerFixedPoint.h"

namespace zomirel {

// Values of the published SILK SDK resampler tables (BSD-style licence).
const int16_t kResampler3_4Coefs[2 + 3 * 6] = {-18249, -12532, -97, 284, -495, 309,  10268, 20317, -94,  156,
                                               -48,    -720,   5984, 18278, -45, -4, 237,   -847,  2540, 14662};
const int16_t kResampler2_3Coefs[2 + 2 * 6] = {-11891, -12486, 20,  211,  -657, 688,  8423,
                                               15911,  -44,    197, -152, -653, 3855, 13015};
const int16_t kResampler1_2Coefs[2 + 6] = {2415, -13101, 158, -295, -400, 1265, 4832, 7968};
const int16_t kResampler3_8Coefs[2 + 3 * 6] = {13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311,
                                               414,   1583,   2947, 3877, -33, -389, 143,  1141, 2503, 3653};
const int16_t kResampler1_3Coefs[2 + 6] = {16643, -14000, -331, 19, 581, 1421, 2290, 2845};
// Resampler_Arma4 takes c[0], c[2] and c[3] for its first section, c[1], c[4] and c[5] for its
// second, and c[6] as a Q16 output gain.
const int16_t kResampler80_441Arma4Coefs[7] = {13248, -23849, 24126, -9486, 26806, -14286, 1065};
const int16_t kResampler120_441Arma4Coefs[7] = {19311, -15569, 19489, -6950, 21441, -13559, 2370};
const int16_t kResampler160_441Arma4Coefs[7] = {23492, -6457, 14358, -4856, 14654, -13008, 4456};
const int16_t kResampler240_441Arma4Coefs[7] = {28721, 11254, 3189, -2546, -1495, -12618, 11562};
const int16_t kResampler320_441Arma4Coefs[7] = {31454, 24746, -9706, -3386, -17911, -13243, 24797};

namespace {

using namespace resampler_fp;

constexpr int kFirOrder144 = 6;
constexpr int kDownFirOrder = 12;

// The first two all-pass branches of the 2x up-samplers, Q10.
constexpr int32_t kUp2LowQuality0 = 8102;
// Stored less 65536 to fit signed 16 bits; the Smlawb(y, y, c) that uses it adds y back, so the
// factor is 36783 / 65536, about 0.56.
constexpr int32_t kUp2LowQuality1 = 36783 - 65536;
constexpr int32_t kUp2HighQuality0[2] = {4280, 33727 - 65536};
constexpr int32_t kUp2HighQuality1[2] = {16295, 54015 - 65536};
constexpr int32_t kUp2HighQualityNotch[4] = {7864, -3604, 13107, 28508};

}  // namespace

void Resampler_Arma4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t x = static_cast<int32_t>(in[k]) << 8;
    const int32_t y1 = x + (s[0] << 2);
    const int32_t y2 = y1 + (s[2] << 2);
    // The states are Q6, which is what Q8 values times Q14 coefficients leave after the 16-bit
    // shift. s[0] and s[2] are updated first because they read the old s[1] and s[3].
    s[0] = Smlawb(Smlawb(s[1], x, c[0]), y1, c[2]);
    s[2] = Smlawb(Smlawb(s[3], y1, c[1]), y2, c[4]);
    s[1] = Smlawb(x >> 2, y1, c[3]);
    s[3] = Smlawb(y1 >> 2, y2, c[5]);
    out[k] = Sat16(Smlawb(128, y2, c[6]) >> 8);
  }
}

void Resampler_IirFir(ResamplerState* st, int16_t* out, const int16_t* in, int32_t count) {
  if (count < 1) return;
  // Room for a batch doubled by the 2x stage, behind six samples of history.
  int16_t buf[2 * kResamplerMaxBatch + kFirOrder144] = {};
  // Only the six history samples are kept: the rest of sFIR's first 24
  // bytes would be read from past the filtered block.
  std::memcpy(buf, st->sFIR, kFirOrder144 * sizeof(int16_t));
  const int32_t step = st->invRatio_Q16;
  int32_t n = 0;
  while (true) {
    n = std::min(count, st->batchSize);
    if (st->input2x == 1)
      st->up2_function(st->sIIR, buf + kFirOrder144, in, n);
    else
      Resampler_Arma4(st->sIIR, buf + kFirOrder144, in, st->Coefs, n);
    const int32_t max_index = n << (16 + st->input2x);
    // The position restarts at zero in each batch: for 8000 to 12000 Hz, 80 samples are doubled to
    // 160, and a step of 87382 yields 120 outputs.
    for (int32_t index = 0; index < max_index; index += step) {
      // The fraction goes first because it can reach 65535, while Smulwb cuts its second operand
      // to signed 16 bits.
      const int phase = Smulwb(index & 0xFFFF, kSilkResamplerFracFirPhases);
      const int16_t* p = buf + (index >> 16);
      const int16_t* a = kSilkResamplerFracFir144[phase];
      // Each row is used for half a filter; the mirrored phase, read backwards, weights p[3] to
      // p[5].
      const int16_t* b = kSilkResamplerFracFir144[kSilkResamplerFracFirPhases - 1 - phase];
      const int32_t res = p[0] * a[0] + p[1] * a[1] + p[2] * a[2] + p[3] * b[2] + p[4] * b[1] + p[5] * b[0];
      *out++ = Sat16(RshiftRound(res, 15));
    }
    in += n;
    count -= n;
    if (count <= 0) break;
    std::memmove(buf, buf + (n << st->input2x), kFirOrder144 * sizeof(int16_t));
  }
  // Here n is still the last batch's length, so this saves the six newest filtered samples.
  std::memcpy(st->sFIR, buf + (n << st->input2x), kFirOrder144 * sizeof(int16_t));
}

void Resampler_DownFir(ResamplerState* st, int16_t* out, const int16_t* in, int32_t count) {
  if (count < 1) return;
  int16_t halved[kResamplerMaxBatch / 2];
  int32_t buf[kResamplerMaxBatch + kDownFirOrder];
  std::memcpy(buf, st->sFIR, kDownFirOrder * sizeof(int32_t));
  const int16_t* h = st->Coefs + 2;
  const int32_t step = st->invRatio_Q16;
  int32_t n = 0;
  while (true) {
    n = std::min(count, st->batchSize);
    if (st->input2x == 1) {
      Resampler_DownBy2AllPass(st->sDown2, halved, in, n);
      // From here n counts halved samples: for 48000 to 8000 Hz, 480 inputs become 240, and a step
      // of 3.0 gives 80 outputs.
      n >>= 1;
      Resampler_AllPoleInt16(st->sIIR, buf + kDownFirOrder, halved, st->Coefs, n);
    } else {
      Resampler_AllPoleInt16(st->sIIR, buf + kDownFirOrder, in, st->Coefs, n);
    }
    const int32_t max_index = n << 16;
    if (st->FIR_Fracs == 1) {
      for (int32_t index = 0; index < max_index; index += step) {
        const int32_t* p = buf + (index >> 16);
        int32_t res = 0;
        // With one phase the filter is symmetric, so each tap serves two samples. The sum is left
        // in Q6, which the rounding shift by 6 removes.
        for (int j = 0; j < 6; ++j) res = Smlawb(res, p[j] + p[11 - j], h[j]);
        *out++ = Sat16(RshiftRound(res, 6));
      }
    } else {
      for (int32_t index = 0; index < max_index; index += step) {
        const int32_t* p = buf + (index >> 16);
        // For a 4:3 ratio the positions 0, 87382 and 174764 select phases 0, 1 and 2; a step of
        // 87381 would give 21845 * 3 >> 16 = 0 for the second.
        const int32_t phase = Smulwb(index & 0xFFFF, st->FIR_Fracs);
        const int16_t* a = h + 6 * phase;
        const int16_t* b = h + 6 * (st->FIR_Fracs - 1 - phase);
        int32_t res = 0;
        for (int j = 0; j < 6; ++j) res = Smlawb(res, p[j], a[j]);
        for (int j = 0; j < 6; ++j) res = Smlawb(res, p[11 - j], b[j]);
        *out++ = Sat16(RshiftRound(res, 6));
      }
    }
    in += n << st->input2x;
    count -= n << st->input2x;
    // With halving, one leftover sample cannot form a pair, so the loop ends with it unread;
    // without halving the limit is zero.
    if (count <= st->input2x) break;
    std::memmove(buf, buf + n, kDownFirOrder * sizeof(int32_t));
  }
  std::memcpy(st->sFIR, buf + n, kDownFirOrder * sizeof(int32_t));
}

void Resampler_Up2HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    // even phase
    int32_t y = in32 - s[0];
    int32_t x = Smulwb(y, kUp2HighQuality0[0]);
    int32_t o1 = s[0] + x;
    s[0] = in32 + x;
    y = o1 - s[1];
    x = Smlawb(y, y, kUp2HighQuality0[1]);
    int32_t o2 = s[1] + x;
    s[1] = o1 + x;
    // The notch runs at the output rate: s[4] and s[5] swap roles between the phases, so the even
    // phase must update s[5] before the odd phase reads it.
    o2 = Smlawb(o2, s[5], kUp2HighQualityNotch[2]);
    o2 = Smlawb(o2, s[4], kUp2HighQualityNotch[1]);
    o1 = Smlawb(o2, s[4], kUp2HighQualityNotch[0]);
    s[5] = o2 - s[5];
    // The 256 rounds the shift of 9; from Q10 that shift leaves a factor of two, so the gain 28508
    // / 65536 acts as about 0.87.
    out[2 * k] = Sat16(Smlawb(256, o1, kUp2HighQualityNotch[3]) >> 9);
    // odd phase
    y = in32 - s[2];
    x = Smulwb(y, kUp2HighQuality1[0]);
    o1 = s[2] + x;
    s[2] = in32 + x;
    y = o1 - s[3];
    x = Smlawb(y, y, kUp2HighQuality1[1]);
    o2 = s[3] + x;
    s[3] = o1 + x;
    o2 = Smlawb(o2, s[4], kUp2HighQualityNotch[2]);
    o2 = Smlawb(o2, s[5], kUp2HighQualityNotch[1]);
    o1 = Smlawb(o2, s[5], kUp2HighQualityNotch[0]);
    s[4] = o2 - s[4];
    out[2 * k + 1] = Sat16(Smlawb(256, o1, kUp2HighQualityNotch[3]) >> 9);
  }
}

// Gives the 2x stage the kernel signature; sIIR supplies its six state words, and the 2 * count
// outputs go straight to out without batching.
void Resampler_Up2HQWrapper(ResamplerState* st, int16_t* out, const int16_t* in, int32_t count) {
  Resampler_Up2HQ(st->sIIR, out, in, count);
}

namespace {

// The low-quality all-pass pair; writes `repeat` copies of each phase.
void Up2LowQuality(int32_t* s, int16_t* out, const int16_t* in, int32_t count, int repeat) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) << 10;
    int32_t y = in32 - s[0];
    int32_t x = Smulwb(y, kUp2LowQuality0);
    const int16_t even = Sat16(RshiftRound(s[0] + x, 10));
    s[0] = in32 + x;
    y = in32 - s[1];
    x = Smlawb(y, y, kUp2LowQuality1);
    const int16_t odd = Sat16(RshiftRound(s[1] + x, 10));
    s[1] = in32 + x;
    // Each input fills 2 * repeat slots: with repeat 2, k = 3 starts at 12 and puts even in 12 and
    // 13, odd in 14 and 15.
    int16_t* o = out + 2 * repeat * k;
    for (int r = 0; r < repeat; ++r) o[r] = even;
    for (int r = 0; r < repeat; ++r) o[repeat + r] = odd;
  }
}

}  // namespace

void Resampler_Up2(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  Up2LowQuality(s, out, in, count, 1);
}

// Filters only to twice the rate and reaches four times by repeating each sample.
void Resampler_Up4(int32_t* s, int16_t* out, const int16_t* in, int32_t count) {
  Up2LowQuality(s, out, in, count, 2);
}

void Resampler_CopySameRate(ResamplerState*, int16_t* out, const int16_t* in, int32_t count) {
  // Using memmove lets out overlap in.
  if (count > 0) std::memmove(out, in, sizeof(int16_t) * count);
}

}  // namespace zomirel
