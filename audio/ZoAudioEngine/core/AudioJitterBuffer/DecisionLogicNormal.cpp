/*
 * Picks the operation for one decode cycle by comparing the next packet's timestamp with the end
 * of the audio in the sync buffer. A decoder error, an empty buffer and overlong concealment are
 * settled first. After that an exact match is decided by buffer level, a packet ahead by how much
 * of the gap concealment has filled, and a packet behind gives kUndefined. Nothing here changes
 * state: the expand count and the stretch hold are only read.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogicNormal.h"

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"

namespace zomirel {
namespace {
// Packets further back than this are taken as a new stream, not as late.
constexpr uint32_t kReinitAfterSeconds = 5;
constexpr int32_t kMaxWaitForPacketExpands = 10;
constexpr size_t kMaxLeapOutputBlocks = 100;
}  // namespace

DecisionLogicNormal::~DecisionLogicNormal() = default;

Operations DecisionLogicNormal::GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                                       size_t decoder_frame_length, const Packet* next_packet,
                                                       int32_t last_mode) {
  if (last_mode == kModeError) return next_packet == nullptr ? kExpand : kUndefined;
  if (next_packet == nullptr) return NoPacket();
  // Stands before the timestamp checks, so after 101 expands even a packet 4 s back is played
  // instead of causing a reset.
  if (num_consecutive_expands_ > kMaxConsecutiveExpands) return kNormal;

  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  const uint32_t available_timestamp = next_packet->timestamp();
  if (available_timestamp == target_timestamp) return ExpectedPacketAvailable(last_mode);
  // 240000 samples at 48000 Hz. A packet behind by less than this gives kUndefined; one further
  // behind is handled as if it were ahead.
  const uint32_t horizon = kReinitAfterSeconds * 8000u * static_cast<uint32_t>(fs_mult_);
  if (!IsObsoleteTimestamp(available_timestamp, target_timestamp, horizon)) {
    return FuturePacketAvailable(sync_buffer, expand, decoder_frame_length, last_mode, target_timestamp,
                                 available_timestamp);
  }
  // The packet lies in the past: a new stream or codec.
  return kUndefined;
}

Operations DecisionLogicNormal::ExpectedPacketAvailable(int32_t last_mode) {
  if (last_mode == kModeExpand) return kNormal;
  int32_t low_limit = 0;
  int32_t high_limit = 0;
  delay_manager_->BufferLimits(&low_limit, &high_limit);
  const int32_t level = buffer_level_filter_->filtered_current_level();
  // Fast accelerate ignores the hold after a stretch: a flooded buffer must drain.
  if (level >= 4 * high_limit) return kFastAccelerate;
  // Accelerate and preemptive expand both wait for the hold to end.
  if (timescale_countdown_ && !timescale_countdown_->Finished()) return kNormal;
  if (level >= high_limit) return kAccelerate;
  if (level >= low_limit) return kNormal;
  return kPreemptiveExpand;
}

Operations DecisionLogicNormal::FuturePacketAvailable(const SyncBuffer&, const Expand&, size_t, int32_t last_mode,
                                                      uint32_t target_timestamp, uint32_t available_timestamp) {
  // Conceal once first, so that a later merge has concealment to join the packet to.
  if (last_mode != kModeExpand) return kExpand;
  // Unsigned subtraction keeps the distance right when timestamps wrap.
  const uint32_t leap = available_timestamp - target_timestamp;
  const auto expands = static_cast<size_t>(num_consecutive_expands_);
  // Waiting goes on while the gap is not yet filled and the buffer is not above target. With a
  // leap of 1440 and blocks of 480, two expands cover 960 and a third is due; after three the gap
  // is full and the packet is merged. Ten expands or a leap of 100 blocks end the wait regardless.
  if (leap < kMaxLeapOutputBlocks * output_size_samples_ && num_consecutive_expands_ < kMaxWaitForPacketExpands &&
      leap > expands * output_size_samples_ &&
      buffer_level_filter_->filtered_current_level() <= delay_manager_->TargetLevel()) {
    return kExpand;
  }
  return kMerge;
}

Operations DecisionLogicNormal::NoPacket() { return kExpand; }

}  // namespace zomirel
