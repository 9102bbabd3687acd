/*
 * Keeps, for each member, the set of sessions that play it, and turns changes of that set into
 * engine calls. A start adds the session and goes on to the engine each time; a stop removes the
 * session and goes on only when the set is left empty. The lock is held across the engine call
 * too, so the engine sees starts and stops in the same order as the sets changed. No method leaves
 * an empty set in the map, and the release by session relies on that.
 */
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"

#include <vector>

#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

class ProcessEnginePlayControl final : public RemoteAudioPlayControl {
 public:
  void StartRemoteAudio(const std::string& tiny_id, bool is_realtime) override {
    AudioEngine::GetInstance()->StartRemoteAudio(tiny_id, is_realtime);
  }
  void StopRemoteAudio(const std::string& tiny_id) override { AudioEngine::GetInstance()->StopRemoteAudio(tiny_id); }
};

}  // namespace

AudioPlayManager& AudioPlayManager::GetInstance() {
  // Never destroyed: room instances may release their members at exit.
  static AudioPlayManager* instance = new AudioPlayManager();
  return *instance;
}

AudioPlayManager::AudioPlayManager(std::shared_ptr<RemoteAudioPlayControl> engine)
    : engine_(engine ? std::move(engine) : std::make_shared<ProcessEnginePlayControl>()) {}

void AudioPlayManager::StartRemoteAudio(const std::string& tiny_id, bool is_realtime, uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_by_user_[tiny_id].insert(session_id);
  engine_->StartRemoteAudio(tiny_id, is_realtime);
  ZOC_LOGI("StartRemoteAudio tiny_id:%s, session_id:%lld", tiny_id.c_str(), static_cast<long long>(session_id));
}

void AudioPlayManager::StopRemoteAudio(const std::string& tiny_id, uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] makes an empty set for a member nobody plays, so such a stop falls through to the
  // engine and the new entry is erased again below.
  auto& sessions = sessions_by_user_[tiny_id];
  sessions.erase(session_id);
  if (!sessions.empty()) {
    ZOC_LOGI("Ignore StopRemoteAudio.because the same user is playing in other session. tiny_id:%s, session_id:%lld",
             tiny_id.c_str(), static_cast<long long>(session_id));
    return;
  }
  sessions_by_user_.erase(tiny_id);
  engine_->StopRemoteAudio(tiny_id);
  ZOC_LOGI("StopRemoteAudio. tiny_id:%s, session_id:%lld", tiny_id.c_str(), static_cast<long long>(session_id));
}

void AudioPlayManager::StopRemoteAudioBySessionId(uint64_t session_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing from the map inside the range loop would invalidate its iterator, so the ids are
  // gathered first.
  std::vector<std::string> released;
  for (auto& [tiny_id, sessions] : sessions_by_user_) {
    sessions.erase(session_id);
    // Stored sets are never empty between calls, so one found empty here has just lost this
    // session as its last.
    if (!sessions.empty()) continue;
    ZOC_LOGI("StopRemoteAudio. tiny_id:%s", tiny_id.c_str());
    released.push_back(tiny_id);
  }
  for (const auto& tiny_id : released) {
    sessions_by_user_.erase(tiny_id);
    engine_->StopRemoteAudio(tiny_id);
  }
}

size_t AudioPlayManager::SessionCount(const std::string& tiny_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, not operator[]: a query must not leave an empty set, which StopRemoteAudioBySessionId
  // would take for a released member and stop in the engine.
  const auto it = sessions_by_user_.find(tiny_id);
  return it == sessions_by_user_.end() ? 0 : it->second.size();
}

}  // namespace zomirel::audio
