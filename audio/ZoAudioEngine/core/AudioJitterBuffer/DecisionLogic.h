// Once per 10 ms decode cycle: what to do with the audio (play the next
// packet, stretch time, conceal, join concealment and audio, or reset).
// This base filters the buffer level and counts expands; the derived class
// holds the decision table.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BufferLevelFilter.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayManager.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"

namespace zomirel {

class Expand;
class SyncBuffer;

// Operations of the decode cycle.
enum Operations : int32_t {
  // Returned when the buffered packet cannot continue the current stream, which the tests read as
  // a reset.
  kUndefined = -1,
  kExpand = 0,
  kMerge = 1,
  kFastAccelerate = 2,
  kPreemptiveExpand = 3,
  kAccelerate = 4,
  kNormal = 5,
};

// Last-mode values of the decode cycle that the decisions read.
inline constexpr int32_t kModeExpand = 1;
inline constexpr int32_t kModeAccelerateSuccess = 3;
inline constexpr int32_t kModeAccelerateLowEnergy = 4;
inline constexpr int32_t kModePreemptiveExpandSuccess = 6;
inline constexpr int32_t kModePreemptiveExpandLowEnergy = 7;
inline constexpr int32_t kModeError = 9;

class DecisionLogic {
 public:
  // Stretching is held for this long after creation: the tests see no accelerate at 5 ticks and
  // get one at 6.
  static constexpr uint64_t kInitialTimescaleTicks = 6;
  static constexpr uint64_t kTimescaleHoldTicks = 5;
  // Compared with a plain greater-than, so the 100th expand still follows the packet rules and the
  // 101st leaves them.
  static constexpr int32_t kMaxConsecutiveExpands = 100;

  // Always a DecisionLogicNormal. `fs_hz` must be 8000, 16000, 32000 or 48000.
  static std::unique_ptr<DecisionLogic> Create(int32_t fs_hz, size_t output_size_samples, int32_t playout_mode,
                                               const PacketBuffer* packet_buffer, DelayManager* delay_manager,
                                               BufferLevelFilter* buffer_level_filter,
                                               const TickTimer* tick_timer);

  // The pointers are kept as given and not owned, so the buffer, delay manager, filter and timer
  // must outlive this object.
  DecisionLogic(int32_t fs_hz, size_t output_size_samples, int32_t playout_mode, const PacketBuffer* packet_buffer,
                DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter, const TickTimer* tick_timer);
  virtual ~DecisionLogic();

  DecisionLogic(const DecisionLogic&) = delete;
  DecisionLogic& operator=(const DecisionLogic&) = delete;

  void SetSampleRate(int32_t fs_hz, size_t output_size_samples);
  // `next_packet` may be null.
  Operations GetDecision(const SyncBuffer& sync_buffer, const Expand& expand, size_t decoder_frame_length,
                         const Packet* next_packet, int32_t last_mode);
  // Report the chosen operation here after each cycle: kExpand raises the consecutive count and
  // kMerge clears it. The table relies on that count to tell how much of a gap concealment has
  // already covered.
  virtual void ExpandDecision(Operations operation);
  void SoftReset();
  void Reset();

  void set_packet_length_samples(size_t value) { packet_length_samples_ = value; }
  void set_sample_memory(int32_t value) { sample_memory_ = value; }
  void add_sample_memory(int32_t value) { sample_memory_ += value; }
  // Set together with the sample memory before the next decision. The flag starts a new hold only
  // if the last mode was a stretch; otherwise that decision drops it.
  void set_prev_time_scale(bool value) { prev_time_scale_ = value; }
  int32_t sample_memory() const { return sample_memory_; }
  int32_t num_consecutive_expands() const { return num_consecutive_expands_; }
  int32_t playout_mode() const { return playout_mode_; }

 protected:
  // Reached with a null packet when nothing is buffered, so an override must test for null before
  // reading the timestamp.
  virtual Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                            size_t decoder_frame_length, const Packet* next_packet,
                                            int32_t last_mode) = 0;

  const PacketBuffer* packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  const TickTimer* tick_timer_;
  // Sample rate in units of 8000 Hz, 6 at 48000.
  int32_t fs_mult_ = 1;
  // Samples in one output block, 480 for 10 ms at 48000 Hz; gaps are measured in these blocks.
  size_t output_size_samples_ = 0;
  size_t packet_length_samples_ = 0;
  int32_t sample_memory_ = 0;
  bool prev_time_scale_ = false;
  // Runs while stretching is held. Null counts as no hold.
  std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
  int32_t num_consecutive_expands_ = 0;
  const int32_t playout_mode_;
};

}  // namespace zomirel
