// Base of the QoS strategies: takes in each heartbeat (at most one estimate
// step per update interval, RTT spike filter, loss smoothing, GOP choice)
// and builds and sends the decision records. Runs on the room core's work
// thread only; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "basic/module/ZoCStatusModule.h"
#include "qumo/src/Qos/QumoQosDef.h"
#include "qumo/src/Qos/QumoQosListener.h"
#include "qumo/src/Qos/SlidingWindow.h"

namespace zomirel {

class QumoQosStragy : public ZoCStatusModule {
 public:
  static constexpr uint32_t kUpdateIntervalMs = 875;

  QumoQosStragy(std::weak_ptr<QumoQosListener> listener, uint32_t target_bitrate,
                ZoResolutionProxy* proxy);
  ~QumoQosStragy() override;

  // loss: up-link loss in percent; residual_loss: the big stream's loss after
  // repair; expected: packets the server expected in the period.
  virtual void onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt, int32_t expected,
                               int64_t now, const QosNetworkReport& report);
  virtual void muteLocalAudio(bool muted);
  virtual void onMemberSizeChanged(uint32_t count);
  virtual bool onRpsChanged(bool enabled);
  virtual uint32_t getScene();
  virtual void setTargetBitrate(uint32_t bps);
  virtual void setTargetResolution(uint32_t width, uint32_t height);
  virtual void setTargetFps(uint32_t fps);
  virtual QosState getQosState();
  virtual void restoreQosState(const QosState& state);
  virtual void setScene(uint32_t scene);
  virtual void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type);
  virtual void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height);
  virtual void setVideoEncBitrate(uint32_t min, uint32_t max);
  virtual void setEstimateMode(bool on);
  virtual void setAudioEncBitrate(uint32_t min, uint32_t max);
  virtual void onReportUpdated(const QosNetworkReport& report);
  // The path's round trip measured while none of our media was queued on
  // it; strategies that judge queues by the RTT keep it as a baseline.
  virtual void onIdleRtt(int64_t /*rtt*/) {}
  // Heartbeats in a row whose replies are overdue: on a path that rarely
  // loses one, the bottleneck's queue is overflowing.
  virtual void onHeartBeatsUnanswered(uint32_t /*count*/) {}
  // Media packets sent since the last heartbeat tick, the packets the
  // service asked for again in that time and the runs of consecutive
  // numbers these made: the up path's loss as the media shows it, and how
  // it falls, known within a round trip whether or not replies come back.
  virtual void onUpLinkAsks(uint32_t /*sent*/, uint32_t /*asked*/, uint32_t /*runs*/,
                            uint32_t /*send_bps*/) {}
  virtual uint32_t getUpdateInterval(uint32_t loss, int32_t residual_loss, int64_t rtt,
                                     int32_t expected, int64_t now) = 0;
  virtual void UpdateEstimate(int64_t now) = 0;

  void setRemb(uint32_t remb) { remb_ = remb; }
  void setBitrateCap(uint32_t cap) { bitrate_cap_ = cap; }

  uint32_t loss() const { return loss_; }
  int64_t rtt() const { return rtt_; }
  uint32_t targetBitrate() const { return target_bitrate_; }
  int32_t videoGop() const { return video_gop_; }
  const QosNetworkReport& lastReport() const { return report_; }
  // The RTTs of the last two heartbeats as measured, before the spike filter.
  int64_t lastRttSample() const { return rtt_sample_; }
  int64_t previousRttSample() const { return prev_rtt_sample_; }

 protected:
  // Statistics over the strategies' windows of loss percentages and RTTs
  // (newest last), shared by the smooth and live strategies.
  // The last n losses are steady for their level (false with fewer than n).
  static bool LossStable(const SlidingWindow<uint8_t>& losses, size_t n);
  // Mean loss of the last n (or fewer) periods as a fraction.
  static double LossFraction(const SlidingWindow<uint8_t>& losses, size_t n);
  // Mean of the last n RTTs (all with 0), raised by 10 or 30 ms as they
  // scatter; 0 with fewer than n.
  static int32_t RttAverage(const SlidingWindow<int32_t>& rtts, size_t n);
  // Mean of the low RTTs; 2000 until five are known.
  static int32_t RttBaseline(const SlidingWindow<int32_t>& low_rtts);

  // Bit rates in bits per second; nothing is sent for a zero bitrate.
  void notifyVideoQos(uint32_t bitrate, uint32_t fec, uint32_t arq_max_bitrate, uint32_t fps,
                      uint32_t rps_nearest_mode, uint32_t total, uint32_t stream_type);
  void notifyAudioQos(uint32_t enc_bitrate, uint32_t fec, uint32_t mode, uint32_t arq_max_bitrate,
                      uint32_t frame_len);
  void notifyIdrFps(uint32_t fps);

  uint32_t loss_ = 0;
  uint32_t remb_ = 0;
  uint32_t bitrate_cap_ = 0;
  int64_t rtt_ = 20;
  int64_t held_rtt_ = 0;
  int64_t last_update_ = -1;
  uint32_t target_bitrate_ = 0;
  QosNetworkReport report_;
  ZoResolutionProxy* resolution_proxy_ = nullptr;
  std::weak_ptr<QumoQosListener> listener_;
  uint32_t prev_raw_loss_ = 0;
  int64_t last_residual_loss_tick_ = 0;
  int32_t video_gop_ = 4;
  // Kept apart from `rtt_`: a queue that builds up at a bottleneck shows as
  // exactly the jump the spike filter hides for a step.
  int64_t rtt_sample_ = 0;
  int64_t prev_rtt_sample_ = 0;
};

}  // namespace zomirel
