// Watches received and decoded sequence numbers of one audio stream, keeps
// the missing packets that can still be played in time and lists those to
// ask the sender for again: each at most 10 times, no more often than every
// 0.6 round-trip times.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace zomirel {

class NackTracker {
 public:
  static constexpr int32_t kMaxRequestsPerPacket = 10;

  struct Entry {
    int64_t time_to_play_ms = 0;
    uint32_t estimated_timestamp = 0;
    bool is_missing = false;
    uint64_t last_request_ms = std::numeric_limits<uint64_t>::max();
    int32_t requests = 0;
  };

  // Wrap-around sequence order, oldest first.
  struct SequenceOlder {
    bool operator()(uint16_t a, uint16_t b) const;
  };
  using NackList = std::map<uint16_t, Entry, SequenceOlder>;

  static std::unique_ptr<NackTracker> Create(int32_t nack_threshold_packets);
  virtual ~NackTracker() = default;

  void UpdateSampleRate(int32_t sample_rate_hz);
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);
  void SetMaxNackListSize(size_t max_nack_list_size);
  // The numbers to request now; marks them requested at the current tick.
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms);
  void Reset();

  const NackList& nack_list() const { return nack_list_; }

 private:
  explicit NackTracker(int32_t nack_threshold_packets);
  void LimitNackListSize();

  const int32_t nack_threshold_packets_;
  uint16_t sequence_num_last_received_rtp_ = 0;
  uint32_t timestamp_last_received_rtp_ = 0;
  bool any_rtp_received_ = false;
  uint16_t sequence_num_last_decoded_rtp_ = 0;
  uint32_t timestamp_last_decoded_rtp_ = 0;
  bool any_rtp_decoded_ = false;
  int32_t sample_rate_khz_ = 48;
  int32_t samples_per_packet_ = 960;
  NackList nack_list_;
  size_t max_nack_list_size_ = 500;
};

}  // namespace zomirel
