/*
 * Shared first stage of the playout decision: it measures how much audio is waiting, feeds that to
 * the level filter, and leaves the choice of operation to GetDecisionSpecialized. Time stretching
 * links one call to the next, because samples noted in sample_memory_ are taken off the filtered
 * level in the following decision, and only if the last mode confirms the stretch. The packet
 * buffer, delay manager, filter and timer are held as plain pointers, so they must outlive this
 * object.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogic.h"

#include <cassert>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogicNormal.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

namespace zomirel {

std::unique_ptr<DecisionLogic> DecisionLogic::Create(int32_t fs_hz, size_t output_size_samples,
                                                     int32_t playout_mode, const PacketBuffer* packet_buffer,
                                                     DelayManager* delay_manager,
                                                     BufferLevelFilter* buffer_level_filter,
                                                     const TickTimer* tick_timer) {
  return std::make_unique<DecisionLogicNormal>(fs_hz, output_size_samples, playout_mode, packet_buffer,
                                               delay_manager, buffer_level_filter, tick_timer);
}

// The countdown is made from the parameter and not the member, so it does not depend on the order
// in which the members are initialized. The timer must not be null.
DecisionLogic::DecisionLogic(int32_t fs_hz, size_t output_size_samples, int32_t playout_mode,
                             const PacketBuffer* packet_buffer, DelayManager* delay_manager,
                             BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer)
    : packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      timescale_countdown_(tick_timer->GetNewCountdown(kInitialTimescaleTicks)),
      playout_mode_(playout_mode) {
  SetSampleRate(fs_hz, output_size_samples);
}

DecisionLogic::~DecisionLogic() = default;

void DecisionLogic::SetSampleRate(int32_t fs_hz, size_t output_size_samples) {
  assert(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000);
  // The rate as a multiple of 8 kHz, such as 6 for 48000. The division is exact for the four rates
  // asserted above.
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

void DecisionLogic::SoftReset() {
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  timescale_countdown_ = tick_timer_->GetNewCountdown(kInitialTimescaleTicks);
}

// Unlike SoftReset, this leaves no countdown running and also clears the count of expands.
void DecisionLogic::Reset() {
  SoftReset();
  timescale_countdown_.reset();
  num_consecutive_expands_ = 0;
}

// Counts unbroken runs: expand, expand, normal gives 1, 2, 0.
void DecisionLogic::ExpandDecision(Operations operation) {
  num_consecutive_expands_ = operation == kExpand ? num_consecutive_expands_ + 1 : 0;
}

Operations DecisionLogic::GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                                      size_t decoder_frame_length, const Packet* next_packet, int32_t last_mode) {
  // The overlap that concealment keeps back is not playable yet.
  const int64_t samples = static_cast<int64_t>(packet_buffer_->NumSamplesInBuffer()) +
                          static_cast<int64_t>(sync_buffer.FutureLength()) -
                          static_cast<int64_t>(expand.overlap_length());
  // The sum is signed because the overlap can exceed what is waiting: 0 buffered and 50 future
  // samples with an overlap of 80 give -30, which counts as empty and would wrap to a huge value
  // in size_t.
  const size_t cur_size_samples = samples > 0 ? static_cast<size_t>(samples) : 0;
  // An announced stretch counts only if the last mode reports that it took place; otherwise the
  // level would be corrected for samples that were never added or removed.
  prev_time_scale_ = prev_time_scale_ &&
                     (last_mode == kModeAccelerateSuccess || last_mode == kModeAccelerateLowEnergy ||
                      last_mode == kModePreemptiveExpandSuccess || last_mode == kModePreemptiveExpandLowEnergy);

  // Set before Update so that this measurement is already weighted for the current target.
  buffer_level_filter_->SetTargetBufferLevel(delay_manager_->BaseTargetLevel());
  // Counts whole packets only, so 1500 samples at 960 per packet are 1. The length is 0 after a
  // reset, and the level is then fed 0 packets.
  const int32_t buffer_size_packets =
      packet_length_samples_ > 0 ? static_cast<int32_t>(cur_size_samples / packet_length_samples_) : 0;
  int32_t stretched = 0;
  if (prev_time_scale_) {
    stretched = sample_memory_;
    // Restarts the hold time from the decision that sees the completed stretch.
    timescale_countdown_ = tick_timer_->GetNewCountdown(kTimescaleHoldTicks);
  }
  buffer_level_filter_->Update(buffer_size_packets, stretched, static_cast<int32_t>(packet_length_samples_));
  // Cleared once used, so the same stretched samples are not taken off the level twice.
  prev_time_scale_ = false;

  return GetDecisionSpecialized(sync_buffer, expand, decoder_frame_length, next_packet, last_mode);
}

}  // namespace zomirel
