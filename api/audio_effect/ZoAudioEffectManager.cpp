/*
 * Turns application calls for voice effects and music into blocks on a work queue, where the audio
 * engine and the music manager are driven. A map keyed by 64-bit music id holds the blocks the
 * application gave at start. Reports from the music manager arrive through the callback adapter,
 * hop to the work queue to look up the id, then to the delegate queue, where the application's
 * block runs. map_mutex_ guards the map and delegate_mutex_ the delegate, since both can be
 * reached from several threads.
 */
#include "qumo/ZoAudioEffectManager.h"

#include <utility>

#include "api/audio_effect/QumoAudioEffectCallback.h"
#include "api/audio_effect/ZoAudioMusicInfo.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/ZoDRApi.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

// Usage event of a chosen reverb.
constexpr int32_t kReverbUsageEvent = 1007;

// Public ids keep their sign in the upper half, so a negative one carries
// the sound-effect bit.
int64_t WidenMusicId(int32_t id) { return static_cast<int64_t>(id); }

// Volumes travel as unsigned 32-bit values; the music manager takes them in
// a signed field of the same width.
int32_t MusicVolume(int64_t volume) { return static_cast<int32_t>(static_cast<uint32_t>(volume)); }

// %g drops trailing zeros, so a rate of 1.0 is logged as 1 and 1.25 as 1.25.
std::string EffectNumber(double value) { return StringFormat("%g", value); }

bool AnyMusic(int64_t) { return true; }
// Expects an id that is already widened: 5 keeps a zero upper half, while -5 becomes
// 0xFFFFFFFFFFFFFFFB.
bool SoundEffectMusic(int64_t id) { return (id & ZoAudioEffectManager::kSoundEffectBit) != 0; }

}  // namespace

std::shared_ptr<ZoAudioEffectManager> ZoAudioEffectManager::initWithQueue(
    std::shared_ptr<QumoDispatchQueue> queue, std::shared_ptr<QumoDispatchQueue> delegateQueue) {
  return Create(std::move(queue), std::move(delegateQueue), audio::AudioBGMManager::GetInstance(),
                audio::AudioEngine::GetInstance());
}

std::shared_ptr<ZoAudioEffectManager> ZoAudioEffectManager::Create(std::shared_ptr<QumoDispatchQueue> queue,
                                                                   std::shared_ptr<QumoDispatchQueue> delegateQueue,
                                                                   std::shared_ptr<audio::AudioBGMManager> manager,
                                                                   std::shared_ptr<audio::AudioEngine> audioEngine) {
  // The manager must be owned by a shared_ptr before work is queued: dispatchOnQueue uses
  // weak_from_this, and without an owner the queued blocks would find nothing to lock and do
  // nothing.
  std::shared_ptr<ZoAudioEffectManager> effects(new ZoAudioEffectManager(
      std::move(queue), std::move(delegateQueue), std::move(manager), std::move(audioEngine)));
  // The adapter needs the manager's own weak reference, so it is made once
  // the manager is owned.
  effects->callback_ = std::make_shared<QumoAudioEffectCallback>(
      std::weak_ptr<QumoAudioEffectDelegate>(std::static_pointer_cast<QumoAudioEffectDelegate>(effects)));
  // Comes after callback_ is set, because registerCallback hands over whatever that field holds.
  effects->registerCallback();
  return effects;
}

ZoAudioEffectManager::ZoAudioEffectManager(std::shared_ptr<QumoDispatchQueue> queue,
                                           std::shared_ptr<QumoDispatchQueue> delegateQueue,
                                           std::shared_ptr<audio::AudioBGMManager> manager,
                                           std::shared_ptr<audio::AudioEngine> audioEngine)
    : queue_(std::move(queue)),
      delegate_queue_(std::move(delegateQueue)),
      manager_(std::move(manager)),
      audio_engine_(std::move(audioEngine)) {}

ZoAudioEffectManager::~ZoAudioEffectManager() = default;

// Called at creation and again at each music start, handing over the same adapter each time.
void ZoAudioEffectManager::registerCallback() {
  if (manager_) manager_->SetNotifyCallback(callback_);
}

void ZoAudioEffectManager::setDelegate(std::weak_ptr<ZoAudioEffectManagerDelegate> delegate) {
  // The delegate is set on the caller's thread and read on the work queue, hence a mutex of its
  // own.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

// Returns a strong reference, so the delegate cannot vanish while the caller uses it. Null when
// none was set or it is already gone.
std::shared_ptr<ZoAudioEffectManagerDelegate> ZoAudioEffectManager::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

// Methods that log do so on the calling thread before they queue work, so the lines show the order
// of calls, not the order in which they took effect. The address tells several managers apart.
void ZoAudioEffectManager::logApi(const std::string& text) const {
  ZOC_LOGI("AudioEffectManager[%p], %s", static_cast<const void*>(this), text.c_str());
}

// ---- queues ----

void ZoAudioEffectManager::asyncRun(Block block) { dispatchOnQueue(queue_, std::move(block), true); }

void ZoAudioEffectManager::asyncDelegateRun(Block block) { dispatchOnQueue(delegate_queue_, std::move(block), true); }

// False means the block did not run. Without a queue the block runs in place and the result is
// true.
bool ZoAudioEffectManager::syncRun(Block block) {
  // Waiting on a queue from one of its own blocks would wait for the block that is waiting, so the
  // call is refused instead of hanging.
  if (queue_ && queue_->IsCurrent()) {
    ZOC_LOGE("AudioEffectManager[%p], syncRun on its own queue refused", static_cast<const void*>(this));
    return false;
  }
  dispatchOnQueue(queue_, std::move(block), false);
  return true;
}

void ZoAudioEffectManager::dispatchOnQueue(const std::shared_ptr<QumoDispatchQueue>& queue, Block block,
                                           bool isAsync) {
  if (!block) return;
  // Without a queue even an async call runs at once on the calling thread. Callers therefore must
  // not hold map_mutex_ when they dispatch, because many blocks lock it and std::mutex is not
  // recursive.
  if (!queue) {
    block(*this);
    return;
  }
  // The weak reference keeps queued work from prolonging the manager's life: blocks that run after
  // its destruction do nothing. While a block runs, the locked reference keeps the manager alive,
  // and it may turn out to be the last one, in which case the manager is destroyed on the queue's
  // thread.
  auto wrapper = [weak = weak_from_this(), block = std::move(block)] {
    if (auto manager = weak.lock()) block(*manager);
  };
  if (isAsync) {
    queue->Async(std::move(wrapper));
  } else {
    queue->Sync(wrapper);
  }
}

// ---- voice ----

void ZoAudioEffectManager::enableVoiceEarMonitor(bool enable) {
  logApi(StringFormat("enableVoiceEarMonitor:%d", enable ? 1 : 0));
  asyncRun([enable](ZoAudioEffectManager& manager) {
    if (manager.audio_engine_) manager.audio_engine_->EnableAudioEarMonitoring(enable, false);
    auto delegate = manager.delegate();
    // The delegate is asked first whether it implements the method, so one that does not is left
    // alone. The check does not depend on the audio engine being present.
    if (delegate && delegate->implements(ZoAudioEffectManagerDelegate::Method::onSwitchVoiceEarMonitor)) {
      delegate->onSwitchVoiceEarMonitor(enable);
    }
  });
}

void ZoAudioEffectManager::setVoiceEarMonitorVolume(int64_t volume) {
  logApi("setVoiceEarMonitorVolume:" + std::to_string(volume));
  asyncRun([volume](ZoAudioEffectManager& manager) {
    // Uses the same 32-bit conversion as music volumes: 80 stays 80, 4294967295 becomes -1, and
    // 4294967396 wraps to 100.
    if (manager.audio_engine_) manager.audio_engine_->SetEarMonitoringVolume(MusicVolume(volume));
  });
}

void ZoAudioEffectManager::setVoiceReverbType(int64_t type) {
  // Reported on the calling thread before anything is queued, so it counts calls, whether or not
  // an audio engine is there to apply the reverb.
  ZoDRApi::zoReportDAU(kReverbUsageEvent);
  logApi("setVoiceReverbType:" + std::to_string(type));
  asyncRun([type](ZoAudioEffectManager& manager) {
    if (manager.audio_engine_) manager.audio_engine_->SetCaptureReverbType(static_cast<int32_t>(type));
  });
}

void ZoAudioEffectManager::setVoiceChangerType(int64_t type) {
  logApi("setVoiceChangerType:" + std::to_string(type));
  asyncRun([type](ZoAudioEffectManager& manager) {
    if (manager.audio_engine_) manager.audio_engine_->SetCaptureVoiceChanger(static_cast<int32_t>(type));
  });
}

void ZoAudioEffectManager::setVoiceVolume(int64_t volume) {
  logApi("setVoiceVolume:" + std::to_string(volume));
  asyncRun([volume](ZoAudioEffectManager& manager) {
    if (manager.audio_engine_) manager.audio_engine_->SetSoftwareCaptureVolume(MusicVolume(volume));
  });
}

// ---- music by public ids ----

void ZoAudioEffectManager::startPlayMusic(const ZoAudioMusicParam& param, ZoAudioMusicStartBlock onStart,
                                          ZoAudioMusicProgressBlock onProgress, ZoAudioMusicCompleteBlock onComplete) {
  // The widened id passed here, not param.ID, is what _startPlayMusic uses as the map key and
  // hands to the music manager.
  _startPlayMusic(WidenMusicId(param.ID), param, std::move(onStart), std::move(onProgress), std::move(onComplete));
}

void ZoAudioEffectManager::stopPlayMusic(int32_t id) { _stopPlayMusic(WidenMusicId(id)); }

void ZoAudioEffectManager::pausePlayMusic(int32_t id) { _pausePlayMusic(WidenMusicId(id)); }

void ZoAudioEffectManager::resumePlayMusic(int32_t id) { _resumePlayMusic(WidenMusicId(id)); }

void ZoAudioEffectManager::setMusicPublishVolume(int32_t id, int64_t volume) {
  _setMusicPublishVolume(WidenMusicId(id), volume);
}

void ZoAudioEffectManager::setMusicPlayoutVolume(int32_t id, int64_t volume) {
  _setMusicPlayoutVolume(WidenMusicId(id), volume);
}

void ZoAudioEffectManager::setAllMusicVolume(int64_t volume) { _setAllMusicVolume(volume); }

void ZoAudioEffectManager::setMusicPitch(int32_t id, double pitch) { _setMusicPitch(WidenMusicId(id), pitch); }

void ZoAudioEffectManager::setMusicSpeedRate(int32_t id, double speedRate) {
  _setMusicSpeedRate(WidenMusicId(id), speedRate);
}

int64_t ZoAudioEffectManager::getMusicCurrentPosInMS(int32_t id) { return _getMusicCurrentPosInMS(WidenMusicId(id)); }

void ZoAudioEffectManager::seekMusicToPosInMS(int32_t id, int64_t pts) { _seekMusicToPosInMS(WidenMusicId(id), pts); }

int64_t ZoAudioEffectManager::getMusicDurationInMS(const std::optional<std::string>& path) {
  // No path gives -1. The lookup below is static and runs on the calling thread, so it needs
  // neither a started music nor the queue.
  if (!path) return -1;
  return audio::AudioBGMManager::GetDurationInMs(*path);
}

// ---- music by 64-bit ids ----

void ZoAudioEffectManager::_startPlayMusic(int64_t id, const ZoAudioMusicParam& param, ZoAudioMusicStartBlock onStart,
                                           ZoAudioMusicProgressBlock onProgress,
                                           ZoAudioMusicCompleteBlock onComplete) {
  logApi("startPlayMusic:" + std::to_string(id) + " params:" + param.description());
  // One shared object carries the three blocks. The map and any notification on its way each hold
  // a reference, so it lives until the last of them lets go.
  auto info = std::make_shared<ZoAudioMusicInfo>();
  info->startBlock = std::move(onStart);
  info->progressBlock = std::move(onProgress);
  info->completeBlock = std::move(onComplete);
  // The param is captured by copy because the caller's reference may be gone by the time the block
  // runs.
  asyncRun([id, param, info](ZoAudioEffectManager& manager) {
    {
      std::lock_guard<std::mutex> lock(manager.map_mutex_);
      // Stored before StartPlay so that the start notification can find its blocks. Starting an id
      // that is already present replaces its entry, and reports looked up from then on reach the
      // new blocks. The lock ends with this scope, before the music manager is called.
      manager.audio_effect_map_[id] = info;
    }
    audio::AudioBGMParam record;
    record.path = param.path.value_or("");
    record.loop_count = static_cast<int32_t>(param.loopCount);
    record.publish = param.publish;
    record.is_short_file = param.isShortFile;
    if (!manager.manager_) return;
    // The music manager reports to one listener for the whole process: the
    // manager that started a music last hears about every music.
    manager.registerCallback();
    // The range goes in ahead of StartPlay, so it is already set for this id when playback begins.
    manager.manager_->SetPlayTimeRange(id, param.startTimeMS, param.endTimeMS);
    // Failures reach the application through the start notification.
    manager.manager_->StartPlay(id, record);
  });
}

void ZoAudioEffectManager::_stopPlayMusic(int64_t id) {
  logApi("stopPlayMusic:" + std::to_string(id));
  asyncRun([id](ZoAudioEffectManager& manager) {
    // Stop first, then lock and erase: without a queue, a report made during StopPlay would run in
    // place and lock map_mutex_ itself. On a queue that runs one block at a time, such a report is
    // handled after the erase, finds no entry, and calls no completion block.
    if (manager.manager_) manager.manager_->StopPlay(id);
    std::lock_guard<std::mutex> lock(manager.map_mutex_);
    manager.audio_effect_map_.erase(id);
  });
}

void ZoAudioEffectManager::_pausePlayMusic(int64_t id) {
  logApi("pausePlayMusic:" + std::to_string(id));
  asyncRun([id](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->PausePlay(id);
  });
}

void ZoAudioEffectManager::_resumePlayMusic(int64_t id) {
  logApi("resumePlayMusic:" + std::to_string(id));
  asyncRun([id](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->ResumePlay(id);
  });
}

void ZoAudioEffectManager::_setAllMusicVolume(int64_t volume) {
  logApi("setAllMusicVolume:" + std::to_string(volume));
  asyncRun([volume](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetAllMusicVolume(MusicVolume(volume));
  });
}

void ZoAudioEffectManager::_setMusicPublishVolume(int64_t id, int64_t volume) {
  asyncRun([id, volume](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetPublishVolume(id, MusicVolume(volume));
  });
}

void ZoAudioEffectManager::_setMusicPlayoutVolume(int64_t id, int64_t volume) {
  asyncRun([id, volume](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetPlayoutVolume(id, MusicVolume(volume));
  });
}

void ZoAudioEffectManager::_setMusicPitch(int64_t id, double pitch) {
  asyncRun([id, pitch](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetPitch(id, static_cast<float>(pitch));
  });
}

void ZoAudioEffectManager::_setMusicSpeedRate(int64_t id, double speedRate) {
  logApi("setMusicSpeedRate:" + std::to_string(id) + ", speedRate:" + EffectNumber(speedRate));
  asyncRun([id, speedRate](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetSpeedRate(id, static_cast<float>(speedRate));
  });
}

void ZoAudioEffectManager::_setMusicPlayoutSpeedRate(int64_t id, double speedRate) {
  logApi("setMusicPlayoutSpeedRate:" + std::to_string(id) + ", speedRate:" + EffectNumber(speedRate));
  asyncRun([id, speedRate](ZoAudioEffectManager& manager) {
    if (manager.manager_) manager.manager_->SetPlayoutSpeedRate(id, static_cast<float>(speedRate));
  });
}

void ZoAudioEffectManager::_seekMusicToPosInBytes(int64_t id, int64_t position) {
  logApi("seekMusicToPosInBytes:" + std::to_string(id) + ", position:" + std::to_string(position));
  asyncRun([id, position](ZoAudioEffectManager& manager) {
    // The position must not be negative: the cast would turn -1 into 18446744073709551615.
    if (manager.manager_) manager.manager_->SeekMusicToPosInBytes(id, static_cast<uint64_t>(position));
  });
}

void ZoAudioEffectManager::_seekMusicToPosInMS(int64_t id, int64_t pts) {
  logApi("seekMusicToPosInMS:" + std::to_string(id) + ", pts:" + std::to_string(pts));
  asyncRun([id, pts](ZoAudioEffectManager& manager) {
    // The same precondition holds for the time in milliseconds, which is also cast to unsigned.
    if (manager.manager_) manager.manager_->SeekMusicToPosInMS(id, static_cast<uint64_t>(pts));
  });
}

int64_t ZoAudioEffectManager::_getMusicCurrentPosInMS(int64_t id) {
  // The music manager locks its own player table.
  return manager_ ? manager_->GetCurrentPositionInMs(id) : 0;
}

// ---- bulk operations ----

std::vector<int64_t> ZoAudioEffectManager::musicIdsLocked() const {
  // The caller must already hold map_mutex_; locking it again here would deadlock.
  std::vector<int64_t> ids;
  ids.reserve(audio_effect_map_.size());
  for (const auto& entry : audio_effect_map_) ids.push_back(entry.first);
  return ids;
}

std::vector<int64_t> ZoAudioEffectManager::musicIds() {
  // On the work queue the map is read directly, because syncRun would refuse and leave the list
  // empty. Without a queue there is nothing to wait for either.
  if (!queue_ || queue_->IsCurrent()) {
    std::lock_guard<std::mutex> lock(map_mutex_);
    return musicIdsLocked();
  }
  std::vector<int64_t> ids;
  // Going through the queue lets work queued earlier finish first on a serial queue: after
  // startPlayMusic for id 3, the list contains 3. Capturing ids by reference is sound because the
  // call returns only after the block has run.
  syncRun([&ids](ZoAudioEffectManager& manager) {
    std::lock_guard<std::mutex> lock(manager.map_mutex_);
    ids = manager.musicIdsLocked();
  });
  return ids;
}

void ZoAudioEffectManager::forEachMusic(const std::function<bool(int64_t)>& pick,
                                        const std::function<void(int64_t)>& apply) {
  // The ids are a snapshot: a music added during the loop is not visited, and one erased meanwhile
  // still has apply called with its id.
  std::vector<int64_t> ids;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    ids = musicIdsLocked();
  }
  // The music manager is called without the map's lock: a player it stops
  // may report on its way out.
  for (int64_t id : ids) {
    if (pick(id)) apply(id);
  }
}

void ZoAudioEffectManager::stopAll() {
  logApi("stopAll");
  asyncRun([](ZoAudioEffectManager& manager) {
    // Checked once here, so the lambda given to forEachMusic can use the pointer without testing
    // it for every id.
    if (!manager.manager_) return;
    // Entries stay in the map, unlike after _stopPlayMusic, so an end report for these ids still
    // reaches its completion block.
    manager.forEachMusic(AnyMusic, [&manager](int64_t id) { manager.manager_->StopPlay(id); });
  });
}

void ZoAudioEffectManager::stopAllAudioEffects() {
  logApi("stopAllAudioEffects");
  asyncRun([](ZoAudioEffectManager& manager) {
    if (!manager.manager_) return;
    manager.forEachMusic(SoundEffectMusic, [&manager](int64_t id) { manager.manager_->StopPlay(id); });
  });
}

void ZoAudioEffectManager::setAllAudioEffectsVolume(int64_t volume) {
  logApi("setAllAudioEffectsVolume:" + std::to_string(volume));
  asyncRun([volume](ZoAudioEffectManager& manager) {
    if (!manager.manager_) return;
    manager.forEachMusic(SoundEffectMusic, [&manager, volume](int64_t id) {
      // Sets both levels, what is heard locally and what is published, so a sound effect gets the
      // same volume on either side.
      manager.manager_->SetPlayoutVolume(id, MusicVolume(volume));
      manager.manager_->SetPublishVolume(id, MusicVolume(volume));
    });
  });
}

void ZoAudioEffectManager::pauseAll() {
  logApi("pauseAll");
  asyncRun([](ZoAudioEffectManager& manager) {
    if (!manager.manager_) return;
    manager.forEachMusic(AnyMusic, [&manager](int64_t id) { manager.manager_->PausePlay(id); });
  });
}

void ZoAudioEffectManager::resumeAll() {
  logApi("resumeAll");
  asyncRun([](ZoAudioEffectManager& manager) {
    if (!manager.manager_) return;
    manager.forEachMusic(AnyMusic, [&manager](int64_t id) { manager.manager_->ResumePlay(id); });
  });
}

// ---- notifications ----

std::shared_ptr<ZoAudioMusicInfo> ZoAudioEffectManager::musicInfo(int64_t id) const {
  // The lock covers just the lookup. The returned reference keeps the info usable even if the
  // entry is erased right afterwards.
  std::lock_guard<std::mutex> lock(map_mutex_);
  auto found = audio_effect_map_.find(id);
  return found == audio_effect_map_.end() ? nullptr : found->second;
}

void ZoAudioEffectManager::onBgmPlayStart(int64_t musicId, int64_t code, const std::string& reason) {
  logApi("onBgmPlayStart: " + std::to_string(musicId) + ", code: " + std::to_string(code) + ", reason: " + reason);
  // The reason text goes no further than the log; the application's block receives the code alone.
  // The lookup is queued behind the block that stored the entry, so a report made during StartPlay
  // finds it.
  asyncRun([musicId, code](ZoAudioEffectManager& manager) {
    auto info = manager.musicInfo(musicId);
    if (!info || !info->startBlock) return;
    // Capturing info rather than the id lets the block run even when the music is stopped between
    // the two hops.
    manager.asyncDelegateRun([info, code](ZoAudioEffectManager&) { info->startBlock(code); });
  });
}

void ZoAudioEffectManager::onBgmPlayProgress(int64_t musicId, int64_t currentTime, int64_t totalTime) {
  // Each report becomes its own block on the delegate queue; reports are not merged when that
  // queue falls behind.
  asyncRun([musicId, currentTime, totalTime](ZoAudioEffectManager& manager) {
    auto info = manager.musicInfo(musicId);
    if (!info || !info->progressBlock) return;
    manager.asyncDelegateRun(
        [info, currentTime, totalTime](ZoAudioEffectManager&) { info->progressBlock(currentTime, totalTime); });
  });
}

void ZoAudioEffectManager::onBgmPlayEnd(int64_t musicId, int64_t code, const std::string& reason) {
  logApi("onBgmPlayEnd: " + std::to_string(musicId) + ", code: " + std::to_string(code) + ", reason: " + reason);
  asyncRun([musicId, code](ZoAudioEffectManager& manager) {
    auto info = manager.musicInfo(musicId);
    if (!info) return;
    // The end code goes to the application: a failed music must not look
    // like one that played to its end.
    if (code != 0) {
      // Remembers the failure so that a later end with code 0 is dropped. For example, an end with
      // -5 calls completeBlock(-5), and a following end with 0 returns below without a second
      // call. The flag has no lock here and relies on the work queue running its blocks one at a
      // time.
      info->endedWithError = true;
    } else if (info->endedWithError) {
      return;
    }
    // Tested after the flag is updated, so a failure is recorded even when the application gave no
    // completion block.
    if (!info->completeBlock) return;
    manager.asyncDelegateRun([info, code](ZoAudioEffectManager&) { info->completeBlock(code); });
  });
}

}  // namespace zomirel::api
