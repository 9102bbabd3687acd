// Plays one piece of music on a loop thread of its own
// ("AudioBGMPlayerThread"): a reader decodes ahead into a cache track, a mix
// step passes the audio through an effect chain (speed, pitch, reverb,
// voice changer) into the playout track, which the playout mix reads, and
// into the publish track, which the local stream sends, the latter only
// while publishing is asked for and local audio runs. Output is fixed at
// 48000 Hz, 2 channels, 16 bits, 20 ms frames (3840 bytes).
//
// Public calls post a task (or touch atomics) and return; everything that
// decodes, mixes, seeks or changes state runs on the loop thread, and so do
// the notifications. A file whose decoded audio fits the cache is held whole
// and can be seeked by bytes and replayed without reopening; a declared
// short file may grow the cache up to kMaxWholeFileCacheBytes, never more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMNotifyCallback.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMParam.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReader.h"
#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffectChain.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "basic/thread/MessageLoop.h"
#include "basic/thread/PeriodicTimer.h"

namespace zomirel::audio {

class AudioBGMPlayer : public AudioDecodeCallback, public std::enable_shared_from_this<AudioBGMPlayer> {
 public:
  enum State : int32_t { kIdle = 0, kPlaying = 1, kPaused = 2, kStopped = 3 };

  static constexpr int32_t kSampleRate = 48000;
  static constexpr int32_t kChannels = 2;
  static constexpr int32_t kBits = 16;
  static constexpr int32_t kFrameBytes = 3840;
  static constexpr int32_t kCacheBytes = 3840000;
  static constexpr int32_t kOutputTrackBytes = 76800;
  static constexpr int32_t kInitialLargestFrame = 46080;
  // A declared short file longer than this (60 s of output) streams.
  static constexpr int64_t kMaxWholeFileCacheBytes = 11520000;
  static constexpr int32_t kCachedTimerMs = 1;
  static constexpr int32_t kStreamTimerMs = 10;
  static constexpr int32_t kProgressTicks = 20;
  static constexpr int32_t kOpenFailedCode = -4001;
  static constexpr int32_t kEventStartMix = 10025;
  static constexpr int32_t kEventStopMix = 10026;
  static constexpr int32_t kEventPlayError = 10027;

  static std::shared_ptr<AudioBGMPlayer> Create();
  ~AudioBGMPlayer() override;
  AudioBGMPlayer(const AudioBGMPlayer&) = delete;
  AudioBGMPlayer& operator=(const AudioBGMPlayer&) = delete;

  void Initialize();
  // Posts the teardown and waits for it to run, then ends the thread
  // (from the player's own thread it only posts).
  void Uninitialize();
  void SetNotifyCallback(int64_t id, std::weak_ptr<AudioBGMNotifyCallback> callback);
  bool StartPlay(const AudioBGMParam& param);
  void Stop();
  void Pause();
  void Resume();
  void SetLocalAudioStarted(bool started);
  void SeekToTime(uint64_t ms);
  // Only for a file held whole; offsets count from the start of what was
  // decoded.
  void SeekPosition(uint64_t bytes);
  void SetPlayTimeRange(int64_t start_ms, int64_t end_ms);
  void SetPlayoutVolume(int32_t volume);
  void SetPublishVolume(int32_t volume);
  // Held within [-1, 1].
  void SetPitch(float pitch);
  // Target 0 both outputs, 1 the playout only; held within [0.5, 2].
  void SetSpeedRate(int32_t target, float rate);
  void SetVoiceChangerType(int32_t type);
  void SetReverbType(int32_t type);
  void SetPublishMuteDuration(uint64_t ms);
  std::shared_ptr<AudioTrackBase> GetPlayoutTrack();
  std::shared_ptr<AudioTrackBase> GetPublishTrack();
  int64_t GetTotalDurationInMs();
  int64_t GetCurrentPositionInMs() const { return position_.load(); }
  int64_t GetPlayRangeSizeInBytes();
  // -1 when the file cannot be opened.
  static int64_t GetDurationByPath(const std::string& path);
  // Drops a leading "file://".
  static std::string RemoveFileScheme(const std::string& path);

  int32_t state() const { return current_state_.load(); }
  bool is_short_file() const { return is_short_file_.load(); }
  // The loop the player runs on, for tests that step it.
  std::shared_ptr<MessageLoop> loop();

  // AudioDecodeCallback, on the loop thread inside Decode.
  void OnDecodeData(AudioFrame* frame) override;
  void OnDecodeError(int32_t code, const std::string& message) override;
  void OnDecodeEndOfFile() override;

 private:
  AudioBGMPlayer();
  // Runs `work` on the loop; `checked` tasks do nothing before Initialize.
  void Post(std::function<void(AudioBGMPlayer&)> work, bool checked = true);
  int64_t MsToBytes(int64_t ms) const;
  void StartTask(const AudioBGMParam& param);
  void StartInternal(const std::string& path);
  void ClampRange();
  bool CanReplay(const std::string& path) const;
  void StartDecodeTimer();
  void StartMixTimer();
  void StopTimers();
  void DecodeStep();
  void MixStep();
  int32_t MixFrame();
  int32_t MixPlayoutOnlySpeed();
  void WriteToTracks(AudioFrame& frame);
  void WriteMuteDataToPublish(const AudioFrame* frame);
  bool PublishActive() const;
  uint32_t WritableSize();
  void CheckProgress();
  void CheckToEndBgm();
  void NotifyProgress(int64_t position);
  void SeekToTimeInternal(int32_t ms);
  void SeekPositionInternal(int64_t bytes);
  void ResetBuffers();
  void StopTask();
  void Teardown();
  void NotifyStartMix();
  void NotifyError(const char* message, int32_t code, const std::string& reason, bool as_start);
  std::shared_ptr<AudioBGMNotifyCallback> Callback(int64_t* id);

  std::mutex loop_mutex_;
  std::shared_ptr<MessageLoop> loop_;
  // Loop thread only.
  std::unique_ptr<AudioFileReader> reader_;
  std::unique_ptr<AudioTrackBase> cache_track_;
  int32_t cache_capacity_ = kCacheBytes;
  // Written on the loop thread under the mutex; read elsewhere under it.
  std::mutex tracks_mutex_;
  std::shared_ptr<AudioTrackBase> publish_track_;
  std::shared_ptr<AudioTrackBase> playout_track_;

  std::atomic<int32_t> current_state_{kIdle};
  std::atomic<bool> is_short_file_{false};
  std::atomic<int32_t> cycles_{0};
  std::atomic<int64_t> duration_{0};
  std::atomic<int64_t> total_size_{0};
  std::string path_;
  std::atomic<bool> enable_publish_{false};
  std::atomic<bool> local_audio_started_{true};
  std::atomic<bool> initialized_{false};
  std::atomic<int64_t> position_{0};
  std::shared_ptr<PeriodicTimer> decode_timer_;
  std::shared_ptr<PeriodicTimer> mix_timer_;
  AudioFrame work_frame_;
  // Further frames the speed effect finishes in one playout-only step.
  AudioFrame speed_frame_;
  int32_t decoded_frames_ = 0;
  int32_t progress_tick_ = 0;
  int64_t pending_skip_ = 0;
  std::atomic<int64_t> start_time_{0};
  std::atomic<int64_t> end_time_{0};
  int64_t start_offset_ = 0;
  int64_t decoded_bytes_ = 0;
  int32_t largest_frame_ = kInitialLargestFrame;
  // Where the cache's first byte lies in the file, and whether the cache
  // holds everything from there to the end: only then can a replay or a
  // byte seek be served from memory.
  int64_t cache_origin_ms_ = 0;
  bool cache_complete_ = false;
  // Where in the cache a new pass of a held file begins.
  int64_t pass_start_bytes_ = 0;
  std::mutex callback_mutex_;
  std::weak_ptr<AudioBGMNotifyCallback> callback_;
  int64_t music_id_ = 0;
  std::shared_ptr<AudioEffectChain> effect_chain_;
  bool playout_only_speed_ = false;
  std::atomic<uint64_t> publish_mute_duration_{0};
  bool decode_finished_ = false;
};

}  // namespace zomirel::audio
