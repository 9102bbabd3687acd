#include "modules/libAecmaec/AecmCore.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmAuxFilter.h"
#include "modules/libAecmaec/AecmInst.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/DelayEstimator.h"
#include "modules/libAecmaec/DspComplexFft.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "modules/libAecmaec/NsInst.h"
#include "modules/libAecmaec/RealFft.h"
#include "modules/libAecmaec/RingBuffer.h"

namespace zomirel {
namespace {

// Q14 square-root Hanning window, first half plus the centre.
constexpr int16_t kSqrtHanning[65] = {
    0,     399,   798,   1196,  1594,  1990,  2386,  2780,  3172,  3562,  3951,  4337,  4720,
    5101,  5478,  5853,  6224,  6591,  6954,  7313,  7668,  8019,  8364,  8705,  9040,  9370,
    9695,  10013, 10326, 10633, 10933, 11227, 11514, 11795, 12068, 12335, 12594, 12845, 13089,
    13325, 13553, 13773, 13985, 14189, 14384, 14571, 14749, 14918, 15079, 15231, 15373, 15506,
    15631, 15746, 15851, 15947, 16034, 16111, 16179, 16237, 16286, 16325, 16354, 16373, 16384};

constexpr int32_t kFftStages = 7;
constexpr int32_t kFftScalingMode = 1;
// 10361 / 32768 is about -10 dB.
constexpr int32_t kAttenuatedReferenceQ15 = 10361;
constexpr int32_t kMode0LockCount = 41;
constexpr int32_t kMode0MoveCount = 120;
constexpr int32_t kMode1LockCount = 4;
// Drops of the target up to this many blocks keep the applied delay.
constexpr int32_t kDelayDropTolerance = 3;

float AuxDelayReal(AecmAuxFilter* aux, const int16_t* far, int32_t far_count, const int16_t* near,
                   int32_t near_count) {
  return AecmAuxFilter_Process(aux, far, far_count, near, near_count);
}

// Left shifts that bring the highest set bit of a positive value to bit 14.
int32_t NormShift(int32_t v) {
  if (v <= 0) return 0;
  int32_t shift = 0;
  while (v < 16384) {
    v <<= 1;
    ++shift;
  }
  return shift;
}

void ReadBlock(RingBuffer* ring, int16_t* out, int32_t count) {
  void* ptr = nullptr;
  const size_t got = RingBuffer_Read(ring, &ptr, out, static_cast<size_t>(count));
  if (ptr != out && got > 0) std::memcpy(out, ptr, got * sizeof(int16_t));
  if (static_cast<int32_t>(got) < count) std::memset(out + got, 0, (count - got) * sizeof(int16_t));
}

inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// A far end this loud (mean square per sample) makes a block count for the
// echo-path watch.
constexpr float kWatchFarPower = 1.0e4f;
// The filter removes less than this much of the near end (power ratio,
// 3 dB) ...
constexpr float kWatchLostRatio = 2.0f;
// ... over this long with the far end active: the delay it was given no
// longer fits the room.
constexpr int32_t kWatchLostMs = 1000;
constexpr float kWatchSmoothing = 0.1f;

float BlockPower(const int16_t* x) {
  float sum = 0.0f;
  for (int32_t i = 0; i < kAecmBlock; ++i) sum += static_cast<float>(x[i]) * static_cast<float>(x[i]);
  return sum / kAecmBlock;
}

// One block's mean squares, read by the echo-path watch and the start.
struct BlockPowers {
  float far;
  float reference;  // the aligned far end the filter used
  float near;
  float out;
};

// The auxiliary filter never lets go of a lag it has accepted, and in a
// reverberant room a new lag may never match well enough to replace it:
// after a change of room the canceller would keep a delay that removes
// nothing. When the filter has removed almost nothing for a second of far
// end, the auxiliary filter starts again from warm-up; until it accepts a
// lag anew the delay estimator's delay, kept current on every block, is
// used.
void WatchEchoPath(AecmCore* core, const BlockPowers& power) {
  if (power.far < kWatchFarPower) return;
  core->watchNearPower += kWatchSmoothing * (power.near - core->watchNearPower);
  core->watchOutPower += kWatchSmoothing * (power.out - core->watchOutPower);
  if (core->watchNearPower >= kWatchLostRatio * core->watchOutPower) {
    core->watchLostBlocks = 0;
    return;
  }
  const int32_t lost_limit = core->sampleRate / kAecmBlock * kWatchLostMs / 1000;
  if (++core->watchLostBlocks < lost_limit) return;
  core->watchLostBlocks = 0;
  if (core->auxFilter->delayMs >= 0.0f) {
    AecmAuxFilter_Reset(core->auxFilter);
    core->locked = 0;
    core->watchReset = 1;
  }
}

// The start ends once the filter has removed this much of the near end
// (power ratio, 6 dB: the suppressor does the rest once its reference is
// aligned) over this long with the reference loud ...
constexpr float kStartupRemovedRatio = 4.0f;
constexpr int32_t kStartupRemovedMs = 100;
// ... or once the far end has been loud this long without that: long
// enough to cover the echo while the delay sources look for the delay,
// short enough not to hold a near talker who speaks from the call's first
// words (who keeps the filter from showing its removal) for long ...
constexpr int32_t kStartupFarMs = 500;
// ... or this long after the far end first played, however little of it
// was loud since: in a call the far end is the other member's suppressed
// voice, and two starts holding each other's talker would otherwise keep
// each other's far end quiet and last.
constexpr int32_t kStartupLongestMs = 1000;
// Echo can come back this long after the far end fell quiet (the longest
// delay the auxiliary filter searches, with the room's tail).
constexpr int32_t kStartupEchoSpanMs = 1000;
// A near end louder than the far end's recent peak by more than this
// (power ratio, 6 dB) is a near talker: no echo path plays the far end back
// louder than that.
constexpr float kStartupEchoGain = 4.0f;
// The far end's peak falls this much per second (power ratio, 10 dB), so
// that one loud block does not stand for a second of loud far end.
constexpr float kStartupPeakFallPerSecond = 0.1f;
// A near end this loud (mean square, -40 dBFS) within about a second
// before the far end first plays is a member who speaks first: what the
// start would hold is that member's voice, not echo, so there is no start
// to hold. Holding it would cut the first words of both members of a call
// in which each starts talking before hearing the other.
constexpr float kStartupTalkerPower = 1.0e5f;

int32_t BlocksOf(const AecmCore* core, int32_t ms) { return core->sampleRate / kAecmBlock * ms / 1000; }

// Follows the start of the call on every block that has a reference. The
// removal is judged on blocks whose aligned reference is loud, as only
// these carry echo once the delay is right.
void FollowStartup(AecmCore* core, const BlockPowers& power) {
  if (core->startup == 0) return;
  const float fall = core->startupPeakFall;
  core->startupFarPeak = std::max(power.far, fall * core->startupFarPeak);
  core->startupNearLevel += kWatchSmoothing * (power.near - core->startupNearLevel);
  if (power.far < kWatchFarPower) {
    if (core->startupFarQuietBlocks < INT32_MAX) ++core->startupFarQuietBlocks;
    if (core->startupFarBlocks == 0) {
      core->startupNearPeak = std::max(core->startupNearLevel, fall * core->startupNearPeak);
    }
  } else {
    core->startupFarQuietBlocks = 0;
    if (++core->startupFarBlocks == 1 && core->startupNearPeak >= kStartupTalkerPower) {
      core->startup = 0;
      return;
    }
  }
  if (core->startupFarBlocks > 0) ++core->startupSinceFarBlocks;
  if (power.reference >= kWatchFarPower) {
    core->startupNearPower += kWatchSmoothing * (power.near - core->startupNearPower);
    core->startupOutPower += kWatchSmoothing * (power.out - core->startupOutPower);
    if (core->startupNearPower >= kStartupRemovedRatio * core->startupOutPower) {
      ++core->startupRemovingBlocks;
    } else {
      core->startupRemovingBlocks = 0;
    }
  }
  if (core->startupRemovingBlocks >= BlocksOf(core, kStartupRemovedMs) ||
      core->startupFarBlocks >= BlocksOf(core, kStartupFarMs) ||
      core->startupSinceFarBlocks >= BlocksOf(core, kStartupLongestMs)) {
    core->startup = 0;
  }
}

// Blocks in a row the estimator's best lag must hold before it is used
// unvalidated.
constexpr int32_t kProvisionalHits = 3;

// The raw delay while neither source has found one: the caller's delay when
// it reports one, else the lag the estimator finds best so far, which is
// right a few tenths of a second before the estimator accepts it; the echo
// is not left unaligned for the half second the sources take. A wrong lag
// costs nothing more than no delay at all. The best lag wanders by a block
// or two while speech goes on (all within the delay margin); the lag taken
// stays until another one holds, as dropping back to no delay in between
// would restart the filter each time.
int32_t ProvisionalDelay(AecmCore* core, float block_ms) {
  if (core->callerDelayMs > 0) {
    return std::max(0, static_cast<int32_t>(static_cast<float>(core->callerDelayMs) / block_ms - 1.0f));
  }
  int32_t hits = 0;
  const int32_t candidate = DelayEstimator_Candidate(core->delayEstimator, &hits);
  if (candidate > 0 && hits >= kProvisionalHits) core->provisionalDelay = candidate;
  return core->provisionalDelay;
}

void AttenuateReference(int16_t* block) {
  for (int32_t i = 0; i < kAecmBlock; ++i) block[i] = static_cast<int16_t>((block[i] * kAttenuatedReferenceQ15) >> 15);
}

// Hands the post-filter the reference blocks before the coming one at the
// applied delay, so that it can keep its filter through the move.
void MovePostFilter(AecmaecInst* ctx, AecmCore* core, int32_t shift) {
  constexpr int32_t kBlocks = kEchoPostFilterMaxPartitions + 3;
  const int32_t count = std::min(ctx->postFilter->partitions + 3, kBlocks);
  int16_t copies[kBlocks][kAecmBlock];
  const int16_t* history[kBlocks];
  for (int32_t j = 0; j < count; ++j) {
    int32_t slot = (core->farHistoryPos - core->appliedDelay - 1 - j) % core->historyLength;
    if (slot < 0) slot += core->historyLength;
    history[j] = core->farHistory[slot];
    if (ctx->aecMode == kAecmaecModeAttenuatedReference) {
      std::memcpy(copies[j], history[j], sizeof(copies[j]));
      AttenuateReference(copies[j]);
      history[j] = copies[j];
    }
  }
  EchoPostFilter_MoveDelay(ctx->postFilter, shift, history, count);
}

}  // namespace

std::atomic<AecmWindowAndFftFn> g_aecm_window_and_fft{AecmCore_WindowAndFft};

int32_t Dsp_SqrtFloor(int32_t value) {
  if (value <= 0) return 0;
  const int64_t v = value;
  int64_t root = 0;
  for (int32_t bit = 15; bit >= 0; --bit) {
    const int64_t trial = root | (int64_t{1} << bit);
    if (trial * trial <= v) root = trial;
  }
  return static_cast<int32_t>(root);
}

int32_t AecmCore_Create(AecmCore** out, int32_t mode) {
  if (out == nullptr) return -1;
  *out = nullptr;
  auto* core = static_cast<AecmCore*>(std::calloc(1, sizeof(AecmCore)));
  if (core == nullptr) return -1;
  core->creationMode = mode;
  core->historyLength = mode != 0 ? kAecmMaxHistory : 300;
  core->auxDelay = AuxDelayReal;
  core->estimator = DelayEstimator_ProcessFix;
  bool ok = true;
  for (RingBuffer** ring : {&core->farFrameBuffer, &core->nearFrameBuffer, &core->outputBuffer, &core->echoBuffer,
                            &core->referenceBuffer}) {
    ok = ok && RingBuffer_Create(ring, kAecmFrameBuffer, sizeof(int16_t)) == 0;
  }
  if (ok) {
    core->delayEstimator = DelayEstimator_Create(kAecmBins, core->historyLength, 0);
    ok = core->delayEstimator != nullptr;
  }
  if (ok) {
    // Large and plain-data; zeroed here, configured by AecmCore_Init.
    core->auxFilter = static_cast<AecmAuxFilter*>(std::calloc(1, sizeof(AecmAuxFilter)));
    ok = core->auxFilter != nullptr;
  }
  if (!ok) {
    AecmCore_Free(core);
    return -1;
  }
  *out = core;
  return 0;
}

int32_t AecmCore_Free(AecmCore* core) {
  if (core == nullptr) return -1;
  for (RingBuffer* ring : {core->farFrameBuffer, core->nearFrameBuffer, core->outputBuffer, core->echoBuffer,
                           core->referenceBuffer}) {
    if (ring != nullptr) RingBuffer_Free(ring);
  }
  if (core->delayEstimator != nullptr) DelayEstimator_Free(core->delayEstimator);
  std::free(core->auxFilter);
  std::free(core);
  return 0;
}

int32_t AecmCore_Init(AecmCore* core, int32_t rate) {
  if (core == nullptr || (rate != 8000 && rate != 16000)) return -1;
  for (RingBuffer* ring : {core->farFrameBuffer, core->nearFrameBuffer, core->outputBuffer, core->echoBuffer,
                           core->referenceBuffer}) {
    RingBuffer_Init(ring);
  }
  std::memset(core->farWindow, 0, sizeof(core->farWindow));
  std::memset(core->nearWindow, 0, sizeof(core->nearWindow));
  std::memset(core->farHistory, 0, sizeof(core->farHistory));
  if (DelayEstimator_Init(core->delayEstimator, rate) != 0) return -1;
  core->farHistoryPos = core->historyLength;
  g_aecm_window_and_fft.store(AecmCore_WindowAndFft, std::memory_order_relaxed);
  core->lastRawDelay = 0;
  core->appliedDelay = 0;
  core->targetDelay = 0;
  core->stableCount = 0;
  core->locked = 0;
  core->noEstimateYet = 1;
  core->watchNearPower = 0.0f;
  core->watchOutPower = 0.0f;
  core->watchLostBlocks = 0;
  core->watchReset = 0;
  core->callerDelayMs = 0;
  core->provisionalDelay = 0;
  core->startup = 1;
  core->startupFarQuietBlocks = INT32_MAX;
  core->startupRemovingBlocks = 0;
  core->startupFarBlocks = 0;
  core->startupSinceFarBlocks = 0;
  core->startupFarPeak = 0.0f;
  core->startupPeakFall = std::pow(kStartupPeakFallPerSecond, 1.0f / static_cast<float>(rate / kAecmBlock));
  core->startupNearLevel = 0.0f;
  core->startupNearPeak = 0.0f;
  core->startupNearPower = 0.0f;
  core->startupOutPower = 0.0f;
  core->sampleRate = rate;
  core->auxFilter->farRate = rate;
  core->auxFilter->nearRate = rate;
  core->auxFilter->mode = core->creationMode;
  if (AecmAuxFilter_Init(core->auxFilter) != 0) return -1;
  AecmAuxFilter_Reset(core->auxFilter);
  return 0;
}

bool AecmCore_StartupEchoPossible(const AecmCore* core) {
  return core != nullptr && core->startup != 0 &&
         core->startupFarQuietBlocks < BlocksOf(core, kStartupEchoSpanMs) &&
         core->startupNearLevel <= kStartupEchoGain * core->startupFarPeak;
}

void AecmCore_ResetDelay(AecmCore* core) {
  if (core == nullptr) return;
  core->locked = 0;
  DelayEstimator_ResetHistory(core->delayEstimator);
}

void AecmCore_WindowAndFft(int16_t* buffer, const int16_t* window, int16_t* spectrum, int32_t shift) {
  std::memset(buffer, 0, sizeof(int16_t) * 4 * kAecmBlock);
  for (int32_t i = 0; i < kAecmBlock; ++i) {
    buffer[2 * i] = static_cast<int16_t>(((window[i] << shift) * kSqrtHanning[i]) >> 14);
    buffer[2 * kAecmBlock + 2 * i] =
        static_cast<int16_t>(((window[kAecmBlock + i] << shift) * kSqrtHanning[kAecmBlock - i]) >> 14);
  }
  Dsp_ComplexBitReverse(buffer, kFftStages);
  Dsp_ComplexFft(buffer, kFftStages, kFftScalingMode);
  for (int32_t k = 0; k < kAecmBlock; ++k) {
    spectrum[2 * k] = buffer[2 * k];
    spectrum[2 * k + 1] = Sat16(-static_cast<int32_t>(buffer[2 * k + 1]));
  }
  spectrum[2 * kAecmBlock] = buffer[2 * kAecmBlock];
  spectrum[2 * kAecmBlock + 1] = 0;
  spectrum[1] = 0;
}

int32_t AecmCore_TimeToFrequency(const int16_t* window, int16_t* spectrum, uint16_t* magnitudes,
                                 uint32_t* magnitude_sum) {
  int32_t peak = 0;
  for (int32_t i = 0; i < 2 * kAecmBlock; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(window[i])));
  const int32_t shift = NormShift(peak);
  alignas(32) int16_t buffer[4 * kAecmBlock];
  g_aecm_window_and_fft.load(std::memory_order_relaxed)(buffer, window, spectrum, shift);
  uint32_t sum = 0;
  for (int32_t k = 0; k < kAecmBins; ++k) {
    const int32_t re = spectrum[2 * k];
    const int32_t im = spectrum[2 * k + 1];
    int32_t mag;
    if (k == 0 || k == kAecmBlock || im == 0) {
      mag = std::abs(re);
    } else if (re == 0) {
      mag = std::abs(im);
    } else {
      const int64_t power = static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im;
      mag = Dsp_SqrtFloor(static_cast<int32_t>(std::min<int64_t>(power, INT32_MAX)));
    }
    magnitudes[k] = static_cast<uint16_t>(std::min(mag, 65535));
    sum += magnitudes[k];
  }
  if (magnitude_sum != nullptr) *magnitude_sum = sum;
  return shift;
}

const int16_t* AecmCore_ProcessBlock(AecmaecInst* ctx, const int16_t* far, const int16_t* near) {
  AecmCore* core = ctx->aecm->core;
  const float aux_ms = core->auxDelay(core->auxFilter, far, kAecmBlock, near, kAecmBlock);

  std::memcpy(core->farWindow + kAecmBlock, far, sizeof(int16_t) * kAecmBlock);
  std::memcpy(core->nearWindow + kAecmBlock, near, sizeof(int16_t) * kAecmBlock);
  if (++core->farHistoryPos >= core->historyLength) core->farHistoryPos = 0;
  std::memcpy(core->farHistory[core->farHistoryPos], far, sizeof(int16_t) * kAecmBlock);

  int16_t spectrum[2 * kAecmBins];
  uint16_t far_mag[kAecmBins];
  uint16_t near_mag[kAecmBins];
  uint32_t far_sum = 0, near_sum = 0;
  const int32_t far_q = AecmCore_TimeToFrequency(core->farWindow, spectrum, far_mag, &far_sum);
  const int32_t near_q = AecmCore_TimeToFrequency(core->nearWindow, spectrum, near_mag, &near_sum);

  const int32_t mode = core->delaySourceMode;
  // The estimator runs on every block, so that its history is current when
  // the auxiliary filter has no delay to give.
  const int32_t est = core->estimator(core->delayEstimator, far_mag, near_mag, kAecmBins, far_q, near_q);
  bool rules = true;
  int32_t raw = 0;
  if (aux_ms >= 0.0f) core->watchReset = 0;
  const float block_ms = static_cast<float>(kAecmBlock) / static_cast<float>(core->sampleRate) * 1000.0f;
  if (mode == 1 && aux_ms >= 0.0f) {
    raw = std::max(0, static_cast<int32_t>(aux_ms / block_ms - 1.0f));
    core->noEstimateYet = 0;
  } else if (mode != 0 && mode != 1) {
    rules = false;
  } else if (est == -1) {
    return nullptr;
  } else if (est == -2 && core->watchReset != 0) {
    // Started again by the echo-path watch: the old delay stays until either
    // source has a new one.
    rules = false;
  } else if (est == -2) {
    raw = ProvisionalDelay(core, block_ms);
  } else {
    raw = est;
    core->noEstimateYet = 0;
  }

  if (rules) {
    const int32_t before = core->appliedDelay;
    bool moved = false;
    if (raw == core->lastRawDelay && core->noEstimateYet == 0) {
      ++core->stableCount;
    } else {
      core->stableCount = 0;
    }
    core->lastRawDelay = raw;
    const int32_t target = std::max(raw - kAecmDelayMargin, 0);
    if (mode == 0) {
      if (core->locked == 0) {
        core->targetDelay = target;
        if (raw != 0 && core->stableCount >= kMode0LockCount) core->locked = 1;
      } else if (core->stableCount > kMode0MoveCount) {
        core->targetDelay = target;
      }
    } else {
      core->targetDelay = target;
      if (core->locked == 0 && core->stableCount >= kMode1LockCount) core->locked = 1;
    }
    if (core->targetDelay > core->appliedDelay || core->targetDelay < core->appliedDelay - kDelayDropTolerance) {
      core->appliedDelay = core->targetDelay;
      moved = true;
      if (ctx->ns != nullptr) Ns_Set_EchoHold(ctx->ns);
    } else {
      core->targetDelay = core->appliedDelay;
    }
    if (mode == 1 && (core->appliedDelay < 0 || core->appliedDelay >= core->historyLength)) {
      core->appliedDelay = 0;
      core->targetDelay = 0;
    }
    if (moved && ctx->postFilter != nullptr) MovePostFilter(ctx, core, core->appliedDelay - before);
  }

  int32_t slot = core->farHistoryPos - core->appliedDelay;
  slot %= core->historyLength;
  if (slot < 0) slot += core->historyLength;

  std::memcpy(core->farWindow, core->farWindow + kAecmBlock, sizeof(int16_t) * kAecmBlock);
  std::memcpy(core->nearWindow, core->nearWindow + kAecmBlock, sizeof(int16_t) * kAecmBlock);
  return core->farHistory[slot];
}

void AecmCore_ProcessFrame(AecmaecInst* ctx, const int16_t* far, const int16_t* near, int16_t* output,
                           int16_t* echo, int16_t* reference) {
  AecmCore* core = ctx->aecm->core;
  RingBuffer_Write(core->farFrameBuffer, far, kAecmFrame);
  RingBuffer_Write(core->nearFrameBuffer, near, kAecmFrame);

  while (RingBuffer_AvailableRead(core->farFrameBuffer) >= static_cast<size_t>(kAecmBlock)) {
    int16_t far_block[kAecmBlock];
    int16_t near_block[kAecmBlock];
    ReadBlock(core->farFrameBuffer, far_block, kAecmBlock);
    ReadBlock(core->nearFrameBuffer, near_block, kAecmBlock);
    const int16_t* aligned = AecmCore_ProcessBlock(ctx, far_block, near_block);

    int16_t out_block[kAecmBlock];
    int16_t echo_block[kAecmBlock];
    if (aligned != nullptr) {
      // A copy, so that the attenuation never reaches the history slot,
      // which a later block may pick again.
      int16_t ref_block[kAecmBlock];
      std::memcpy(ref_block, aligned, sizeof(ref_block));
      if (ctx->aecMode == kAecmaecModeAttenuatedReference) AttenuateReference(ref_block);
      if (ctx->postFilter != nullptr) {
        EchoPostFilter_Process(ctx->postFilter, near_block, ref_block, out_block);
      } else {
        std::memcpy(out_block, near_block, sizeof(out_block));
      }
      for (int32_t i = 0; i < kAecmBlock; ++i) echo_block[i] = Sat16(near_block[i] - out_block[i]);
      RingBuffer_Write(core->referenceBuffer, ref_block, kAecmBlock);
      const BlockPowers power{BlockPower(far_block), BlockPower(ref_block), BlockPower(near_block),
                              BlockPower(out_block)};
      WatchEchoPath(core, power);
      FollowStartup(core, power);
    } else {
      // No reference for this block: pass the near end through untouched.
      std::memcpy(out_block, near_block, sizeof(out_block));
      std::memset(echo_block, 0, sizeof(echo_block));
    }
    RingBuffer_Write(core->outputBuffer, out_block, kAecmBlock);
    RingBuffer_Write(core->echoBuffer, echo_block, kAecmBlock);
  }

  const int32_t have = static_cast<int32_t>(RingBuffer_AvailableRead(core->outputBuffer));
  if (have < kAecmFrame) {
    RingBuffer_MoveReadPtr(core->outputBuffer, have - kAecmFrame);
    RingBuffer_MoveReadPtr(core->echoBuffer, have - kAecmFrame);
  }
  ReadBlock(core->outputBuffer, output, kAecmFrame);
  ReadBlock(core->echoBuffer, echo, kAecmFrame);
  const int32_t have_ref = static_cast<int32_t>(RingBuffer_AvailableRead(core->referenceBuffer));
  if (have_ref < kAecmFrame) RingBuffer_MoveReadPtr(core->referenceBuffer, have_ref - kAecmFrame);
  ReadBlock(core->referenceBuffer, reference, kAecmFrame);
}

}  // namespace zomirel
