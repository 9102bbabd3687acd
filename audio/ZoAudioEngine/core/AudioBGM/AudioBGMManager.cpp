/*
 * Maps each music id to one shared player and turns most per-id calls into a lookup, which makes
 * the player if needed, and one call on it. One mutex guards the map together with the volume and
 * local audio flag that later players inherit; another guards the weak references to the engine
 * and the listener. The engine and the listener are called with neither lock held. Commands go
 * down from here to the players, and the players' reports come back up through the same object to
 * the listener.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"

#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kManagerTag = "AudioEngine : AudioBGMManager";
// Passed as the first argument of the player's SetSpeedRate, to choose which outputs the rate
// applies to.
constexpr int32_t kSpeedBothOutputs = 0;
constexpr int32_t kSpeedPlayoutOnly = 1;

// Held across both the check and the creation, so two threads asking first at the same time get
// the same manager.
std::mutex g_manager_instance_mutex;
std::shared_ptr<AudioBGMManager> g_manager_instance;

}  // namespace

std::shared_ptr<AudioBGMManager> AudioBGMManager::GetInstance() {
  std::lock_guard<std::mutex> lock(g_manager_instance_mutex);
  if (!g_manager_instance) g_manager_instance = Create();
  return g_manager_instance;
}

std::shared_ptr<AudioBGMManager> AudioBGMManager::Create() {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<AudioBGMManager>(new AudioBGMManager());
}

AudioBGMManager::AudioBGMManager() = default;

AudioBGMManager::~AudioBGMManager() {
  // Players left registered still own threads: end them here.
  std::map<int64_t, std::shared_ptr<AudioBGMPlayer>> players;
  {
    std::lock_guard<std::mutex> lock(players_mutex_);
    // Emptying the map under the lock lets the players be torn down without it. Weak references to
    // this manager have already expired by now, so a late report can no longer reach it through
    // them.
    players.swap(players_);
  }
  for (auto& [id, player] : players) player->Uninitialize();
}

void AudioBGMManager::SetEngineTracks(std::weak_ptr<AudioBGMEngineTracks> engine) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  engine_ = std::move(engine);
}

void AudioBGMManager::SetNotifyCallback(std::weak_ptr<AudioBGMNotifyCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  notify_callback_ = std::move(callback);
}

// The strong reference returned keeps the listener alive for the whole report, even if its owner
// drops it meanwhile. Null means none was set or it is gone.
std::shared_ptr<AudioBGMNotifyCallback> AudioBGMManager::Listener() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return notify_callback_.lock();
}

// The caller shares ownership, so the player outlives the lock and even a DestroyBGM of the same
// id on another thread.
std::shared_ptr<AudioBGMPlayer> AudioBGMManager::Find(int64_t id) {
  std::lock_guard<std::mutex> lock(players_mutex_);
  auto it = players_.find(id);
  return it == players_.end() ? nullptr : it->second;
}

bool AudioBGMManager::IsBGMExist(int64_t id) { return Find(id) != nullptr; }

std::shared_ptr<AudioBGMPlayer> AudioBGMManager::GetBGMPlayer(int64_t id) {
  if (auto player = Find(id)) return player;
  CreateBGM(id);
  // CreateBGM returns nothing, so the map is asked again.
  return Find(id);
}

void AudioBGMManager::AddTracks(AudioBGMPlayer& player) {
  std::shared_ptr<AudioBGMEngineTracks> engine;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    engine = engine_.lock();
  }
  if (!engine) {
    ZOC_LOGW("%s no audio engine: the music joins no mix", kManagerTag);
    return;
  }
  // Remote stream is the engine's word for the playout mix and local stream for what is sent,
  // hence the crossed-looking pairs.
  engine->AddTrackerToRemoteStream(player.GetPlayoutTrack());
  engine->AddTrackerToLocalStream(player.GetPublishTrack());
}

void AudioBGMManager::RemoveTracks(AudioBGMPlayer& player) {
  std::shared_ptr<AudioBGMEngineTracks> engine;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    engine = engine_.lock();
  }
  if (!engine) return;
  // The engine removes by track id, so a track that no longer exists is skipped rather than asked
  // for its id.
  if (auto track = player.GetPlayoutTrack()) engine->DelTrackerFromRemoteStream(track->audio_track_id());
  if (auto track = player.GetPublishTrack()) engine->DelTrackerFromLocalStream(track->audio_track_id());
}

void AudioBGMManager::CreateBGM(int64_t id) {
  ZOC_LOGI("%s CreateBGM bgm id:%lld begin! ", kManagerTag, static_cast<long long>(id));
  if (IsBGMExist(id)) {
    ZOC_LOGE("%s CreateBGM failed, audio_bgm has already create! bgm id:%lld ", kManagerTag,
             static_cast<long long>(id));
    return;
  }
  std::shared_ptr<AudioBGMPlayer> player = AudioBGMPlayer::Create();
  player->Initialize();
  // The manager owns its players, so a strong reference back would be a cycle that frees neither.
  // weak_from_this gives a usable pointer only because Create puts each manager into a shared_ptr.
  player->SetNotifyCallback(id, weak_from_this());
  bool local_started = false;
  int32_t volume = kDefaultVolume;
  {
    std::lock_guard<std::mutex> lock(players_mutex_);
    local_started = local_audio_started_;
    // The last volume given for all music, or 100 if there was none; a volume set for a single id
    // does not change it.
    volume = all_music_volume_;
    players_[id] = player;
  }
  player->SetLocalAudioStarted(local_started);
  player->SetPlayoutVolume(volume);
  player->SetPublishVolume(volume);
  // Joins the mixes last, so the engine does not receive a track whose volume is still to be set.
  AddTracks(*player);
  ZOC_LOGI("%s CreateBGM bgm id:%lld end! ", kManagerTag, static_cast<long long>(id));
}

void AudioBGMManager::DestroyBGM(int64_t id) {
  ZOC_LOGI("%s DestroyBGM bgm id:%lld begin! ", kManagerTag, static_cast<long long>(id));
  std::shared_ptr<AudioBGMPlayer> player = Find(id);
  if (!player) {
    ZOC_LOGE("%s DestroyBGM failed, can not find bgm id:%lld ", kManagerTag, static_cast<long long>(id));
    return;
  }
  // The mixes let go of the tracks first, before the player behind them is taken down.
  RemoveTracks(*player);
  // Outside the registry's lock: the teardown waits for the player's queued
  // tasks, and those may report through this manager.
  player->Uninitialize();
  size_t left = 0;
  {
    std::lock_guard<std::mutex> lock(players_mutex_);
    // Until this point the id still counts as existing, so a CreateBGM for it during the teardown
    // is refused.
    players_.erase(id);
    left = players_.size();
  }
  ZOC_LOGI("%s DestroyBGM bgm id:%lld | %lld end! ", kManagerTag, static_cast<long long>(id),
           static_cast<long long>(left));
}

bool AudioBGMManager::StartPlay(int64_t id, const AudioBGMParam& param) {
  std::shared_ptr<AudioBGMPlayer> player = GetBGMPlayer(id);
  if (!player) return false;
  // A new player's tracks are already in, but PausePlay takes them out: starting a paused music
  // again without ResumePlay needs them back.
  AddTracks(*player);
  player->StartPlay(param);
  return true;
}

void AudioBGMManager::StopPlay(int64_t id) {
  std::shared_ptr<AudioBGMPlayer> player = Find(id);
  if (!player) {
    ZOC_LOGE("%s StopPlay failed, can not find bgm id:%lld ", kManagerTag, static_cast<long long>(id));
    return;
  }
  player->Stop();
  // Also drops the id's own settings: the next StartPlay makes a fresh player with the volume for
  // all music.
  DestroyBGM(id);
}

void AudioBGMManager::PausePlay(int64_t id) {
  std::shared_ptr<AudioBGMPlayer> player = GetBGMPlayer(id);
  if (!player) return;
  player->Pause();
  // Only the tracks leave the mixes; the player stays registered with its settings for ResumePlay.
  RemoveTracks(*player);
}

void AudioBGMManager::ResumePlay(int64_t id) {
  std::shared_ptr<AudioBGMPlayer> player = GetBGMPlayer(id);
  if (!player) return;
  player->Resume();
  AddTracks(*player);
}

void AudioBGMManager::SetLocalAudioStarted(bool started) {
  std::lock_guard<std::mutex> lock(players_mutex_);
  local_audio_started_ = started;
  // The lock is not recursive and is held across these calls, so a player's setter must not call
  // back into the registry on this thread.
  for (auto& [id, player] : players_) player->SetLocalAudioStarted(started);
}

void AudioBGMManager::SetAllMusicVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(players_mutex_);
  all_music_volume_ = volume;
  // Overwrites volumes set for single ids: a publish volume of 30 becomes 90 after a call with 90.
  for (auto& [id, player] : players_) {
    player->SetPublishVolume(volume);
    player->SetPlayoutVolume(volume);
  }
}

void AudioBGMManager::SeekMusicToPosInMS(int64_t id, uint64_t ms) {
  if (auto player = GetBGMPlayer(id)) player->SeekToTime(ms);
}

void AudioBGMManager::SeekMusicToPosInBytes(int64_t id, uint64_t bytes) {
  if (auto player = GetBGMPlayer(id)) player->SeekPosition(bytes);
}

void AudioBGMManager::SetPlayTimeRange(int64_t id, int64_t start_ms, int64_t end_ms) {
  if (auto player = GetBGMPlayer(id)) player->SetPlayTimeRange(start_ms, end_ms);
}

void AudioBGMManager::SetPlayoutVolume(int64_t id, int32_t volume) {
  if (auto player = GetBGMPlayer(id)) player->SetPlayoutVolume(volume);
}

void AudioBGMManager::SetPublishVolume(int64_t id, int32_t volume) {
  if (auto player = GetBGMPlayer(id)) player->SetPublishVolume(volume);
}

// Even this query registers an unknown id, and the player it makes stays until StopPlay or
// DestroyBGM.
int64_t AudioBGMManager::GetCurrentPositionInMs(int64_t id) {
  auto player = GetBGMPlayer(id);
  return player ? player->GetCurrentPositionInMs() : 0;
}

// Works from the file alone and neither looks up nor makes a player.
int64_t AudioBGMManager::GetDurationInMs(const std::string& path) { return AudioBGMPlayer::GetDurationByPath(path); }

void AudioBGMManager::SetPitch(int64_t id, float pitch) {
  if (auto player = GetBGMPlayer(id)) player->SetPitch(pitch);
}

void AudioBGMManager::SetSpeedRate(int64_t id, float rate) {
  if (auto player = GetBGMPlayer(id)) player->SetSpeedRate(kSpeedBothOutputs, rate);
}

void AudioBGMManager::SetPlayoutSpeedRate(int64_t id, float rate) {
  if (auto player = GetBGMPlayer(id)) player->SetSpeedRate(kSpeedPlayoutOnly, rate);
}

int64_t AudioBGMManager::GetTotalDurationInMs(int64_t id) {
  auto player = GetBGMPlayer(id);
  return player ? player->GetTotalDurationInMs() : 0;
}

int64_t AudioBGMManager::GetPlayRangeSizeInBytes(int64_t id) {
  auto player = GetBGMPlayer(id);
  return player ? player->GetPlayRangeSizeInBytes() : 0;
}

void AudioBGMManager::SetVoiceChangerType(int64_t id, int32_t type) {
  if (auto player = GetBGMPlayer(id)) player->SetVoiceChangerType(type);
}

void AudioBGMManager::SetReverbType(int64_t id, int32_t type) {
  if (auto player = GetBGMPlayer(id)) player->SetReverbType(type);
}

void AudioBGMManager::SetPublishMuteDuration(int64_t id, uint64_t ms) {
  if (auto player = GetBGMPlayer(id)) player->SetPublishMuteDuration(ms);
}

void AudioBGMManager::OnPlayStart(int64_t id, int32_t code, const std::string& reason) {
  // Listener has released its lock by the time the report goes out, so the receiver may replace
  // itself through SetNotifyCallback from within the call.
  if (auto listener = Listener()) listener->OnPlayStart(id, code, reason);
}

void AudioBGMManager::OnPlayProgress(int64_t id, int64_t current_ms, int64_t total_ms) {
  if (auto listener = Listener()) listener->OnPlayProgress(id, current_ms, total_ms);
}

// The end of the music does not remove its player; the id stays registered and in the mixes until
// StopPlay or DestroyBGM.
void AudioBGMManager::OnPlayEnd(int64_t id, int32_t code, const std::string& reason) {
  ZOC_LOGI("%s OnPlayEnd bgm id:%lld ", kManagerTag, static_cast<long long>(id));
  if (auto listener = Listener()) listener->OnPlayEnd(id, code, reason);
}

}  // namespace zomirel::audio
