// The process's registry of music players, one per caller-chosen music id.
// It hooks each player's playout track into the engine's playout mix and
// its publish track into the local stream, forwards every per-music
// setting, tells the players whether local audio runs, and relays their
// start, progress and end reports to one outer listener.
//
// Every per-id operation except StopPlay, DestroyBGM and IsBGMExist makes a
// player for an id not yet registered. Operations on one id are expected to
// come from one caller at a time; the registry itself has its own lock,
// which is never held while a player is torn down.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMEngineTracks.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMNotifyCallback.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMParam.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMPlayer.h"

namespace zomirel::audio {

class AudioBGMManager : public AudioBGMNotifyCallback, public std::enable_shared_from_this<AudioBGMManager> {
 public:
  static constexpr int32_t kDefaultVolume = 100;

  // The process's manager, made on first use and kept for the process.
  static std::shared_ptr<AudioBGMManager> GetInstance();
  // A manager of its own (tests).
  static std::shared_ptr<AudioBGMManager> Create();
  ~AudioBGMManager() override;
  AudioBGMManager(const AudioBGMManager&) = delete;
  AudioBGMManager& operator=(const AudioBGMManager&) = delete;

  // Where the tracks go; without it they join no mix.
  void SetEngineTracks(std::weak_ptr<AudioBGMEngineTracks> engine);
  void SetNotifyCallback(std::weak_ptr<AudioBGMNotifyCallback> callback);
  std::shared_ptr<AudioBGMPlayer> GetBGMPlayer(int64_t id);
  void CreateBGM(int64_t id);
  void DestroyBGM(int64_t id);
  // True whenever a player was obtained.
  bool StartPlay(int64_t id, const AudioBGMParam& param);
  void StopPlay(int64_t id);
  void PausePlay(int64_t id);
  void ResumePlay(int64_t id);
  void SetLocalAudioStarted(bool started);
  void SeekMusicToPosInMS(int64_t id, uint64_t ms);
  void SeekMusicToPosInBytes(int64_t id, uint64_t bytes);
  void SetPlayTimeRange(int64_t id, int64_t start_ms, int64_t end_ms);
  void SetPlayoutVolume(int64_t id, int32_t volume);
  void SetPublishVolume(int64_t id, int32_t volume);
  void SetAllMusicVolume(int32_t volume);
  int64_t GetCurrentPositionInMs(int64_t id);
  static int64_t GetDurationInMs(const std::string& path);
  void SetPitch(int64_t id, float pitch);
  void SetSpeedRate(int64_t id, float rate);
  void SetPlayoutSpeedRate(int64_t id, float rate);
  bool IsBGMExist(int64_t id);
  int64_t GetTotalDurationInMs(int64_t id);
  int64_t GetPlayRangeSizeInBytes(int64_t id);
  void SetVoiceChangerType(int64_t id, int32_t type);
  void SetReverbType(int64_t id, int32_t type);
  void SetPublishMuteDuration(int64_t id, uint64_t ms);

  // Relayed to the outer listener, on the reporting player's thread.
  void OnPlayStart(int64_t id, int32_t code, const std::string& reason) override;
  void OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) override;
  void OnPlayEnd(int64_t id, int32_t code, const std::string& reason) override;

 private:
  AudioBGMManager();
  std::shared_ptr<AudioBGMPlayer> Find(int64_t id);
  std::shared_ptr<AudioBGMNotifyCallback> Listener();
  void AddTracks(AudioBGMPlayer& player);
  void RemoveTracks(AudioBGMPlayer& player);

  std::mutex callback_mutex_;
  std::weak_ptr<AudioBGMNotifyCallback> notify_callback_;
  std::weak_ptr<AudioBGMEngineTracks> engine_;
  std::mutex players_mutex_;
  std::map<int64_t, std::shared_ptr<AudioBGMPlayer>> players_;
  bool local_audio_started_ = false;
  int32_t all_music_volume_ = kDefaultVolume;
};

}  // namespace zomirel::audio
