// The application's handle on its own voice (in-ear monitoring, reverb,
// voice changer, voice volume) and on music files played into the call.
// It does no audio work itself: voice settings go to the process's audio
// engine, music to the process's music manager, which keeps one player per
// music id. What the players report comes back as the blocks handed over
// with each music, on the delegate queue the manager was made with.
//
// Music ids are signed 64-bit. The public calls take a 32-bit id and widen
// it with its sign; the engine keeps the ids above the 32-bit range for its
// own music (its background music, its sound effects, the speaker test).
// An id with bit 33 (kSoundEffectBit) set counts as a sound effect for
// stopAllAudioEffects and setAllAudioEffectsVolume.
//
// Calls may come from any thread: each logs on the caller's thread and runs
// on the engine queue, except the two position and duration queries, which
// answer at once. Nothing is reported back to the caller: an id the music
// manager does not know is its business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qumo/QumoCloudDelegate.h"
#include "qumo/QumoDispatch.h"

namespace zomirel {
class QumoAudioEffectCallback;
namespace audio {
class AudioBGMManager;
class AudioEngine;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

class ZoAudioMusicInfo;

// 0 when the music started, else the player's error code.
using ZoAudioMusicStartBlock = std::function<void(int64_t code)>;
using ZoAudioMusicProgressBlock = std::function<void(int64_t currentMs, int64_t totalMs)>;
// 0 at the normal end, else the player's error code.
using ZoAudioMusicCompleteBlock = std::function<void(int64_t code)>;

// One music to play.
class ZoAudioMusicParam {
 public:
  ZoAudioMusicParam() = default;
  ZoAudioMusicParam(int32_t id, std::optional<std::string> path);
  // enableCache reads the whole file at once (isShortFile).
  ZoAudioMusicParam(int32_t id, std::optional<std::string> path, int64_t loopCount, bool publish, bool enableCache);

  // "ZoAudioMusicParam ID: 3, path: /a.mp3, loopCount: 0, publish: 1,
  // enableCache: 0"; a missing path reads "(null)".
  std::string description() const;

  int32_t ID = 0;
  std::optional<std::string> path;
  // Extra passes after the first; the player takes 32 bits of it.
  int64_t loopCount = 0;
  // Also sent to the room, not only played locally.
  bool publish = true;
  // Read whole, which byte seeking needs.
  bool isShortFile = false;
  int64_t startTimeMS = 0;
  int64_t endTimeMS = 0;
};

// What the audio effect manager reports to its owner. The callback is
// optional.
class ZoAudioEffectManagerDelegate {
 public:
  // One value per callback below: what `implements` is asked about.
  enum class Method {
    onSwitchVoiceEarMonitor,
  };
  static constexpr std::size_t kMethodCount = 1;

  virtual ~ZoAudioEffectManagerDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // In-ear monitoring was switched on (`enable`) or off; on the engine queue.
  virtual void onSwitchVoiceEarMonitor(bool enable);

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

inline void ZoAudioEffectManagerDelegate::onSwitchVoiceEarMonitor(bool) {}

template <typename Derived>
constexpr std::array<bool, ZoAudioEffectManagerDelegate::kMethodCount> ZoAudioEffectManagerDelegate::Overridden() {
  using P = ZoAudioEffectManagerDelegate;
  return QumoMethodTable<kMethodCount>(QumoOverrides(&Derived::onSwitchVoiceEarMonitor, &P::onSwitchVoiceEarMonitor));
}

class ZoAudioEffectManager : public QumoAudioEffectDelegate,
                             public std::enable_shared_from_this<ZoAudioEffectManager> {
 public:
  using Block = std::function<void(ZoAudioEffectManager& manager)>;

  static constexpr int64_t kSoundEffectBit = 0x200000000;

  // Over the process's music manager and audio engine. The delegate queue
  // is kept as given: later changes of the engine's one do not reach it.
  static std::shared_ptr<ZoAudioEffectManager> initWithQueue(std::shared_ptr<QumoDispatchQueue> queue,
                                                             std::shared_ptr<QumoDispatchQueue> delegateQueue);
  // Over the given music manager and audio engine (an engine left null
  // drops the voice settings).
  static std::shared_ptr<ZoAudioEffectManager> Create(std::shared_ptr<QumoDispatchQueue> queue,
                                                      std::shared_ptr<QumoDispatchQueue> delegateQueue,
                                                      std::shared_ptr<audio::AudioBGMManager> manager,
                                                      std::shared_ptr<audio::AudioEngine> audioEngine);
  ~ZoAudioEffectManager() override;
  ZoAudioEffectManager(const ZoAudioEffectManager&) = delete;
  ZoAudioEffectManager& operator=(const ZoAudioEffectManager&) = delete;

  void setDelegate(std::weak_ptr<ZoAudioEffectManagerDelegate> delegate);
  std::shared_ptr<ZoAudioEffectManagerDelegate> delegate() const;
  const std::shared_ptr<QumoDispatchQueue>& queue() const { return queue_; }
  const std::shared_ptr<QumoDispatchQueue>& delegateQueue() const { return delegate_queue_; }

  // ---- the local voice; values pass through unchecked ----
  void enableVoiceEarMonitor(bool enable);
  void setVoiceEarMonitorVolume(int64_t volume);
  void setVoiceReverbType(int64_t type);
  void setVoiceChangerType(int64_t type);
  void setVoiceVolume(int64_t volume);

  // ---- music by the application's 32-bit ids ----
  // A second start of an id replaces the blocks of the first.
  void startPlayMusic(const ZoAudioMusicParam& param, ZoAudioMusicStartBlock onStart,
                      ZoAudioMusicProgressBlock onProgress, ZoAudioMusicCompleteBlock onComplete);
  void stopPlayMusic(int32_t id);
  void pausePlayMusic(int32_t id);
  void resumePlayMusic(int32_t id);
  void setMusicPublishVolume(int32_t id, int64_t volume);
  void setMusicPlayoutVolume(int32_t id, int64_t volume);
  void setAllMusicVolume(int64_t volume);
  // Held within -1.0 .. 1.0 by the player.
  void setMusicPitch(int32_t id, double pitch);
  // Held within 0.5 .. 2.0 by the player.
  void setMusicSpeedRate(int32_t id, double speedRate);
  int64_t getMusicCurrentPosInMS(int32_t id);
  void seekMusicToPosInMS(int32_t id, int64_t pts);
  // -1 for no path or a file that cannot be opened.
  int64_t getMusicDurationInMS(const std::optional<std::string>& path);

  // ---- every music started here; the callbacks stay registered ----
  void stopAll();
  // Only the ids with kSoundEffectBit set.
  void stopAllAudioEffects();
  void setAllAudioEffectsVolume(int64_t volume);
  void pauseAll();
  void resumeAll();

  // ---- the same by 64-bit ids, for the engine's own music ----
  void _startPlayMusic(int64_t id, const ZoAudioMusicParam& param, ZoAudioMusicStartBlock onStart,
                       ZoAudioMusicProgressBlock onProgress, ZoAudioMusicCompleteBlock onComplete);
  // Also forgets the id's blocks.
  void _stopPlayMusic(int64_t id);
  void _pausePlayMusic(int64_t id);
  void _resumePlayMusic(int64_t id);
  void _setAllMusicVolume(int64_t volume);
  void _setMusicPublishVolume(int64_t id, int64_t volume);
  void _setMusicPlayoutVolume(int64_t id, int64_t volume);
  void _setMusicPitch(int64_t id, double pitch);
  // Published and played-out music alike.
  void _setMusicSpeedRate(int64_t id, double speedRate);
  // Local playout only.
  void _setMusicPlayoutSpeedRate(int64_t id, double speedRate);
  // Honoured for short files only.
  void _seekMusicToPosInBytes(int64_t id, int64_t position);
  void _seekMusicToPosInMS(int64_t id, int64_t pts);
  int64_t _getMusicCurrentPosInMS(int64_t id);

  // The ids whose blocks are kept, in order; waits for the engine queue
  // unless called on it.
  std::vector<int64_t> musicIds();

  // ---- what the players report, on their threads ----
  void onBgmPlayStart(int64_t musicId, int64_t code, const std::string& reason) override;
  void onBgmPlayProgress(int64_t musicId, int64_t currentTime, int64_t totalTime) override;
  void onBgmPlayEnd(int64_t musicId, int64_t code, const std::string& reason) override;

 private:
  ZoAudioEffectManager(std::shared_ptr<QumoDispatchQueue> queue, std::shared_ptr<QumoDispatchQueue> delegateQueue,
                       std::shared_ptr<audio::AudioBGMManager> manager, std::shared_ptr<audio::AudioEngine> audioEngine);
  void registerCallback();
  void logApi(const std::string& text) const;
  void asyncRun(Block block);
  void asyncDelegateRun(Block block);
  // Refused (logged, false) on the engine queue itself.
  bool syncRun(Block block);
  void dispatchOnQueue(const std::shared_ptr<QumoDispatchQueue>& queue, Block block, bool isAsync);
  std::shared_ptr<ZoAudioMusicInfo> musicInfo(int64_t id) const;
  std::vector<int64_t> musicIdsLocked() const;
  // The music manager's call for each kept id that `pick` accepts.
  void forEachMusic(const std::function<bool(int64_t)>& pick, const std::function<void(int64_t)>& apply);

  const std::shared_ptr<QumoDispatchQueue> queue_;
  const std::shared_ptr<QumoDispatchQueue> delegate_queue_;
  const std::shared_ptr<audio::AudioBGMManager> manager_;
  const std::shared_ptr<audio::AudioEngine> audio_engine_;
  // Written on the engine queue; locked as well because a manager without
  // a queue runs its work on the callers' threads.
  mutable std::mutex map_mutex_;
  std::map<int64_t, std::shared_ptr<ZoAudioMusicInfo>> audio_effect_map_;
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<ZoAudioEffectManagerDelegate> delegate_;
  std::shared_ptr<QumoAudioEffectCallback> callback_;
};

}  // namespace zomirel::api
