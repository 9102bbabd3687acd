/*
 * Holds the latest encoder and capture figures and works out the encoded bitrate from the bytes it
 * is told of. No timer is involved: AddEncodedBytes closes a window itself once at least a second
 * has passed, and stores its rate under a running number. GetStatusBucket averages the newest of
 * these rates and puts them in one bucket with the latest values, all under the same mutex.
 */
#include "audio/ZoAudioEngine/core/AudioStatistics/LocalAudioStatistics.h"

#include <algorithm>
#include <mutex>

#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

// Keys of the local audio entry.
constexpr int32_t kKeyCaptureLevel = 10000;
constexpr int32_t kKeySampleRate = 10001;
constexpr int32_t kKeyEncodeTime = 10002;
constexpr int32_t kKeyBitrate = 10003;
constexpr int32_t kKeyFecRatio = 10004;
constexpr int32_t kKeyUnused64A = 10007;
constexpr int32_t kKeyUnused64B = 10008;
constexpr int32_t kKeyFlagA = 10404;
constexpr int32_t kKeyFlagB = 10408;
constexpr int32_t kKeyFlagC = 10409;


}  // namespace

void LocalAudioStatistics::SetSampleRate(uint32_t rate) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  sample_rate_ = rate;
}

void LocalAudioStatistics::SetEncodeTimeMs(uint32_t ms) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  encode_time_ms_ = ms;
}

void LocalAudioStatistics::SetFecRatio(uint32_t percent) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  fec_ratio_ = percent;
}

void LocalAudioStatistics::SetCaptureVolumeLevel(uint32_t level) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  capture_level_ = level;
  capture_level_ms_.store(zof_gettickcount());
}

void LocalAudioStatistics::AddEncodedBytes(uint32_t bytes) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  // Unsigned 32-bit subtraction gives the right elapsed time even when the truncated tick count
  // wraps between the two readings.
  const auto now = static_cast<uint32_t>(zof_gettickcount());
  // Added before the window is checked, so the bytes of the call that closes a window belong to
  // that window.
  window_bytes_ += bytes;
  if (window_start_ms_ == 0) window_start_ms_ = now;
  const uint32_t elapsed = now - window_start_ms_;
  if (elapsed < 1000) return;
  ++seconds_;
  // Divides by the real length, as a window runs on until the next call: 6400 bytes in 1000 ms
  // give 6400 * 8 * 1000 / (1024 * 1000) = 50. The 64-bit product keeps the multiplication from
  // overflowing.
  history_[seconds_] = static_cast<uint32_t>(static_cast<uint64_t>(window_bytes_) * 8 * 1000 / (1024ull * elapsed));
  window_bytes_ = 0;
  window_start_ms_ = now;
  const uint32_t h = kHistorySeconds;
  // Old rates go ten at a time: at seconds_ = 30, keys 10 to 19 are erased and 20 to 30 stay,
  // which still covers the ten that GetStatusBucket may average.
  if (seconds_ > 2 * h && seconds_ % h == 0) {
    for (uint32_t key = seconds_ - 2 * h; key < seconds_ - h; ++key) history_.erase(key);
  }
}

// The caller holds mutex_. Closed windows are numbered from 1, so the walk goes down from
// seconds_; with none closed it returns 0 instead of dividing by zero.
int32_t LocalAudioStatistics::AverageBitrateLocked(uint32_t n) {
  const uint32_t k = std::min(seconds_, n);
  if (k == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < k; ++i) {
    auto it = history_.find(seconds_ - i);
    if (it != history_.end()) sum += it->second;
  }
  return static_cast<int32_t>(sum / k);
}

int32_t LocalAudioStatistics::GetAverageBitrate(uint32_t n) {
  std::lock_guard<ZoCMutex> lock(mutex_);
  return AverageBitrateLocked(n);
}

std::unique_ptr<StatusBucket> LocalAudioStatistics::GetStatusBucket(uint32_t window_seconds) {
  const uint32_t n = std::min(kHistorySeconds, window_seconds);
  auto bucket = std::make_unique<StatusBucket>();
  std::lock_guard<ZoCMutex> lock(mutex_);
  const int32_t bitrate = AverageBitrateLocked(n);
  // The zero is stored, not just reported, so the level stays 0 until SetCaptureVolumeLevel is
  // called again.
  if (zof_gettickcount() - capture_level_ms_.load() > kLevelStaleMs) capture_level_ = 0;
  const std::string id = kEntryName;
  bucket->SetInt(id, kKeySampleRate, static_cast<int32_t>(sample_rate_));
  bucket->SetInt(id, kKeyEncodeTime, static_cast<int32_t>(encode_time_ms_));
  bucket->SetInt(id, kKeyCaptureLevel, static_cast<int32_t>(capture_level_));
  bucket->SetInt(id, kKeyBitrate, bitrate);
  bucket->SetInt(id, kKeyFecRatio, static_cast<int32_t>(fec_ratio_));
  bucket->SetBool(id, kKeyFlagA, false);
  bucket->SetBool(id, kKeyFlagC, false);
  bucket->SetBool(id, kKeyFlagB, false);
  bucket->SetInt64(id, kKeyUnused64A, 0);
  bucket->SetInt64(id, kKeyUnused64B, 0);
  return bucket;
}

}  // namespace zomirel::audio
