// Shares the playout of a remote member between the room instances of the
// process (the main room and its sub-rooms). The engine keeps one jitter
// buffer per member, so the member is started in the engine by the first
// session that plays it and stopped only when the last such session lets
// it go. Member ids are tiny ids in decimal; a session id names one room
// instance.
//
// Each operation runs whole under one lock, so room instances on different
// queues may call at once. The engine calls made under it never call back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zomirel::audio {

// The two engine operations the manager drives; the process's audio engine
// by default.
class RemoteAudioPlayControl {
 public:
  virtual ~RemoteAudioPlayControl() = default;
  virtual void StartRemoteAudio(const std::string& tiny_id, bool is_realtime) = 0;
  virtual void StopRemoteAudio(const std::string& tiny_id) = 0;
};

class AudioPlayManager {
 public:
  // The process's manager, made on first use and never destroyed.
  static AudioPlayManager& GetInstance();
  // A manager over `engine` (null: the process's audio engine).
  explicit AudioPlayManager(std::shared_ptr<RemoteAudioPlayControl> engine = nullptr);
  AudioPlayManager(const AudioPlayManager&) = delete;
  AudioPlayManager& operator=(const AudioPlayManager&) = delete;

  // Always reaches the engine, which keeps a member's existing jitter buffer.
  void StartRemoteAudio(const std::string& tiny_id, bool is_realtime, uint64_t session_id);
  // Reaches the engine only when no other session still plays the member.
  void StopRemoteAudio(const std::string& tiny_id, uint64_t session_id);
  // Releases every member the session still plays (a room instance going).
  void StopRemoteAudioBySessionId(uint64_t session_id);

  // Sessions playing the member; 0 for one nobody plays.
  size_t SessionCount(const std::string& tiny_id);

 private:
  std::shared_ptr<RemoteAudioPlayControl> engine_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_set<uint64_t>> sessions_by_user_;
};

}  // namespace zomirel::audio
