// Delay estimation on binary spectra: each block brings a far-end word and a
// near-end word (bit k set when band k is above its running mean); the delay
// whose far-end words have differed least from the near-end words, smoothed
// over time, is the estimate. A histogram of candidates guards against
// jumps once an estimate stands. Also the population counts the auxiliary
// echo filter uses.
#pragma once

#include <cstdint>

namespace zomirel {

struct BinaryDelayEstimator {
  int32_t* mean_bit_counts;     // [H + 1], smoothed differing-bit counts per delay, Q9
  int32_t* far_bit_counts;      // [H], set bits of each far-end word in the history
  int32_t* bit_counts;          // [H], differing bits of the current comparison
  uint32_t* far_word_history;   // [H], newest first
  uint32_t* near_word_history;  // [L + 1], newest first
  int32_t minimum_probability;
  int32_t last_delay_probability;
  int32_t last_delay;  // -2 until a delay is accepted
  int32_t history_size;       // H = max delay + lookahead
  int32_t near_history_size;  // L + 1
  int32_t robust_validation_enabled;
  int32_t allowed_offset;
  int32_t last_candidate_delay;
  int32_t compare_delay;
  int32_t candidate_hits;
  float* histogram;  // [H + 1]
  float last_delay_histogram;
};

// Null unless max_delay and lookahead are non-negative with a sum of at
// least 2, or when an allocation fails; arrays are zeroed.
BinaryDelayEstimator* BinaryDelayEstimator_Create(int32_t max_delay, int32_t lookahead);
void BinaryDelayEstimator_Free(BinaryDelayEstimator* self);
void BinaryDelayEstimator_Init(BinaryDelayEstimator* self);
// Forgets the smoothed counts and the adaptive threshold, nothing else.
void BinaryDelayEstimator_ResetHistory(BinaryDelayEstimator* self);
// Adds one block; returns the delay estimate in blocks (-2 while none).
int32_t BinaryDelayEstimator_Process(BinaryDelayEstimator* self, uint32_t far_word, uint32_t near_word);

// *mean += (value - *mean) >> shift, the shift applied to the magnitude of a
// negative difference.
void DelayEstimator_MeanEstimator(int32_t value, int32_t shift, int32_t* mean);
int32_t DelayEstimator_BitCount(uint32_t word);
int32_t DelayEstimator_BitCountXor(uint32_t a, uint32_t b);
// Differing bits among the low 32 - shift bits (0 for a shift of 32 or more).
int32_t DelayEstimator_BitCountXorMasked(uint32_t a, uint32_t b, int32_t shift);

}  // namespace zomirel
