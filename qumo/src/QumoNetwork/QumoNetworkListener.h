// Everything the room core reports outward goes through this one interface.
// The core holds it weakly and drops an event when it is gone; nothing is
// queued or retried. Most calls come on the core's work thread, but the
// first-packet and first-frame reports come from media threads, so an
// implementation must be callable from several threads. Every operation
// does nothing unless overridden.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/QumoNetwork/QumoAudioServerConfig.h"
#include "qumo/src/QumoNetwork/QumoVideoServerConfig.h"
#include "qumo/src/Signaling/QumoMsgChannelListener.h"

namespace zomirel {

// Records defined with the parts of the core and the services that fill them.
struct AVUserInfo;
struct VideoQosPara;
struct AudioQosPara;
struct ZoVideoConfig;
struct QumoSpeedTestResult;

class QumoNetworkListener {
 public:
  virtual ~QumoNetworkListener() = default;

  // The token record (encoded) to keep for the next Init; an empty buffer
  // with a failure code means the stored one must be dropped.
  virtual void onRequestToken(int32_t /*code*/, const std::string& /*msg*/, uint64_t /*tiny_id*/,
                              const ZoCopyOnWriteBuffer& /*token*/) {}
  virtual void onRequestAccIP(int32_t /*code*/, const std::string& /*msg*/, bool /*is_access_server*/) {}
  virtual void onEnterRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onExitRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onKickOut(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onConnectOtherRoom(const std::string& /*user_id*/, int32_t /*code*/,
                                  const std::string& /*msg*/) {}
  virtual void onDisconnectOtherRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onSwitchRoom(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onCallExperimentalAPI(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onAVUserListChange(const std::vector<AVUserInfo>& /*entered*/,
                                  const std::vector<AVUserInfo>& /*exited*/,
                                  const std::vector<AVUserInfo>& /*changed*/) {}
  virtual void onWholeUserListChange(const std::vector<AVUserInfo>& /*entered*/,
                                     const std::vector<AVUserInfo>& /*exited*/) {}
  virtual void onAddUpStream(int32_t /*code*/, const std::string& /*msg*/, uint32_t /*stream_type*/) {}
  virtual void onRemoveUpStream(int32_t /*code*/, const std::string& /*msg*/, uint32_t /*stream_type*/) {}
  virtual void onRequestDownStream(int32_t /*code*/, const std::string& /*msg*/, uint64_t /*tiny_id*/,
                                   uint32_t /*stream_type*/) {}
  virtual void onCancelDownStream(int32_t /*code*/, const std::string& /*msg*/, uint64_t /*tiny_id*/,
                                  uint32_t /*stream_type*/) {}
  virtual void onNotify(uint64_t /*tiny_id*/, uint32_t /*stream_type*/, int32_t /*code*/,
                        const std::string& /*msg*/) {}
  virtual void onNetworkTestCallback(const QumoSpeedTestResult& /*result*/, uint32_t /*finished*/,
                                     uint32_t /*total*/) {}
  virtual void onVideoQosChange(const VideoQosPara& /*para*/) {}
  virtual void onAudioQosChange(const AudioQosPara& /*para*/) {}
  virtual void onIdrFpsChanged(uint32_t /*fps*/) {}
  virtual void onVideoBlockThresholdChanged(uint32_t /*video_block*/) {}
  virtual void onVideoConfigChanged(const ZoVideoConfig& /*config*/) {}
  virtual void onRecvFirstAudio(uint64_t /*tiny_id*/) {}
  virtual void onRecvFirstVideo(uint64_t /*tiny_id*/, uint32_t /*stream_type*/) {}
  virtual void onConnectionLost() {}
  virtual void onTryToReconnect() {}
  virtual void onConnectionRecovery() {}
  virtual void onSendCustomCmdMsgResult(uint32_t /*cmd_id*/, uint32_t /*seq*/, int32_t /*code*/,
                                        const std::string& /*msg*/) {}
  virtual void onRecvCustomCmdMsg(const ZoSMsgItem& /*item*/) {}
  virtual void onRecvSEIMsg(uint64_t /*tiny_id*/, uint32_t /*stream_type*/,
                            const ZoCopyOnWriteBuffer& /*message*/) {}
  virtual void onStreamPublished(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onStreamUnpublished(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onTranscodingUpdated(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onCancelTranscoding(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onStartPublishing(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onStopPublishing(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onChangeRole(int32_t /*code*/, const std::string& /*msg*/) {}
  virtual void onSendFirstLocalVideoFrame(uint32_t /*stream_type*/) {}
  virtual void onSendFirstLocalAudioFrame() {}
  virtual void onRecvVideoServerConfig(const QumoVideoServerConfig& /*config*/) {}
  virtual void onRecvAudioServerConfig(const QumoAudioServerConfig& /*config*/) {}
};

}  // namespace zomirel
