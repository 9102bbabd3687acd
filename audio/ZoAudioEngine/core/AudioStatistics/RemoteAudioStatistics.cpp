/*
 * Collects what the jitter buffer and the playout report about one member, and turns it into
 * numbered figures when a report is due. Recording calls only add to counters, nearly all under
 * lock_; GetStatus then measures the period, has ComputeLocked write the figures into status_, and
 * clears the counters of that period. Stall totals, play time and decoded-frame counts run on
 * across reports until Reset. Stalls come in two ways: RTCBlockCalculate finds them from the
 * timing of pulls, while MarkBlockBegin and MarkBlockEnd are told of them.
 */
#include "audio/ZoAudioEngine/core/AudioStatistics/RemoteAudioStatistics.h"

#include <algorithm>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

constexpr const char* kRemoteStatsTag = "AudioEngine:";
// Gap classes of the playout stalls, ms beyond the expected pull time.
constexpr uint64_t kSmallGapMs = 100;
constexpr uint64_t kMediumGapMs = 250;
constexpr uint64_t kBigGapMs = 1000;
// Quiet audio may pause this much longer before a gap counts.
constexpr uint64_t kQuietAllowanceMs = 350;
// A gap this long is a pause of the sender, not a stall.
constexpr uint64_t kLongestGapMs = 10000;
constexpr uint64_t kBlockWindowMs = 1000;
constexpr uint64_t kBlockWindowGaps = 3;

// An empty period has no samples, so a zero divisor gives 0; otherwise the result is rounded down.
uint32_t Ratio(uint64_t num, uint64_t den) { return den == 0 ? 0 : static_cast<uint32_t>(num / den); }

}  // namespace

RemoteAudioStatistics::RemoteAudioStatistics(std::string user_id) : user_id_(std::move(user_id)) {
  period_start_ = zof_gettickcount();
  warm_up_start_ = period_start_;
  Reset();
}

// Reads the figures of the last computed report, not the running counters, so the result changes
// only when GetStatus computes anew. With 50 expected and 5 lost the rate is 10 percent. The
// comparisons also keep an expected count of 0 from being a divisor, and null outputs are skipped.
void RemoteAudioStatistics::GetLossRates(int32_t* loss_percent, int32_t* residual_loss_percent, uint32_t* dropped) {
  std::lock_guard<ZoCMutex> lock(lock_);
  const int32_t expected = status_.GetInt(user_id_, 10202);
  const int32_t lost = status_.GetInt(user_id_, 10203);
  const int32_t missing = status_.GetInt(user_id_, 10206);
  if (loss_percent) *loss_percent = expected > lost ? lost * 100 / expected : 0;
  if (residual_loss_percent) *residual_loss_percent = expected > missing ? missing * 100 / expected : 0;
  if (dropped) *dropped = static_cast<uint32_t>(status_.GetInt(user_id_, 10205));
}

// Starts a new period and a new warm-up. The format, the block threshold, the long-term cache mean
// and the late-data, speed-change and decoder-error values are kept, and status_ holds its old
// figures until the next computation.
void RemoteAudioStatistics::Reset() {
  std::lock_guard<ZoCMutex> lock(lock_);
  const uint64_t now = zof_gettickcount();
  ResetPeriodLocked(now);
  warm_up_start_ = now;
  inband_fec_decoding_ = false;
  previous_pull_ = last_data_ = 0;
  window_start_ = window_count_ = window_sum_ = window_max_ = 0;
  block_count_ = block_time_ = max_block_ = 0;
  small_count_ = medium_count_ = big_count_ = 0;
  small_time_ = medium_time_ = big_time_ = 0;
  total_play_time_ = 0;
  decoded_frames_ = repaired_frames_ = 0;
}

// The caller holds lock_. Only what belongs to a single report is cleared here; a counter that
// must survive reports belongs in Reset instead.
void RemoteAudioStatistics::ResetPeriodLocked(uint64_t now) {
  period_start_ = now;
  period_length_ = 0;
  last_cache_ = cache_count_ = cache_sum_ = 0;
  last_target_ = target_count_ = target_sum_ = 0;
  delay_sum_ = delay_count_ = 0;
  quality_sum_ = quality_count_ = 0;
  received_bytes_ = extracted_bytes_ = 0;
  // The next list of packets sets a new sequence base, so nothing is counted across the report
  // boundary.
  first_extraction_ = true;
  period_block_time_ = 0;
  period_block_count_ = 0;
  playout_energy_ = 0;
  last_sequence_ = 0;
  expected_ = media_ = missing_after_fec_ = not_media_ = 0;
  discarded_ = 0;
  value_10204_ = 0;
  fec_packets_ = lost_entries_ = type3_packets_ = 0;
}

void RemoteAudioStatistics::SetBlockThreshold(int32_t threshold_ms) {
  std::lock_guard<ZoCMutex> lock(lock_);
  // A negative threshold becomes 0; cast to unsigned as it is, it would be huge and no single gap
  // would count as a block.
  block_threshold_ = static_cast<uint32_t>(std::max(threshold_ms, 0));
}

// The caller holds lock_. Each block goes into both the totals since Reset and the figures of the
// current report.
void RemoteAudioStatistics::CountBlockLocked(uint64_t gap) {
  ++block_count_;
  block_time_ += gap;
  max_block_ = std::max(max_block_, gap);
  period_block_time_ += gap;
  ++period_block_count_;
}

// Called on playout pulls; buffer_empty tells whether this one found no data. A gap runs from the
// last pull with data to the next one, and is judged only when data returns.
void RemoteAudioStatistics::RTCBlockCalculate(bool buffer_empty, bool quiet, bool silent) {
  std::lock_guard<ZoCMutex> lock(lock_);
  const uint64_t now = zof_gettickcount();
  // Pulls during warm-up leave no trace: the stall state is cleared each time, play time included,
  // so stalls at the start of playout are not reported.
  if (now <= warm_up_start_ + kWarmUpMs) {
    previous_pull_ = last_data_ = 0;
    window_start_ = window_count_ = window_sum_ = window_max_ = 0;
    block_count_ = block_time_ = max_block_ = 0;
    small_count_ = medium_count_ = big_count_ = 0;
    small_time_ = medium_time_ = big_time_ = 0;
    total_play_time_ = 0;
    return;
  }
  if (warm_up_start_ != 0) {
    ZOC_LOGI("%s after start, begin block statistics!", kRemoteStatsTag);
    // Zero marks the warm-up as over, so the log line appears once after each Reset.
    warm_up_start_ = 0;
  }
  const uint64_t prev = previous_pull_;
  previous_pull_ = now;
  if (!buffer_empty) {
    const uint64_t last = last_data_;
    const uint64_t gap = now - last;
    // The first data has no gap before it, and long or silent pauses are not stalls. last_data_
    // still moves on below, so the next gap is measured from here.
    if (last != 0 && gap < kLongestGapMs && !silent) {
      // The pull before this one ends the gap; quiet audio is allowed more.
      const uint64_t expected = (prev != 0 ? now - prev : 0) + (quiet ? kQuietAllowanceMs : 0) + last;
      // Tested from the largest class down, so a gap falls into one class at most. The full gap is
      // added, not just the excess.
      if (now > kBigGapMs + expected) {
        ++big_count_;
        big_time_ += gap;
      } else if (now > kMediumGapMs + expected) {
        ++medium_count_;
        medium_time_ += gap;
      } else if (now > kSmallGapMs + expected) {
        ++small_count_;
        small_time_ += gap;
      }
      // This choice is separate from the classes above: a gap over the threshold is a block by
      // itself, while a shorter one of more than 100 ms excess waits in the window.
      if (now <= block_threshold_ + expected) {
        if (now > expected + kSmallGapMs) {
          window_max_ = std::max(window_max_, gap);
          ++window_count_;
          window_sum_ += gap;
        }
      } else {
        CountBlockLocked(gap);
      }
    }
    last_data_ = now;
  }
  // Short gaps, three or more within one second, count as one block.
  if (window_start_ != 0) {
    // Checked on empty pulls too, and after the gap above was added, so a gap found by the closing
    // pull still belongs to the old window. Three gaps of 170 ms make one block of 510 ms. Windows
    // do not overlap, so gaps split between two are not joined.
    if (now <= window_start_ + kBlockWindowMs) return;
    if (window_count_ >= kBlockWindowGaps) CountBlockLocked(window_sum_);
    window_count_ = window_sum_ = window_max_ = 0;
  }
  window_start_ = now;
}

void RemoteAudioStatistics::SetInbandFecDecoding(bool enabled) {
  std::lock_guard<ZoCMutex> lock(lock_);
  inband_fec_decoding_ = enabled;
}

void RemoteAudioStatistics::AddDecodedFrame(uint16_t /*seq_number*/, int32_t decode_mode) {
  std::lock_guard<ZoCMutex> lock(lock_);
  ++decoded_frames_;
  // Decode modes 2 and 3 count as repaired. The share is reported per million: 5 of 1000 frames
  // give 5000.
  if (decode_mode == 2 || decode_mode == 3) ++repaired_frames_;
}

// Takes no lock; block_begin_ is atomic, and MarkBlockEnd reads it back.
void RemoteAudioStatistics::MarkBlockBegin(uint64_t now_ms) { block_begin_ = now_ms; }

void RemoteAudioStatistics::MarkBlockEnd(uint64_t now_ms) {
  // The live buffer calls this from its own locked section; the counters are
  // shared with the report, so they are taken under ours too.
  std::lock_guard<ZoCMutex> lock(lock_);
  const uint64_t begin = block_begin_.load();
  // An end that is not later than its begin still counts as a block, of length 0, instead of
  // wrapping to a huge one.
  CountBlockLocked(now_ms > begin ? now_ms - begin : 0);
}

void RemoteAudioStatistics::AddCounter10300() { ++speed_change_count_; }

void RemoteAudioStatistics::AddCounter10301() {
  std::lock_guard<ZoCMutex> lock(lock_);
  ++late_data_count_;
}

void RemoteAudioStatistics::SetValue10302(int32_t code) {
  std::lock_guard<ZoCMutex> lock(lock_);
  decoder_error_ = static_cast<uint32_t>(code);
}

// Feeds two means: one of the current report, and a long-term one that neither a report nor Reset
// clears.
void RemoteAudioStatistics::AddCacheSample(int32_t cache_ms) {
  std::lock_guard<ZoCMutex> lock(lock_);
  const uint32_t v = static_cast<uint32_t>(cache_ms);
  last_cache_ = v;
  cache_sum_ += v;
  ++cache_count_;
  long_cache_sum_ += v;
  ++long_cache_count_;
}

void RemoteAudioStatistics::AddDelaySample(int32_t delay_ms) {
  std::lock_guard<ZoCMutex> lock(lock_);
  delay_sum_ += static_cast<uint32_t>(delay_ms);
  ++delay_count_;
}

void RemoteAudioStatistics::SetValue10109(int32_t target_ms) {
  std::lock_guard<ZoCMutex> lock(lock_);
  target_delay_ms_ = static_cast<uint32_t>(target_ms);
}

void RemoteAudioStatistics::AddTargetDelaySample(int32_t target) {
  std::lock_guard<ZoCMutex> lock(lock_);
  last_target_ = static_cast<uint32_t>(target);
  target_sum_ += last_target_;
  ++target_count_;
}

void RemoteAudioStatistics::AddReceivedPacket(const AudioFrame& frame) {
  std::lock_guard<ZoCMutex> lock(lock_);
  // A negative size adds nothing.
  received_bytes_ += static_cast<uint32_t>(std::max(frame.data_size, 0));
}

// The list must be in sequence order, as its front serves as the first base and its back as the
// newest packet. Loss is worked out from how far the sequence moved against how many packets of
// each kind are present.
void RemoteAudioStatistics::ExtractPackets(const PacketList& packets) {
  if (packets.empty()) return;
  std::lock_guard<ZoCMutex> lock(lock_);
  if (first_extraction_) {
    last_sequence_ = packets.front()->frame.seq_number;
    first_extraction_ = false;
    // A single packet shows no advance yet, so it only sets the base.
    if (packets.size() == 1) return;
  }
  const Packet& newest = *packets.back();
  const uint16_t cur = newest.frame.seq_number;
  if (IsNewerSequenceNumber(cur, last_sequence_)) {
    uint32_t fec = 0, type3 = 0, media = 0;
    for (const auto& packet : packets) {
      extracted_bytes_ += static_cast<uint32_t>(std::max(packet->frame.data_size, 0));
      switch (packet->frame.frame_type) {
        case kAudioFrameFec: ++fec; break;
        case kAudioFrameMediaLike: ++type3; break;
        case kAudioFrameMedia: ++media; break;
        default: break;
      }
    }
    // The 16-bit cast carries the difference over the wrap: from 65534 to 1 is 3.
    const uint32_t advance = static_cast<uint16_t>(cur - last_sequence_);
    expected_ += advance;
    media_ += media;
    // If the base is 100 and the list ends at 104 with three media packets and one FEC packet,
    // advance is 4: one packet is not media, and none is missing after FEC.
    not_media_ += advance - media;
    missing_after_fec_ += advance - media - fec - type3;
    fec_packets_ += fec;
    type3_packets_ += type3;
  } else {
    ZOC_LOGD("statistics error, seq go back!! seq[%u|%u] type[%d]", static_cast<unsigned>(last_sequence_),
             static_cast<unsigned>(cur), newest.frame.frame_type);
  }
  // Also moves when the sequence went back, so counting resumes from the new position.
  last_sequence_ = cur;
}

void RemoteAudioStatistics::SetValue10204(int32_t value) {
  std::lock_guard<ZoCMutex> lock(lock_);
  value_10204_ = static_cast<uint32_t>(value);
}

void RemoteAudioStatistics::AddValue10205(int32_t dropped) {
  std::lock_guard<ZoCMutex> lock(lock_);
  discarded_ += static_cast<uint32_t>(dropped);
}

// The mean is reported times 100 to keep two decimals: a sum of 7 over 2 samples gives 350.
void RemoteAudioStatistics::AddQualitySample(int32_t value) {
  std::lock_guard<ZoCMutex> lock(lock_);
  ++quality_count_;
  quality_sum_ += static_cast<uint32_t>(value);
}

void RemoteAudioStatistics::SetSampleRate(int32_t rate) {
  std::lock_guard<ZoCMutex> lock(lock_);
  sample_rate_ = rate;
}

void RemoteAudioStatistics::SetChannels(int32_t channels) {
  std::lock_guard<ZoCMutex> lock(lock_);
  channels_ = channels;
}

void RemoteAudioStatistics::SetCodecType(int32_t codec) {
  std::lock_guard<ZoCMutex> lock(lock_);
  codec_ = codec;
}

void RemoteAudioStatistics::AddLostSequences(const std::vector<uint16_t>& sequence_numbers) {
  std::lock_guard<ZoCMutex> lock(lock_);
  // Counts entries, so a sequence number reported twice counts twice.
  lost_entries_ += static_cast<uint32_t>(sequence_numbers.size());
}

void RemoteAudioStatistics::SetPlayMode(bool mode) {
  std::lock_guard<ZoCMutex> lock(lock_);
  play_mode_ = mode ? 1 : 0;
}

// Takes no lock, as both fields are atomic. The time lets GetStatus drop a value that has not been
// refreshed.
void RemoteAudioStatistics::SetPlayoutEnergy(uint32_t energy) {
  playout_energy_ = energy;
  energy_time_.exchange(zof_gettickcount());
}

// The caller holds lock_ and has set period_length_. Must run before ResetPeriodLocked, which
// clears most of what is read here.
void RemoteAudioStatistics::ComputeLocked() {
  const std::string& id = user_id_;
  auto set = [&](int32_t key, uint64_t value) { status_.SetInt(id, key, static_cast<int32_t>(value)); };
  set(10100, static_cast<uint32_t>(sample_rate_));
  set(10101, static_cast<uint32_t>(channels_));
  set(10102, static_cast<uint32_t>(codec_));
  // Bits per millisecond equal kbit (1000) per second: 60000 bytes in 10000 ms give 48. Without
  // extracted bytes, the extracted rate below repeats this one.
  const uint32_t received_kbps = Ratio(static_cast<uint32_t>(received_bytes_ * 8u), period_length_);
  set(10103, received_kbps);
  set(10104, extracted_bytes_ == 0 ? received_kbps
                                   : Ratio(static_cast<uint32_t>(extracted_bytes_ * 8u), period_length_));
  set(10105, last_cache_);
  set(10106, Ratio(cache_sum_, cache_count_));
  set(10107, last_target_);
  set(10108, Ratio(target_sum_, target_count_));
  set(10109, target_delay_ms_);
  set(10110, period_block_time_);
  set(10111, period_block_count_);
  set(10112, Ratio(long_cache_sum_, long_cache_count_));
  // Play time grows here only, by the length of each computed report.
  total_play_time_ += period_length_;
  set(10113, total_play_time_);
  set(10114, block_time_);
  set(10115, block_count_);
  set(10116, static_cast<uint32_t>(play_mode_));
  set(10200, Ratio(static_cast<uint64_t>(quality_sum_) * 100u, quality_count_));
  // Read once, so that the level, taken from the low 16 bits, and the full value reported later
  // agree.
  const uint32_t energy = playout_energy_.load();
  set(10201, static_cast<uint32_t>(AmplitudeToVolumeLevel(static_cast<int32_t>(energy & 0xFFFFu))));
  set(10202, expected_);
  set(10203, not_media_);
  set(10204, value_10204_);
  set(10205, discarded_);
  set(10206, missing_after_fec_);
  set(10207, fec_packets_);
  set(10208, lost_entries_);
  set(10209, type3_packets_);
  set(10210, inband_fec_decoding_ ? 1 : 0);
  set(10211, Ratio(repaired_frames_ * 1000000u, decoded_frames_));
  set(10212, small_count_);
  set(10213, medium_count_);
  set(10214, big_count_);
  set(10215, small_time_);
  set(10216, medium_time_);
  set(10217, big_time_);
  set(10218, Ratio(delay_sum_, delay_count_));
  set(10219, energy);
  set(10300, speed_change_count_.load());
  set(10301, late_data_count_);
  set(10302, decoder_error_);
  set(10303, discarded_);
}

std::unique_ptr<StatusBucket> RemoteAudioStatistics::GetStatus(uint32_t period_s) {
  std::lock_guard<ZoCMutex> lock(lock_);
  const uint64_t now = zof_gettickcount();
  // The strict comparison means period_length_ is at least 1 even for a period of 0 seconds. A
  // caller that asks sooner gets the previous figures again and the counters run on.
  if (period_start_ != 0 && now > static_cast<uint64_t>(period_s) * 1000u + period_start_) {
    period_length_ = now - period_start_;
    if (now - energy_time_.load() >= kEnergyStaleMs + 1) playout_energy_ = 0;
    ComputeLocked();
    ResetPeriodLocked(now);
  }
  // The caller owns its own bucket, so later reports do not change what it holds.
  auto copy = std::make_unique<StatusBucket>();
  copy->Merge(&status_);
  return copy;
}

}  // namespace zomirel::audio
