/*
 * Passes mute, volume and level requests on to the output track while holding the buffer's mutex,
 * and checks a stream's format before it is saved. The mutex is not recursive, so a derived buffer
 * must not call the forwarding methods while it already holds it.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioJitterBuffer.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {
namespace {
constexpr const char* kTag = "AudioEngine:";
}  // namespace

void AudioJitterBuffer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->SetMute(mute);
}

void AudioJitterBuffer::MuteAudioInSpeaker(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->SetMuteInSpeaker(mute);
}

void AudioJitterBuffer::SetVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->SetVolume(volume);
}

int32_t AudioJitterBuffer::GetVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_->GetVolume();
}

int32_t AudioJitterBuffer::GetVolumeLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_->GetVolumeLevel();
}

// Static and without a lock, so the caller guards the saved values. A refused format leaves them
// as they were; going from 16000/1 to 48000/2 logs two warnings and returns true.
bool AudioJitterBuffer::SaveStreamFormat(int32_t sample_rate, int32_t channels, bool rate_ok, int32_t* saved_rate,
                                         int32_t* saved_channels) {
  if ((channels != 1 && channels != 2) || !rate_ok) {
    ZOC_LOGE("%s audio_data invalid, samplerate[%d], channel[%d]", kTag, sample_rate, channels);
    return false;
  }
  if (sample_rate != *saved_rate) {
    ZOC_LOGW("%s sample_rate changed old[%d] new[%d]", kTag, *saved_rate, sample_rate);
    *saved_rate = sample_rate;
  }
  if (channels != *saved_channels) {
    ZOC_LOGW("%s channels changed old[%d] new[%d]", kTag, *saved_channels, channels);
    *saved_channels = channels;
  }
  return true;
}

}  // namespace zomirel
