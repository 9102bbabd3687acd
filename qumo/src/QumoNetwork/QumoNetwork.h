// The one object through which the API layer drives the room session core.
// It owns the core and forwards each call unchanged; the core hands the
// work to its own work thread, so every call returns once it is queued.
// Called from the API layer's serial engine queue; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoParamsInternal.h"
#include "qumo/src/QumoNetwork/QumoSwitchRoomConfig.h"

namespace zomirel {

class QumoNetwork {
 public:
  // `sdk_version` packs major.minor.build as
  // (major << 24) | ((minor & 15) << 20) | (build & 0xFFFF).
  QumoNetwork(uint32_t terminal_type, uint32_t sdk_version,
              QumoNetworkServices services = MakeRoomServices());
  // Releases the core; when it was the last owner its threads are joined.
  ~QumoNetwork();
  QumoNetwork(const QumoNetwork&) = delete;
  QumoNetwork& operator=(const QumoNetwork&) = delete;

  static uint32_t PackSdkVersion(uint32_t major, uint32_t minor, uint32_t build);

  // Always 0; a second Init runs Uninit first.
  int32_t Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param);
  void Uninit();
  // Always 0; the outcome comes through onEnterRoom.
  int32_t EnterRoom(const QumoParamsInternal& param);
  // Sends the quit request while the application terminates.
  void requestQuitRoom(uint32_t reason);
  // 2 to 9 seconds; other values change nothing.
  void setHeartBeatTimeoutSec(uint32_t seconds);

  // Local streams: 1 audio, 2 big, 3 small, 7 sub (screen) video.
  void SetSEIPayloadType(uint32_t payload_type);
  int32_t AddUpStream(const std::vector<uint32_t>& stream_types);
  int32_t RemoveUpStream(const uint32_t& stream_type);
  void MuteUpStream(const uint32_t& stream_type, bool mute);
  void enableBlackStream(const bool& enable);
  void enableSmallStream(const bool& enable);
  int32_t pushVideo(const ZoSVideoFrame& frame);
  int32_t sendSEIMsg(const ZoCopyOnWriteBuffer& message, uint32_t repeat_count);

  // Remote streams.
  int32_t RequestDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                            const uint8_t& set_req_tick);
  int32_t RequestDownStreams(std::vector<StreamKey> list, const uint8_t& set_req_tick);
  int32_t CancelDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                           const uint8_t& mute);
  int32_t CancelDownStreams(std::vector<StreamKey> list, const uint8_t& mute);
  int32_t SetPriorRemoteVideoStreamType(const uint32_t& stream_type);
  void setAVSyncPlaySources(const std::string& audio_user_id, const std::string& video_user_id);
  // 0 when sent, -1 when another key frame was asked for within a second.
  int32_t RequestKeyFrame(const uint64_t& tiny_id, const uint32_t& stream_type);

  // Encode configuration: queued on the work thread, always 0.
  int32_t SetVideoQuality(uint32_t qos_control, const uint32_t& quality);
  int32_t FlushVideoEncodeConfig(const uint32_t& stream_type, const _QumoEncodeConfigParam& config);
  int32_t SetAudioEncodeConfig(const QumoAudioEncodeConfig& config);
  void SetAllowSwitchToHighPerformanceMode(int allow);

  // Leaving, switching and re-entering rooms; results through onExitRoom,
  // onSwitchRoom and onKickOut.
  int32_t ExitRoom();
  void SwitchRoom(const QumoSwitchRoomConfig& config);
  int32_t ReenterRoom(uint32_t delay_ms);
  void UpdatePrivateMapKey(const std::string& key);
  // Other rooms, roles and custom commands: queued, always 0.
  int32_t ConnectOtherRoom(const std::string& param);
  int32_t DisconnectOtherRoom();
  int32_t ChangeRole(uint32_t role);
  int32_t SendCustomJsonCMD(const std::string& json, const std::string& context);
  int32_t sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable, bool ordered);

  const std::shared_ptr<QumoNetworkImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<QumoNetworkImpl> impl_;

  // ---- cloud mixing, CDN relay, publishing; speed test; encoded data ----
 public:
  // Null cancels the mixing.
  void setMixTranscodingConfig(const QumoTranscodingConfigInternal* config);
  void startPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url);
  void stopPublishCDNStream();
  // 2 main, 7 sub stream.
  void startPublishing(const std::string& stream_id, uint32_t stream_type);
  void stopPublishing();
  // Always 0; each result reaches `callback` alone.
  int32_t StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id,
                         const std::string& user_sig, std::weak_ptr<QumoNetworkListener> callback);
  int32_t StopSpeedTest();
  // The application keeps its object; the core holds it weakly. Null
  // removes it.
  void setEncodedDataProcessingListener(
      const std::shared_ptr<ZoIEncodedDataProcessingListener>& listener);
};

}  // namespace zomirel
