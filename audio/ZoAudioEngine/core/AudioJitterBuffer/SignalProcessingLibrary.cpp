/*
 * Fixed-point vector kernels on 16 and 32 bit samples: extremes, division, scaling, correlation,
 * filtering and linear prediction. Nine of them are reached through function pointers, which
 * CrossCorrelationWithAutoShift uses for its peak searches and its correlation. The routines that
 * add up products keep the sum within 32 bits by shifting, and some pick that shift from the peak
 * of the input and hand it back, so their result means little without it. WebRtcSpl_LevinsonDurbin
 * builds on the high/low split and on WebRtcSpl_DivW32HiLow, which need normalised divisors. Apart
 * from the pointers and their once-flag, no state outlives a call.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

#include <pthread.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace zomirel {

// Only the portable kernels exist; the pointers name them from the start, so
// a call before WebRtcSpl_Init cannot reach a null pointer.
MaxAbsValueW16Fn WebRtcSpl_MaxAbsValueW16 = WebRtcSpl_MaxAbsValueW16C;
MaxAbsValueW32Fn WebRtcSpl_MaxAbsValueW32 = WebRtcSpl_MaxAbsValueW32C;
MaxValueW16Fn WebRtcSpl_MaxValueW16 = WebRtcSpl_MaxValueW16C;
MaxValueW32Fn WebRtcSpl_MaxValueW32 = WebRtcSpl_MaxValueW32C;
MinValueW16Fn WebRtcSpl_MinValueW16 = WebRtcSpl_MinValueW16C;
MinValueW32Fn WebRtcSpl_MinValueW32 = WebRtcSpl_MinValueW32C;
CrossCorrelationFn WebRtcSpl_CrossCorrelation = WebRtcSpl_CrossCorrelationC;
DownsampleFastFn WebRtcSpl_DownsampleFast = WebRtcSpl_DownsampleFastC;
ScaleAndAddVectorsWithRoundFn WebRtcSpl_ScaleAndAddVectorsWithRound = WebRtcSpl_ScaleAndAddVectorsWithRoundC;

namespace {

pthread_once_t g_spl_once = PTHREAD_ONCE_INIT;

void SetPortableKernels() {
  WebRtcSpl_MaxAbsValueW16 = WebRtcSpl_MaxAbsValueW16C;
  WebRtcSpl_MaxAbsValueW32 = WebRtcSpl_MaxAbsValueW32C;
  WebRtcSpl_MaxValueW16 = WebRtcSpl_MaxValueW16C;
  WebRtcSpl_MaxValueW32 = WebRtcSpl_MaxValueW32C;
  WebRtcSpl_MinValueW16 = WebRtcSpl_MinValueW16C;
  WebRtcSpl_MinValueW32 = WebRtcSpl_MinValueW32C;
  WebRtcSpl_CrossCorrelation = WebRtcSpl_CrossCorrelationC;
  WebRtcSpl_DownsampleFast = WebRtcSpl_DownsampleFastC;
  WebRtcSpl_ScaleAndAddVectorsWithRound = WebRtcSpl_ScaleAndAddVectorsWithRoundC;
}

// Splits a Q31 value into a high half and a low half of 15 bits.
inline void SplitHiLow(int32_t value, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(value >> 16);
  *low = static_cast<int16_t>(SplSub(value, SplShiftLeft(*hi, 16)) >> 1);
}

// The negation runs in unsigned arithmetic because -INT32_MIN has no signed 32 bit value; that one
// input comes back as INT32_MIN, still negative.
inline int32_t AbsW32(int32_t value) {
  return value >= 0 ? value : static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

}  // namespace

// pthread_once lets one thread assign the pointers while concurrent callers wait for it to finish;
// later calls do nothing.
void WebRtcSpl_Init() { pthread_once(&g_spl_once, SetPortableKernels); }

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t value, size_t length) {
  for (size_t i = 0; i < length; ++i) vector[i] = value;
}

void WebRtcSpl_MemSetW32(int32_t* vector, int32_t value, size_t length) {
  for (size_t i = 0; i < length; ++i) vector[i] = value;
}

// destination_end is the last element of the destination, not its start: source[0] lands there and
// later samples go to lower addresses.
void WebRtcSpl_MemCpyReversedOrder(int16_t* destination_end, const int16_t* source, size_t length) {
  for (size_t i = 0; i < length; ++i) *(destination_end - i) = source[i];
}

// Copies the last `samples` elements, which must not exceed in_length or the read starts before
// `in`.
void WebRtcSpl_CopyFromEndW16(const int16_t* in, size_t in_length, size_t samples, int16_t* out) {
  if (samples > 0) std::memcpy(out, in + in_length - samples, samples * sizeof(int16_t));
}

void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length) { WebRtcSpl_MemSetW16(vector, 0, length); }

void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length) { WebRtcSpl_MemSetW32(vector, 0, length); }

int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length) {
  assert(length > 0);
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    int absolute = std::abs(static_cast<int>(vector[i]));
    if (absolute > maximum) maximum = absolute;
  }
  // The magnitude of -32768 is 32768, which has no int16_t form, so it is reported as 32767.
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length) {
  assert(length > 0);
  uint32_t maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    // Negating in unsigned form gives INT32_MIN its true magnitude of 0x80000000, which the return
    // then clips to 0x7FFFFFFF.
    uint32_t absolute = vector[i] < 0 ? 0u - static_cast<uint32_t>(vector[i]) : static_cast<uint32_t>(vector[i]);
    if (absolute > maximum) maximum = absolute;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length) {
  assert(length > 0);
  int16_t maximum = -32768;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] > maximum) maximum = vector[i];
  return maximum;
}

int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length) {
  assert(length > 0);
  int32_t maximum = INT32_MIN;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] > maximum) maximum = vector[i];
  return maximum;
}

int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length) {
  assert(length > 0);
  int16_t minimum = 32767;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] < minimum) minimum = vector[i];
  return minimum;
}

int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length) {
  assert(length > 0);
  int32_t minimum = INT32_MAX;
  for (size_t i = 0; i < length; ++i)
    if (vector[i] < minimum) minimum = vector[i];
  return minimum;
}

// Unlike WebRtcSpl_MaxAbsValueW16C this compares unclipped magnitudes, so -32768 beats 32767. The
// strict comparison keeps the first of equal peaks, and an all-zero vector gives index 0.
size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length) {
  assert(length > 0);
  size_t index = 0;
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    int absolute = std::abs(static_cast<int>(vector[i]));
    if (absolute > maximum) {
      maximum = absolute;
      index = i;
    }
  }
  return index;
}

size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length) {
  assert(length > 0);
  size_t index = 0;
  int16_t maximum = -32768;
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) {
      maximum = vector[i];
      index = i;
    }
  }
  return index;
}

size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length) {
  assert(length > 0);
  size_t index = 0;
  int32_t maximum = INT32_MIN;
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > maximum) {
      maximum = vector[i];
      index = i;
    }
  }
  return index;
}

size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length) {
  assert(length > 0);
  size_t index = 0;
  int16_t minimum = 32767;
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) {
      minimum = vector[i];
      index = i;
    }
  }
  return index;
}

size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length) {
  assert(length > 0);
  size_t index = 0;
  int32_t minimum = INT32_MAX;
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] < minimum) {
      minimum = vector[i];
      index = i;
    }
  }
  return index;
}

uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den) { return den != 0 ? num / den : 0xFFFFFFFFu; }

int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFFFFFF;
  if (num == INT32_MIN && den == -1) return INT32_MIN;  // wraps, as the hardware quotient does
  return num / den;
}

// The quotient is cut to its low 16 bits, not clamped: 40000 / 1 comes back as -25536. Callers
// must know that the result fits.
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 0x7FFF;
  return static_cast<int16_t>(WebRtcSpl_DivW32W16(num, den));
}

// Binary long division that yields one quotient bit per round, 31 in all. The magnitude of num
// must be below that of den, since the result is a fraction in Q31. For 1 / 2 the first round
// doubles 1 to 2, subtracts 2 and sets a bit, and the other 30 rounds shift it up to 0x40000000,
// which is 0.5.
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den) {
  if (num == 0) return 0;
  int change_sign = 0;
  int32_t l_num = num;
  int32_t l_den = den;
  if (num < 0) {
    ++change_sign;
    l_num = SplSub(0, num);
  }
  if (den < 0) {
    ++change_sign;
    l_den = SplSub(0, den);
  }
  int32_t div = 0;
  for (int k = 31; k > 0; --k) {
    div = SplShiftLeft(div, 1);
    l_num = SplShiftLeft(l_num, 1);
    if (l_num >= l_den) {
      l_num = SplSub(l_num, l_den);
      div = SplAdd(div, 1);
    }
  }
  // The division ran on magnitudes; two negative operands count to 2 and cancel, so only a single
  // negative one flips the sign.
  return change_sign == 1 ? SplSub(0, div) : div;
}

// Divides two Q31 values by multiplying num with a refined reciprocal of den. den must be
// normalised, with den_hi at least 16384: then the first estimate is at most 0x1FFFFFFF / 16384 =
// 32767, while a smaller den_hi would overflow its 16 bits. Example: 0x20000000 / 0x40000000 gives
// 1073741816, just 8 below an exact 0.5.
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // 1 / den_hi in Q14, refined by one Newton step with the low half.
  int16_t approx = static_cast<int16_t>(WebRtcSpl_DivW32W16(0x1FFFFFFF, den_hi));
  int32_t tmp = SplAdd(SplShiftLeft(den_hi * approx, 1), SplShiftLeft((den_low * approx) >> 15, 1));
  tmp = SplSub(0x7FFFFFFF, tmp);  // 2 - den * approx, Q30
  int16_t tmp_hi;
  int16_t tmp_low;
  SplitHiLow(tmp, &tmp_hi, &tmp_low);
  tmp = SplShiftLeft(SplAdd(tmp_hi * approx, (tmp_low * approx) >> 15), 1);  // 1 / den, Q29
  int16_t num_hi;
  int16_t num_low;
  SplitHiLow(num, &num_hi, &num_low);
  SplitHiLow(tmp, &tmp_hi, &tmp_low);
  // The product is built from 16 bit halves; low times low is dropped because it lies below the
  // precision kept.
  tmp = SplAdd(SplAdd(num_hi * tmp_hi, (num_hi * tmp_low) >> 15), (num_low * tmp_hi) >> 15);
  return SplShiftLeft(tmp, 3);  // Q31
}

void WebRtcSpl_VectorBitShiftW16(int16_t* out, size_t length, const int16_t* in, int16_t right_shifts) {
  if (right_shifts > 0) {
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>(in[i] >> right_shifts);
  } else {
    // Zero or negative counts shift left. The result is truncated to 16 bits, so large samples
    // wrap instead of saturating.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>(SplShiftLeft(in[i], -right_shifts));
  }
}

void WebRtcSpl_VectorBitShiftW32(int32_t* out, size_t length, const int32_t* in, int16_t right_shifts) {
  if (right_shifts > 0) {
    for (size_t i = 0; i < length; ++i) out[i] = in[i] >> right_shifts;
  } else {
    for (size_t i = 0; i < length; ++i) out[i] = SplShiftLeft(in[i], -right_shifts);
  }
}

void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in, int right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = WebRtcSpl_SatW32ToW16(SplShiftW32(in[i], right_shifts));
}

// Keeps the low 16 bits of the scaled product. A sample of 20000 with gain 16384 and shift 13
// makes 40000 and wraps to -25536, where WebRtcSpl_ScaleVectorWithSat gives 32767.
void WebRtcSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, size_t length, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in[i] * gain) >> right_shifts);
}

void WebRtcSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, size_t length,
                                  int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = WebRtcSpl_SatW32ToW16((in[i] * gain) >> right_shifts);
}

void WebRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2,
                                  int16_t gain2, int shift2, int16_t* out, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Both scaled terms are cut to 16 bits before the addition and the sum is cut again, so the
    // gains and shifts must leave headroom.
    out[i] = static_cast<int16_t>(static_cast<int16_t>((gain1 * in1[i]) >> shift1) +
                                  static_cast<int16_t>((gain2 * in2[i]) >> shift2));
  }
}

int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                           int16_t scale2, int right_shifts, int16_t* out, size_t length) {
  if (in1 == nullptr || in2 == nullptr || out == nullptr || length == 0 || right_shifts < 0) return -1;
  // Half of the divisor, so the shift rounds to nearest: 8192 for a shift of 14. Shifting back
  // down by one, rather than using right_shifts - 1, makes a shift of 0 yield 0.
  const int32_t round_value = (1 << right_shifts) >> 1;
  for (size_t i = 0; i < length; ++i) {
    int32_t sum = SplAdd(SplAdd(in1[i] * scale1, in2[i] * scale2), round_value);
    out[i] = static_cast<int16_t>(sum >> right_shifts);
  }
  return 0;
}

// `window` points at the last window element used and is read backwards, so its (length - 1)
// predecessors must be valid.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* window,
                                             size_t length, int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in[i] * *(window - i)) >> right_shifts);
}

void WebRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* window, size_t length,
                                     int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in[i] * window[i]) >> right_shifts);
}

void WebRtcSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, size_t length,
                                  int16_t right_shifts) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<int16_t>((in1[i] + in2[i]) >> right_shifts);
}

// Adds the transformed input onto what `out` already holds, so `out` must be filled beforehand;
// WebRtcSpl_AffineTransformVector overwrites it instead.
void WebRtcSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                       int16_t right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(out[i] + static_cast<int16_t>(SplAdd(in[i] * gain, add_constant) >> right_shifts));
  }
}

void WebRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                     int16_t right_shifts, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(SplAdd(in[i] * gain, add_constant) >> right_shifts);
  }
}

// Each product is shifted before it is added. That protects the running sum from overflow at the
// cost of the low bits, and the true dot product is about the result times 2^scaling.
int32_t WebRtcSpl_DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scaling) {
  int32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = SplAdd(sum, (a[i] * b[i]) >> scaling);
  return sum;
}

// Finds the right shift at which `times` squares of the largest sample still add up within 31
// bits. nbits is the growth the additions can cause and t the headroom of one square. For a peak
// of 32767 and 4 terms, nbits is 3 and t is 1, so the shift is 2; a quiet vector has more headroom
// than growth and gets 0.
int16_t WebRtcSpl_GetScalingSquare(const int16_t* vector, size_t length, size_t times) {
  const int16_t nbits = WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(times));
  // The largest magnitude; -32768 counts as 32768 so that its square is
  // scaled like every other.
  int32_t smax = 0;
  for (size_t i = 0; i < length; ++i) {
    int32_t magnitude = vector[i] < 0 ? -static_cast<int32_t>(vector[i]) : vector[i];
    if (magnitude > smax) smax = magnitude;
  }
  if (smax == 0) return 0;
  const int16_t t = WebRtcSpl_NormW32(SplMul(smax, smax));
  return t > nbits ? 0 : static_cast<int16_t>(nbits - t);
}

// The caller has to keep *scaling with the result: the real energy is about energy * 2^scaling,
// and two energies compare only after being brought to the same scaling.
int32_t WebRtcSpl_Energy(const int16_t* vector, size_t length, int* scaling) {
  const int shift = WebRtcSpl_GetScalingSquare(vector, length, length);
  int32_t energy = 0;
  for (size_t i = 0; i < length; ++i) energy = SplAdd(energy, (vector[i] * vector[i]) >> shift);
  *scaling = shift;
  return energy;
}

void WebRtcSpl_CrossCorrelationC(int32_t* out, const int16_t* seq1, const int16_t* seq2, size_t length,
                                 size_t lags, int right_shifts, int step) {
  for (size_t k = 0; k < lags; ++k) {
    int32_t corr = 0;
    for (size_t j = 0; j < length; ++j) corr = SplAdd(corr, (seq1[j] * seq2[j]) >> right_shifts);
    // Lag k thus compares seq1 with seq2 + k * step; a negative step walks towards lower
    // addresses, which must be readable.
    seq2 += step;
    out[k] = corr;
  }
}

// Correlates with a shift chosen from the input peaks and returns that shift, which applies to all
// lags alike. length and lags must be at least 1, as length is a divisor below.
int CrossCorrelationWithAutoShift(const int16_t* seq1, const int16_t* seq2, size_t length, size_t lags,
                                  int step, int32_t* out) {
  const int16_t max_1 = WebRtcSpl_MaxAbsValueW16(seq1, length);
  // The part of seq2 the lags touch.
  const ptrdiff_t span = static_cast<ptrdiff_t>(step) * static_cast<ptrdiff_t>(lags - 1);
  // With a negative step the later lags read before seq2, so the peak search must start there:
  // step -1 and 5 lags give a span of -4 and cover length + 4 samples from seq2 - 4.
  const int16_t* seq2_start = span < 0 ? seq2 + span : seq2;
  const size_t seq2_length = length + static_cast<size_t>(span < 0 ? -span : span);
  const int16_t max_2 = WebRtcSpl_MaxAbsValueW16(seq2_start, seq2_length);
  // The sum of `length` products of at most max_1 * max_2 must fit in 31 bits.
  const int64_t factor = (static_cast<int64_t>(max_1) * max_2) / (INT32_MAX / static_cast<int64_t>(length));
  // The shift is the bit width of factor. For two full-scale peaks of 32767 and length 240, factor
  // is 1073676289 / 8947848 = 119, seven bits wide, so each product is shifted by 7.
  const int scaling = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(static_cast<int32_t>(factor));
  WebRtcSpl_CrossCorrelation(out, seq1, seq2, length, lags, scaling, step);
  return scaling;
}

// Finds the root bit by bit from the top, with `root` holding twice the result so far. For 10, the
// trial 4 fits at n = 1 and leaves 6 with root 4; the trial 5 fits at n = 0 and makes root 6, so 3
// is returned. Negative input fails all trials and gives 0.
int32_t WebRtcSpl_SqrtFloor(int32_t value) {
  int32_t root = 0;
  for (int n = 15; n >= 0; --n) {
    const int32_t trial = (root + (1 << n)) << n;
    if (value >= trial) {
      value -= trial;
      root |= 2 << n;
    }
  }
  return root >> 1;
}

namespace {

// The Q12 sum, saturated before the rounding shift.
inline int16_t RoundQ12(int32_t sum) {
  // This bound is 32767 * 4096 + 2047, the largest sum that still rounds to 32767; one more would
  // round up to 32768 and wrap negative.
  if (sum > 134215679) sum = 134215679;
  if (sum < -134217728) sum = -134217728;
  return static_cast<int16_t>((sum + 2048) >> 12);
}

}  // namespace

// Samples before in[0] count as zero, so the first taps - 1 outputs use fewer terms. `out` must
// not overlap `in`, because later outputs read earlier inputs again.
void WebRtcSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* b, size_t taps, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int32_t sum = 0;
    const size_t terms = taps < i + 1 ? taps : i + 1;
    for (size_t j = 0; j < terms; ++j) sum = SplAdd(sum, b[j] * in[i - j]);
    out[i] = RoundQ12(sum);
  }
}

void WebRtcSpl_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* a, size_t taps, size_t length) {
  assert(length > 0 && "data_length > 0");
  assert(taps > 1 && "coefficients_length > 1");
  for (size_t i = 0; i < length; ++i) {
    int32_t sum = 0;
    const size_t last = taps - 1 < i ? taps - 1 : i;
    // The recursion feeds on outputs already rounded in this call and starts from silence. With a
    // = {4096, -2048}, the input 1000, 0 gives 1000, 500.
    for (size_t j = last; j > 0; --j) sum = SplAdd(sum, a[j] * out[i - j]);
    out[i] = RoundQ12(SplSub(a[0] * in[i], sum));
  }
}

int WebRtcSpl_DownsampleFastC(const int16_t* in, size_t in_length, int16_t* out, size_t out_length,
                              const int16_t* coefficients, size_t taps, int factor, size_t delay) {
  // An empty output must be turned away first, since out_length - 1 below would wrap around.
  if (out_length == 0 || taps == 0) return -1;
  // One past the last input index an output is centred on: delay 3, factor 4 and 40 outputs need 3
  // + 4 * 39 + 1 = 160 input samples.
  const size_t end = delay + static_cast<size_t>(factor) * (out_length - 1) + 1;
  if (in_length < end) return -1;
  for (size_t i = delay, k = 0; i < end; i += static_cast<size_t>(factor), ++k) {
    int32_t sum = 2048;  // 0.5 in Q12
    // The j <= i limit stops the filter at the start of `in`, so nothing before it is read and a
    // short delay just uses fewer taps.
    for (size_t j = 0; j < taps && j <= i; ++j) {
      if (i - j >= in_length) continue;
      sum = SplAdd(sum, coefficients[j] * in[i - j]);
    }
    out[k] = WebRtcSpl_SatW32ToW16(sum >> 12);
  }
  return 0;
}

// Solves for prediction coefficients by raising the order one step at a time. It reads r[0..order]
// with r[0] positive, and fills a[0..order] in Q12 and k[0..order - 1] in Q15. A return of 0 means
// an unusable order or an unstable filter; `a` is then untouched, though `k` may be partly
// written. For order 1, r = {0x40000000, 0x20000000} gives k[0] = -16384 and a[1] = -2048, both
// -0.5.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, size_t order) {
  int16_t r_hi[kSplLevinsonMaxOrder + 1];
  int16_t r_low[kSplLevinsonMaxOrder + 1];
  int16_t a_hi[kSplLevinsonMaxOrder + 1];
  int16_t a_low[kSplLevinsonMaxOrder + 1];
  int16_t a_upd_hi[kSplLevinsonMaxOrder + 1];
  int16_t a_upd_low[kSplLevinsonMaxOrder + 1];
  int16_t k_hi;
  int16_t k_low;
  int16_t alpha_hi;
  int16_t alpha_low;
  int16_t tmp_hi;
  int16_t tmp_low;
  if (order == 0 || order > kSplLevinsonMaxOrder) return 0;  // no room for it

  // The autocorrelation shifted up as far as R[0] allows, in high/low halves.
  int16_t norm = WebRtcSpl_NormW32(r[0]);
  for (size_t i = 0; i <= order; ++i) SplitHiLow(SplShiftLeft(r[i], norm), &r_hi[i], &r_low[i]);

  // K = A[1] = -R[1] / R[0]
  int32_t t2 = SplShiftLeft(r[1], norm);
  int32_t t3 = AbsW32(t2);
  int32_t t1 = WebRtcSpl_DivW32HiLow(t3, r_hi[0], r_low[0]);
  if (t2 > 0) t1 = SplSub(0, t1);
  SplitHiLow(t1, &k_hi, &k_low);
  k[0] = k_hi;
  // Coefficients can exceed 1 in magnitude even when the reflection coefficients do not; Q27
  // leaves room up to 16.
  t1 >>= 4;  // A[1] in Q27
  SplitHiLow(t1, &a_hi[1], &a_low[1]);

  // Alpha = R[0] * (1 - K^2)
  t1 = SplShiftLeft(SplAdd((k_hi * k_low) >> 14, k_hi * k_hi), 1);
  t1 = AbsW32(t1);
  t1 = SplSub(0x7FFFFFFF, t1);
  SplitHiLow(t1, &tmp_hi, &tmp_low);
  t1 = SplShiftLeft(SplAdd(SplAdd(r_hi[0] * tmp_hi, (r_hi[0] * tmp_low) >> 15), (r_low[0] * tmp_hi) >> 15), 1);
  // Alpha shrinks with each order, so it is kept normalised for WebRtcSpl_DivW32HiLow, and
  // alpha_exp remembers the total shift.
  int16_t alpha_exp = WebRtcSpl_NormW32(t1);
  t1 = SplShiftLeft(t1, alpha_exp);
  SplitHiLow(t1, &alpha_hi, &alpha_low);

  for (size_t i = 2; i <= order; ++i) {
    // R[i] + sum of R[j] * A[i - j], Q31
    t1 = 0;
    for (size_t j = 1; j < i; ++j) {
      int32_t term = SplAdd(SplShiftLeft(r_hi[j] * a_hi[i - j], 1),
                            SplShiftLeft(SplAdd((r_hi[j] * a_low[i - j]) >> 15, (r_low[j] * a_hi[i - j]) >> 15), 1));
      t1 = SplAdd(t1, term);
    }
    // The products of Q31 and Q27 values summed above are in Q27; this brings them to Q31 so that
    // R[i] can be added.
    t1 = SplShiftLeft(t1, 4);
    t1 = SplAdd(t1, SplAdd(SplShiftLeft(r_hi[i], 16), SplShiftLeft(r_low[i], 1)));

    // K = -t1 / Alpha
    t2 = AbsW32(t1);
    t3 = WebRtcSpl_DivW32HiLow(t2, alpha_hi, alpha_low);
    if (t1 > 0) t3 = SplSub(0, t3);

    // Undo Alpha's normalisation, saturating.
    norm = WebRtcSpl_NormW32(t3);
    // The divisor was 2^alpha_exp too large, which left K too small by the same factor. If K lacks
    // the headroom to be shifted back it is pinned to full scale, which the limit on k_hi then
    // rejects.
    if (alpha_exp <= norm || t3 == 0) {
      t3 = SplShiftLeft(t3, alpha_exp);
    } else {
      t3 = t3 > 0 ? INT32_MAX : INT32_MIN;
    }
    SplitHiLow(t3, &k_hi, &k_low);
    k[i - 1] = k_hi;
    if (std::abs(static_cast<int32_t>(k_hi)) > 32750) return 0;  // unstable

    // Anew[j] = A[j] + K * A[i - j], Anew[i] = K
    for (size_t j = 1; j < i; ++j) {
      t1 = SplAdd(SplShiftLeft(a_hi[j], 16), SplShiftLeft(a_low[j], 1));
      t1 = SplAdd(t1, SplShiftLeft(SplAdd(SplAdd(k_hi * a_hi[i - j], (k_hi * a_low[i - j]) >> 15),
                                          (k_low * a_hi[i - j]) >> 15),
                                   1));
      // Results go to a separate array because the update for j also needs the old A[i - j];
      // writing in place would spoil its mirror partner.
      SplitHiLow(t1, &a_upd_hi[j], &a_upd_low[j]);
    }
    t3 >>= 4;  // K in Q27
    SplitHiLow(t3, &a_upd_hi[i], &a_upd_low[i]);

    // Alpha = Alpha * (1 - K^2)
    t1 = SplShiftLeft(SplAdd((k_hi * k_low) >> 14, k_hi * k_hi), 1);
    t1 = AbsW32(t1);
    t1 = SplSub(0x7FFFFFFF, t1);
    SplitHiLow(t1, &tmp_hi, &tmp_low);
    t1 = SplShiftLeft(
        SplAdd(SplAdd(alpha_hi * tmp_hi, (alpha_hi * tmp_low) >> 15), (alpha_low * tmp_hi) >> 15), 1);
    norm = WebRtcSpl_NormW32(t1);
    t1 = SplShiftLeft(t1, norm);
    SplitHiLow(t1, &alpha_hi, &alpha_low);
    // The shifts add up, since the new Alpha was computed from one that was already normalised.
    alpha_exp = static_cast<int16_t>(alpha_exp + norm);

    for (size_t j = 1; j <= i; ++j) {
      a_hi[j] = a_upd_hi[j];
      a_low[j] = a_upd_low[j];
    }
  }

  // A[0] = 1.0; A[1..order] from Q27 to Q12 with rounding.
  a[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    t1 = SplAdd(SplShiftLeft(a_hi[i], 16), SplShiftLeft(a_low[i], 1));
    // Doubling gives Q28, and dropping 16 bits gives Q12, with 32768 as the rounding half. A
    // coefficient of 0.5 is 67108864 in Q27, doubles to 134217728 and ends as 2048.
    a[i] = static_cast<int16_t>(SplAdd(SplShiftLeft(t1, 1), 32768) >> 16);
  }
  return 1;
}

}  // namespace zomirel
