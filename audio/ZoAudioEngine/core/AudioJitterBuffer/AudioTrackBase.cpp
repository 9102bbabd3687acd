#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

#include <algorithm>
#include <cstring>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {
constexpr const char* kTag = "AudioEngine:AudioTrack";
}  // namespace

AudioTrackBase::AudioTrackBase(size_t ring_bytes, int32_t track_id) : track_id_(track_id) {
  if (ring_bytes > 0 && ZoCWebRtc_CreateBuffer(&ring_, ring_bytes, 1) != 0) ring_ = nullptr;
  // Cleared here as well as at the first write: the first touch of the
  // ring's pages then costs the thread that makes the track, not the
  // playout thread's first pull.
  if (ring_ != nullptr) ZoCWebRtc_InitBuffer(ring_);
}

AudioTrackBase::~AudioTrackBase() {
  if (ring_ != nullptr) ZoCWebRtc_FreeBuffer(ring_);
}

int32_t AudioTrackBase::Write(const AudioFrame& frame) {
  if (frame.buffer == nullptr || frame.data_size <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_ == nullptr) return 0;
  if (frame.sample_rate != input_rate_ || frame.bits != input_bits_ || frame.channels != input_channels_) {
    ZoCWebRtc_InitBuffer(ring_);
    input_rate_ = frame.sample_rate;
    input_bits_ = frame.bits;
    input_channels_ = frame.channels;
    ZOC_LOGI("%s input_sample_rate_:%d,input_bits_:%d input_channels_:%d audio_track_id_:%d", kTag, input_rate_,
             input_bits_, input_channels_, track_id_);
  }
  const auto size = static_cast<size_t>(frame.data_size);
  if (ZoCWebRtc_available_write(ring_) < size) {
    dropped_bytes_ += size;
    const uint64_t now = zof_gettickcount();
    if (!drop_logged_ || now - last_drop_log_ms_ >= 1000) {
      drop_logged_ = true;
      last_drop_log_ms_ = now;
      ZOC_LOGW("%s trackid: %d dropped %u audio data.", kTag, track_id_, static_cast<unsigned>(size));
    }
    return 0;
  }
  ZoCWebRtc_WriteBuffer(ring_, frame.buffer, size);
  last_timestamp_ms_ = frame.timestamp_ms;
  return frame.data_size;
}

int32_t AudioTrackBase::UnsafeRead(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused_ || ring_ == nullptr || input_rate_ <= 0 || input_channels_ <= 0 || input_bits_ != 16) return 0;
  if (frame.frame_size_ms < 1) return 0;
  const int32_t out_rate = frame.sample_rate > 0 ? frame.sample_rate : input_rate_;
  const int32_t out_channels = frame.channels > 0 ? frame.channels : input_channels_;
  const size_t frame_bytes = static_cast<size_t>(input_channels_) * 2;
  size_t wanted = static_cast<size_t>(frame.frame_size_ms) * static_cast<size_t>(input_rate_) / 1000 * frame_bytes;
  wanted = std::min(wanted, ZoCWebRtc_available_read(ring_) / frame_bytes * frame_bytes);
  if (wanted == 0) return 0;
  void* run = nullptr;
  const size_t got = ZoCWebRtc_ReadBuffer(ring_, &run, nullptr, wanted);
  if (got == 0 || run == nullptr) return 0;
  const bool convert = out_rate != input_rate_ || out_channels != input_channels_;
  if (!convert) {
    if (!frame.Reserve(static_cast<int32_t>(got))) return 0;
    std::memcpy(frame.buffer, run, got);
    frame.data_size = static_cast<int32_t>(got);
  } else {
    AudioFrame in;
    in.SetBuffer(static_cast<uint8_t*>(run), static_cast<int32_t>(got), false);
    in.sample_rate = input_rate_;
    in.channels = input_channels_;
    in.bits = 16;
    in.samples_per_channel = static_cast<int32_t>(got / frame_bytes);
    resampler_.SetFormat(input_rate_, input_channels_, out_rate, out_channels);
    AudioFrame converted;
    resampler_.Process(&in, &converted);
    if (converted.buffer == nullptr || converted.data_size <= 0 || !frame.Reserve(converted.data_size)) return 0;
    std::memcpy(frame.buffer, converted.buffer, static_cast<size_t>(converted.data_size));
    frame.data_size = converted.data_size;
  }
  frame.sample_rate = out_rate;
  frame.channels = out_channels;
  frame.bits = 16;
  frame.samples_per_channel = frame.data_size / (2 * out_channels);
  frame.timestamp_ms = last_timestamp_ms_;
  auto* samples = reinterpret_cast<int16_t*>(frame.buffer);
  const size_t count = static_cast<size_t>(frame.data_size) / 2;
  if (mute_ || speaker_mute_) {
    std::memset(samples, 0, count * 2);
  } else {
    volume_.Process(frame);
  }
  if (level_enabled_) {
    level_.SetFormat(static_cast<uint32_t>(out_rate), static_cast<uint32_t>(out_channels));
    level_.Process(samples, static_cast<int32_t>(count));
  }
  return frame.data_size;
}

void AudioTrackBase::SetVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  volume_.SetVolume(volume);
}

int32_t AudioTrackBase::GetVolume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volume_.GetVolume();
}

int32_t AudioTrackBase::GetLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto level = static_cast<int32_t>(level_.GetLevelAndReset());
  return mute_ ? 0 : level;
}

int32_t AudioTrackBase::GetEnergy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_.GetEnergy();
}

void AudioTrackBase::EnableLevelEvaluation(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enable && !level_enabled_) level_.Reset();
  level_enabled_ = enable;
}

void AudioTrackBase::SetMute(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  mute_ = mute;
}

void AudioTrackBase::SetSpeakerMute(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  speaker_mute_ = mute;
}

bool AudioTrackBase::mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mute_;
}

bool AudioTrackBase::speaker_mute() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speaker_mute_;
}

void AudioTrackBase::Pause(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = paused;
}

uint64_t AudioTrackBase::dropped_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_bytes_;
}

size_t AudioTrackBase::available_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ring_ == nullptr ? 0 : ZoCWebRtc_available_read(ring_);
}

}  // namespace zomirel::audio
