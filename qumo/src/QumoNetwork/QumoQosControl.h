// What the room core asks of its QoS controller at entry and on every
// heartbeat reply. The controller itself (its strategies and decisions)
// lives with the media transport; the core creates one per room through
// QumoNetworkServices.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace zomirel {

class QumoQosControl {
 public:
  virtual ~QumoQosControl() = default;

  virtual void SetStatusId(const std::string& id) = 0;
  virtual void setEstimateMode(bool pure_audio) = 0;
  virtual void setTargetFps(uint32_t fps) = 0;
  virtual void setTargetBitrate(uint32_t bps) = 0;
  virtual void setAudioEncBitrate(uint32_t min_bps, uint32_t max_bps) = 0;
  virtual void onMemberSizeChanged(uint32_t count) = 0;
  // The local microphone was muted or unmuted.
  virtual void muteLocalAudio(bool /*mute*/) {}
  // The strategy for a scene: 100 the server's, else the quality preference.
  virtual void selectQosStragy(uint32_t /*scene*/) {}
  virtual void setTargetResolution(uint32_t /*width*/, uint32_t /*height*/) {}
  // Configured kbit/s of the big (2) and sub (7) streams.
  virtual void setStreamBitrates(const std::map<uint32_t, uint32_t>& /*kbps_by_type*/) {}
  virtual void setSmallStreamBitrate(uint32_t /*bps*/, uint32_t /*width*/, uint32_t /*height*/) {}
  virtual void onRpsChanged(bool /*enabled*/) {}
  virtual void SetStrategyValue9(uint32_t value) = 0;
  virtual void SetStrategyValue10(uint32_t value) = 0;
  // Loss percent, big-stream loss, RTT, expected packets, time (ms) and
  // the twelve figures of the local send side.
  virtual void onNetworkStatus(uint32_t loss, uint32_t big_loss, uint32_t rtt, uint32_t expected,
                               uint64_t time_ms, const std::array<uint32_t, 12>& figures) = 0;
  // A heartbeat's RTT while the server expected no media of ours: the
  // path's own round trip, with no queue of our making in it.
  virtual void onIdleRtt(uint32_t /*rtt_ms*/) {}
  // At a heartbeat tick: how many heartbeats in a row, each sent at least a
  // period ago, have had no reply since the last one that had.
  virtual void onHeartBeatsUnanswered(uint32_t /*count*/) {}
  // At a heartbeat tick, before the unanswered count: the video media
  // packets sent since the last tick and how many packets the service asked
  // for again in that time, each at its first request, and how many runs of
  // consecutive packets those made (asked / runs: how many the up path
  // loses in a row). The service asks within a round trip whatever the
  // heartbeat replies do. `send_bps`: what the call sends now, in bits per
  // second.
  virtual void onUpLinkAsks(uint32_t /*sent*/, uint32_t /*asked*/, uint32_t /*runs*/,
                            uint32_t /*send_bps*/) {}
};

}  // namespace zomirel
