// Audio frames the application pushes through the public API ("external
// audio"), made heard in the published audio, in the local playout or in
// both. Each side is one track that exists only while that side is on; the
// engine's track operations put it into its mix and take it out again. The
// API layer owns one instance and calls it on the application's thread.
//
// Each side has its own lock, which serialises writing frames against
// turning the side on or off; the flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMEngineTracks.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

namespace zomirel::audio {

class AudioSubStreamApple {
 public:
  static constexpr int32_t kTrackBytes = 204800;
  static constexpr int32_t kEventEnableExternalAudio = 10060;

  // Tracks go to `engine`'s mixes (null: the process's audio engine).
  explicit AudioSubStreamApple(std::shared_ptr<AudioBGMEngineTracks> engine = nullptr);
  // Takes both tracks out of their mixes.
  virtual ~AudioSubStreamApple();
  AudioSubStreamApple(const AudioSubStreamApple&) = delete;
  AudioSubStreamApple& operator=(const AudioSubStreamApple&) = delete;

  void EnableMixExternalAudioFrame(bool publish, bool playout);
  // Any rate and channel count of 16-bit samples; the mixes convert. A null
  // frame, or one pushed while both sides are off, is dropped.
  void MixExternalAudioFrame(const AudioFrame* frame);
  bool IsPublishEnabled() const { return publish_enabled_.load(); }
  bool IsPlayoutEnabled() const { return playout_enabled_.load(); }

  std::shared_ptr<AudioTrackBase> publish_track();
  std::shared_ptr<AudioTrackBase> playout_track();

 private:
  using AddToMix = void (AudioBGMEngineTracks::*)(std::weak_ptr<AudioTrackBase>);
  using DelFromMix = void (AudioBGMEngineTracks::*)(uint32_t);
  // Makes one side's track and puts it into its mix, or takes it out and
  // drops it, under that side's lock.
  void SetSide(bool on, std::mutex& mutex, std::shared_ptr<AudioTrackBase>& track, AddToMix add, DelFromMix del);

  const std::shared_ptr<AudioBGMEngineTracks> engine_;
  std::mutex publish_mutex_;
  std::shared_ptr<AudioTrackBase> publish_track_;
  std::mutex playout_mutex_;
  std::shared_ptr<AudioTrackBase> playout_track_;
  std::atomic<bool> publish_enabled_{false};
  std::atomic<bool> playout_enabled_{false};
};

}  // namespace zomirel::audio
