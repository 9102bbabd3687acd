// The room core's QoS controller: the media transport's QumoQos behind the
// interface the core drives. It also keeps the controller from figures no
// link produces — a loss over 100 %, a round trip of minutes, rates beyond
// any network card: each is cut to its bound with a log line, so one bad
// heartbeat reply cannot throw the strategy's estimates off for the rest of
// the call. Every call comes on the room core's work thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qumo/src/Qos/QumoQos.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoQosControl.h"

namespace zomirel {

class QumoQosAdapter final : public QumoQosControl {
 public:
  // Bounds of the heartbeat figures the controller is given.
  static constexpr uint32_t kMaxLossPercent = 100;
  static constexpr uint32_t kMaxRttMs = 60000;
  static constexpr uint32_t kMaxRateBps = 1000000000;
  static constexpr uint32_t kMaxFps = 240;
  static constexpr uint32_t kMaxExpectedPackets = 0x7FFFFFFF;

  explicit QumoQosAdapter(const QumoQosSetup& setup);

  void SetStatusId(const std::string& id) override;
  void setEstimateMode(bool pure_audio) override;
  void setTargetFps(uint32_t fps) override;
  void setTargetBitrate(uint32_t bps) override;
  void setAudioEncBitrate(uint32_t min_bps, uint32_t max_bps) override;
  void onMemberSizeChanged(uint32_t count) override;
  void muteLocalAudio(bool mute) override;
  void selectQosStragy(uint32_t scene) override;
  void setTargetResolution(uint32_t width, uint32_t height) override;
  void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) override;
  void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) override;
  void onRpsChanged(bool enabled) override;
  void SetStrategyValue9(uint32_t value) override;
  void SetStrategyValue10(uint32_t value) override;
  void onNetworkStatus(uint32_t loss, uint32_t big_loss, uint32_t rtt, uint32_t expected,
                       uint64_t time_ms, const std::array<uint32_t, 12>& figures) override;
  void onIdleRtt(uint32_t rtt_ms) override;
  void onHeartBeatsUnanswered(uint32_t count) override;
  void onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps) override;

  // The twelve heartbeat figures in the controller's own record.
  static QosNetworkReport ToReport(const std::array<uint32_t, 12>& figures);

  QumoQos& qos() { return qos_; }

 private:
  QumoQos qos_;
};

}  // namespace zomirel
