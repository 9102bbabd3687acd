// A room-core listener that stands in for the API layer in tests: it writes
// every call down as one line of text ("onEnterRoom(0,)") with the name of
// the thread it came on, keeps the token buffers and server configurations
// it was given, and lets the test wait for calls with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qumo/src/QumoNetwork/QumoNetworkListener.h"

namespace zomirel::test {

class NetworkListenerRecorder : public QumoNetworkListener {
 public:
  struct Call {
    std::string line;
    std::string thread;
  };

  std::vector<Call> Calls() const;
  std::vector<std::string> Lines() const;
  // Lines that start with `prefix`.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
  size_t Count(const std::string& prefix) const { return LinesStartingWith(prefix).size(); }
  // True once `count` lines start with `prefix`; false after `limit`.
  bool WaitFor(const std::string& prefix, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<ZoCopyOnWriteBuffer> Tokens() const;
  std::vector<QumoVideoServerConfig> VideoConfigs() const;
  std::vector<QumoAudioServerConfig> AudioConfigs() const;

  void onRequestToken(int32_t code, const std::string& msg, uint64_t tiny_id,
                      const ZoCopyOnWriteBuffer& token) override;
  void onRequestAccIP(int32_t code, const std::string& msg, bool is_access_server) override;
  void onEnterRoom(int32_t code, const std::string& msg) override;
  void onSwitchRoom(int32_t code, const std::string& msg) override;
  void onAddUpStream(int32_t code, const std::string& msg, uint32_t stream_type) override;
  void onRequestDownStream(int32_t code, const std::string& msg, uint64_t tiny_id,
                           uint32_t stream_type) override;
  void onRemoveUpStream(int32_t code, const std::string& msg, uint32_t stream_type) override;
  void onCancelDownStream(int32_t code, const std::string& msg, uint64_t tiny_id,
                          uint32_t stream_type) override;
  void onRecvFirstAudio(uint64_t tiny_id) override;
  void onRecvFirstVideo(uint64_t tiny_id, uint32_t stream_type) override;
  // The message bytes are written as text.
  void onRecvSEIMsg(uint64_t tiny_id, uint32_t stream_type,
                    const ZoCopyOnWriteBuffer& message) override;
  void onSendFirstLocalVideoFrame(uint32_t stream_type) override;
  void onSendFirstLocalAudioFrame() override;
  void onNotify(uint64_t tiny_id, uint32_t stream_type, int32_t code,
                const std::string& msg) override;
  void onVideoBlockThresholdChanged(uint32_t video_block) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onChangeRole(int32_t code, const std::string& msg) override;

  void onExitRoom(int32_t code, const std::string& msg) override;
  void onKickOut(int32_t code, const std::string& msg) override;
  void onConnectOtherRoom(const std::string& user_id, int32_t code,
                          const std::string& msg) override;
  void onDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onCallExperimentalAPI(int32_t code, const std::string& msg) override;
  void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                const std::string& msg) override;
  // "cmdId,seq,data,userId,roomId,reliable,ordered,lostCount", the flags as
  // 0 or 1; the tiny id and the time are left out.
  void onRecvCustomCmdMsg(const ZoSMsgItem& item) override;

  // Members as "userId|tinyId|state|prevState|exitReason", states in hex,
  // between brackets and separated by ";".
  void onAVUserListChange(const std::vector<AVUserInfo>& entered,
                          const std::vector<AVUserInfo>& exited,
                          const std::vector<AVUserInfo>& changed) override;
  void onWholeUserListChange(const std::vector<AVUserInfo>& entered,
                             const std::vector<AVUserInfo>& exited) override;
  // Every field in its declaration order.
  void onVideoQosChange(const VideoQosPara& para) override;
  void onAudioQosChange(const AudioQosPara& para) override;
  void onIdrFpsChanged(uint32_t fps) override;
  void onVideoConfigChanged(const ZoVideoConfig& config) override;
  void onRecvVideoServerConfig(const QumoVideoServerConfig& config) override;
  void onRecvAudioServerConfig(const QumoAudioServerConfig& config) override;

  // ---- cloud requests and the speed test ----
  void onStreamPublished(int32_t code, const std::string& msg) override;
  void onStreamUnpublished(int32_t code, const std::string& msg) override;
  void onTranscodingUpdated(int32_t code, const std::string& msg) override;
  void onCancelTranscoding(int32_t code, const std::string& msg) override;
  void onStartPublishing(int32_t code, const std::string& msg) override;
  void onStopPublishing(int32_t code, const std::string& msg) override;
  // The tested server's address and port, then the two counts.
  void onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished,
                             uint32_t total) override;

 private:
  void Add(const std::string& name, const std::vector<std::string>& args);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<ZoCopyOnWriteBuffer> tokens_;
  std::vector<QumoVideoServerConfig> video_configs_;
  std::vector<QumoAudioServerConfig> audio_configs_;
};

}  // namespace zomirel::test
