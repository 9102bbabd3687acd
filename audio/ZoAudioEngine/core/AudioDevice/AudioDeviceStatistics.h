// The device's status values that a status snapshot reads, each written by
// the thread that knows it (the queue, the I/O threads) under one mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/status_bucket.h"

namespace zomirel::audio {

class AudioDeviceStatistics {
 public:
  // The bucket name the engine merges device values under.
  static constexpr char kBucketName[] = "18446744073709551615";
  // An energy not refreshed for this long reads as 0: capture has stopped
  // delivering.
  static constexpr uint64_t kEnergyStaleMs = 4001;

  // Snapshot keys.
  static constexpr int32_t kKeyCaptureStarted = 10400;
  static constexpr int32_t kKeyPlayStarted = 10401;
  static constexpr int32_t kKeyInterrupted = 10402;
  static constexpr int32_t kKeyVoipMode = 10403;
  static constexpr int32_t kKeyPlayDeviceTypeIs1 = 10404;
  static constexpr int32_t kKeyAecOn = 10405;
  static constexpr int32_t kKeyAnsOn = 10406;
  static constexpr int32_t kKeyAgcOn = 10407;
  static constexpr int32_t kKeyOtherAppPlaying = 10408;
  static constexpr int32_t kKeyInBackground = 10409;
  static constexpr int32_t kKeyCaptureLoopMs = 10005;
  static constexpr int32_t kKeyPlayLoopMs = 10006;
  static constexpr int32_t kKeyCaptureEnergy = 10010;

  virtual ~AudioDeviceStatistics() = default;

  void SetAecOn(bool on);
  void SetAnsOn(bool on);
  void SetAgcOn(bool on);
  void SetCaptureStarted(bool started);
  void SetInterrupted(bool interrupted);
  void SetPlayStarted(bool started);
  void SetVoipMode(bool on);
  void SetPlayDeviceTypeIs1(bool is1);
  void SetInBackground(bool in_background);
  void SetOtherAppPlaying(bool playing);
  void SetCaptureLoopMs(uint32_t ms);
  void SetPlayLoopMs(uint32_t ms);
  // Also stores the current tick as the energy's age.
  void SetCaptureEnergy(uint16_t energy);

  // A new bucket holding every value; the caller owns it.
  std::unique_ptr<StatusBucket> MakeBucket();

 private:
  std::mutex mutex_;
  bool aec_on_ = false;
  bool ans_on_ = false;
  bool agc_on_ = false;
  bool capture_started_ = false;
  bool interrupted_ = false;
  bool play_started_ = false;
  bool voip_mode_ = false;
  bool play_device_type_is_1_ = false;
  bool in_background_ = false;
  bool other_app_playing_ = false;
  uint32_t capture_loop_ms_ = 0;
  uint32_t play_loop_ms_ = 0;
  uint16_t capture_energy_ = 0;
  uint64_t energy_tick_ = 0;
};

}  // namespace zomirel::audio
