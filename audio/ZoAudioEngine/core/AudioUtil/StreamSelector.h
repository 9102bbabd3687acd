// Limits how many remote audio streams are decoded and mixed at once. With a
// maximum in force, the first streams to deliver media fill the selection;
// a stream left out challenges the weakest selected one every fifth media
// packet and takes its place when it is clearly louder. A selected stream
// that ends (end-of-stream, or a second without media) has its history
// filled with silence, so it no longer holds a place a new talker needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "basic/thread/ZoCMutex.h"

namespace zomirel::audio {

struct StreamEnergyInfo {
  static constexpr uint32_t kRingSize = 50;  // one second of 20 ms packets
  uint32_t write_index = 0;
  uint32_t samples_since_check = 0;
  uint16_t peak_energy_since_check = 0;
  uint16_t energy_ring[kRingSize] = {};
  int32_t energy_db_ring[kRingSize] = {};
  // Monotonic time of the last media sample; 0 before the first.
  int64_t last_media_ms = 0;
  // The history already holds silence for the gap since last_media_ms.
  bool silenced = false;
};

class StreamSelector {
 public:
  static constexpr int64_t kSilenceAfterMs = 1000;

  // The process's selector; it lives until the process ends.
  static StreamSelector* GetInstance();
  // Separate instances serve tests; the engine uses GetInstance.
  StreamSelector();

  void AddStream(const std::string& user_id);
  void RemoveStream(const std::string& user_id);
  // Takes effect while no stream is registered.
  void SetMaxSelectedStreamCount(int32_t count);
  void ApplyMaxSelectedStreams();
  bool IsStreamSelected(const std::string& user_id);
  // Records one media packet's energy; whether the stream is selected after it.
  bool UpdateStreamEnergy(const std::string& user_id, uint16_t energy);
  // The stream sent end-of-stream: its loudness history becomes silence.
  void OnEndOfStream(const std::string& user_id);
  std::shared_ptr<StreamEnergyInfo> GetStreamInfo(const std::string& user_id);
  int32_t max_selected_stream_count();

  static int32_t EnergyToDb(uint16_t energy);
  static float EnergyToDbFloat(uint16_t energy);

 private:
  static void PushEnergySample(StreamEnergyInfo& info, uint16_t energy);
  static void FillWithSilence(StreamEnergyInfo& info);
  // Under selected_mutex_: selected streams quiet for a second age to silence.
  void AgeSilentStreamsLocked(int64_t now_ms);

  std::unordered_map<std::string, std::shared_ptr<StreamEnergyInfo>> selected_streams_;
  ZoCMutex selected_mutex_;
  std::unordered_map<std::string, std::shared_ptr<StreamEnergyInfo>> all_streams_;
  ZoCMutex streams_mutex_;
  int32_t pending_max_selected_stream_count_ = 0;
  int32_t max_selected_stream_count_ = 0;
  uint32_t challenge_sample_count_ = 5;
};

}  // namespace zomirel::audio
