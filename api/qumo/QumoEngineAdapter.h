// The small objects through which the room core and the audio engine reach
// the engine. Each holds the engine weakly and the engine owns it; a call
// whose engine is gone does nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoUserInfo.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/ZoCAudioFileWriteCallback.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"

namespace zomirel::api {

class QumoEngine;

// The room core's listener: each operation goes, on the core's thread, to
// the engine method of the same name, with user records and speed-test
// results converted to the engine's classes. It keeps no state of its own.
class QumoEngineAdapter : public QumoNetworkListener, public std::enable_shared_from_this<QumoEngineAdapter> {
 public:
  void setEngine(std::weak_ptr<QumoEngine> engine) { engine_ = std::move(engine); }

  // In the listener's order.
  void onRequestToken(int32_t code, const std::string& msg, uint64_t tiny_id,
                      const ZoCopyOnWriteBuffer& token) override;
  void onRequestAccIP(int32_t code, const std::string& msg, bool is_access_server) override;
  void onEnterRoom(int32_t code, const std::string& msg) override;
  void onExitRoom(int32_t code, const std::string& msg) override;
  void onKickOut(int32_t code, const std::string& msg) override;
  void onConnectOtherRoom(const std::string& user_id, int32_t code, const std::string& msg) override;
  void onDisconnectOtherRoom(int32_t code, const std::string& msg) override;
  void onSwitchRoom(int32_t code, const std::string& msg) override;
  void onCallExperimentalAPI(int32_t code, const std::string& msg) override;
  void onAVUserListChange(const std::vector<AVUserInfo>& entered, const std::vector<AVUserInfo>& exited,
                          const std::vector<AVUserInfo>& changed) override;
  void onWholeUserListChange(const std::vector<AVUserInfo>& entered, const std::vector<AVUserInfo>& exited) override;
  void onAddUpStream(int32_t code, const std::string& msg, uint32_t stream_type) override;
  void onRemoveUpStream(int32_t code, const std::string& msg, uint32_t stream_type) override;
  void onRequestDownStream(int32_t code, const std::string& msg, uint64_t tiny_id, uint32_t stream_type) override;
  // The engine has no use for it.
  void onCancelDownStream(int32_t code, const std::string& msg, uint64_t tiny_id, uint32_t stream_type) override;
  void onNotify(uint64_t tiny_id, uint32_t stream_type, int32_t code, const std::string& msg) override;
  void onNetworkTestCallback(const zomirel::QumoSpeedTestResult& result, uint32_t finished, uint32_t total) override;
  void onVideoQosChange(const VideoQosPara& para) override;
  void onAudioQosChange(const AudioQosPara& para) override;
  void onIdrFpsChanged(uint32_t fps) override;
  void onVideoBlockThresholdChanged(uint32_t video_block) override;
  void onVideoConfigChanged(const ZoVideoConfig& config) override;
  void onRecvFirstAudio(uint64_t tiny_id) override;
  void onRecvFirstVideo(uint64_t tiny_id, uint32_t stream_type) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code, const std::string& msg) override;
  void onRecvCustomCmdMsg(const ZoSMsgItem& item) override;
  void onRecvSEIMsg(uint64_t tiny_id, uint32_t stream_type, const ZoCopyOnWriteBuffer& message) override;
  void onStreamPublished(int32_t code, const std::string& msg) override;
  void onStreamUnpublished(int32_t code, const std::string& msg) override;
  void onTranscodingUpdated(int32_t code, const std::string& msg) override;
  void onCancelTranscoding(int32_t code, const std::string& msg) override;
  void onStartPublishing(int32_t code, const std::string& msg) override;
  void onStopPublishing(int32_t code, const std::string& msg) override;
  void onChangeRole(int32_t code, const std::string& msg) override;
  void onSendFirstLocalVideoFrame(uint32_t stream_type) override;
  void onSendFirstLocalAudioFrame() override;
  void onRecvVideoServerConfig(const QumoVideoServerConfig& config) override;
  void onRecvAudioServerConfig(const QumoAudioServerConfig& config) override;

  // An empty list gives an empty one.
  static std::vector<std::shared_ptr<QumoUserInfo>> ConvertUsers(const std::vector<AVUserInfo>& users);

 private:
  std::weak_ptr<QumoEngine> engine_;
};

// The audio recorder's failure report.
class QumoAudioFileWriteAdapter : public ZoCAudioFileWriteCallback {
 public:
  explicit QumoAudioFileWriteAdapter(std::weak_ptr<QumoEngine> engine) : engine_(std::move(engine)) {}
  void OnAudioFileWriteFail() override;

 private:
  std::weak_ptr<QumoEngine> engine_;
};

}  // namespace zomirel::api
