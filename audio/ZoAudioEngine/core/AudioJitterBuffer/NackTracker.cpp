/*
 * Turns packet arrivals and decodes into a list of sequence numbers worth requesting again. An
 * arrival newer than the last one can open entries for the numbers it skipped and flags those far
 * enough behind it as missing; a late arrival deletes its own entry. A newly decoded packet drops
 * the entries up to it and recomputes the play time of the rest. GetNackList then selects by flag,
 * play time and earlier requests, and stamps what it returns.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NackTracker.h"

#include <algorithm>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {
constexpr char kTag[] = "AudioEngine:";
constexpr int64_t kDefaultRttMs = 50;
constexpr int64_t kMinRttMs = 20;
constexpr float kRetryFactor = 0.6f;
}  // namespace

// Wrapping order puts 65535 before 0. It is a valid map order only while the keys lie within half
// of the 16-bit range.
bool NackTracker::SequenceOlder::operator()(uint16_t a, uint16_t b) const { return IsNewerSequenceNumber(b, a); }

std::unique_ptr<NackTracker> NackTracker::Create(int32_t nack_threshold_packets) {
  return std::unique_ptr<NackTracker>(new NackTracker(nack_threshold_packets));
}

NackTracker::NackTracker(int32_t nack_threshold_packets) : nack_threshold_packets_(nack_threshold_packets) {}

// A rate under 1000 Hz gives 0; play times then computed are 0, too short for GetNackList to
// select.
void NackTracker::UpdateSampleRate(int32_t sample_rate_hz) { sample_rate_khz_ = sample_rate_hz / 1000; }

void NackTracker::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_rtp_received_) {
    sequence_num_last_received_rtp_ = sequence_number;
    timestamp_last_received_rtp_ = timestamp;
    any_rtp_received_ = true;
    // Play times need a reference before anything is decoded, so the first arrival provides it.
    if (!any_rtp_decoded_) {
      sequence_num_last_decoded_rtp_ = sequence_number;
      timestamp_last_decoded_rtp_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_rtp_) return;
  // Must come before the age test, which returns for a late packet whose entry still has to go.
  nack_list_.erase(sequence_number);
  if (IsNewerSequenceNumber(sequence_num_last_received_rtp_, sequence_number)) return;

  // Nonzero, since a repeat has already returned. From 10 to 14 with timestamps 3840 apart, the
  // step of 4 gives 960 samples per packet.
  const auto step = static_cast<uint16_t>(sequence_number - sequence_num_last_received_rtp_);
  samples_per_packet_ = static_cast<int32_t>((timestamp - timestamp_last_received_rtp_) / step);

  // Late entries become missing once a packet `threshold` numbers on arrived.
  const auto missing_below = static_cast<uint16_t>(sequence_number - nack_threshold_packets_);
  for (auto it = nack_list_.begin(); it != nack_list_.end(); ++it) {
    if (!IsNewerSequenceNumber(missing_below, it->first)) break;
    it->second.is_missing = true;
  }

  const auto next_expected = static_cast<uint16_t>(sequence_num_last_received_rtp_ + 1);
  // Fails when no number was skipped, or when the packet is not newer than the last decoded one,
  // as its gap is already behind playout.
  if (IsNewerSequenceNumber(sequence_number, next_expected) &&
      (!any_rtp_decoded_ || IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_))) {
    for (uint16_t n = next_expected; IsNewerSequenceNumber(sequence_number, n); ++n) {
      Entry entry;
      entry.estimated_timestamp =
          static_cast<uint32_t>(static_cast<uint16_t>(n - sequence_num_last_received_rtp_)) *
              static_cast<uint32_t>(samples_per_packet_) +
          timestamp_last_received_rtp_;
      // The signed cast keeps differences right across timestamp wrap and makes overdue packets
      // negative. At 48 kHz, 1920 samples ahead gives 40 ms.
      entry.time_to_play_ms = sample_rate_khz_ > 0
                                  ? static_cast<int32_t>(entry.estimated_timestamp - timestamp_last_decoded_rtp_) /
                                        sample_rate_khz_
                                  : 0;
      entry.is_missing = IsNewerSequenceNumber(missing_below, n);
      nack_list_.emplace(n, entry);
    }
  }
  sequence_num_last_received_rtp_ = sequence_number;
  timestamp_last_received_rtp_ = timestamp;
  LimitNackListSize();
}

void NackTracker::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  // The first decode is accepted whatever its number, because the stored one does not yet come
  // from a decode.
  if (any_rtp_decoded_ && !IsNewerSequenceNumber(sequence_number, sequence_num_last_decoded_rtp_)) {
    // The same packet again: its entries are not aged.
    any_rtp_decoded_ = true;
    return;
  }
  sequence_num_last_decoded_rtp_ = sequence_number;
  timestamp_last_decoded_rtp_ = timestamp;
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    if (!IsNewerSequenceNumber(it->first, sequence_number)) {
      it = nack_list_.erase(it);
    } else {
      it->second.time_to_play_ms =
          sample_rate_khz_ > 0 ? static_cast<int32_t>(it->second.estimated_timestamp - timestamp) / sample_rate_khz_
                               : 0;
      ++it;
    }
  }
  any_rtp_decoded_ = true;
}

void NackTracker::SetMaxNackListSize(size_t max_nack_list_size) {
  max_nack_list_size_ = max_nack_list_size;
  ZOC_LOGI("%s set nack list max size to %zu", kTag, max_nack_list_size);
  LimitNackListSize();
}

void NackTracker::LimitNackListSize() {
  // Bounds the distance behind the last received number: with 1000 received and a size of 50 the
  // limit is 949, so 950 to 999 can stay.
  const auto limit = static_cast<uint16_t>(sequence_num_last_received_rtp_ - max_nack_list_size_ - 1);
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    if (!IsNewerSequenceNumber(it->first, limit)) {
      it = nack_list_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<uint16_t> NackTracker::GetNackList(int64_t round_trip_time_ms) {
  const int64_t rtt = round_trip_time_ms == 0 ? kDefaultRttMs : std::max(round_trip_time_ms, kMinRttMs);
  const float retry_ms = kRetryFactor * static_cast<float>(rtt);
  const uint64_t now = zof_gettickcount();
  std::vector<uint16_t> list;
  for (auto& [sequence, entry] : nack_list_) {
    if (!entry.is_missing || entry.time_to_play_ms <= rtt || entry.requests >= kMaxRequestsPerPacket) continue;
    // The maximum tick marks an entry not yet requested; without this test the time comparison
    // would hold it back forever.
    const bool never = entry.last_request_ms == std::numeric_limits<uint64_t>::max();
    if (!never && !(static_cast<double>(now) > static_cast<double>(entry.last_request_ms) + retry_ms)) continue;
    ++entry.requests;
    entry.last_request_ms = now;
    list.push_back(sequence);
  }
  return list;
}

// The threshold and the size limit survive, but the rate returns to 48 kHz, so other rates need
// UpdateSampleRate again.
void NackTracker::Reset() {
  nack_list_.clear();
  sequence_num_last_received_rtp_ = 0;
  timestamp_last_received_rtp_ = 0;
  any_rtp_received_ = false;
  sequence_num_last_decoded_rtp_ = 0;
  timestamp_last_decoded_rtp_ = 0;
  any_rtp_decoded_ = false;
  sample_rate_khz_ = 48;
  samples_per_packet_ = 960;
}

}  // namespace zomirel
