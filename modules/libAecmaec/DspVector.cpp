/*
 * Searches 16-bit and 32-bit vectors for extremes and sorts doubles in place. The index searches
 * share one template that takes a comparison; the value searches call an index search and read the
 * element it found, turning index -1 into a sentinel. The magnitude searches keep loops of their
 * own, because their result can exceed the element type and has to be capped.
 */
#include "modules/libAecmaec/DspVector.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace zomirel {
namespace {

// Index of the first element that `better` prefers over all earlier ones.
template <typename T, typename Better>
int32_t FirstIndexOf(const T* vector, int32_t length, Better better) {
  if (vector == nullptr || length < 1) return -1;
  int32_t index = 0;
  // The comparisons passed in are strict, so an equal later element does not replace index: {3, 7,
  // 7} gives 1.
  for (int32_t i = 1; i < length; ++i)
    if (better(vector[i], vector[index])) index = i;
  return index;
}

}  // namespace

int16_t Dsp_MaxAbsInt16(const int16_t* vector, int32_t length) {
  if (vector == nullptr || length < 1) return -1;
  int32_t maximum = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Widened first, so that -32768 becomes 32768, which int16_t cannot hold; the return caps it.
    const int32_t magnitude = std::abs(static_cast<int32_t>(vector[i]));
    if (magnitude > maximum) maximum = magnitude;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

int32_t Dsp_MaxAbsInt32(const int32_t* vector, int32_t length) {
  if (vector == nullptr || length < 1) return -1;
  uint32_t maximum = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Negated in 64 bits because -INT32_MIN overflows int32_t; the result 2147483648 still fits
    // uint32_t.
    const int64_t v = vector[i];
    const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
    if (magnitude > maximum) maximum = magnitude;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

int16_t Dsp_MaxInt16(const int16_t* vector, int32_t length) {
  const int32_t i = Dsp_MaxIndexInt16(vector, length);
  return i < 0 ? std::numeric_limits<int16_t>::min() : vector[i];
}

int32_t Dsp_MaxInt32(const int32_t* vector, int32_t length) {
  const int32_t i = Dsp_MaxIndexInt32(vector, length);
  return i < 0 ? std::numeric_limits<int32_t>::min() : vector[i];
}

int16_t Dsp_MinInt16(const int16_t* vector, int32_t length) {
  const int32_t i = Dsp_MinIndexInt16(vector, length);
  return i < 0 ? std::numeric_limits<int16_t>::max() : vector[i];
}

int32_t Dsp_MinInt32(const int32_t* vector, int32_t length) {
  const int32_t i = Dsp_MinIndexInt32(vector, length);
  return i < 0 ? std::numeric_limits<int32_t>::max() : vector[i];
}

int32_t Dsp_MaxAbsIndexInt16(const int16_t* vector, int32_t length) {
  return FirstIndexOf(vector, length, [](int16_t a, int16_t b) {
    // Compared without a cap, so -32768 beats an earlier 32767 here, although Dsp_MaxAbsInt16
    // reports 32767 for either.
    return std::abs(static_cast<int32_t>(a)) > std::abs(static_cast<int32_t>(b));
  });
}

int32_t Dsp_MaxIndexInt16(const int16_t* vector, int32_t length) {
  return FirstIndexOf(vector, length, [](int16_t a, int16_t b) { return a > b; });
}

int32_t Dsp_MaxIndexInt32(const int32_t* vector, int32_t length) {
  return FirstIndexOf(vector, length, [](int32_t a, int32_t b) { return a > b; });
}

int32_t Dsp_MinIndexInt16(const int16_t* vector, int32_t length) {
  return FirstIndexOf(vector, length, [](int16_t a, int16_t b) { return a < b; });
}

int32_t Dsp_MinIndexInt32(const int32_t* vector, int32_t length) {
  return FirstIndexOf(vector, length, [](int32_t a, int32_t b) { return a < b; });
}

int32_t Dsp_BubbleSortDouble(double* values, int32_t count) {
  if (values == nullptr || count < 2) return 0;
  int32_t passes = 0;
  int32_t unsorted = count;  // the tail past this is in place
  bool swapped = true;
  // The pass that finds nothing to swap ends the loop and is counted too: {3, 1, 2} is in order
  // after one pass and returns 2.
  while (swapped) {
    swapped = false;
    ++passes;
    for (int32_t i = 1; i < unsorted; ++i) {
      if (values[i - 1] > values[i]) {
        std::swap(values[i - 1], values[i]);
        swapped = true;
      }
    }
    --unsorted;
  }
  return passes;
}

}  // namespace zomirel
