// Fixed-point kernels under the jitter buffer's signal processing and the
// voice activity detector. Plain functions on caller-owned arrays: none
// allocates, none keeps state except through the state arrays passed in.
//
// Notation: Qn has n fraction bits; a right shift by a negative count is a
// left shift. Arithmetic wraps at 32 bits where the fixed-point design lets
// it (the results are those of two's-complement hardware).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

// ---- Small helpers -------------------------------------------------------

inline int16_t WebRtcSpl_SatW32ToW16(int32_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

// Left shifts that bring a to its highest non-sign bit; 0 for 0.
inline int16_t WebRtcSpl_NormW32(int32_t a) {
  if (a == 0) return 0;
  uint32_t v = static_cast<uint32_t>(a < 0 ? ~a : a);
  return static_cast<int16_t>(__builtin_clz(v) - 1);
}

inline int16_t WebRtcSpl_NormU32(uint32_t a) {
  return a == 0 ? 0 : static_cast<int16_t>(__builtin_clz(a));
}

inline int16_t WebRtcSpl_NormW16(int16_t a) {
  if (a == 0) return 0;
  int32_t v = a < 0 ? ~static_cast<int32_t>(a) : a;
  if (v == 0) return 15;
  return static_cast<int16_t>(__builtin_clz(static_cast<uint32_t>(v)) - 17);
}

// 32 minus the leading zeros.
inline int16_t WebRtcSpl_GetSizeInBits(uint32_t n) {
  return n == 0 ? 0 : static_cast<int16_t>(32 - __builtin_clz(n));
}

// Wrapping 32-bit arithmetic, as the fixed-point design assumes.
inline int32_t SplAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t SplSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t SplMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t SplShiftLeft(int32_t a, int shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) << shift);
}
// Right shift by a count that may be negative (then a left shift).
inline int32_t SplShiftW32(int32_t a, int shift) {
  return shift >= 0 ? (a >> shift) : SplShiftLeft(a, -shift);
}

// ---- Dispatch --------------------------------------------------------------

using MaxAbsValueW16Fn = int16_t (*)(const int16_t*, size_t);
using MaxAbsValueW32Fn = int32_t (*)(const int32_t*, size_t);
using MaxValueW16Fn = int16_t (*)(const int16_t*, size_t);
using MaxValueW32Fn = int32_t (*)(const int32_t*, size_t);
using MinValueW16Fn = int16_t (*)(const int16_t*, size_t);
using MinValueW32Fn = int32_t (*)(const int32_t*, size_t);
using CrossCorrelationFn = void (*)(int32_t*, const int16_t*, const int16_t*, size_t, size_t, int, int);
using DownsampleFastFn = int (*)(const int16_t*, size_t, int16_t*, size_t, const int16_t*, size_t, int, size_t);
using ScaleAndAddVectorsWithRoundFn = int (*)(const int16_t*, int16_t, const int16_t*, int16_t, int, int16_t*,
                                              size_t);

// Set once by WebRtcSpl_Init; only the portable kernels exist, so they
// always name them.
extern MaxAbsValueW16Fn WebRtcSpl_MaxAbsValueW16;
extern MaxAbsValueW32Fn WebRtcSpl_MaxAbsValueW32;
extern MaxValueW16Fn WebRtcSpl_MaxValueW16;
extern MaxValueW32Fn WebRtcSpl_MaxValueW32;
extern MinValueW16Fn WebRtcSpl_MinValueW16;
extern MinValueW32Fn WebRtcSpl_MinValueW32;
extern CrossCorrelationFn WebRtcSpl_CrossCorrelation;
extern DownsampleFastFn WebRtcSpl_DownsampleFast;
extern ScaleAndAddVectorsWithRoundFn WebRtcSpl_ScaleAndAddVectorsWithRound;

// Sets the pointers above; safe from any thread, runs the setter once.
void WebRtcSpl_Init();

// ---- Fills and copies ------------------------------------------------------

void WebRtcSpl_MemSetW16(int16_t* vector, int16_t value, size_t length);
void WebRtcSpl_MemSetW32(int32_t* vector, int32_t value, size_t length);
// source[0..length) written backwards from destination_end downwards.
void WebRtcSpl_MemCpyReversedOrder(int16_t* destination_end, const int16_t* source, size_t length);
// The last samples of a vector of in_length samples.
void WebRtcSpl_CopyFromEndW16(const int16_t* in, size_t in_length, size_t samples, int16_t* out);
void WebRtcSpl_ZerosArrayW16(int16_t* vector, size_t length);
void WebRtcSpl_ZerosArrayW32(int32_t* vector, size_t length);

// ---- Minimum and maximum (length 0 is a programming error) ----------------

int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);  // -32768 counts as 32767
int32_t WebRtcSpl_MaxAbsValueW32C(const int32_t* vector, size_t length);  // at most 2147483647
int16_t WebRtcSpl_MaxValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MaxValueW32C(const int32_t* vector, size_t length);
int16_t WebRtcSpl_MinValueW16C(const int16_t* vector, size_t length);
int32_t WebRtcSpl_MinValueW32C(const int32_t* vector, size_t length);
// Index of the first extreme value.
size_t WebRtcSpl_MaxAbsIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MaxIndexW32(const int32_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW16(const int16_t* vector, size_t length);
size_t WebRtcSpl_MinIndexW32(const int32_t* vector, size_t length);

// ---- Division (a zero divisor gives the saturated value) ------------------

uint32_t WebRtcSpl_DivU32U16(uint32_t num, uint16_t den);
int32_t WebRtcSpl_DivW32W16(int32_t num, int16_t den);
int16_t WebRtcSpl_DivW32W16ResW16(int32_t num, int16_t den);
// num / den in Q31 (|num| < |den|); 0 for num 0.
int32_t WebRtcSpl_DivResultInQ31(int32_t num, int32_t den);
// num / den with den given as high and low halves (Levinson-Durbin's form).
int32_t WebRtcSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);

// ---- Vector scaling and arithmetic ----------------------------------------

void WebRtcSpl_VectorBitShiftW16(int16_t* out, size_t length, const int16_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32(int32_t* out, size_t length, const int32_t* in, int16_t right_shifts);
void WebRtcSpl_VectorBitShiftW32ToW16(int16_t* out, size_t length, const int32_t* in, int right_shifts);
void WebRtcSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, size_t length, int16_t right_shifts);
void WebRtcSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, size_t length,
                                  int16_t right_shifts);
void WebRtcSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2,
                                  int16_t gain2, int shift2, int16_t* out, size_t length);
// -1 (nothing written) for a negative shift, a null array or length 0.
int WebRtcSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                           int16_t scale2, int right_shifts, int16_t* out, size_t length);
// The window is read backwards from the given position.
void WebRtcSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* window,
                                             size_t length, int16_t right_shifts);
void WebRtcSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* window, size_t length,
                                     int16_t right_shifts);
void WebRtcSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, size_t length,
                                  int16_t right_shifts);
void WebRtcSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                       int16_t right_shifts, size_t length);
void WebRtcSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                     int16_t right_shifts, size_t length);

// ---- Products, energy and correlation -------------------------------------

int32_t WebRtcSpl_DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scaling);
int16_t WebRtcSpl_GetScalingSquare(const int16_t* vector, size_t length, size_t times);
int32_t WebRtcSpl_Energy(const int16_t* vector, size_t length, int* scaling);
void WebRtcSpl_CrossCorrelationC(int32_t* out, const int16_t* seq1, const int16_t* seq2, size_t length,
                                 size_t lags, int right_shifts, int step);
int32_t WebRtcSpl_SqrtFloor(int32_t value);

// ---- Filters (Q12 coefficients) --------------------------------------------
// None of them reads a sample in front of its buffers: every call starts from
// zero filter state.

void WebRtcSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* b, size_t taps, size_t length);
// length > 0 and taps >= 2, asserted.
void WebRtcSpl_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* a, size_t taps, size_t length);
// -1 (nothing written) when out_length or taps is 0 or the input is too short.
int WebRtcSpl_DownsampleFastC(const int16_t* in, size_t in_length, int16_t* out, size_t out_length,
                              const int16_t* coefficients, size_t taps, int factor, size_t delay);

// ---- Levinson-Durbin ------------------------------------------------------

constexpr size_t kSplLevinsonMaxOrder = 20;
// 1 with a[0..order] in Q12 and k[0..order-1] in Q15; 0 when the filter is
// unstable (a then incomplete) or the order is 0 or above the maximum.
int16_t WebRtcSpl_LevinsonDurbin(const int32_t* r, int16_t* a, int16_t* k, size_t order);

}  // namespace zomirel

namespace zomirel {

// Cross-correlation of seq1 with seq2 at `lags` lags spaced by `step`, the
// right shift chosen from the magnitudes so that the sums cannot overflow.
// Returns the shift used.
int CrossCorrelationWithAutoShift(const int16_t* seq1, const int16_t* seq2, size_t length, size_t lags,
                                  int step, int32_t* out);

}  // namespace zomirel
