/*
 * Queues the local and the playout audio in one track each and runs a mixing pass on the calling
 * thread after every accepted frame. A pass does nothing until enough audio has piled up, then
 * sums 20 ms blocks and hands each sum to the callback. The mixing core exists only while a
 * callback is set, and without it incoming frames are dropped.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/DataMixer.h"

#include <algorithm>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"

namespace zomirel::audio {

AudioTrackMixer::AudioTrackMixer() : output_(kOutputBytes) {
  output_.sample_rate = kOutputRate;
  output_.channels = 1;
  output_.bits = 16;
  output_.frame_size_ms = kFrameMs;
  output_.data_size = kOutputBytes;
  output_.samples_per_channel = kOutputRate / 1000 * kFrameMs;
}

void AudioTrackMixer::AddTrack(AudioTrackBase* track) {
  if (track != nullptr && std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(track);
}

int32_t AudioTrackMixer::FramesToMix() {
  std::vector<int32_t> frames;
  for (auto* track : tracks_) {
    const int32_t ms = track->AvailableReadDurationInMs();
    // An input with less than one whole block is left out, so a lone remaining input decides the
    // count by itself.
    if (ms >= kFrameMs) frames.push_back(ms / kFrameMs);
  }
  if (frames.size() == 1) return frames[0];
  if (frames.size() != 2) return 0;
  const auto [low, high] = std::minmax(frames[0], frames[1]);
  // With 5 and 8 blocks the gap is 3 and both give 5; with 1 and 10 the gap is 9, so 10 are mixed
  // and the shorter input runs dry after the first.
  return high - low >= kSkewFrames ? high : low;
}

void AudioTrackMixer::Mix() {
  const bool backlog = std::any_of(tracks_.begin(), tracks_.end(),
                                   [](AudioTrackBase* track) { return track->AvailableReadDurationInMs() > kBacklogMs; });
  if (!backlog) return;
  const int32_t n = FramesToMix();
  for (int32_t i = 0; i < n; ++i) {
    // output_ is both the format asked of the tracks and the sum itself, so it must be zeroed
    // before each block or the previous one would be added again.
    std::memset(output_.buffer, 0, kOutputBytes);
    bool delivered = false;
    for (auto* track : tracks_) {
      const int32_t got = track->ReadData(output_, [this](AudioFrame* block) {
        MixS16(reinterpret_cast<int16_t*>(output_.buffer), reinterpret_cast<const int16_t*>(block->buffer),
               std::min(block->data_size, kOutputBytes));
      });
      delivered = delivered || got > 0;
    }
    if (!delivered) continue;
    if (auto callback = callback_.lock()) callback->OnAudioFrame(output_);
  }
}

DataMixer::DataMixer() = default;

std::shared_ptr<AudioFrameCallback> DataMixer::LocalSink() {
  // Shares ownership of the whole mixer while pointing at its member. The mixer must itself be
  // held by a shared_ptr, or shared_from_this throws.
  return std::shared_ptr<AudioFrameCallback>(shared_from_this(), &local_sink_);
}

void DataMixer::SetMixedAllDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!callback.lock()) {
    ResetLocked();
    return;
  }
  if (!core_) {
    core_ = std::make_unique<AudioTrackMixer>();
    core_->AddTrack(&local_track_);
    core_->AddTrack(&playout_track_);
  }
  core_->SetCallback(std::move(callback));
}

void DataMixer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

void DataMixer::ResetLocked() {
  core_.reset();
  local_track_.Reset();
  playout_track_.Reset();
}

void DataMixer::OnPlayoutData(AudioFrame* frame) { MixInto(playout_track_, frame); }

void DataMixer::OnLocalProcessedData(AudioFrame* frame) { MixInto(local_track_, frame); }

void DataMixer::MixInto(AudioTrackBase& track, AudioFrame* frame) {
  if (frame == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!core_) return;
  track.WriteData(frame);
  core_->Mix();
}

}  // namespace zomirel::audio
