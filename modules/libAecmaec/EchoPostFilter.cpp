/*
 * Subtracts the far end's echo from the near end one block at a time with a partitioned
 * frequency-domain filter, and learns that filter as it runs. Each block passes through
 * pre-emphasis, the far spectra, a first error, the tap update, a second error that becomes the
 * output, and last the step sizes for the following block. The update therefore works one block
 * behind: the error spectrum and steps stored at the end of one call are consumed in the next.
 * Init must succeed before Process does anything. Delay moves and resets only alter the state or
 * raise a flag, which the next Process call acts on.
 */
#include "modules/libAecmaec/EchoPostFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/Fft128.h"

namespace zomirel {
namespace {

// The same factor shapes both inputs and is undone on the output, so the filter adapts on a
// flatter spectrum while the listener hears the original balance.
constexpr float kPreEmphasis = 0.9f;
constexpr float kInitialPartitionWeight = 0.9f;
// Lower bound of the leak, so that an estimate falling to zero or below can't stop adaptation
// through it.
constexpr float kMinLeak = 0.005f;
constexpr float kMaxRer = 0.3f;
// Room decays the tail measurement accepts: RT60 of 1 s down to 50 ms.
constexpr float kSlowestTailDbPerMs = -0.06f;
constexpr float kFastestTailDbPerMs = -1.2f;
// The partitions after the strongest must fall by this much before their
// slope is taken for the room's.
constexpr float kTailMinFallDb = 3.0f;
constexpr int32_t kTailMinPartitions = 4;
// Measured every few blocks (the room changes slowly), smoothed over about
// 200 ms.
constexpr int32_t kTailEveryBlocks = 4;
// With 64 samples at 16 kHz a measurement comes every 16 ms, and 1 / 0.08 is 12.5 measurements,
// hence the 200 ms.
constexpr float kTailSmoothing = 0.08f;

// Spectra are packed real transforms: [0] DC, [1] Nyquist, then real and
// imaginary parts of bins 1 .. N-1.
void SpectralMulAccum(const float* x, const float* w, float* acc, int32_t n2) {
  // DC and Nyquist are purely real and share the first two slots, so they are multiplied on their
  // own; treating them as one complex bin would mix them.
  acc[0] += x[0] * w[0];
  acc[1] += x[1] * w[1];
  for (int32_t i = 2; i < n2; i += 2) {
    acc[i] += x[i] * w[i] - x[i + 1] * w[i + 1];
    acc[i + 1] += x[i] * w[i + 1] + x[i + 1] * w[i];
  }
}

// filter += scale * step[bin] * conj(x) * e
void WeightedGradient(const float* step, float scale, const float* x, const float* e, float* w, int32_t n2) {
  const int32_t n = n2 / 2;
  w[0] += scale * step[0] * x[0] * e[0];
  // The step array is indexed by bin, not by packed position: Nyquist is slot 1 in the spectra but
  // entry n in the steps.
  w[1] += scale * step[n] * x[1] * e[1];
  for (int32_t i = 2, k = 1; i < n2; i += 2, ++k) {
    const float s = scale * step[k];
    w[i] += s * (x[i] * e[i] + x[i + 1] * e[i + 1]);
    w[i + 1] += s * (x[i] * e[i + 1] - x[i + 1] * e[i]);
  }
}

// Writes n2 / 2 + 1 values, so the caller's array needs room for the Nyquist entry at index n.
void PowerSpectrum(const float* x, float* p, int32_t n2) {
  const int32_t n = n2 / 2;
  p[0] = x[0] * x[0];
  p[n] = x[1] * x[1];
  for (int32_t i = 2, k = 1; i < n2; i += 2, ++k) p[k] = x[i] * x[i] + x[i + 1] * x[i + 1];
}

// Time-domain response of the filter to the far spectra (second half of the
// inverse transform).
void FilterResponse(const EchoPostFilterState* st, float* y) {
  const int32_t n2 = st->windowSize;
  float acc[kEchoPostFilterWindow] = {};
  for (int32_t j = 0; j < st->partitions; ++j) SpectralMulAccum(st->farSpectra[j], st->filter[j], acc, n2);
  float time[kEchoPostFilterWindow];
  Fft128_InverseScaled(acc, time, n2);
  // Overlap-save: the first half of the inverse transform is wrapped around by circular
  // convolution, and only the second half is the true filter output.
  std::memcpy(y, time + st->frameSize, sizeof(float) * st->frameSize);
}

// Clears what the filter has learnt together with the signal memories. The averaged powers, the
// measured tail decay and the block counter survive. With adapted at 0, the next block skips the
// weight calculation, and a delay move before then asks for a restart instead of shifting taps.
void ResetAdaptive(EchoPostFilterState* st) {
  std::memset(st->filter, 0, sizeof(st->filter));
  std::memset(st->farSpectra, 0, sizeof(st->farSpectra));
  std::memset(st->farWindow, 0, sizeof(st->farWindow));
  std::memset(st->errorSpectrum, 0, sizeof(st->errorSpectrum));
  for (float& s : st->step) s = 1.0f;
  std::memset(st->smoothedError, 0, sizeof(st->smoothedError));
  std::memset(st->smoothedEcho, 0, sizeof(st->smoothedEcho));
  st->farMemory = st->nearMemory = st->outputMemory = 0.0f;
  st->troubleCount = 0;
  st->adapted = 0;
  st->Pey = st->Pyy = 1.0f;
  for (float& w : st->partitionWeight) w = kInitialPartitionWeight;
  st->farActive = 0;
}

// The slope of the taps' energy per partition after the strongest one is
// the room's decay over the filter's span; the suppressor extends the echo
// beyond the span with it.
void MeasureTailDecay(EchoPostFilterState* st) {
  const int32_t m = st->partitions;
  float level[kEchoPostFilterMaxPartitions];
  int32_t peak = 0;
  for (int32_t j = 0; j < m; ++j) {
    // The small start value keeps the logarithm finite for a partition whose taps are all zero.
    float e = 1e-10f;
    for (int32_t i = 0; i < st->windowSize; ++i) e += st->filter[j][i] * st->filter[j][i];
    level[j] = 10.0f * std::log10(e);
    if (level[j] > level[peak]) peak = j;
  }
  const int32_t first = peak + 1;
  const int32_t count = m - first;
  // Too few points for a slope, so the earlier decay stands. With 16 partitions and the peak at
  // index 12, only three remain and nothing is measured.
  if (count < kTailMinPartitions) return;
  float mean_j = 0.0f, mean_l = 0.0f;
  for (int32_t j = first; j < m; ++j) {
    mean_j += static_cast<float>(j);
    mean_l += level[j];
  }
  mean_j /= static_cast<float>(count);
  mean_l /= static_cast<float>(count);
  float sxy = 0.0f, sxx = 0.0f;
  for (int32_t j = first; j < m; ++j) {
    sxy += (static_cast<float>(j) - mean_j) * (level[j] - mean_l);
    sxx += (static_cast<float>(j) - mean_j) * (static_cast<float>(j) - mean_j);
  }
  const float block_ms = 1000.0f * static_cast<float>(st->frameSize) / static_cast<float>(st->sampleRate);
  // Least-squares slope in dB per partition, converted to dB per ms. At 64 samples and 16 kHz a
  // block lasts 4 ms, so a fall of 0.8 dB per partition gives -0.2 dB per ms.
  const float slope = sxy / sxx / block_ms;
  // The negated comparison also rejects a NaN slope. The fall is taken from the peak to the fitted
  // line at the last partition, not to that partition's own level, so one odd partition counts for
  // less.
  if (!(slope < 0.0f) || level[peak] - (mean_l + slope * block_ms * (static_cast<float>(m - 1) - mean_j)) <
                             kTailMinFallDb) {
    return;
  }
  const float measured = std::clamp(slope, kFastestTailDbPerMs, kSlowestTailDbPerMs);
  // Zero means nothing measured yet, and the clamp keeps real results below zero, so the two can't
  // be confused. The first result is taken whole instead of being averaged up from zero.
  st->tailDecayDbPerMs = st->tailDecayDbPerMs == 0.0f
                             ? measured
                             : st->tailDecayDbPerMs + kTailSmoothing * (measured - st->tailDecayDbPerMs);
}

// Gives partitions with larger taps a larger share of the step. A tenth of the largest magnitude
// is added to each so that small ones can still grow, then the weights are scaled to sum to 0.99.
// For two partitions of magnitude 1 and 0 this gives 1.1 and 0.1, hence about 0.91 and 0.08.
void AdjustPartitionWeights(EchoPostFilterState* st) {
  const int32_t m = st->partitions;
  float largest = 1e-10f;
  for (int32_t j = 0; j < m; ++j) {
    float sum = 1e-10f;
    for (int32_t i = 0; i < st->windowSize; ++i) sum += st->filter[j][i] * st->filter[j][i];
    st->partitionWeight[j] = std::sqrt(sum);
    largest = std::max(largest, st->partitionWeight[j]);
  }
  float total = 1e-10f;
  for (int32_t j = 0; j < m; ++j) {
    st->partitionWeight[j] += 0.1f * largest;
    total += st->partitionWeight[j];
  }
  for (int32_t j = 0; j < m; ++j) st->partitionWeight[j] = 0.99f * st->partitionWeight[j] / total;
}

// The limits are tested before rounding, so the narrowing cast only receives finite values that
// fit 16 bits.
inline int16_t Saturate(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrint(v));
}

}  // namespace

int32_t EchoPostFilter_Create(EchoPostFilterState** out) {
  if (out == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Create: no out pointer\n");
    return -1;
  }
  *out = static_cast<EchoPostFilterState*>(std::calloc(1, sizeof(EchoPostFilterState)));
  // The cleared memory leaves frameSize at 0, which is what makes Process refuse a state that was
  // never initialised.
  return *out == nullptr ? -1 : 0;
}

int32_t EchoPostFilter_Free(EchoPostFilterState* state) {
  if (state == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Free: no state\n");
    return -1;
  }
  std::free(state);
  return 0;
}

int32_t EchoPostFilter_Init(EchoPostFilterState* st, int32_t bins, int32_t partitions, int32_t rate) {
  // At least two partitions are needed because Process divides by the partition count less one
  // when choosing which partition to constrain.
  if (st == nullptr || bins < 1 || partitions < 2 || bins > kEchoPostFilterMaxBins ||
      partitions > kEchoPostFilterMaxPartitions || rate <= 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Init: %d bins, %d partitions refused\n",
                      bins, partitions);
    return -1;
  }
  // Runs before the state is cleared, so a failed set-up leaves a working filter as it was.
  if (Fft128_Init(2 * bins) != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Init: no %d-point transform\n",
                      2 * bins);
    return -1;
  }
  std::memset(st, 0, sizeof(*st));
  st->frameSize = bins;
  st->windowSize = 2 * bins;
  st->partitions = partitions;
  st->sampleRate = rate;
  // At 64 bins and 16 kHz the three rates are 0.004, 0.008 and 0.002. Scaling them by block
  // duration keeps the time constants the same at other rates.
  st->spectralSmoothing = static_cast<float>(bins) / rate;
  st->beta0 = 2.0f * bins / rate;
  st->betaMax = 0.5f * bins / rate;
  st->preEmphasis = kPreEmphasis;
  st->Pey = st->Pyy = 1.0f;
  for (float& s : st->step) s = 1.0f;
  for (float& w : st->partitionWeight) w = kInitialPartitionWeight;
  st->learning = 1;
  st->firstPhase = 1;
  return 0;
}

void EchoPostFilter_Reset(EchoPostFilterState* st) {
  if (st == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Reset: no state\n");
    return;
  }
  // Taps and spectra are kept; Process counts this down and holds the learning fields at their
  // starting values meanwhile.
  st->muteCountdown = kEchoPostFilterMuteBlocks;
}

void EchoPostFilter_MoveDelay(EchoPostFilterState* st, int32_t shift, const int16_t* const* history, int32_t count) {
  if (st == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_MoveDelay: no state\n");
    return;
  }
  const int32_t m = st->partitions;
  const int32_t n = st->frameSize;
  const int32_t n2 = st->windowSize;
  // With 16 partitions a shift of up to 8 either way is carried over, given 19 blocks of history.
  // Anything else leaves the taps alone here and lets the next Process call clear them.
  if (st->adapted == 0 || shift == 0 || std::abs(shift) > m / 2 || history == nullptr || count < m + 3) {
    st->delayChanged = 1;
    return;
  }
  // The echo a partition modelled now lies `shift` partitions nearer the
  // start; taps that fall off the ends are dropped, those that come in are
  // zero.
  const size_t row = sizeof(st->filter[0]);
  // With 16 partitions and a shift of 2, partition 2 becomes partition 0 and the last two are
  // zeroed. The regions overlap, so memmove is required.
  if (shift > 0) {
    std::memmove(st->filter[0], st->filter[shift], row * static_cast<size_t>(m - shift));
    std::memset(st->filter[m - shift], 0, row * static_cast<size_t>(shift));
  } else {
    std::memmove(st->filter[-shift], st->filter[0], row * static_cast<size_t>(m + shift));
    std::memset(st->filter[0], 0, row * static_cast<size_t>(-shift));
  }
  // The far window and spectra as they would stand had the reference always
  // run at the new alignment, pre-emphasis included.
  float blocks[kEchoPostFilterMaxPartitions + 2][kEchoPostFilterMaxBins];
  // Only the last sample of the oldest block is used, as the pre-emphasis memory for the block
  // after it; this is why the history must reach m + 3 blocks.
  float previous = history[m + 2][n - 1];
  for (int32_t j = m + 1; j >= 0; --j) {
    for (int32_t i = 0; i < n; ++i) {
      const float x = history[j][i];
      blocks[j][i] = x - st->preEmphasis * previous;
      previous = x;
    }
  }
  // The newest raw sample, so pre-emphasis in the next Process call continues without a jump.
  st->farMemory = previous;
  // Rebuilds m + 1 spectra, not m, because the tap update also reads the row one beyond the
  // filter's length.
  for (int32_t j = 0; j <= m; ++j) {
    float window[kEchoPostFilterWindow];
    std::memcpy(window, blocks[j + 1], sizeof(float) * n);
    std::memcpy(window + n, blocks[j], sizeof(float) * n);
    Fft128_ForwardScaled(window, st->farSpectra[j], n2);
  }
  std::memcpy(st->farWindow, blocks[1], sizeof(float) * n);
  std::memcpy(st->farWindow + n, blocks[0], sizeof(float) * n);
  // The last error belongs to the spectra before the move.
  std::memset(st->errorSpectrum, 0, sizeof(st->errorSpectrum));
  st->troubleCount = 0;
}

void EchoPostFilter_Process(EchoPostFilterState* st, const int16_t* near, const int16_t* far, int16_t* output) {
  if (st == nullptr || near == nullptr || far == nullptr || output == nullptr || st->frameSize == 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "EchoPostFilter_Process: no state or buffer, or not set up\n");
    return;
  }
  const int32_t n = st->frameSize;
  const int32_t n2 = st->windowSize;
  const int32_t m = st->partitions;

  ++st->blockCount;
  if (st->delayChanged != 0) {
    ResetAdaptive(st);
    st->delayChanged = 0;
  }

  for (int32_t i = 0; i < n; ++i) {
    const float x = near[i];
    st->nearInput[i] = x - st->preEmphasis * st->nearMemory;
    st->nearMemory = x;
  }
  std::memmove(st->farWindow, st->farWindow + n, sizeof(float) * n);
  for (int32_t i = 0; i < n; ++i) {
    const float x = far[i];
    st->farWindow[n + i] = x - st->preEmphasis * st->farMemory;
    st->farMemory = x;
  }

  // Moves m rows into an array of m + 1, so the oldest spectrum is still there for the last
  // partition's update against the previous error.
  std::memmove(st->farSpectra[1], st->farSpectra[0], sizeof(st->farSpectra[0]) * m);
  Fft128_ForwardScaled(st->farWindow, st->farSpectra[0], n2);
  float Sxx = 0.0f;
  for (int32_t i = 0; i < n; ++i) Sxx += st->farWindow[n + i] * st->farWindow[n + i];

  float y[kEchoPostFilterMaxBins];
  float e[kEchoPostFilterMaxBins];
  // The error of the taps before this block's update; its energy Sff serves the divergence check.
  FilterResponse(st, y);
  float Sff = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    e[i] = st->nearInput[i] - y[i];
    Sff += e[i] * e[i];
  }

  if (st->adapted != 0) AdjustPartitionWeights(st);
  // The error spectrum belongs to the previous block, whose far spectra now
  // sit one place further down.
  for (int32_t j = m - 1; j >= 0; --j) {
    WeightedGradient(st->step, st->partitionWeight[j], st->farSpectra[j + 1], st->errorSpectrum, st->filter[j],
                     n2);
  }
  for (int32_t j = 0; j < m; ++j) {
    // Partition 0 is constrained on every block and the others take turns, which saves two
    // transforms for each one skipped. With 16 partitions, each of the other 15 has its turn once
    // in 15 blocks.
    if (j != 0 && (st->blockCount % (m - 1)) != j - 1) continue;
    float time[kEchoPostFilterWindow];
    Fft128_InverseScaled(st->filter[j], time, n2);
    // Zeroing the second half keeps the partition to n taps; longer responses would wrap round
    // into the samples FilterResponse keeps.
    std::memset(time + n, 0, sizeof(float) * n);
    Fft128_ForwardScaled(time, st->filter[j], n2);
  }

  // The output uses the updated taps, so See describes the filter as it now stands, while Sff
  // describes it before the update.
  FilterResponse(st, y);
  float See = 0.0f, Syy = 0.0f, Sey = 0.0f, Sdd = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    e[i] = st->nearInput[i] - y[i];
    See += e[i] * e[i];
    Syy += y[i] * y[i];
    Sey += e[i] * y[i];
    Sdd += st->nearInput[i] * st->nearInput[i];
  }

  for (int32_t i = 0; i < n; ++i) {
    // Inverse of the input pre-emphasis. Near samples 1000, 1000 from a cleared state become 1000,
    // 100 and, with no echo removed, return as 1000, 1000. The memory holds the value before
    // saturation, so clipping doesn't feed back.
    const float v = e[i] + st->preEmphasis * st->outputMemory;
    st->outputMemory = v;
    output[i] = Saturate(v);
  }

  // Both transforms below need zeros in the first half, so that the error and echo blocks line up
  // with the half of the window that FilterResponse returns.
  float buffer[kEchoPostFilterWindow] = {};
  float errorPowerNow[kEchoPostFilterMaxBins + 1];
  float echoPowerNow[kEchoPostFilterMaxBins + 1];
  float farPowerNow[kEchoPostFilterMaxBins + 1];
  std::memcpy(buffer + n, e, sizeof(float) * n);
  Fft128_ForwardScaled(buffer, st->errorSpectrum, n2);
  PowerSpectrum(st->errorSpectrum, errorPowerNow, n2);
  float echoSpectrum[kEchoPostFilterWindow];
  std::memcpy(buffer + n, y, sizeof(float) * n);
  Fft128_ForwardScaled(buffer, echoSpectrum, n2);
  PowerSpectrum(echoSpectrum, echoPowerNow, n2);

  // Divergence: a block that is plainly broken (non-finite or negative
  // energies, or an error far above the near end) is muted; a run of
  // suspicious blocks starts the filter again.
  const float limit = static_cast<float>(n2) * 1e9f;
  bool trouble;
  const bool finite = std::isfinite(See) && std::isfinite(Syy) && std::isfinite(Sxx) && std::isfinite(Sff);
  if (!finite) {
    trouble = true;
  } else if (Sff < limit && Syy < limit && Sxx < limit) {
    trouble = See < 0 || Syy < 0 || Sxx < 0;
  } else {
    // Reached only when some energy is at or above the limit, 1.28e11 for a 128-sample window. The
    // added 1 keeps a silent near end from making the bound zero.
    trouble = See < 0 || Sff > 6.0f * (Sdd + 1.0f) || Syy < 0 || Sxx < 0;
  }
  if (trouble) {
    // Adds the whole limit at once, so a single broken block restarts the filter within this call.
    st->troubleCount += kEchoPostFilterTroubleLimit;
    std::memset(output, 0, sizeof(int16_t) * n);
  } else if (Sff > 100.0f * (Sdd + 1.0f)) {
    // An error 20 dB above the near end is suspicious but still output. It takes 50 such blocks in
    // a row, 200 ms at 64 samples and 16 kHz, because a block that passes sets the count back to
    // 0.
    ++st->troubleCount;
  } else {
    st->troubleCount = 0;
  }
  if (st->troubleCount >= kEchoPostFilterTroubleLimit) {
    ResetAdaptive(st);
    // Leaves before the averages and steps below are updated, so values from a diverged block
    // don't enter them.
    return;
  }

  // See divides several terms below; the floor of 12800 for a 128-sample window keeps near silence
  // from inflating them.
  See = std::max(See, static_cast<float>(n2) * 100.0f);
  // With 16 partitions this is about 0.022, an average over some 46 blocks, or nearly three filter
  // lengths.
  const float ss = 0.35f / static_cast<float>(m);
  PowerSpectrum(st->farSpectra[0], farPowerNow, n2);
  float farSum = 0.0f, echoSum = 0.0f;
  for (int32_t k = 0; k <= n; ++k) {
    // The added 1 keeps the step's denominator above zero when the far end is silent.
    st->farPower[k] = ss * farPowerNow[k] + (1.0f - ss) * st->farPower[k] + 1.0f;
    st->errorPower[k] = ss * errorPowerNow[k] + (1.0f - ss) * st->errorPower[k] + 1.0f;
    farSum += farPowerNow[k];
    echoSum += echoPowerNow[k];
  }
  st->totalFarPower = ss * farSum + (1.0f - ss) * st->totalFarPower + 1.0f;
  st->totalEchoPower = ss * echoSum + (1.0f - ss) * st->totalEchoPower + 1.0f;

  // Weight of the error power in the step's denominator. While learning or just after far-end
  // onset it is negligible and the far power alone sets the step. Otherwise a weaker echo estimate
  // raises it: equal far and echo powers give 0.05, and an echo 100 times weaker gives 5, clamped
  // to 0.1.
  float factor = 1e-5f;
  if (st->learning == 0 && st->farOnsetHold == 0) {
    factor = std::clamp(0.05f * st->totalFarPower / st->totalEchoPower, 0.001f, 0.1f);
  }

  float Pey = 0.0f, Pyy = 0.0f;
  const float avg = st->spectralSmoothing;
  for (int32_t k = 0; k <= n; ++k) {
    // Deviations are taken before the averages move. How far the error's fluctuations follow those
    // of the echo estimate shows how much echo leaks through, while steady near-end noise largely
    // cancels out.
    const float de = errorPowerNow[k] - st->smoothedError[k];
    const float dy = echoPowerNow[k] - st->smoothedEcho[k];
    Pey += de * dy;
    Pyy += dy * dy;
    st->smoothedError[k] = (1.0f - avg) * st->smoothedError[k] + avg * errorPowerNow[k];
    st->smoothedEcho[k] = (1.0f - avg) * st->smoothedEcho[k] + avg * echoPowerNow[k];
  }
  Pyy = std::sqrt(Pyy);
  // Dividing by the root here makes the later ratio Pey / Pyy a regression slope, the sum of de *
  // dy over the sum of dy * dy.
  Pey = Pyy > 0.0f ? Pey / Pyy : 0.0f;
  // The leak is learnt only as fast as there is echo to judge by. Without echo alpha is 0 and the
  // estimate holds; from Syy at a quarter of See upwards it stays at betaMax.
  const float alpha = std::min(st->beta0 * Syy, st->betaMax * See) / See;
  st->Pey = (1.0f - alpha) * st->Pey + alpha * Pey;
  st->Pyy = (1.0f - alpha) * st->Pyy + alpha * Pyy;
  st->Pyy = std::max(st->Pyy, 1.0f);
  st->Pey = std::clamp(st->Pey, kMinLeak * st->Pyy, st->Pyy);
  st->leak = st->Pey / st->Pyy;

  // Overrides the front end's fields while the countdown runs. This block's factor is already
  // chosen, so the learning flag set here can only affect a later one. No output is silenced.
  if (st->muteCountdown != 0) {
    --st->muteCountdown;
    st->farActive = 0;
    st->learning = 1;
    st->farActiveFrames = 0;
    st->firstPhase = 1;
  }
  // Set only by blocks that passed the divergence check.
  st->adapted = 1;
  if (st->blockCount % kTailEveryBlocks == 0) MeasureTailDecay(st);

  float rer = (3.0f * st->leak * Syy + 0.0001f * 2.0f * Sxx) / See;
  // Error still correlated with the echo estimate means the taps are off, whatever the leak says.
  // An error that is exactly half the estimate has full correlation, about 1, which the cap then
  // brings to 0.3.
  rer = std::max(rer, Sey * Sey / (1.0f + See * Syy));
  rer = std::min(rer, kMaxRer);

  for (int32_t k = 0; k <= n; ++k) {
    const float ek = errorPowerNow[k] + 1.0f;
    // Residual echo is assumed to be at most 30% of the bin's error, so near-end speech, which
    // raises the error but not the echo estimate, shrinks the step.
    const float r = std::min(st->leak * echoPowerNow[k], 0.3f * ek);
    // Blends the bin's own residual share, 70%, with the whole block's, 30%. Both are capped at
    // 0.3, so the numerator over ek is at most 1.2 * 0.3 = 0.36. The next call applies these steps
    // to the error spectrum stored above.
    st->step[k] = 1.2f * (0.7f * r + 0.3f * rer * ek) / ((st->farPower[k] + factor * st->errorPower[k]) * ek);
  }
}

}  // namespace zomirel
