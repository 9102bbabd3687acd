// Publish-side audio figures: encoder rate, encode time, capture level, FEC
// ratio and the encoded bitrate per closed one-second window, handed out as
// a status bucket under the local member's entry name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "basic/module/status_bucket.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel::audio {

class LocalAudioStatistics {
 public:
  static constexpr const char* kEntryName = "18446744073709551615";
  static constexpr uint32_t kHistorySeconds = 10;
  // A capture level older than this reads as 0.
  static constexpr uint64_t kLevelStaleMs = 4000;

  void SetSampleRate(uint32_t rate);
  void SetEncodeTimeMs(uint32_t ms);
  void SetFecRatio(uint32_t percent);
  void SetCaptureVolumeLevel(uint32_t level);
  void AddEncodedBytes(uint32_t bytes);
  // Mean of the last min(closed seconds, n) windows in kbit (1024) per s.
  int32_t GetAverageBitrate(uint32_t n);
  std::unique_ptr<StatusBucket> GetStatusBucket(uint32_t window_seconds);

 private:
  int32_t AverageBitrateLocked(uint32_t n);

  ZoCMutex mutex_{false};
  uint32_t window_start_ms_ = 0;
  uint32_t window_bytes_ = 0;
  uint32_t seconds_ = 0;
  std::unordered_map<uint32_t, uint32_t> history_;
  uint32_t sample_rate_ = 0;
  uint32_t encode_time_ms_ = 0;
  uint32_t capture_level_ = 0;
  std::atomic<uint64_t> capture_level_ms_{0};
  uint32_t fec_ratio_ = 0;
};

}  // namespace zomirel::audio
