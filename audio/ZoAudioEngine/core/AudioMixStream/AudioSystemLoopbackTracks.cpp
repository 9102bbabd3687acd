/*
 * Copies each captured loopback frame into a playout track and, while publishing is on, into a
 * publish track. Volume and the publish switch act on the publish track alone.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSystemLoopbackTracks.h"

#include <algorithm>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"

namespace zomirel::audio {
namespace {

constexpr const char* kLoopbackEventTag = "audio|Event|local|";

}  // namespace

AudioSystemLoopbackTracks::AudioSystemLoopbackTracks()
    : publish_track_(std::make_shared<AudioTrackBase>(kTrackBytes)),
      playout_track_(std::make_shared<AudioTrackBase>(kTrackBytes)) {}

void AudioSystemLoopbackTracks::OnCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (publish_enabled_.load()) publish_track_->WriteData(frame);
  playout_track_->WriteData(frame);
}

void AudioSystemLoopbackTracks::SetVolume(uint32_t percent) {
  // Clamped while still unsigned: 4000000000 becomes kMaxVolume, where casting first would give a
  // negative volume. The event reports the value that was asked for.
  publish_track_->SetVolume(static_cast<int32_t>(std::min<uint32_t>(percent, AudioTrackBase::kMaxVolume)));
  AudioEventMessage(AudioEventMessage::kEvent, kEventSetVolume, kLoopbackEventTag)
      << "AudioDevice: set system loopback software capture volume" << " " << "[volume:" << percent << "]";
}

void AudioSystemLoopbackTracks::SetPublishEnabled(bool enabled) {
  publish_enabled_.store(enabled);
  // Emptied after the flag is cleared, so captures that begin later cannot refill it.
  if (!enabled) publish_track_->Reset();
}

void AudioSystemLoopbackTracks::Reset() {
  publish_track_->Reset();
  playout_track_->Reset();
}

}  // namespace zomirel::audio
