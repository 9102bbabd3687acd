// Receive-side figures of one remote member: format, bitrates, loss before
// and after FEC, cache and target delay, end-to-end delay, playout energy and
// playout stalls ("blocks"). The member's jitter buffer feeds it through the
// recording interface it holds weakly; the remote stream reports it as a
// status bucket under the member's id. Each report covers the time since the
// previous one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RemoteAudioStatistics.h"
#include "basic/module/status_bucket.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel::audio {

// The jitter buffers see only the recording interface in namespace zomirel;
// this is the object that counts.
class RemoteAudioStatistics final : public ::zomirel::RemoteAudioStatistics {
 public:
  static constexpr uint64_t kWarmUpMs = 5000;
  // A playout energy older than this reads as 0.
  static constexpr uint64_t kEnergyStaleMs = 4000;

  explicit RemoteAudioStatistics(std::string user_id);

  void GetLossRates(int32_t* loss_percent, int32_t* residual_loss_percent, uint32_t* dropped) override;
  void Reset() override;
  void SetBlockThreshold(int32_t threshold_ms) override;
  void RTCBlockCalculate(bool buffer_empty, bool quiet, bool silent) override;
  void SetInbandFecDecoding(bool enabled) override;
  void AddDecodedFrame(uint16_t seq_number, int32_t decode_mode) override;
  void MarkBlockBegin(uint64_t now_ms) override;
  void MarkBlockEnd(uint64_t now_ms) override;
  void AddCounter10300() override;
  void AddCounter10301() override;
  void SetValue10302(int32_t code) override;
  void AddCacheSample(int32_t cache_ms) override;
  void AddDelaySample(int32_t delay_ms) override;
  void SetValue10109(int32_t target_ms) override;
  void AddTargetDelaySample(int32_t target) override;
  void AddReceivedPacket(const AudioFrame& frame) override;
  void ExtractPackets(const PacketList& packets) override;
  void SetValue10204(int32_t value) override;
  void AddValue10205(int32_t dropped) override;
  void AddQualitySample(int32_t value) override;
  void SetSampleRate(int32_t rate) override;
  void SetChannels(int32_t channels) override;
  void SetCodecType(int32_t codec) override;
  void AddLostSequences(const std::vector<uint16_t>& sequence_numbers) override;
  void SetPlayMode(bool mode) override;
  // The real-time buffer hands its output track's energy through this call.
  void SetSpeedState(int32_t energy) override { SetPlayoutEnergy(static_cast<uint32_t>(energy)); }
  // The peak amplitude of the member's share of the last playout pull (0
  // when it was not mixed).
  void SetPlayoutEnergy(uint32_t energy);

  // Computes the figures when more than `period_s` seconds passed since the
  // last report, and returns a copy of the latest ones.
  std::unique_ptr<StatusBucket> GetStatus(uint32_t period_s);
  const std::string& user_id() const { return user_id_; }

 private:
  void ResetPeriodLocked(uint64_t now);
  void ComputeLocked();
  void CountBlockLocked(uint64_t gap);

  StatusBucket status_;
  ZoCMutex lock_{false};
  const std::string user_id_;
  uint64_t period_start_ = 0;
  uint64_t period_length_ = 0;
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 2;
  int32_t codec_ = 21;
  int32_t play_mode_ = 0;
  uint32_t last_cache_ = 0, cache_count_ = 0, cache_sum_ = 0;
  uint64_t long_cache_sum_ = 0, long_cache_count_ = 0;
  uint32_t last_target_ = 0, target_count_ = 0, target_sum_ = 0;
  uint32_t target_delay_ms_ = 0;
  uint32_t delay_sum_ = 0, delay_count_ = 0;
  uint32_t quality_count_ = 0, quality_sum_ = 0;
  std::atomic<uint32_t> playout_energy_{0};
  std::atomic<uint64_t> energy_time_{0};
  uint32_t received_bytes_ = 0, extracted_bytes_ = 0;
  bool first_extraction_ = true;
  uint16_t last_sequence_ = 0;
  uint32_t expected_ = 0, media_ = 0, missing_after_fec_ = 0, not_media_ = 0;
  uint32_t discarded_ = 0;
  uint32_t value_10204_ = 0;
  uint32_t fec_packets_ = 0, lost_entries_ = 0, type3_packets_ = 0;
  uint32_t block_threshold_ = 250;
  uint64_t warm_up_start_ = 0;
  // Block state of the real-time buffer's pulls.
  uint64_t previous_pull_ = 0, last_data_ = 0;
  uint64_t window_start_ = 0, window_count_ = 0, window_sum_ = 0, window_max_ = 0;
  uint64_t block_count_ = 0, block_time_ = 0, max_block_ = 0;
  uint64_t total_play_time_ = 0;
  uint64_t small_count_ = 0, medium_count_ = 0, big_count_ = 0;
  uint64_t small_time_ = 0, medium_time_ = 0, big_time_ = 0;
  uint64_t period_block_time_ = 0;
  uint32_t period_block_count_ = 0;
  std::atomic<uint32_t> speed_change_count_{0};
  uint32_t late_data_count_ = 0;
  uint32_t decoder_error_ = 0;
  std::atomic<uint64_t> block_begin_{0};
  bool inband_fec_decoding_ = false;
  uint64_t decoded_frames_ = 0, repaired_frames_ = 0;
};

}  // namespace zomirel::audio
