// The QoS controller of the published streams: owns the resolution proxy and
// exactly one strategy, chosen by the application scene, and forwards the
// room core's heartbeat figures and configuration to it. Every call comes on
// the room core's work thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/Qos/QumoQosListener.h"
#include "qumo/src/Qos/QumoQosStragy.h"

namespace zomirel {

class QumoQos {
 public:
  QumoQos(std::weak_ptr<QumoQosListener> listener, uint32_t scene, uint32_t width, uint32_t height);
  virtual ~QumoQos();
  QumoQos(const QumoQos&) = delete;
  QumoQos& operator=(const QumoQos&) = delete;

  void selectQosStragy(uint32_t scene);
  int32_t setTargetResolution(uint32_t width, uint32_t height);
  int32_t setTargetBitrate(uint32_t bps);
  int32_t setTargetFps(uint32_t fps);
  void onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt, int32_t expected,
                       int64_t now, const QosNetworkReport& report);
  // The server's receive-rate estimate and bitrate cap of the latest heartbeat.
  void SetStrategyValue9(uint32_t remb);
  void SetStrategyValue10(uint32_t cap);
  // A heartbeat RTT taken before any media of ours was on the path.
  void onIdleRtt(int64_t rtt);
  // Heartbeats in a row whose replies are overdue.
  void onHeartBeatsUnanswered(uint32_t count);
  // Media packets sent since the last heartbeat tick, those of ours the
  // service asked for again in that time, and the runs of consecutive
  // numbers these made, with what the call sends now (bits per second).
  void onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps);
  void onMemberSizeChanged(uint32_t count);
  void muteLocalAudio(bool muted);
  bool onRpsChanged(bool enabled);
  void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type);
  void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height);
  void setVideoEncBitrate(uint32_t min, uint32_t max);
  void setEstimateMode(bool on);
  void setAudioEncBitrate(uint32_t min, uint32_t max);
  void SetStatusId(const std::string& id);

  QumoQosStragy* strategy() const { return strategy_.get(); }
  const QosState& savedState() const { return saved_state_; }

 private:
  std::weak_ptr<QumoQosListener> listener_;
  ZoResolutionProxy resolution_proxy_;
  std::string status_id_;
  uint32_t member_count_ = 0;
  // A new strategy hears the member count only once the room core gave one.
  bool member_count_given_ = false;
  bool audio_muted_ = false;
  std::unique_ptr<QumoQosStragy> strategy_;
  QosState saved_state_;
};

}  // namespace zomirel
