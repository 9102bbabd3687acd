/*
 * Feeds external audio into the engine's local (publish) and remote (playout) mixes through one
 * track per side. Enabling a side creates its track and registers it with the engine, and
 * disabling unregisters and drops it; frames pushed in go to whichever tracks exist. Each side has
 * its own mutex, and the two are never held together.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSubStreamApple.h"

#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kSubStreamTag = "AudioEngine:AudioEngine";
constexpr const char* kSubStreamEventTag = "audio|Event|local|";

}  // namespace

AudioSubStreamApple::AudioSubStreamApple(std::shared_ptr<AudioBGMEngineTracks> engine)
    : engine_(engine ? std::move(engine) : std::shared_ptr<AudioBGMEngineTracks>(AudioEngine::GetInstance())) {}

AudioSubStreamApple::~AudioSubStreamApple() {
  // Leaves the engine as switching both sides off would, but without the log line and event.
  publish_enabled_.store(false);
  playout_enabled_.store(false);
  SetSide(false, publish_mutex_, publish_track_, &AudioBGMEngineTracks::AddTrackerToLocalStream,
          &AudioBGMEngineTracks::DelTrackerFromLocalStream);
  SetSide(false, playout_mutex_, playout_track_, &AudioBGMEngineTracks::AddTrackerToRemoteStream,
          &AudioBGMEngineTracks::DelTrackerFromRemoteStream);
}

void AudioSubStreamApple::EnableMixExternalAudioFrame(bool publish, bool playout) {
  ZOC_LOGI("%s enableMixExternalAudioFrame:%d %d", kSubStreamTag, publish ? 1 : 0, playout ? 1 : 0);
  AudioEventMessage(AudioEventMessage::kEvent, kEventEnableExternalAudio, kSubStreamEventTag)
      << "AudioDevice: start append external audio frame" << " " << "[enable:" << (publish ? 1 : 0) << ","
      << (playout ? 1 : 0) << "]";
  // The flags are set before the tracks change, so they can briefly run ahead of them;
  // MixExternalAudioFrame goes by the tracks.
  publish_enabled_.store(publish);
  playout_enabled_.store(playout);
  SetSide(publish, publish_mutex_, publish_track_, &AudioBGMEngineTracks::AddTrackerToLocalStream,
          &AudioBGMEngineTracks::DelTrackerFromLocalStream);
  SetSide(playout, playout_mutex_, playout_track_, &AudioBGMEngineTracks::AddTrackerToRemoteStream,
          &AudioBGMEngineTracks::DelTrackerFromRemoteStream);
}

// Asking for the state a side is already in does nothing, so a repeated enable keeps the same
// track. The engine is called with the side's mutex held, so it must not call back into this side
// on the same thread.
void AudioSubStreamApple::SetSide(bool on, std::mutex& mutex, std::shared_ptr<AudioTrackBase>& track, AddToMix add,
                                  DelFromMix del) {
  std::lock_guard<std::mutex> lock(mutex);
  // Unregistering needs the track's id, so it comes before the reset.
  if (!on && track) {
    (engine_.get()->*del)(track->audio_track_id());
    track.reset();
  } else if (on && !track) {
    track = std::make_shared<AudioTrackBase>(kTrackBytes);
    (engine_.get()->*add)(track);
  }
}

void AudioSubStreamApple::MixExternalAudioFrame(const AudioFrame* frame) {
  if (frame == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    if (publish_track_) publish_track_->WriteData(frame);
  }
  std::lock_guard<std::mutex> lock(playout_mutex_);
  if (playout_track_) playout_track_->WriteData(frame);
}

// Null while the side is off. A caller's copy keeps the track alive after the side is switched
// off.
std::shared_ptr<AudioTrackBase> AudioSubStreamApple::publish_track() {
  std::lock_guard<std::mutex> lock(publish_mutex_);
  return publish_track_;
}

std::shared_ptr<AudioTrackBase> AudioSubStreamApple::playout_track() {
  std::lock_guard<std::mutex> lock(playout_mutex_);
  return playout_track_;
}

}  // namespace zomirel::audio
