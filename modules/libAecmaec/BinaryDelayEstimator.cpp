/*
 * Finds the lag at which 32-bit near-end words best match earlier far-end words. Each block is
 * pushed into the histories, the differing bits are counted at every lag and smoothed into a mean
 * per lag, and the lag with the lowest mean becomes the candidate. It replaces the delay in use
 * only when the valley between best and worst mean is deep enough and, with robust validation on,
 * a histogram of past candidates supports it. Creation only allocates, so Init must run before the
 * first Process call.
 */
#include "modules/libAecmaec/BinaryDelayEstimator.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace zomirel {
namespace {

// Counts in Q9: 32 differing bits at most.
constexpr int32_t kMaxBitCountsQ9 = 32 << 9;
// 10240, below the search's starting value of 16384, so untouched means still yield a candidate,
// lag 0.
constexpr int32_t kInitialMeanQ9 = 20 << 9;
// Smoothing: 13 right shifts for an empty far-end word, fewer the more bits
// it carries.
constexpr int32_t kShiftsAtZero = 13;
constexpr int32_t kShiftsLinearSlope = 3;
constexpr int32_t kProbabilityOffset = 1024;      // 2 in Q9
constexpr int32_t kProbabilityLowerLimit = 8704;  // 17 in Q9
constexpr int32_t kProbabilityMinSpread = 2816;   // 5.5 in Q9

constexpr float kHistogramMax = 3000.0f;
constexpr float kLastHistogramMax = 250.0f;
constexpr float kMinHistogramThreshold = 1.5f;
constexpr int32_t kMinRequiredHits = 10;
constexpr int32_t kMaxHitsWhenPossiblyNonCausal = 10;
constexpr int32_t kMaxHitsWhenPossiblyCausal = 1000;
// Turns a Q9 bit count into a share of 32 bits: 32 << 9 = 16384 becomes 1.0.
constexpr float kQ14Scaling = 1.0f / (1 << 14);
constexpr float kFractionSlope = 0.05f;
constexpr float kMinFractionWhenPossiblyCausal = 0.5f;
constexpr float kMinFractionWhenPossiblyNonCausal = 0.25f;

template <typename T>
T* Zeroed(int32_t count) {
  // Memory from calloc, so it has to be released with std::free as BinaryDelayEstimator_Free does;
  // the result is null on failure.
  return static_cast<T*>(std::calloc(static_cast<size_t>(count), sizeof(T)));
}

// Raises the candidate's bin by the valley depth, lowers the bins around
// the last accepted delay (slowly while the candidate is new) and all
// others by the depth; none goes below 0.
void UpdateHistogram(BinaryDelayEstimator* self, int32_t candidate, int32_t valley_depth_q9, int32_t best_q9) {
  const float valley_depth = static_cast<float>(valley_depth_q9) * kQ14Scaling;
  float decrease_in_last_set = valley_depth;
  const int32_t max_hits_for_slow_change =
      candidate < self->last_delay ? kMaxHitsWhenPossiblyNonCausal : kMaxHitsWhenPossiblyCausal;
  // Hits count consecutive blocks with the same candidate; one block with another candidate starts
  // the count over.
  if (candidate != self->last_candidate_delay) {
    self->candidate_hits = 0;
    self->last_candidate_delay = candidate;
  }
  self->candidate_hits++;
  self->histogram[candidate] += valley_depth;
  if (self->histogram[candidate] > kHistogramMax) self->histogram[candidate] = kHistogramMax;
  if (self->candidate_hits < max_hits_for_slow_change) {
    // While the candidate is new, the old bins lose only the amount by which the delay in use is
    // worse than the best: means of 5632 and 5120 give 512 / 16384 = 0.03125. A delay that still
    // matches nearly as well therefore fades slowly.
    decrease_in_last_set = static_cast<float>(self->mean_bit_counts[self->compare_delay] - best_q9) * kQ14Scaling;
  }
  for (int32_t i = 0; i < self->history_size; ++i) {
    // Before the first accepted delay last_delay is -2, so this range ends at -1 and matches no
    // bin.
    const bool in_last_set = i >= self->last_delay - 2 && i <= self->last_delay + 1 && i != candidate;
    const bool in_candidate_set = i >= candidate - 2 && i <= candidate + 1;
    if (in_last_set) {
      self->histogram[i] -= decrease_in_last_set;
    } else if (!in_candidate_set) {
      self->histogram[i] -= valley_depth;
    }
    if (self->histogram[i] < 0.0f) self->histogram[i] = 0.0f;
  }
}

// The candidate's bin against a share of the bin of the delay in use; the
// share is smaller the further the candidate lies after it (at least 0.5),
// and larger before it (at most 1).
bool HistogramValid(const BinaryDelayEstimator* self, int32_t candidate) {
  float fraction = 1.0f;
  float threshold = self->histogram[self->compare_delay];
  const int32_t difference = candidate - self->last_delay;
  if (difference > self->allowed_offset) {
    // With allowed_offset 0, a candidate 6 blocks later needs 0.7 of the bin in use; from 10
    // blocks on it is 0.5.
    fraction = 1.0f - kFractionSlope * static_cast<float>(difference - self->allowed_offset);
    if (fraction < kMinFractionWhenPossiblyCausal) fraction = kMinFractionWhenPossiblyCausal;
  } else if (difference < 0) {
    // difference is negative here, so the share grows with distance: -4 gives 0.25 + 0.2 = 0.45,
    // and -15 reaches 1.
    fraction = kMinFractionWhenPossiblyNonCausal - kFractionSlope * static_cast<float>(difference);
    if (fraction > 1.0f) fraction = 1.0f;
  }
  threshold *= fraction;
  // Without this floor, a bin in use that has faded to 0 would let any candidate pass the height
  // test.
  if (threshold < kMinHistogramThreshold) threshold = kMinHistogramThreshold;
  return self->histogram[candidate] >= threshold && self->candidate_hits > kMinRequiredHits;
}

}  // namespace

void DelayEstimator_MeanEstimator(int32_t value, int32_t shift, int32_t* mean) {
  int32_t difference = value - *mean;
  // Shifts the magnitude, because a right shift of a negative number rounds down and would bias
  // the mean: -10 with shift 3 moves it by -1, not -2. Differences smaller than 2^shift leave the
  // mean unchanged.
  difference = difference < 0 ? -((-difference) >> shift) : difference >> shift;
  *mean += difference;
}

int32_t DelayEstimator_BitCount(uint32_t word) { return std::popcount(word); }

int32_t DelayEstimator_BitCountXor(uint32_t a, uint32_t b) { return std::popcount(a ^ b); }

int32_t DelayEstimator_BitCountXorMasked(uint32_t a, uint32_t b, int32_t shift) {
  // Shifting a 32-bit value by 32 or more is undefined, so that case returns before the mask is
  // built. A shift of 8 leaves the low 24 bits to compare.
  if (shift >= 32) return 0;
  if (shift < 0) shift = 0;
  return std::popcount((a ^ b) & (0xFFFFFFFFu >> shift));
}

BinaryDelayEstimator* BinaryDelayEstimator_Create(int32_t max_delay, int32_t lookahead) {
  if (max_delay < 0 || lookahead < 0 || max_delay + lookahead < 2) return nullptr;
  auto* self = Zeroed<BinaryDelayEstimator>(1);
  if (self == nullptr) return nullptr;
  const int32_t history = max_delay + lookahead;
  self->history_size = history;
  self->near_history_size = lookahead + 1;
  // The means and the histogram have one entry more than there are lags; compare_delay points at
  // it until a delay has been accepted.
  self->mean_bit_counts = Zeroed<int32_t>(history + 1);
  self->far_bit_counts = Zeroed<int32_t>(history);
  self->bit_counts = Zeroed<int32_t>(history);
  self->far_word_history = Zeroed<uint32_t>(history);
  self->near_word_history = Zeroed<uint32_t>(lookahead + 1);
  self->histogram = Zeroed<float>(history + 1);
  if (self->mean_bit_counts == nullptr || self->far_bit_counts == nullptr || self->bit_counts == nullptr ||
      self->far_word_history == nullptr || self->near_word_history == nullptr || self->histogram == nullptr) {
    // Works on a partly built object: the struct was zeroed, and freeing a null pointer does
    // nothing.
    BinaryDelayEstimator_Free(self);
    return nullptr;
  }
  return self;
}

void BinaryDelayEstimator_Free(BinaryDelayEstimator* self) {
  if (self == nullptr) return;
  std::free(self->mean_bit_counts);
  std::free(self->far_bit_counts);
  std::free(self->bit_counts);
  std::free(self->far_word_history);
  std::free(self->near_word_history);
  std::free(self->histogram);
  std::free(self);
}

void BinaryDelayEstimator_Init(BinaryDelayEstimator* self) {
  const int32_t h = self->history_size;
  std::memset(self->bit_counts, 0, sizeof(int32_t) * static_cast<size_t>(h));
  std::memset(self->far_bit_counts, 0, sizeof(int32_t) * static_cast<size_t>(h));
  std::memset(self->far_word_history, 0, sizeof(uint32_t) * static_cast<size_t>(h));
  std::memset(self->near_word_history, 0, sizeof(uint32_t) * static_cast<size_t>(self->near_history_size));
  for (int32_t i = 0; i <= h; ++i) {
    self->mean_bit_counts[i] = kInitialMeanQ9;
    self->histogram[i] = 0.0f;
  }
  self->minimum_probability = kMaxBitCountsQ9;
  self->last_delay_probability = kMaxBitCountsQ9;
  // Negative means that no delay has been found yet, and Process returns this value as it is.
  self->last_delay = -2;
  self->robust_validation_enabled = 1;
  self->allowed_offset = 0;
  self->last_candidate_delay = -2;
  self->compare_delay = h;
  self->candidate_hits = 0;
  self->last_delay_histogram = 0.0f;
}

// Restarts only the means and the probability limit; the word histories, the histogram and the
// accepted delay stay.
void BinaryDelayEstimator_ResetHistory(BinaryDelayEstimator* self) {
  for (int32_t i = 0; i <= self->history_size; ++i) self->mean_bit_counts[i] = kInitialMeanQ9;
  self->minimum_probability = kMaxBitCountsQ9;
}

int32_t BinaryDelayEstimator_Process(BinaryDelayEstimator* self, uint32_t far_word, uint32_t near_word) {
  const int32_t h = self->history_size;
  // Index i holds the far-end word from i blocks ago. Create demands at least two entries, so h -
  // 1 is positive.
  std::memmove(self->far_word_history + 1, self->far_word_history, sizeof(uint32_t) * static_cast<size_t>(h - 1));
  std::memmove(self->far_bit_counts + 1, self->far_bit_counts, sizeof(int32_t) * static_cast<size_t>(h - 1));
  self->far_word_history[0] = far_word;
  self->far_bit_counts[0] = DelayEstimator_BitCount(far_word);

  if (self->near_history_size > 1) {
    // With lookahead the near end is compared as it was L blocks ago.
    std::memmove(self->near_word_history + 1, self->near_word_history,
                 sizeof(uint32_t) * static_cast<size_t>(self->near_history_size - 1));
    self->near_word_history[0] = near_word;
    // The result is not corrected for this shift: with a lookahead of 3, index 5 stands for a true
    // lag of 2 blocks.
    near_word = self->near_word_history[self->near_history_size - 1];
  }

  bool updated = false;
  for (int32_t i = 0; i < h; ++i) {
    self->bit_counts[i] = DelayEstimator_BitCountXor(near_word, self->far_word_history[i]);
    // A far-end word without set bits says nothing about this delay.
    if (self->far_bit_counts[i] > 0) {
      // More set bits mean faster smoothing: up to 5 bits give 13 shifts, 16 bits give 10 and all
      // 32 give 7.
      const int32_t shifts = kShiftsAtZero - ((kShiftsLinearSlope * self->far_bit_counts[i]) >> 4);
      DelayEstimator_MeanEstimator(self->bit_counts[i] << 9, shifts, &self->mean_bit_counts[i]);
      updated = true;
    }
  }

  int32_t candidate = -1;
  int32_t best = kMaxBitCountsQ9;
  int32_t worst = 0;
  for (int32_t i = 0; i < h; ++i) {
    // The strict comparison lets the smallest lag win a tie.
    if (self->mean_bit_counts[i] < best) {
      best = self->mean_bit_counts[i];
      candidate = i;
    }
    if (self->mean_bit_counts[i] > worst) worst = self->mean_bit_counts[i];
  }
  const int32_t valley_depth = worst - best;

  // The limit only ever falls here, down to 8704 at the lowest: a best of 9000 sets it to 10024,
  // while 7000 would give 8024 and is raised to 8704.
  if (self->minimum_probability > kProbabilityLowerLimit && valley_depth > kProbabilityMinSpread) {
    int32_t threshold = best + kProbabilityOffset;
    if (threshold < kProbabilityLowerLimit) threshold = kProbabilityLowerLimit;
    if (self->minimum_probability > threshold) self->minimum_probability = threshold;
  }
  // Loosens by one Q9 step per block, a whole bit after 512 blocks, so one very good past match
  // does not block later candidates forever.
  self->last_delay_probability++;

  // Nothing to decide without a candidate or without any far-end content.
  if (candidate < 0 || !updated) return self->last_delay;

  const bool instantaneous = valley_depth > kProbabilityOffset &&
                             (best < self->minimum_probability || best < self->last_delay_probability);
  bool accepted = instantaneous;
  if (self->robust_validation_enabled) {
    UpdateHistogram(self, candidate, valley_depth, best);
    // Not needed while last_delay is negative, so the first delay can be taken without waiting for
    // more than ten hits.
    const bool histogram_valid = HistogramValid(self, candidate);
    // Both must agree once a delay stands; the histogram alone never moves it.
    accepted = instantaneous && (self->last_delay < 0 || histogram_valid);
  }
  if (accepted) {
    if (candidate != self->last_delay) {
      self->last_delay_histogram =
          self->histogram[candidate] > kLastHistogramMax ? kLastHistogramMax : self->histogram[candidate];
      if (self->histogram[candidate] < self->histogram[self->compare_delay]) {
        // Cuts the old delay's bin to the new one's height, for example from 70 to 40, so the old
        // delay does not keep a lead after the switch.
        self->histogram[self->compare_delay] = self->histogram[candidate];
      }
    }
    self->last_delay = candidate;
    // Only lowers the value; the increment on each block is what raises it again.
    if (best < self->last_delay_probability) self->last_delay_probability = best;
    self->compare_delay = candidate;
  }
  return self->last_delay;
}

}  // namespace zomirel
