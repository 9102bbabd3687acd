// The voice-processing front end's context: everything one capture path
// of the library owns. The echo canceller reads and writes the canceller
// fields; the front end (Aecm_aec) owns the whole block.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/BandSplit.h"
#include "modules/libAecmaec/EnvelopeDetector.h"
#include "modules/libAecmaec/Resampler.h"

namespace zomirel {

struct AecmInst;
struct EchoPostFilterState;
struct NsInst;

// The untouched high band waits this long for the canceller's framing.
constexpr int32_t kAecmaecHighBandDelay = 48;
// One 10 ms high-band block at 32000 Hz.
constexpr int32_t kAecmaecHighBandBlock = 160;
// AEC mode that attenuates the echo canceller's reference by 10 dB.
constexpr int32_t kAecmaecModeAttenuatedReference = 2;
// The canceller's echo estimate of one call (two 10 ms steps at 16 kHz,
// with room to spare).
constexpr int32_t kAecmaecEchoEstimate = 330;
// The near end of one call at the canceller rate.
constexpr int32_t kAecmaecNearAecBuffer = 320;

struct AecmaecInst {
  // The caller's rates: far end, near end, output; 0 until the rate setter
  // succeeds.
  int32_t play_rate = 0;
  int32_t capture_rate = 0;
  int32_t out_rate = 0;

  // Canceller fields.
  AecmInst* aecm = nullptr;
  EchoPostFilterState* postFilter = nullptr;
  NsInst* ns = nullptr;
  int32_t aecmRate = 16000;  // 8000 or 16000
  int32_t nsRate = 16000;    // 8000, 16000 or 32000
  BandSplitState bandSplitA{};  // near end and output
  BandSplitState bandSplitB{};  // echo estimate (synthesis only)

  ResamplerState far_resampler{};       // play rate to canceller rate
  ResamplerState near_ns_resampler{};   // capture rate to suppressor rate
  ResamplerState out_resampler{};       // suppressor rate to output rate
  const int16_t* external_ref = nullptr;  // stored for callers; nothing reads it
  int16_t echo_estimate[kAecmaecEchoEstimate] = {};
  // Runs over the echo estimate; its result and decision members are the
  // echo decision.
  EnvelopeDetector ref_detector{};
  int32_t near_vad = 0;
  EnvelopeDetector near_detector{};     // runs over the near end at the canceller rate
  ResamplerState near_aec_resampler{};  // capture rate to canceller rate
  int16_t near_aec_buffer[kAecmaecNearAecBuffer] = {};

  // 48 samples of high-band history followed by one new high-band block.
  int16_t highBandDelay[kAecmaecHighBandDelay + kAecmaecHighBandBlock] = {};
  int32_t aecMode = 0;

  int32_t howl_mode = 0;
  int32_t echo_hold = 0;           // countdown of 20 calls started by echo activity
  int32_t echo_state = 0;          // debounced echo decision
  int32_t echo_state_count = 0;
  int32_t echo_release_calls = 0;  // 6 once the rates are set
  int32_t rnn_mode = 0;
  int32_t ns_max_gain_db = 0;      // -30 once the rates are set
  int32_t ns_aux_flag = 0;
  int32_t info_value = 0;  // stored for callers; nothing reads it
  int32_t info_unset = 0;  // reported by Aecmaec_Get_Info selector 1; nothing sets it
};

}  // namespace zomirel
