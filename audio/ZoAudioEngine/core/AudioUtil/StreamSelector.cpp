/*
 * Keeps a bounded set of selected streams and decides from packet energies which stream may enter
 * it. UpdateStreamEnergy records a packet, fills a free place, and otherwise lets the stream
 * challenge the weakest selected one. streams_mutex_ guards the registry and the maximum, while
 * selected_mutex_ guards the selection and the contents of the energy records. The two are taken
 * one after the other and not nested, so there is no lock order to keep. Both maps share the same
 * record, so a displaced stream keeps its history.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/StreamSelector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"

namespace zomirel::audio {
namespace {
// This is 1/32768, so an energy of 32768 is 0 dB and larger 16-bit values come out positive.
constexpr float kInverseFullScale = 3.0517578e-5f;
constexpr int32_t kSilenceDb = -90;

int64_t NowMs() { return platform::MonotonicNanos() / 1000000; }

ZoCMutex& InstanceMutex() {
  static ZoCMutex mutex;
  return mutex;
}
}  // namespace

StreamSelector* StreamSelector::GetInstance() {
  static StreamSelector* instance = nullptr;
  // The lock covers both the check and the creation, so two threads cannot each build an instance.
  std::lock_guard<ZoCMutex> lock(InstanceMutex());
  if (instance == nullptr) instance = new StreamSelector();
  return instance;
}

StreamSelector::StreamSelector() {
  selected_streams_.max_load_factor(1.0f);
  all_streams_.max_load_factor(1.0f);
  ZOC_LOGI("StreamSelector : orignal max_selected_stream_count_ is %d", max_selected_stream_count_);
}

int32_t StreamSelector::EnergyToDb(uint16_t energy) {
  // log10(0) is minus infinity, which cannot be converted to an integer.
  if (energy == 0) return kSilenceDb;
  // Subtracting 0.5 before the cast, which cuts toward zero, rounds values up to 0 dB to the
  // nearest integer: 1036 gives -30.002, then -30.502, then -30. Above 0 dB it rounds lower: 65535
  // gives 5.52, then 5.
  return static_cast<int32_t>(20.0f * std::log10(static_cast<float>(energy) * kInverseFullScale) - 0.5f);
}

float StreamSelector::EnergyToDbFloat(uint16_t energy) {
  return 20.0f * std::log10(static_cast<float>(std::max<uint16_t>(energy, 1)) * kInverseFullScale);
}

void StreamSelector::PushEnergySample(StreamEnergyInfo& info, uint16_t energy) {
  info.energy_ring[info.write_index] = energy;
  info.energy_db_ring[info.write_index] = EnergyToDb(energy);
  info.peak_energy_since_check = std::max(info.peak_energy_since_check, energy);
  info.samples_since_check += 1;
  info.write_index = (info.write_index + 1) % StreamEnergyInfo::kRingSize;
}

// write_index and the challenge counters stay as they are; the next sample overwrites just one
// silent slot. At -90 dB no slot passes the -30 dB gate of a challenge, so a selected stream
// filled this way is taken as the weakest.
void StreamSelector::FillWithSilence(StreamEnergyInfo& info) {
  std::fill(std::begin(info.energy_ring), std::end(info.energy_ring), uint16_t{0});
  std::fill(std::begin(info.energy_db_ring), std::end(info.energy_db_ring), kSilenceDb);
  info.silenced = true;
}

void StreamSelector::AddStream(const std::string& user_id) {
  // This must come before the insertion, since a pending maximum is applied only while the
  // registry is empty.
  ApplyMaxSelectedStreams();
  std::lock_guard<ZoCMutex> lock(streams_mutex_);
  if (all_streams_.find(user_id) == all_streams_.end()) {
    all_streams_.emplace(user_id, std::make_shared<StreamEnergyInfo>());
  }
}

void StreamSelector::RemoveStream(const std::string& user_id) {
  {
    std::lock_guard<ZoCMutex> lock(streams_mutex_);
    all_streams_.erase(user_id);
  }
  {
    std::lock_guard<ZoCMutex> lock(selected_mutex_);
    selected_streams_.erase(user_id);
  }
  // The erased stream may have been the last one, which lets a pending maximum take effect now.
  ApplyMaxSelectedStreams();
}

void StreamSelector::SetMaxSelectedStreamCount(int32_t count) {
  {
    std::lock_guard<ZoCMutex> lock(streams_mutex_);
    pending_max_selected_stream_count_ = count;
  }
  ApplyMaxSelectedStreams();
}

void StreamSelector::ApplyMaxSelectedStreams() {
  std::lock_guard<ZoCMutex> lock(streams_mutex_);
  // Nothing here trims the selection, so a maximum lowered while streams are registered could
  // leave too many selected.
  if (!all_streams_.empty()) return;
  if (pending_max_selected_stream_count_ != max_selected_stream_count_) {
    ZOC_LOGI("StreamSelector : set max_selected_stream_count_ to %d", pending_max_selected_stream_count_);
  }
  max_selected_stream_count_ = pending_max_selected_stream_count_;
}

int32_t StreamSelector::max_selected_stream_count() {
  std::lock_guard<ZoCMutex> lock(streams_mutex_);
  return max_selected_stream_count_;
}

// The shared pointer keeps the record alive if the stream is removed meanwhile; its fields still
// need selected_mutex_.
std::shared_ptr<StreamEnergyInfo> StreamSelector::GetStreamInfo(const std::string& user_id) {
  std::lock_guard<ZoCMutex> lock(streams_mutex_);
  const auto it = all_streams_.find(user_id);
  return it == all_streams_.end() ? nullptr : it->second;
}

bool StreamSelector::IsStreamSelected(const std::string& user_id) {
  const int32_t max_count = max_selected_stream_count();
  if (user_id.empty() || max_count < 1) return true;
  std::lock_guard<ZoCMutex> lock(selected_mutex_);
  // While places are free, a stream that is not in the map also counts as selected.
  if (selected_streams_.size() < static_cast<size_t>(max_count)) return true;
  return selected_streams_.count(user_id) > 0;
}

void StreamSelector::OnEndOfStream(const std::string& user_id) {
  if (user_id.empty() || max_selected_stream_count() < 1) return;
  const auto info = GetStreamInfo(user_id);
  if (!info) return;
  std::lock_guard<ZoCMutex> lock(selected_mutex_);
  // The stream keeps its place until a challenger takes it.
  FillWithSilence(*info);
}

void StreamSelector::AgeSilentStreamsLocked(int64_t now_ms) {
  for (auto& [id, info] : selected_streams_) {
    if (!info->silenced && info->last_media_ms != 0 && now_ms - info->last_media_ms >= kSilenceAfterMs) {
      FillWithSilence(*info);
    }
  }
}

bool StreamSelector::UpdateStreamEnergy(const std::string& user_id, uint16_t energy) {
  const int32_t max_count = max_selected_stream_count();
  if (user_id.empty() || max_count < 1) return true;
  const auto info = GetStreamInfo(user_id);
  if (!info) return true;
  const int64_t now_ms = NowMs();
  {
    // Records are read by other streams' challenges: every access to them
    // is made under selected_mutex_.
    std::lock_guard<ZoCMutex> lock(selected_mutex_);
    PushEnergySample(*info, energy);
    info->last_media_ms = now_ms;
    info->silenced = false;
    // Assigning also points an id that is already selected at its current record.
    if (selected_streams_.size() < static_cast<size_t>(max_count)) selected_streams_[user_id] = info;
  }
  // The block above has to release selected_mutex_ first, because IsStreamSelected locks it again.
  if (IsStreamSelected(user_id)) return true;

  std::lock_guard<ZoCMutex> lock(selected_mutex_);
  if (info->samples_since_check < challenge_sample_count_) return false;
  const uint16_t peak = info->peak_energy_since_check;
  // Both counters restart even when the challenge is lost, so the next one rests on new samples
  // only.
  info->samples_since_check = 0;
  info->peak_energy_since_check = 0;

  // Ageing comes before the walk, so a stream that fell quiet is not judged by its old loud
  // samples.
  AgeSilentStreamsLocked(now_ms);
  std::string weakest_id;
  bool found = false;
  uint16_t weakest_average = 0;
  uint32_t lowest = std::numeric_limits<uint32_t>::max();
  uint16_t reference = 0;
  int32_t reference_db = -1;
  for (const auto& [id, record] : selected_streams_) {
    for (uint32_t i = 0; i < StreamEnergyInfo::kRingSize; ++i) {
      if (record->energy_ring[i] > reference) {
        reference = record->energy_ring[i];
        reference_db = record->energy_db_ring[i];
      }
    }
    uint64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t i = 0; i < StreamEnergyInfo::kRingSize; ++i) {
      const int32_t v = record->energy_db_ring[i];
      // Only samples from -30 dB up to 2 dB below the reference count. With a peak of 32767 (0 dB)
      // and 49 samples of 1036 (-30 dB), the peak is left out and the average is 1036.
      if (v >= -30 && v <= reference_db - 2) {
        sum += record->energy_ring[i];
        ++count;
      }
    }
    // A record with no qualifying sample ends the search as the weakest. Its average of 1 is about
    // -90.3 dB, so a challenger's peak of 2 wins, while 0 or 1 loses.
    if (count == 0) {
      weakest_id = id;
      weakest_average = 1;
      found = true;
      break;
    }
    const auto average =
        static_cast<uint16_t>(static_cast<uint32_t>(static_cast<float>(sum) / static_cast<float>(count)));
    // On a tie the stream walked first stays the weakest.
    if (average < lowest) {
      lowest = average;
      weakest_average = average;
      weakest_id = id;
      found = true;
    }
  }
  if (!found) return false;
  const float a = EnergyToDbFloat(peak);
  const float w = EnergyToDbFloat(weakest_average);
  // A quiet weakest stream must be beaten by more than 3 dB: against an average of 500 (-36.3 dB),
  // a peak of 706 loses and 707 wins.
  const bool wins = w <= -30.0f ? a > w + 3.0f : a > w;
  if (!wins) return false;
  // The swap happens under one lock, so the selection does not grow past the maximum.
  selected_streams_.erase(weakest_id);
  selected_streams_[user_id] = info;
  return true;
}

}  // namespace zomirel::audio
