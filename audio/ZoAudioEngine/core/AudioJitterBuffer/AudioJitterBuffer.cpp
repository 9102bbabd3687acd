#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioJitterBuffer.h"

namespace zomirel {

void AudioJitterBuffer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->SetMute(mute);
}

void AudioJitterBuffer::MuteAudioInSpeaker(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_->SetSpeakerMute(mute);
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
  return track_->GetLevel();
}

}  // namespace zomirel
