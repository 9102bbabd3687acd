/*
 * Keeps the latest state of the audio device and turns it into a keyed bucket on request. Writers
 * overwrite one field at a time, so a value stays as last written until its next setter call.
 * MakeBucket holds the same mutex over its whole read, so no setter can change a field halfway
 * through a snapshot. Only the capture energy also ages.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceStatistics.h"

#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

void AudioDeviceStatistics::SetAecOn(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  aec_on_ = on;
}
void AudioDeviceStatistics::SetAnsOn(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  ans_on_ = on;
}
void AudioDeviceStatistics::SetAgcOn(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  agc_on_ = on;
}
void AudioDeviceStatistics::SetCaptureStarted(bool started) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_started_ = started;
}
void AudioDeviceStatistics::SetInterrupted(bool interrupted) {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = interrupted;
}
void AudioDeviceStatistics::SetPlayStarted(bool started) {
  std::lock_guard<std::mutex> lock(mutex_);
  play_started_ = started;
}
void AudioDeviceStatistics::SetVoipMode(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  voip_mode_ = on;
}
void AudioDeviceStatistics::SetPlayDeviceTypeIs1(bool is1) {
  std::lock_guard<std::mutex> lock(mutex_);
  play_device_type_is_1_ = is1;
}
void AudioDeviceStatistics::SetInBackground(bool in_background) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_background_ = in_background;
}
void AudioDeviceStatistics::SetOtherAppPlaying(bool playing) {
  std::lock_guard<std::mutex> lock(mutex_);
  other_app_playing_ = playing;
}
void AudioDeviceStatistics::SetCaptureLoopMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_loop_ms_ = ms;
}
void AudioDeviceStatistics::SetPlayLoopMs(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  play_loop_ms_ = ms;
}
void AudioDeviceStatistics::SetCaptureEnergy(uint16_t energy) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_energy_ = energy;
  // The tick must be taken under the same lock as the energy, or a snapshot could pair a new
  // energy with an old age.
  energy_tick_ = zof_gettickcount();
}

std::unique_ptr<StatusBucket> AudioDeviceStatistics::MakeBucket() {
  // Built before the lock is taken, so the allocation does not hold up the threads that write
  // values.
  auto bucket = std::make_unique<StatusBucket>();
  std::lock_guard<std::mutex> lock(mutex_);
  // The stored energy itself is cleared, so it stays 0 in later snapshots until the next
  // SetCaptureEnergy. At 4000 ms of age the value is still reported, at 4001 ms it is not.
  if (zof_gettickcount() - energy_tick_ >= kEnergyStaleMs) capture_energy_ = 0;
  const std::string name = kBucketName;
  bucket->SetBool(name, kKeyCaptureStarted, capture_started_);
  bucket->SetBool(name, kKeyPlayStarted, play_started_);
  bucket->SetBool(name, kKeyInterrupted, interrupted_);
  bucket->SetBool(name, kKeyVoipMode, voip_mode_);
  bucket->SetBool(name, kKeyAecOn, aec_on_);
  bucket->SetBool(name, kKeyAnsOn, ans_on_);
  bucket->SetBool(name, kKeyAgcOn, agc_on_);
  bucket->SetInt(name, kKeyCaptureLoopMs, static_cast<int32_t>(capture_loop_ms_));
  bucket->SetInt(name, kKeyPlayLoopMs, static_cast<int32_t>(play_loop_ms_));
  bucket->SetBool(name, kKeyPlayDeviceTypeIs1, play_device_type_is_1_);
  bucket->SetBool(name, kKeyInBackground, in_background_);
  bucket->SetBool(name, kKeyOtherAppPlaying, other_app_playing_);
  bucket->SetInt(name, kKeyCaptureEnergy, capture_energy_);
  return bucket;
}

}  // namespace zomirel::audio
