/*
 * Wraps the canceller core in calls that check their arguments, log a refusal and answer 0 or -1.
 * Far-end samples go into a ring buffer; each processing call takes them out in 80-sample
 * sub-frames and hands each to the core with its near-end sub-frame. An instance must be created
 * and then initialised before samples are accepted, which a marker in the instance records. A
 * 32000 Hz near end is split first: the low band goes through the core while the high band is held
 * back and merged in again afterwards. The last error stays until another replaces it; no success
 * clears it.
 */
#include "modules/libAecmaec/AecmInst.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/BandSplit.h"
#include "modules/libAecmaec/RingBuffer.h"

namespace zomirel {
namespace {

// Sizes the stack buffers of Aecm_Process: one band is half of this, 160 samples, which is also
// the largest count ValidCount lets through.
constexpr int32_t kMaxNsSamples = 320;  // 10 ms at 32000 Hz

bool ValidCount(int32_t count) { return count == 80 || count == 160; }

// One log line for a refused call; stores `code` as the instance's last
// error when there is an instance to hold it. Returns -1.
int32_t AecmRefuse(AecmInst* inst, int32_t code, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int32_t AecmRefuse(AecmInst* inst, int32_t code, int32_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Aecmaec_Log_PrintV(kAecmaecLogError, __FILE__, line, format, args);
  va_end(args);
  if (inst != nullptr && code != 0) inst->lastError = code;
  return -1;
}

}  // namespace

int32_t Aecm_Create(AecmInst** out, int32_t mode) {
  if (out == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_Create: no out pointer\n");
  *out = nullptr;
  // Zeroed memory matters twice: Aecm_Free can tell which members were never created when it
  // cleans up a half-built instance, and the init marker starts out unset, so samples are refused
  // until Aecm_Init has run.
  auto* inst = static_cast<AecmInst*>(std::calloc(1, sizeof(AecmInst)));
  if (inst == nullptr) return -1;
  if (AecmCore_Create(&inst->core, mode) != 0 ||
      RingBuffer_Create(&inst->farBuffer, kAecmFarBufferSamples, sizeof(int16_t)) != 0) {
    Aecm_Free(inst);
    return -1;
  }
  *out = inst;
  return 0;
}

int32_t Aecm_Free(AecmInst* inst) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_Free: no instance\n");
  if (inst->core != nullptr) AecmCore_Free(inst->core);
  if (inst->farBuffer != nullptr) RingBuffer_Free(inst->farBuffer);
  std::free(inst);
  return 0;
}

int32_t Aecm_Init(AecmInst* inst, int32_t rate) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_Init: no instance\n");
  // Checked before anything is written, so a refused rate leaves a running instance with its old
  // rate, core state and buffered far end.
  if (rate != 8000 && rate != 16000) {
    return AecmRefuse(inst, kAecmErrorBadParameter, __LINE__, "Aecm_Init: rate %d refused\n", rate);
  }
  inst->sampleRate = rate;
  if (AecmCore_Init(inst->core, rate) != 0 || RingBuffer_Init(inst->farBuffer) != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Aecm_Init: core or far-end buffer failed\n");
    inst->lastError = kAecmErrorUnspecified;
    return -1;
  }
  // Set only once core and ring buffer have both restarted, so a first initialisation that fails
  // leaves the instance refusing samples.
  inst->initMarker = kAecmInitMarker;
  std::memset(inst->lastFarFrame[0], 0, sizeof(inst->lastFarFrame[0]));
  return 0;
}

int32_t Aecm_BufferFarend(AecmInst* inst, const int16_t* far, int16_t count) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_BufferFarend: no instance\n");
  if (far == nullptr) return AecmRefuse(inst, kAecmErrorNullPointer, __LINE__, "Aecm_BufferFarend: no samples\n");
  if (inst->initMarker != kAecmInitMarker) {
    return AecmRefuse(inst, kAecmErrorNotInitialised, __LINE__, "Aecm_BufferFarend: not initialised\n");
  }
  if (!ValidCount(count)) {
    return AecmRefuse(inst, kAecmErrorBadParameter, __LINE__, "Aecm_BufferFarend: %d samples refused\n", count);
  }
  // A short write returns -1 without storing an error code, so Aecm_GetErrorCode keeps whatever it
  // held before.
  const size_t stored = RingBuffer_Write(inst->farBuffer, far, static_cast<size_t>(count));
  return stored == static_cast<size_t>(count) ? 0 : -1;
}

int32_t Aecm_DiscardFarend(AecmInst* inst, int16_t count) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_DiscardFarend: no instance\n");
  if (inst->initMarker != kAecmInitMarker) {
    return AecmRefuse(inst, kAecmErrorNotInitialised, __LINE__, "Aecm_DiscardFarend: not initialised\n");
  }
  if (!ValidCount(count)) {
    return AecmRefuse(inst, kAecmErrorBadParameter, __LINE__, "Aecm_DiscardFarend: %d samples refused\n", count);
  }
  // Room for the larger valid count; the samples are read only to move the ring's read position
  // and are then dropped.
  int16_t scratch[160];
  void* ptr = nullptr;
  const size_t got = RingBuffer_Read(inst->farBuffer, &ptr, scratch, static_cast<size_t>(count));
  return got == static_cast<size_t>(count) ? 0 : -1;
}

int32_t Aecm_GetErrorCode(const AecmInst* inst) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_GetErrorCode: no instance\n");
  return inst->lastError;
}

int32_t Aecm_ResetDelayEstimator(AecmInst* inst) {
  if (inst == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_ResetDelayEstimator: no instance\n");
  AecmCore_ResetDelay(inst->core);
  return 0;
}

int32_t Aecm_Process(AecmaecInst* ctx, const int16_t* near, int16_t* output, int16_t count, int16_t delay_ms,
                     int16_t* echo, int16_t* reference) {
  if (ctx == nullptr || ctx->aecm == nullptr) return AecmRefuse(nullptr, 0, __LINE__, "Aecm_Process: no instance\n");
  AecmInst* inst = ctx->aecm;
  // Null pointers are checked before the marker, and the marker before the count. A call with
  // several faults reports the first in that order.
  if (near == nullptr || output == nullptr) {
    return AecmRefuse(inst, kAecmErrorNullPointer, __LINE__, "Aecm_Process: no near end or output\n");
  }
  if (inst->initMarker != kAecmInitMarker) {
    return AecmRefuse(inst, kAecmErrorNotInitialised, __LINE__, "Aecm_Process: not initialised\n");
  }
  if (!ValidCount(count)) {
    return AecmRefuse(inst, kAecmErrorBadParameter, __LINE__, "Aecm_Process: %d samples refused\n", count);
  }
  // The 0.5 turns the cast into rounding: 16000 Hz gives 160 samples, 32000 Hz gives 320. A split
  // therefore needs a count of 160, since 320 must equal 2 * count.
  const int32_t ns_samples = static_cast<int32_t>(ctx->nsRate * 0.01 + 0.5);
  const bool split = ctx->nsRate > inst->sampleRate;
  if ((split && (ctx->nsRate != 32000 || ns_samples != 2 * count)) || (!split && ns_samples < count)) {
    // Only the 32 kHz split is wired, and without a split the near end must
    // hold the count: any other pairing would read or write past the
    // caller's 10 ms.
    return AecmRefuse(inst, kAecmErrorBadParameter, __LINE__, "Aecm_Process: no band split for %d Hz over %d samples\n",
                      ctx->nsRate, count);
  }

  int16_t low_near[kMaxNsSamples / 2];
  int16_t high[kMaxNsSamples / 2];
  int16_t low_out[kMaxNsSamples / 2];
  int16_t low_echo[kMaxNsSamples / 2];
  int16_t echo_scratch[kMaxNsSamples / 2];
  int16_t ref_scratch[kMaxNsSamples / 2];
  const int16_t* core_near = near;
  int16_t* core_out = output;
  // The core is handed a buffer for echo and reference even when the caller wants neither. The
  // reference stays at the canceller rate, so a split redirects the echo below but not the
  // reference.
  int16_t* core_echo = echo != nullptr ? echo : echo_scratch;
  int16_t* core_ref = reference != nullptr ? reference : ref_scratch;
  if (split) {
    int32_t low_count = 0, high_count = 0;
    BandSplit_Analysis(&ctx->bandSplitA, near, ns_samples, ctx->nsRate, low_near, &low_count, high, &high_count);
    core_near = low_near;
    core_out = low_out;
    core_echo = low_echo;
  }

  int32_t result = 0;
  // Unlike the refusals above this does not return: the warning code is stored, the frame runs
  // with a delay of 0, and the -1 is handed back at the end.
  if (delay_ms < 0 || delay_ms > kAecmMaxSoundCardDelayMs) {
    result = AecmRefuse(inst, kAecmWarningBadParameter, __LINE__, "Aecm_Process: delay %d ms taken as 0\n", delay_ms);
  }
  inst->core->callerDelayMs = result == 0 ? delay_ms : 0;

  for (int32_t i = 0; i < count / kAecmFrame; ++i) {
    const int16_t* far_frame;
    // On an underrun the sub-frame last read into the same slot is played again and the delay is
    // reset. The test is made per sub-frame, so with 80 samples buffered and a count of 160 the
    // first half is fresh and the second is a repeat.
    if (RingBuffer_AvailableRead(inst->farBuffer) < static_cast<size_t>(kAecmFrame)) {
      far_frame = inst->lastFarFrame[i];
      AecmCore_ResetDelay(inst->core);
    } else {
      void* ptr = nullptr;
      RingBuffer_Read(inst->farBuffer, &ptr, inst->lastFarFrame[i], kAecmFrame);
      // The read may leave ptr pointing somewhere other than the slot, so the samples are copied
      // in; a later underrun needs them there.
      if (ptr != inst->lastFarFrame[i]) std::memcpy(inst->lastFarFrame[i], ptr, sizeof(inst->lastFarFrame[i]));
      far_frame = inst->lastFarFrame[i];
    }
    AecmCore_ProcessFrame(ctx, far_frame, core_near + kAecmFrame * i, core_out + kAecmFrame * i,
                          core_echo + kAecmFrame * i, core_ref + kAecmFrame * i);
  }

  if (split) {
    const int32_t half = ns_samples / 2;
    // The buffer starts with the last kAecmaecHighBandDelay samples of earlier calls. Appending
    // the new band behind them and merging from the start delays the high band by that many
    // samples, to match the low band's lag through the core.
    std::memcpy(ctx->highBandDelay + kAecmaecHighBandDelay, high, sizeof(int16_t) * half);
    BandSplit_Synthesis(&ctx->bandSplitA, low_out, ctx->highBandDelay, ctx->nsRate, output, ns_samples);
    if (echo != nullptr) {
      int16_t zeros[kMaxNsSamples / 2] = {};
      // The echo estimate exists only for the low band, so silence stands in for the high one. It
      // has its own split state because bandSplitA carries the filter history of the near end and
      // output.
      BandSplit_Synthesis(&ctx->bandSplitB, low_echo, zeros, ctx->nsRate, echo, ns_samples);
    }
    // Must follow the merge: it moves the newest samples to the front as the next call's delayed
    // part, overwriting what was just merged.
    std::memmove(ctx->highBandDelay, ctx->highBandDelay + half, sizeof(int16_t) * kAecmaecHighBandDelay);
  }
  return result;
}

}  // namespace zomirel
