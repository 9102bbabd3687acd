// The member's audio side of the render-and-decode module.
#include <cstdint>

#include "api/common/ZoCRenderAndDec.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"
#include "basic/utils/zog_logger.h"
#include "platform/NotificationCenter.h"

namespace zomirel::api {
namespace {

// The two engine calls the play manager makes, on an engine of its own.
class EnginePlayControl final : public audio::RemoteAudioPlayControl {
 public:
  explicit EnginePlayControl(std::shared_ptr<audio::AudioEngine> engine) : engine_(std::move(engine)) {}
  void StartRemoteAudio(const std::string& tiny_id, bool is_realtime) override {
    engine_->StartRemoteAudio(tiny_id, is_realtime);
  }
  void StopRemoteAudio(const std::string& tiny_id) override { engine_->StopRemoteAudio(tiny_id); }

 private:
  const std::shared_ptr<audio::AudioEngine> engine_;
};

// Members are counted per session by a play manager: the process's one for
// the process's engine, so that room instances share a member's playback,
// or one of the engine's own.
class ManagedRemoteAudioPlay final : public ZoIRemoteAudioPlay {
 public:
  explicit ManagedRemoteAudioPlay(std::shared_ptr<audio::AudioEngine> engine) {
    // A null engine leaves `own_` empty, which is how `manager()` tells that the process's play
    // manager is wanted.
    if (engine) own_ = std::make_unique<audio::AudioPlayManager>(std::make_shared<EnginePlayControl>(std::move(engine)));
  }
  void StartRemoteAudio(const std::string& memberId, bool isRealtime, int64_t sessionId) override {
    ZOC_LOGI("%s StartRemoteAudio uid:%s is_realtime:%d", __FUNCTION__, memberId.c_str(), isRealtime ? 1 : 0);
    manager().StartRemoteAudio(memberId, isRealtime, static_cast<uint64_t>(sessionId));
  }
  void StopRemoteAudio(const std::string& memberId, int64_t sessionId) override {
    // The session id goes through the same cast as in the start, so both calls name the same
    // session to the manager.
    manager().StopRemoteAudio(memberId, static_cast<uint64_t>(sessionId));
  }

 private:
  audio::AudioPlayManager& manager() { return own_ ? *own_ : audio::AudioPlayManager::GetInstance(); }

  std::unique_ptr<audio::AudioPlayManager> own_;
};

}  // namespace

std::shared_ptr<ZoIRemoteAudioPlay> MakeEngineRemoteAudioPlay(std::shared_ptr<audio::AudioEngine> engine) {
  return std::make_shared<ManagedRemoteAudioPlay>(std::move(engine));
}

std::shared_ptr<audio::AudioEngine> ZoCRenderAndDec::audioEngine() { return audio::AudioEngine::GetInstance(); }

void ZoCRenderAndDec::setVolume(int32_t volume) {
  volume_ = volume;
  // The engine is addressed by the id the module has at this moment, so `setID` has to come first
  // for the volume to reach the right member.
  engine_->SetRemoteAudioVolume(getID(), volume);
}

void ZoCRenderAndDec::setMuteInSpeaker(bool mute) {
  muteInSpeaker_ = mute;
  engine_->MuteRemoteAudioInSpeaker(getID(), mute);
}

uint32_t ZoCRenderAndDec::volumeLevel() { return static_cast<uint32_t>(engine_->GetRemoteVolumeLevel(getID())); }

void ZoCRenderAndDec::setAudioMode(int64_t route) { engine_->SetAudioRoute(static_cast<int32_t>(route)); }

void ZoCRenderAndDec::setAudioCallbackDataFormat(const audio::DataCallbackFormat& format) {
  engine_->SetPlayoutDataCallbackFormat(format);
}

void ZoCRenderAndDec::StartRemoteAudio(bool realtime) {
  const std::string id = getID();
  // Raised before the callbacks are installed: the engine may call from its own threads at once,
  // and the handlers below drop whatever arrives while this is false.
  audioActive_ = true;
  engine_->SetRemoteStreamDataCallback(id, playoutCallback());
  engine_->SetRemoteAudioEventCallback(id, audioEventCallback());
  // Playback starts last, so the member's first PCM and first events already find both callbacks
  // in place.
  player_->StartRemoteAudio(id, realtime, sessionId_);
}

void ZoCRenderAndDec::StopRemoteAudio() {
  const std::string id = getID();
  // Lowered first, so a callback that comes in during the steps below is dropped at its handler's
  // first check.
  audioActive_ = false;
  // Has to see the id and session id that the start used, since both are read afresh here and
  // playback is counted per session.
  player_->StopRemoteAudio(id, sessionId_);
  // An empty pointer takes the member's callback out of the engine.
  engine_->SetRemoteStreamDataCallback(id, {});
  engine_->SetRemoteAudioEventCallback(id, {});
}

void ZoCRenderAndDec::onRemoteStreamPlayoutData(AudioFrame& frame, const std::string& memberId) {
  // An empty block ends here, so neither the delegate nor the observers get one of zero length.
  if (!audioActive_ || frame.buffer == nullptr || frame.data_size <= 0) return;
  // One copy serves both receivers below; they may keep it after the engine reuses the frame's
  // buffer.
  auto block = std::make_shared<std::vector<uint8_t>>(frame.buffer, frame.buffer + frame.data_size);
  std::shared_ptr<ZoIAudioPlayDataDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The delegate is pinned under the lock but called outside it: `mutex_` is not recursive, so a
    // delegate that calls one of the module's locking methods would otherwise deadlock.
    delegate = audioPlayDataDelegate_.lock();
  }
  if (delegate) delegate->onAudioPlayData(block, frame.timestamp_ms, frame.sample_rate, frame.channels);
  PlayAudioData data;
  // The raw address is valid only while `data.data` or another owner holds the block.
  data.address = static_cast<int64_t>(reinterpret_cast<intptr_t>(block->data()));
  data.length = block->size();
  data.channels = static_cast<uint32_t>(frame.channels);
  data.sampleRate = static_cast<uint32_t>(frame.sample_rate);
  data.id = memberId;
  data.data = block;
  platform::Notification note;
  note.name = kPlayAudioDataNotify;
  note.object = std::move(data);
  platform::NotificationCenter::Default().Post(note);
}

void ZoCRenderAndDec::onNotifyJitterBufferEvent(int64_t code, const std::string& /*memberId*/) {
  if (!audioActive_) return;
  // From here the audio event takes the same path as decoder and view events, with no parameters.
  onNotifyEvent(static_cast<int32_t>(code), ZoEventParams{});
}

}  // namespace zomirel::api
