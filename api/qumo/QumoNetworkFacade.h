// What the engine asks of the room core's network facade. The engine talks
// to this narrow face, so its tests can stand a recording facade in for the
// room core; QumoNetworkFacade hands each call to the real one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoEncodeConfig.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/Com/QumoTranscodingConfigInternal.h"
#include "qumo/src/QumoNetwork/QumoParamsInternal.h"
#include "qumo/src/QumoNetwork/ZoIEncodedDataProcessingListener.h"
#include "qumo/src/QumoNetwork/QumoSwitchRoomConfig.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {
class QumoNetwork;
}  // namespace zomirel

namespace zomirel::api {

class ZoINetworkFacade {
 public:
  virtual ~ZoINetworkFacade() = default;
  // The facade keeps the listener weakly and the record by copy.
  virtual void Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param) = 0;
  virtual void Uninit() = 0;
  // The outcome comes back through the listener's onEnterRoom.
  virtual void EnterRoom(const QumoParamsInternal& param) = 0;
  // The server's answer comes back through the listener's onExitRoom.
  virtual void ExitRoom() = 0;
  virtual void requestQuitRoom(uint32_t reason) = 0;
  // Remote streams of a member (tiny id, internal stream type). The flag
  // asks the core to time the request; on a cancel it marks a mute.
  virtual void RequestDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) = 0;
  virtual void CancelDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) = 0;
  virtual void AddUpStream(const std::vector<uint32_t>& stream_types) = 0;
  virtual void RemoveUpStream(uint32_t stream_type) = 0;
  virtual void SetPriorRemoteVideoStreamType(uint32_t stream_type) = 0;
  virtual void ChangeRole(uint32_t role) = 0;
  // What the engine publishes: encoder settings, mutes, the black and small
  // streams, and each encoded frame (any thread: the encoder's own).
  virtual void FlushVideoEncodeConfig(uint32_t stream_type, const _QumoEncodeConfigParam& config) = 0;
  virtual void MuteUpStream(uint32_t stream_type, bool mute) = 0;
  virtual void SetAudioEncodeConfig(const QumoAudioEncodeConfig& config) = 0;
  virtual void EnableBlackStream(bool enable) = 0;
  virtual void EnableSmallStream(bool enable) = 0;
  virtual void SetVideoQuality(uint32_t control_mode, uint32_t preference) = 0;
  virtual void PushVideo(const ZoSVideoFrame& frame) = 0;
  // Stream callbacks: a member's render module asks for a key frame.
  virtual void RequestKeyFrame(uint64_t tiny_id, uint32_t stream_type) = 0;
  // Status collection: the network came back; the core enters again after
  // `delay_ms`.
  virtual void ReenterRoom(uint32_t delay_ms) = 0;
  // ---- settings the JSON commands hand on ----
  virtual void SetSEIPayloadType(uint32_t payload_type) = 0;
  // `json` goes to the server; `context` is the whole command it came in.
  virtual void SendCustomJsonCMD(const std::string& json, const std::string& context) = 0;
  virtual void UpdatePrivateMapKey(const std::string& key) = 0;
  virtual void SetAllowSwitchToHighPerformanceMode(bool allow) = 0;
  virtual void SetHeartBeatTimeoutSec(uint32_t seconds) = 0;
  virtual void SetAVSyncPlaySources(const std::string& audio_user_id, const std::string& video_user_id) = 0;
  // Null removes the listener.
  virtual void SetEncodedDataProcessingListener(std::shared_ptr<ZoIEncodedDataProcessingListener> listener) = 0;
  // Application messages: through the room's message channel, and as SEI
  // inside the main video stream.
  virtual void SendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable, bool ordered) = 0;
  virtual void SendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count) = 0;
  // ---- side services ----
  // Each result reaches `listener` alone, on the core's thread; a new start
  // replaces the listener of the running test.
  virtual void StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id, const std::string& user_sig,
                              std::weak_ptr<QumoNetworkListener> listener) = 0;
  virtual void StopSpeedTest() = 0;
  // Publishing (2 big, 7 sub stream), relay and cloud mixing; null stops
  // the mix.
  virtual void StartPublishing(const std::string& stream_id, uint32_t stream_type) = 0;
  virtual void StopPublishing() = 0;
  virtual void StartPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url) = 0;
  virtual void StopPublishCDNStream() = 0;
  virtual void SetMixTranscodingConfig(const QumoTranscodingConfigInternal* config) = 0;
  // Other rooms; the results come through the listener.
  virtual void SwitchRoom(const ::zomirel::QumoSwitchRoomConfig& config) = 0;
  virtual void ConnectOtherRoom(const std::string& param) = 0;
  virtual void DisconnectOtherRoom() = 0;
};

// The room core's facade behind that face.
class QumoNetworkFacade : public ZoINetworkFacade {
 public:
  explicit QumoNetworkFacade(std::shared_ptr<QumoNetwork> network);
  ~QumoNetworkFacade() override;

  void Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param) override;
  void Uninit() override;
  void EnterRoom(const QumoParamsInternal& param) override;
  void ExitRoom() override;
  void requestQuitRoom(uint32_t reason) override;
  // Remote streams.
  void RequestDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) override;
  void CancelDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) override;
  void AddUpStream(const std::vector<uint32_t>& stream_types) override;
  void RemoveUpStream(uint32_t stream_type) override;
  void SetPriorRemoteVideoStreamType(uint32_t stream_type) override;
  void ChangeRole(uint32_t role) override;
  void FlushVideoEncodeConfig(uint32_t stream_type, const _QumoEncodeConfigParam& config) override;
  void MuteUpStream(uint32_t stream_type, bool mute) override;
  void SetAudioEncodeConfig(const QumoAudioEncodeConfig& config) override;
  void EnableBlackStream(bool enable) override;
  void EnableSmallStream(bool enable) override;
  void SetVideoQuality(uint32_t control_mode, uint32_t preference) override;
  void PushVideo(const ZoSVideoFrame& frame) override;
  void RequestKeyFrame(uint64_t tiny_id, uint32_t stream_type) override;
  void ReenterRoom(uint32_t delay_ms) override;
  // Settings of the JSON commands.
  void SetSEIPayloadType(uint32_t payload_type) override;
  void SendCustomJsonCMD(const std::string& json, const std::string& context) override;
  void UpdatePrivateMapKey(const std::string& key) override;
  void SetAllowSwitchToHighPerformanceMode(bool allow) override;
  void SetHeartBeatTimeoutSec(uint32_t seconds) override;
  void SetAVSyncPlaySources(const std::string& audio_user_id, const std::string& video_user_id) override;
  void SetEncodedDataProcessingListener(std::shared_ptr<ZoIEncodedDataProcessingListener> listener) override;
  void SendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable, bool ordered) override;
  void SendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count) override;
  // Side services.
  void StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id, const std::string& user_sig,
                      std::weak_ptr<QumoNetworkListener> listener) override;
  void StopSpeedTest() override;
  void StartPublishing(const std::string& stream_id, uint32_t stream_type) override;
  void StopPublishing() override;
  void StartPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url) override;
  void StopPublishCDNStream() override;
  void SetMixTranscodingConfig(const QumoTranscodingConfigInternal* config) override;
  void SwitchRoom(const ::zomirel::QumoSwitchRoomConfig& config) override;
  void ConnectOtherRoom(const std::string& param) override;
  void DisconnectOtherRoom() override;

  const std::shared_ptr<QumoNetwork>& network() const { return network_; }

 private:
  std::shared_ptr<QumoNetwork> network_;
};

}  // namespace zomirel::api
