// Echo-delay estimator of the echo canceller: turns the far-end and near-end
// magnitude spectra of each block into 32-bit words (bit k: band k above its
// running mean) and hands both to the binary estimator.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/BinaryDelayEstimator.h"

namespace zomirel {

constexpr int32_t kDelayEstimatorMinSpectrumSize = 43;

struct DelayEstimator {
  int32_t* mean_far_spectrum;   // [spectrum_size], Q15
  int32_t* mean_near_spectrum;  // [spectrum_size], Q15
  int32_t far_spectrum_initialized;
  int32_t near_spectrum_initialized;
  int32_t spectrum_size;
  int32_t band_first;  // bins that form the word
  int32_t band_last;
  BinaryDelayEstimator* bit_estimator;
};

// Null for a spectrum size below 43 or a bad delay range (see
// BinaryDelayEstimator_Create), or when an allocation fails.
DelayEstimator* DelayEstimator_Create(int32_t spectrum_size, int32_t max_delay, int32_t lookahead);
void DelayEstimator_Free(DelayEstimator* self);
// Bands 12..43 below 16000 Hz, 8..39 from 16000 Hz on; clears the means and
// the binary estimator. -1 for null, or when the band does not fit in the
// spectrum (a 43-bin spectrum below 16000 Hz); else 0.
int32_t DelayEstimator_Init(DelayEstimator* self, int32_t sample_rate);
// -1 for null; else forgets the binary estimator's smoothed counts; 0.
int32_t DelayEstimator_ResetHistory(DelayEstimator* self);
// One block of both spectra, each in its own Q domain (0..15). Returns the
// delay estimate in blocks, -2 while there is none, or -1 for a null
// argument, a Q domain outside 0..15 or a size other than spectrum_size.
int32_t DelayEstimator_ProcessFix(DelayEstimator* self, const uint16_t* far_spectrum,
                                  const uint16_t* near_spectrum, int32_t spectrum_size, int32_t far_q,
                                  int32_t near_q);
// The lag that matches best right now, before any validation (-2 before
// the first block with far-end content), and for how many blocks in a row
// it has been the best; -1 for null.
int32_t DelayEstimator_Candidate(const DelayEstimator* self, int32_t* consecutive);

}  // namespace zomirel
