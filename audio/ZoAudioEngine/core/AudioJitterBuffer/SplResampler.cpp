/*
 * Converts 10 ms audio blocks between 48 kHz and 16 or 8 kHz by chaining small stages; an 11:8
 * resampler stands outside the chains. Steps by two use pairs of all-pass branches, and the 3:2
 * and 4:3 steps use short FIR rows. Samples alternate between plain integers and a form with 15
 * extra fraction bits, so each stage must receive the form it expects. The caller owns the filter
 * state, which carries history between blocks and starts at zero, and the scratch array, which
 * matters only within one call.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SplResampler.h"

#include <cstring>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

namespace {

// All-pass coefficients (Q14) of the two branches.
constexpr int16_t kAllpassUpper[3] = {821, 6110, 12382};
// Every coefficient in both tables is below 16384, that is below 1.0 in Q14, which keeps the
// recursive sections stable.
constexpr int16_t kAllpassLower[3] = {3050, 9368, 15063};

// One branch of three cascaded first-order all-pass sections on state s[0..3]:
// the first difference is rounded, the later ones truncated toward zero.
inline int32_t Allpass(int32_t x, int32_t* s, const int16_t* c) {
  // s[0] is the previous input and s[1] to s[3] are the previous outputs of the three sections.
  // One section's output is the next one's input, so s[1] and s[2] must be used before they are
  // overwritten.
  int32_t diff = SplAdd(SplSub(x, s[1]), 1 << 13) >> 14;
  int32_t tmp1 = SplAdd(s[0], SplMul(diff, c[0]));
  s[0] = x;
  diff = SplSub(tmp1, s[2]) >> 14;
  // The shift rounds down, so -1 >> 14 gives -1 and this brings it to 0. An exact -16384 also ends
  // at 0 rather than -1, so replacing this with a division would change output bits.
  if (diff < 0) diff += 1;
  int32_t tmp0 = SplAdd(s[1], SplMul(diff, c[1]));
  s[1] = tmp1;
  diff = SplSub(tmp0, s[3]) >> 14;
  if (diff < 0) diff += 1;
  s[3] = SplAdd(s[2], SplMul(diff, c[2]));
  s[2] = tmp0;
  return s[3];
}

// The added half makes a later >> 15 round to nearest. Full scale still fits: 32767 becomes
// 1073725440, just under 2^30, leaving one bit of headroom for the filters.
inline int32_t FromShort(int16_t x) { return SplAdd(SplShiftLeft(x, 15), 1 << 14); }

// Filter overshoot can pass the 16-bit range, so the value is clamped instead of wrapping.
inline int16_t ToShort(int32_t x) { return WebRtcSpl_SatW32ToW16(x >> 15); }

}  // namespace

// Even inputs go through the lower branch with state[0..3], odd ones through the upper branch with
// state[4..7]. Each is halved before the sum to keep the input's scale, and the extra 15 bits stay
// in the output. An odd last sample is ignored.
void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state) {
  const int32_t half = length >> 1;
  for (int32_t i = 0; i < half; ++i) out[i] = Allpass(FromShort(in[2 * i]), state, kAllpassLower) >> 1;
  for (int32_t i = 0; i < half; ++i) {
    out[i] = SplAdd(out[i], Allpass(FromShort(in[2 * i + 1]), state + 4, kAllpassUpper) >> 1);
  }
}

// Works in place: both branches overwrite their own inputs, then each pair is summed, rounded down
// to 16 bits and saturated.
void WebRtcSpl_DownBy2IntToShort(int32_t* in, int32_t length, int16_t* out, int32_t* state) {
  const int32_t half = length >> 1;
  for (int32_t i = 0; i < half; ++i) in[2 * i] = Allpass(in[2 * i], state, kAllpassLower) >> 1;
  for (int32_t i = 0; i < half; ++i) in[2 * i + 1] = Allpass(in[2 * i + 1], state + 4, kAllpassUpper) >> 1;
  for (int32_t i = 0; i < half; ++i) out[i] = ToShort(SplAdd(in[2 * i], in[2 * i + 1]));
}

// Both branches see every input, and each supplies one of the two outputs, so no halving is
// needed. The >> 15 returns plain integers, the form the FIR stages take.
void WebRtcSpl_UpBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state) {
  for (int32_t i = 0; i < length; ++i) out[2 * i] = Allpass(FromShort(in[i]), state + 4, kAllpassUpper) >> 15;
  for (int32_t i = 0; i < length; ++i) out[2 * i + 1] = Allpass(FromShort(in[i]), state, kAllpassLower) >> 15;
}

// The input is read twice, once per branch, so the output must not overlap it. The 15 extra bits
// are kept.
void WebRtcSpl_UpBy2IntToInt(const int32_t* in, int32_t length, int32_t* out, int32_t* state) {
  for (int32_t i = 0; i < length; ++i) out[2 * i] = Allpass(in[i], state + 4, kAllpassUpper);
  for (int32_t i = 0; i < length; ++i) out[2 * i + 1] = Allpass(in[i], state, kAllpassLower);
}

void WebRtcSpl_UpBy2IntToShort(const int32_t* in, int32_t length, int16_t* out, int32_t* state) {
  for (int32_t i = 0; i < length; ++i) out[2 * i] = ToShort(Allpass(in[i], state + 4, kAllpassUpper));
  for (int32_t i = 0; i < length; ++i) out[2 * i + 1] = ToShort(Allpass(in[i], state, kAllpassLower));
}

namespace {

// Half-band low-pass keeping the rate: even outputs from the lower branch on
// the previous odd input and the upper branch on the even input, odd outputs
// from the lower branch on the even input and the upper branch on the odd
// input. `x(i)` gives input i already in the 15-bit extended form.
template <typename Input>
void LowPassBy2(Input x, int32_t length, int32_t* out, int32_t* state) {
  const int32_t half = length >> 1;
  // state[12] is the last input of the fourth filter, hence the final odd sample of the previous
  // block. It must be read here, before the last loop replaces it.
  int32_t previous_odd = state[12];
  for (int32_t i = 0; i < half; ++i) {
    out[2 * i] = Allpass(previous_odd, state, kAllpassLower) >> 1;
    previous_odd = x(2 * i + 1);
  }
  // Until this loop the even outputs hold half a result with the extra bits; the sum is completed
  // first and only then reduced to a plain integer.
  for (int32_t i = 0; i < half; ++i) {
    out[2 * i] = SplAdd(out[2 * i], Allpass(x(2 * i), state + 4, kAllpassUpper) >> 1) >> 15;
  }
  for (int32_t i = 0; i < half; ++i) out[2 * i + 1] = Allpass(x(2 * i), state + 8, kAllpassLower) >> 1;
  for (int32_t i = 0; i < half; ++i) {
    out[2 * i + 1] = SplAdd(out[2 * i + 1], Allpass(x(2 * i + 1), state + 12, kAllpassUpper) >> 1) >> 15;
  }
}

}  // namespace

void WebRtcSpl_LPBy2ShortToInt(const int16_t* in, int32_t length, int32_t* out, int32_t* state) {
  LowPassBy2([in](int32_t i) { return FromShort(in[i]); }, length, out, state);
}

void WebRtcSpl_LPBy2IntToInt(const int32_t* in, int32_t length, int32_t* out, int32_t* state) {
  LowPassBy2([in](int32_t i) { return in[i]; }, length, out, state);
}

namespace {

// The second row is the first one reversed. Each sums to 32883, close to 32768, so plain integers
// come out with 15 extra fraction bits at nearly unchanged level.
constexpr int16_t kCoefficients48To32[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                               {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};

constexpr int16_t kCoefficients32To24[3][8] = {{767, -2362, 2434, 24406, 10620, -3838, 721, 90},
                                               {386, -381, -2646, 19062, 19062, -2646, -381, 386},
                                               {90, 721, -3838, 10620, 24406, 2434, -2362, 767}};

constexpr int16_t kCoefficients44To32[4][9] = {{117, -669, 2245, -6183, 26267, 13529, -3245, 845, -138},
                                               {-101, 612, -2283, 8532, 29790, -5138, 1789, -524, 91},
                                               {50, -292, 1016, -3064, 32010, 3933, -1147, 315, -53},
                                               {-156, 974, -3863, 18603, 21691, -6246, 2353, -712, 126}};

inline int32_t Dot(const int16_t* c, const int32_t* x, size_t n) {
  // Starts at half a unit for the later >> 15. With the first 48-to-32 row a constant 100 gives
  // 16384 + 3288300 = 3304684, which shifts down to 100.
  int32_t sum = 1 << 14;
  for (size_t j = 0; j < n; ++j) sum = SplAdd(sum, SplMul(c[j], x[j]));
  return sum;
}

// out1 from in1 forwards, out2 from in2 backwards, both with the same row.
inline void ResampDotProduct(const int32_t* in1, const int32_t* in2, const int16_t* row, int32_t* out1,
                             int32_t* out2) {
  int32_t sum1 = 1 << 14;
  int32_t sum2 = 1 << 14;
  for (int j = 0; j < 9; ++j) {
    sum1 = SplAdd(sum1, SplMul(row[j], in1[j]));
    sum2 = SplAdd(sum2, SplMul(row[j], in2[-j]));
  }
  *out1 = sum1;
  *out2 = sum2;
}

}  // namespace

// A block consumes 3 inputs but reads 9, so 6 samples past the last block must be readable.
void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t blocks) {
  for (size_t m = 0; m < blocks; ++m, in += 3, out += 2) {
    out[0] = Dot(kCoefficients48To32[0], in, 8);
    out[1] = Dot(kCoefficients48To32[1], in + 1, 8);
  }
}

void WebRtcSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, size_t blocks) {
  for (size_t m = 0; m < blocks; ++m, in += 4, out += 3) {
    // Written in order; a caller may let the output trail the input in one array.
    out[0] = Dot(kCoefficients32To24[0], in, 8);
    out[1] = Dot(kCoefficients32To24[1], in + 1, 8);
    out[2] = Dot(kCoefficients32To24[2], in + 2, 8);
  }
}

void WebRtcSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, size_t blocks) {
  for (size_t m = 0; m < blocks; ++m, in += 11, out += 8) {
    // The first output falls exactly on in[3] and needs no filter. The others mirror around
    // out[4], so three rows serve six outputs. A block consumes 11 inputs but reads in[0..17].
    out[0] = SplAdd(SplShiftLeft(in[3], 15), 1 << 14);
    out[4] = Dot(kCoefficients44To32[3], in + 5, 9);
    ResampDotProduct(in + 0, in + 17, kCoefficients44To32[0], &out[1], &out[7]);
    ResampDotProduct(in + 2, in + 15, kCoefficients44To32[1], &out[2], &out[6]);
    ResampDotProduct(in + 3, in + 14, kCoefficients44To32[2], &out[3], &out[5]);
  }
}

void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo16khz* state,
                                    int32_t* scratch) {
  // 48 -> 48 low-pass, 480 int16 -> 480 int32
  WebRtcSpl_LPBy2ShortToInt(in, 480, scratch + 16, state->S_48_48);
  // 48 -> 32: the block run reads 8 samples of history kept in the state.
  std::memcpy(scratch + 8, state->S_48_32, 8 * sizeof(int32_t));
  // The last 8 filtered samples become the next call's history; the old history must be copied out
  // first.
  std::memcpy(state->S_48_32, scratch + 488, 8 * sizeof(int32_t));
  WebRtcSpl_Resample48khzTo32khz(scratch + 8, scratch, 160);
  // 32 -> 16
  WebRtcSpl_DownBy2IntToShort(scratch, 320, out, state->S_32_16);
}

void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State16khzTo48khz* state,
                                    int32_t* scratch) {
  WebRtcSpl_UpBy2ShortToInt(in, 160, scratch + 16, state->S_16_32);
  // History sits at 8..15, directly before the 320 new samples at 16..335, so the FIR sees one
  // continuous run.
  std::memcpy(scratch + 8, state->S_32_24, 8 * sizeof(int32_t));
  std::memcpy(state->S_32_24, scratch + 328, 8 * sizeof(int32_t));
  WebRtcSpl_Resample32khzTo24khz(scratch + 8, scratch, 80);
  WebRtcSpl_UpBy2IntToShort(scratch, 240, out, state->S_24_48);
}

void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo8khz* state,
                                   int32_t* scratch) {
  WebRtcSpl_DownBy2ShortToInt(in, 480, scratch + 256, state->S_48_24);
  // The 240 samples at 256..495 are filtered into 16..255, since this low-pass needs separate
  // input and output.
  WebRtcSpl_LPBy2IntToInt(scratch + 256, 240, scratch + 16, state->S_24_24);
  std::memcpy(scratch + 8, state->S_24_16, 8 * sizeof(int32_t));
  std::memcpy(state->S_24_16, scratch + 248, 8 * sizeof(int32_t));
  WebRtcSpl_Resample48khzTo32khz(scratch + 8, scratch, 80);
  WebRtcSpl_DownBy2IntToShort(scratch, 160, out, state->S_16_8);
}

void WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State8khzTo48khz* state,
                                   int32_t* scratch) {
  WebRtcSpl_UpBy2ShortToInt(in, 80, scratch + 264, state->S_8_16);
  std::memcpy(scratch + 256, state->S_16_12, 8 * sizeof(int32_t));
  std::memcpy(state->S_16_12, scratch + 416, 8 * sizeof(int32_t));
  // Output starts 16 words before the input and advances 3 for every 4 read, so it never reaches
  // unread samples. It ends at 359, leaving 0..239 free for the next stage.
  WebRtcSpl_Resample32khzTo24khz(scratch + 256, scratch + 240, 40);
  WebRtcSpl_UpBy2IntToInt(scratch + 240, 120, scratch, state->S_12_24);
  WebRtcSpl_UpBy2IntToShort(scratch, 240, out, state->S_24_48);
}

// Zeroed state means silence before the first sample; call this before starting an unrelated
// stream.
void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state) { std::memset(state, 0, sizeof(*state)); }
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state) { std::memset(state, 0, sizeof(*state)); }
void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state) { std::memset(state, 0, sizeof(*state)); }
void WebRtcSpl_ResetResample8khzTo48khz(WebRtcSpl_State8khzTo48khz* state) { std::memset(state, 0, sizeof(*state)); }

}  // namespace zomirel
