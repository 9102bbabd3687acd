/*
 * Estimates the delay between a far and a near signal from their magnitude spectra. Each spectrum
 * is reduced to a 32-bit word that tells which of 32 bins exceed their own running mean, and the
 * binary estimator compares the two words. Create allocates, but Init must succeed before
 * ProcessFix, because it chooses the bins and clears the means.
 */
#include "modules/libAecmaec/DelayEstimator.h"

#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

// Far and near means share this shift, so both words adapt at the same pace.
constexpr int32_t kMeanShift = 4;

uint32_t BinarySpectrum(const DelayEstimator* self, const uint16_t* spectrum, int32_t q, int32_t* mean,
                        int32_t* initialized) {
  if (*initialized == 0) {
    // Seed with half the first non-silent spectrum for a quicker start.
    for (int32_t b = self->band_first; b <= self->band_last; ++b) {
      if (spectrum[b] > 0) {
        // A value of 100 at q = 15 seeds the mean with 50. An all-zero spectrum leaves the flag at
        // 0, so seeding waits for the next call.
        mean[b] = (static_cast<int32_t>(spectrum[b]) << (15 - q)) >> 1;
        *initialized = 1;
      }
    }
  }
  uint32_t word = 0;
  for (int32_t b = self->band_first; b <= self->band_last; ++b) {
    // Scaling to Q15 lets q change between calls without upsetting the mean. The largest case,
    // 65535 << 15, still fits in an int32_t.
    const int32_t value = static_cast<int32_t>(spectrum[b]) << (15 - q);
    DelayEstimator_MeanEstimator(value, kMeanShift, &mean[b]);
    // Bit 0 stands for band_first. The comparison is strict, so a silent bin with a zero mean
    // gives a 0 bit.
    if (value > mean[b]) word |= 1u << (b - self->band_first);
  }
  return word;
}

}  // namespace

DelayEstimator* DelayEstimator_Create(int32_t spectrum_size, int32_t max_delay, int32_t lookahead) {
  if (spectrum_size < kDelayEstimatorMinSpectrumSize) return nullptr;
  auto* self = static_cast<DelayEstimator*>(std::calloc(1, sizeof(DelayEstimator)));
  if (self == nullptr) return nullptr;
  self->spectrum_size = spectrum_size;
  self->mean_far_spectrum = static_cast<int32_t*>(std::calloc(static_cast<size_t>(spectrum_size), sizeof(int32_t)));
  self->mean_near_spectrum = static_cast<int32_t*>(std::calloc(static_cast<size_t>(spectrum_size), sizeof(int32_t)));
  self->bit_estimator = BinaryDelayEstimator_Create(max_delay, lookahead);
  if (self->mean_far_spectrum == nullptr || self->mean_near_spectrum == nullptr || self->bit_estimator == nullptr) {
    DelayEstimator_Free(self);
    return nullptr;
  }
  return self;
}

void DelayEstimator_Free(DelayEstimator* self) {
  if (self == nullptr) return;
  std::free(self->mean_far_spectrum);
  std::free(self->mean_near_spectrum);
  BinaryDelayEstimator_Free(self->bit_estimator);
  std::free(self);
}

int32_t DelayEstimator_Init(DelayEstimator* self, int32_t sample_rate) {
  if (self == nullptr) return -1;
  // Bins 12 to 43 are used below 16000 Hz and 8 to 39 otherwise, so at least 44 or 40 bins are
  // needed.
  const int32_t first = sample_rate < 16000 ? 12 : 8;
  if (first + 31 >= self->spectrum_size) {
    // Bin 43 lies outside a 43-bin spectrum.
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "DelayEstimator_Init: bands %d..%d do not fit %d bins at %d Hz\n", first, first + 31,
                      self->spectrum_size, sample_rate);
    return -1;
  }
  self->band_first = first;
  self->band_last = first + 31;
  BinaryDelayEstimator_Init(self->bit_estimator);
  std::memset(self->mean_far_spectrum, 0, sizeof(int32_t) * static_cast<size_t>(self->spectrum_size));
  std::memset(self->mean_near_spectrum, 0, sizeof(int32_t) * static_cast<size_t>(self->spectrum_size));
  // The flags must be cleared with the means, or the next spectrum would start from zero instead
  // of being seeded.
  self->far_spectrum_initialized = 0;
  self->near_spectrum_initialized = 0;
  return 0;
}

int32_t DelayEstimator_ResetHistory(DelayEstimator* self) {
  if (self == nullptr) return -1;
  // Bands and running means survive, so the thresholds need not settle again.
  BinaryDelayEstimator_ResetHistory(self->bit_estimator);
  return 0;
}

int32_t DelayEstimator_ProcessFix(DelayEstimator* self, const uint16_t* far_spectrum,
                                  const uint16_t* near_spectrum, int32_t spectrum_size, int32_t far_q,
                                  int32_t near_q) {
  if (self == nullptr || far_spectrum == nullptr || near_spectrum == nullptr) return -1;
  // The bands were checked against the stored size, so a shorter spectrum could be read past its
  // end.
  if (spectrum_size != self->spectrum_size) return -1;
  // A negative domain would shift past the 32 bits.
  if (far_q < 0 || far_q > 15 || near_q < 0 || near_q > 15) return -1;
  const uint32_t far_word =
      BinarySpectrum(self, far_spectrum, far_q, self->mean_far_spectrum, &self->far_spectrum_initialized);
  const uint32_t near_word =
      BinarySpectrum(self, near_spectrum, near_q, self->mean_near_spectrum, &self->near_spectrum_initialized);
  return BinaryDelayEstimator_Process(self->bit_estimator, far_word, near_word);
}

int32_t DelayEstimator_Candidate(const DelayEstimator* self, int32_t* consecutive) {
  if (self == nullptr) return -1;
  // The hit count is optional and stays untouched when self is null.
  if (consecutive != nullptr) *consecutive = self->bit_estimator->candidate_hits;
  return self->bit_estimator->last_candidate_delay;
}

}  // namespace zomirel
