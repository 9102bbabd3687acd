// Sound effects by 32-bit effect id, the one background music and the voice
// settings: translations onto the audio effect manager, which logs and
// queues the work itself.
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// Either step can come up empty: the engine may have no control object, and then this answers
// null. The methods below therefore test the result before each use and do nothing without a
// manager.
std::shared_ptr<ZoAudioEffectManager> EffectManagerOf(QumoEngine& engine) {
  auto control = engine.audioEffectManager();
  return control ? control->manager() : nullptr;
}

}  // namespace

std::shared_ptr<ZoAudioEffectManager> QumoEngine::getAudioEffectManager() { return EffectManagerOf(*this); }

// The cast to 32 bits comes first so that a negative id does not spread its sign over the upper
// half. An id of -1 becomes 0xFFFFFFFF and, under the base, 0x2FFFFFFFF; 7 becomes 0x200000007.
// Bits above the low 32 are dropped, so 0x100000005 and 5 name the same effect.
int64_t QumoEngine::newEffectIDFrom(int64_t effectId) {
  return kEffectIDBase | static_cast<int64_t>(static_cast<uint32_t>(effectId));
}

// ---- sound effects ----

void QumoEngine::playAudioEffect(std::shared_ptr<const QumoAudioEffectParam> effect) {
  if (!effect) {
    QUMO_ENGINE_LOG(kZoLogError, "playAudioEffect: no effect given self:%p", static_cast<void*>(this));
    return;
  }
  // Without a manager the call ends here: nothing is started and no finish is reported.
  auto manager = EffectManagerOf(*this);
  if (!manager) return;
  // The volume is set under the same mapped id before the start, so the effect does not begin at
  // another loudness and then jump.
  setAudioEffectVolume(effect->effectId, effect->volume);
  // Effects are short: the whole file is read at once.
  const ZoAudioMusicParam param(effect->effectId, effect->path, effect->loopCount, effect->publish, true);
  // The blocks capture this plain number, so the delegate later gets the caller's own id back and
  // not the 64-bit one the manager works with.
  const int32_t effectId = effect->effectId;
  // Weak: the manager keeps an effect's blocks after it ended, and the
  // engine owns the manager.
  std::weak_ptr<QumoEngine> weak = weak_from_this();
  // A start code of 0 is swallowed, because the delegate is told about the end of an effect and
  // not about its beginning.
  auto onStart = [weak, effectId](int64_t code) {
    if (code == 0) return;
    // A start that failed is reported as an effect that finished.
    if (auto engine = weak.lock()) engine->onAudioEffectFinished(effectId, static_cast<int32_t>(code));
  };
  auto onComplete = [weak, effectId](int64_t code) {
    if (auto engine = weak.lock()) engine->onAudioEffectFinished(effectId, static_cast<int32_t>(code));
  };
  // The null argument is the progress block: effects report no progress.
  manager->_startPlayMusic(newEffectIDFrom(effectId), param, std::move(onStart), nullptr, std::move(onComplete));
}

void QumoEngine::stopAudioEffect(int32_t effectId) {
  if (auto manager = EffectManagerOf(*this)) manager->_stopPlayMusic(newEffectIDFrom(effectId));
}

void QumoEngine::stopAllAudioEffects() {
  if (auto manager = EffectManagerOf(*this)) manager->stopAllAudioEffects();
}

// One value sets both what is heard locally and what is sent to the call. The id is mapped as in
// playAudioEffect, so this also works for an effect that is not started yet.
void QumoEngine::setAudioEffectVolume(int32_t effectId, int32_t volume) {
  auto manager = EffectManagerOf(*this);
  if (!manager) return;
  manager->_setMusicPlayoutVolume(newEffectIDFrom(effectId), volume);
  manager->_setMusicPublishVolume(newEffectIDFrom(effectId), volume);
}

void QumoEngine::setAllAudioEffectsVolume(int32_t volume) {
  if (auto manager = EffectManagerOf(*this)) manager->setAllAudioEffectsVolume(volume);
}

void QumoEngine::pauseAudioEffect(int32_t effectId) {
  if (auto manager = EffectManagerOf(*this)) manager->_pausePlayMusic(newEffectIDFrom(effectId));
}

void QumoEngine::resumeAudioEffect(int32_t effectId) {
  if (auto manager = EffectManagerOf(*this)) manager->_resumePlayMusic(newEffectIDFrom(effectId));
}

// Both blocks of playAudioEffect end here, with 0 for a normal end and another code for a failure.
// The log line is written at once, the delegate is called later on its own queue.
void QumoEngine::onAudioEffectFinished(int32_t effectId, int32_t code) {
  apiLog(StringFormat("effect = %d play finish, code = %d", effectId, code));
  asyncRunOnDelegateQueue([this, effectId, code] {
    // The delegate is read when the block runs and not when it was queued, so one that was
    // replaced in between is not called. The implements test lets a delegate leave this method
    // out.
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(QumoCloudDelegate::Method::onAudioEffectFinished)) {
      delegate->onAudioEffectFinished(effectId, code);
    }
  });
}

// ---- background music ----

void QumoEngine::playBGM(const std::optional<std::string>& path, ZoAudioMusicStartBlock beginNotify,
                         ZoAudioMusicProgressBlock progressNotify, ZoAudioMusicCompleteBlock completeNotify) {
  auto manager = EffectManagerOf(*this);
  if (!manager) return;
  // The id's low 32 bits (0) name the music in the parameters.
  const ZoAudioMusicParam param(static_cast<int32_t>(static_cast<uint32_t>(kLegacyBGMID)), path);
  // The manager skips a missing block.
  manager->_startPlayMusic(kLegacyBGMID, param, std::move(beginNotify), std::move(progressNotify),
                           std::move(completeNotify));
}

void QumoEngine::stopBGM() {
  if (auto manager = EffectManagerOf(*this)) manager->_stopPlayMusic(kLegacyBGMID);
}

void QumoEngine::pauseBGM() {
  if (auto manager = EffectManagerOf(*this)) manager->_pausePlayMusic(kLegacyBGMID);
}

void QumoEngine::resumeBGM() {
  if (auto manager = EffectManagerOf(*this)) manager->_resumePlayMusic(kLegacyBGMID);
}

// The -1 for a missing manager is also what a missing path or an unreadable file gives, so callers
// have one failure value to test.
int64_t QumoEngine::getBGMDuration(const std::optional<std::string>& path) {
  auto manager = EffectManagerOf(*this);
  return manager ? manager->getMusicDurationInMS(path) : -1;
}

// The result is 0 whether or not there was a manager or any music to seek in, so it does not tell
// that the position changed.
int32_t QumoEngine::setBGMPosition(int64_t position) {
  if (auto manager = EffectManagerOf(*this)) manager->_seekMusicToPosInMS(kLegacyBGMID, position);
  return 0;
}

// Sets both sides at once, while the two methods below change one side each. Calling this with 30
// and then setBGMPlayoutVolume with 20 leaves 20 locally and 30 in the published sound.
void QumoEngine::setBGMVolume(int64_t volume) {
  auto manager = EffectManagerOf(*this);
  if (!manager) return;
  manager->_setMusicPlayoutVolume(kLegacyBGMID, volume);
  manager->_setMusicPublishVolume(kLegacyBGMID, volume);
}

void QumoEngine::setBGMPlayoutVolume(int64_t volume) {
  if (auto manager = EffectManagerOf(*this)) manager->_setMusicPlayoutVolume(kLegacyBGMID, volume);
}

void QumoEngine::setBGMPublishVolume(int64_t volume) {
  if (auto manager = EffectManagerOf(*this)) manager->_setMusicPublishVolume(kLegacyBGMID, volume);
}

// ---- voice ----

void QumoEngine::setMicVolumeOnMixing(int64_t volume) {
  // The voice settings belong to the manager as a whole, so no music id is passed here or in the
  // two methods below.
  if (auto manager = EffectManagerOf(*this)) manager->setVoiceVolume(volume);
}

void QumoEngine::setReverbType(int64_t type) {
  if (auto manager = EffectManagerOf(*this)) manager->setVoiceReverbType(type);
}

void QumoEngine::setVoiceChangerType(int64_t type) {
  if (auto manager = EffectManagerOf(*this)) manager->setVoiceChangerType(type);
}

}  // namespace zomirel::api
