// The strategy of the conversation scenes (1, 2 and any scene no other
// strategy claims). Each step keeps short histories of loss, RTT, send rate
// and the server's estimate, an RTT baseline, a FEC level and the network
// limit, the rate it believes the path carries; from the limit it derives
// the retransmission budget, the audio decision, the video budget shared by
// the configured streams, and the frame rate.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "qumo/src/Qos/QumoQosStragy.h"
#include "qumo/src/Qos/SlidingWindow.h"

namespace zomirel {

class QumoQosStragySmooth : public QumoQosStragy {
 public:
  // Redundancy in percent per FEC level.
  static constexpr uint32_t kFecTable[9] = {0, 33, 50, 66, 100, 150, 200, 300, 400};
  // Status key of the network type (1 reachable, 0 not; 2 and 5 elsewhere).
  static constexpr int32_t kNetTypeKey = 11006;

  QumoQosStragySmooth(std::weak_ptr<QumoQosListener> listener, uint32_t target_bitrate,
                      ZoResolutionProxy* proxy);

  // Every heartbeat, also one too early for a step, shows the path: its RTT
  // and, where no queue stood, the loss the path makes on its own.
  void onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt, int32_t expected,
                       int64_t now, const QosNetworkReport& report) override;
  uint32_t getScene() override { return scene_; }
  // The usual interval, shorter when the heartbeat shows the path congested:
  // every step waited for lets the queue drop more of what is sent.
  uint32_t getUpdateInterval(uint32_t loss, int32_t residual_loss, int64_t rtt, int32_t expected,
                             int64_t now) override;
  void UpdateEstimate(int64_t now) override;

  void setTargetBitrate(uint32_t bps) override;
  void setTargetResolution(uint32_t width, uint32_t height) override;
  void setTargetFps(uint32_t fps) override;
  QosState getQosState() override;
  void restoreQosState(const QosState& state) override;
  void setScene(uint32_t scene) override;
  void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) override;
  void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) override;
  void setVideoEncBitrate(uint32_t min, uint32_t max) override;
  void muteLocalAudio(bool muted) override;
  void setAudioEncBitrate(uint32_t min, uint32_t max) override;
  void setEstimateMode(bool on) override { estimate_mode_ = on; }
  void onIdleRtt(int64_t rtt) override;
  // Heartbeats lost in a row, more than the path's own loss plausibly takes
  // (one in a hundred), mean a bottleneck dropping most of what is sent: the
  // limit goes to its least at once rather than after the next reply, which
  // may be seconds away. That reply either shows no queue and puts back what
  // was cut, or starts a step that sizes the cut from what the server got
  // against what was sent before the cut; without a queue but with the
  // server having received far less than was sent before, the queue drained
  // under the cut and the cut is sized from what the server got at once.
  void onHeartBeatsUnanswered(uint32_t count) override;
  // The share of the media sent since the last tick that the service asked
  // for again; with it far above the path's own loss, one heartbeat missing
  // is enough for the cut above; short of that the media is passing, and no
  // count of heartbeats missing beside it cuts.
  //
  // Before the first step nothing holds the sender to the path, and a start
  // above the link overflows its queue long before a heartbeat reply can
  // say so (the replies wait behind that queue, or drop with it). A share
  // asked that no path's own loss explains is that overflow: the limit goes
  // under what got through.
  void onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs, uint32_t send_bps) override;
  void onMemberSizeChanged(uint32_t count) override;
  bool onRpsChanged(bool enabled) override;

  // Bits per second the audio stream sends for encoder bitrate b, FEC f and
  // frame length (packet and parity overhead); 0 for an unknown combination.
  static uint32_t audioSendEstimate(uint32_t b, uint32_t fec, uint32_t frame_len);

  uint32_t networkLimit() const { return network_limit_; }
  int32_t fecLevel() const { return fec_level_; }
  int32_t fps() const { return fps_; }
  uint32_t baseBitrate() const { return base_bitrate_; }
  uint32_t highBitrate() const { return high_bitrate_; }
  uint32_t arqBudget() const { return arq_budget_; }
  uint32_t audioBudget() const { return audio_budget_; }
  uint32_t step() const { return step_; }
  uint32_t lastSet() const { return set_history_.Newest(); }
  uint32_t decCount() const { return dec_count_; }
  float rembFactor() const { return remb_factor_; }
  uint32_t rembReopenSeconds() const { return remb_reopen_s_; }
  bool rembDisabled() const { return remb_disabled_; }
  bool videoShort() const { return video_short_; }
  int32_t baselineRtt() const { return baseline(); }
  uint32_t encMinBitrate() const { return enc_min_bitrate_; }
  // Whether the last step judged the path congested: a queue standing at
  // the bottleneck (the heartbeat's RTT well above the path's own) with loss
  // or a receive shortfall the path's random loss does not explain.
  bool congested() const { return congested_; }
  // The loss the path makes on its own, as the last heartbeats without a
  // queue saw it.
  uint32_t randomLoss() const { return random_loss_; }
  // What the server received at the last congestion; 0 once the limit has
  // grown past it or covers the target.
  uint32_t linkRate() const { return link_rate_; }

 private:
  struct Kalman {
    float p = 0.02f;
    float predicted = 0;
    float x = 0;
    float k = 0;
    float q = 0.001f;
    float r = 0.543f;
    void Update(float measurement);
  };

  void reset();
  void updateBounds();
  void applyLimitRule();
  void statisticsIntake();
  void updateRtt();
  void updateStep();
  void updateFecLevel();
  // Whether the up path's recent losses came in runs (asked / runs over the
  // last ticks at least kSmoothBurstRun, from kSmoothBurstMinRuns runs).
  bool lossInRuns() const;
  void adjustNetLimit(int64_t now);
  void holdFirstStep();
  void holdParityRise(int32_t previous_level);
  // The lowest limit a decrease leaves.
  uint32_t lowestLimit() const;
  void notePath(uint32_t loss, int64_t rtt, int32_t expected);
  // A heartbeat this much slower than the path's own round trip waited in a
  // queue, and its loss is not the path's own.
  bool waitedInQueue(int64_t rtt) const;
  void judgeCongestion();
  void cutForCongestion(int64_t now);
  // A heartbeat after a congestion cut whose report still shows the sender
  // above the cut: the server received what the link passes while the
  // queue the cut left drained.
  void measureDrain(const QosNetworkReport& report);
  // The send rate that brings `received` to the server on this path.
  double sentFor(uint32_t received) const;
  void probeAfterCongestion(int64_t now, uint32_t limit0);
  void reopenRemb(int64_t now, uint32_t limit, bool remb_usable);
  void updateArqBudget();
  void audioDecision();
  void audioOnlyDecision();
  uint32_t videoBudget();
  uint32_t videoBitrate(uint32_t budget);
  void streamDecisions(uint32_t m);
  void updateFps(int64_t now);
  void updateHeadroom();
  // The audio and video decisions for the current limit, outside a step.
  void decide();
  // Puts back what a cut for unanswered heartbeats took.
  void endSilence();
  uint32_t reserve(bool send_small);
  bool audioOnly() const;

  // Statistics over the windows.
  bool R(size_t n, uint32_t lo, uint32_t hi) const;
  bool AllAtMost(size_t n, uint32_t x) const;
  bool AllAtLeast(size_t n, uint32_t x) const;
  static bool AtLeast(const SlidingWindow<uint32_t>& w, size_t n, uint32_t x);
  uint32_t lossMean(size_t n) const;
  bool lossStable(size_t n) const { return LossStable(loss_window_, n); }
  double lossFraction(size_t n) const { return LossFraction(loss_window_, n); }
  int32_t rttAverage(size_t n) const { return RttAverage(recent_rtt_, n); }
  int32_t baseline() const { return RttBaseline(low_rtt_); }
  int32_t minRtt(size_t n) const;
  bool rttStable(size_t n, int mode) const;
  bool rttWellBelow(size_t n, int64_t rtt) const;
  uint32_t rembMin() const;
  bool rembDrop() const;
  bool rembRise() const;
  float minElasticity() const;
  float computeElasticity() const;
  uint32_t fec(int32_t level) const { return kFecTable[level]; }

  SlidingWindow<uint8_t> loss_window_{10};
  SlidingWindow<uint32_t> set_history_{16};
  SlidingWindow<int32_t> recent_rtt_{8};
  SlidingWindow<int32_t> low_rtt_{8};
  SlidingWindow<uint32_t> send_rate_{8};
  SlidingWindow<uint8_t> headroom_{8};
  SlidingWindow<uint32_t> remb_window_{8};
  SlidingWindow<std::pair<float, float>> samples_{8};
  SlidingWindow<float> elasticities_{8};
  int32_t fec_level_ = 0;
  int64_t last_dec_signal_tick_ = 0;
  int64_t last_dec_tick_ = 0;
  int64_t last_inc_tick_ = 0;
  int64_t last_fps_tick_ = 0;
  uint32_t base_bitrate_ = 0;
  uint32_t high_bitrate_ = 0;
  int32_t fps_ = 12;
  int32_t target_fps_ = 15;
  uint32_t dec_count_ = 0;
  uint32_t arq_budget_ = 0;
  bool rtt_jump_ = false;
  bool loss_jump_ = false;
  uint32_t idr_fps_ = 8;
  uint32_t step_ = 0;
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;
  uint32_t audio_budget_ = 0;
  uint32_t rps_mode_ = 0;
  uint32_t network_limit_ = 0;
  bool limit_reached_ = false;
  uint32_t scene_ = 1;
  std::map<uint32_t, uint32_t> stream_bitrates_{{2, 1}};
  uint32_t stream_sum_ = 1;
  uint32_t small_bitrate_ = 0;
  uint32_t small_cap_ = 0;
  uint32_t enc_min_bitrate_ = 0;
  bool rps_enabled_ = true;
  bool audio_muted_ = false;
  bool high_rtt_mode_ = false;
  uint32_t net_type_ = 0;
  bool remb_disabled_ = false;
  int64_t net_type_tick_ = 0;
  bool video_short_ = false;
  int64_t factor_tick_ = 0;
  uint32_t remb_reopen_s_ = 30;
  float remb_factor_ = 1.25f;
  Kalman send_filter_;
  Kalman loss_filter_;
  bool elastic_flag_ = false;
  float elasticity_ = 0;
  uint32_t sample_count_ = 0;
  bool estimate_mode_ = false;
  uint32_t audio_max_ = 51200;
  uint32_t audio_min_ = 40960;
  bool video_capped_ = true;
  uint32_t fps_cap_ = 0;
  // Per-heartbeat RTTs as measured; their minimum is the path's RTT without
  // a queue. Long enough to outlast a congestion episode.
  SlidingWindow<int32_t> path_rtt_{64};
  // Of the last heartbeats that found no queue: packets lost (in hundredths)
  // and packets expected.
  SlidingWindow<std::pair<uint64_t, uint64_t>> clean_loss_{8};
  bool congested_ = false;
  int32_t queue_ms_ = 0;
  // The queue the heartbeat before the step's found.
  int32_t prev_queue_ms_ = 0;
  bool excess_loss_ = false;
  uint32_t seen_loss_ = 0;
  uint32_t random_loss_ = 0;
  uint32_t link_rate_ = 0;
  // The most the server received in the steps since the last cut.
  uint32_t drain_rate_ = 0;
  // What the latest heartbeat's report says was sent, step or not.
  uint32_t heartbeat_send_ = 0;
  // From a congestion cut until a heartbeat's report comes down to the cut
  // limit: the report's span still reaches back to before the cut.
  bool draining_ = false;
  // Probing steps in a row above `link_rate_` without a queue.
  uint32_t calm_above_ = 0;
  // Probing steps in a row on a lossy path, at or past the link, whose
  // heartbeats found no queue.
  uint32_t clear_steps_ = 0;
  // This step's time and how long after the one before it came.
  int64_t last_step_ms_ = 0;
  int64_t step_span_ms_ = 0;
  // The most the link was found to pass in this call.
  uint32_t peak_link_ = 0;
  // The most the server received in this call, congested or not: a link
  // that never held the sender back passed at least that much.
  uint32_t most_received_ = 0;
  // What the sender sends over its limit while it uses it, as a factor.
  double send_over_limit_ = 1.0;
  // The limit the last step left: what held the sender since, with what
  // the heartbeats between steps changed.
  uint32_t stepped_limit_ = 0;
  // Between a cut for unanswered heartbeats and the next reply: what the
  // cut changed, and whether that reply must start a step.
  bool silenced_ = false;
  // Of the media sent since the last heartbeat tick, the percent asked for
  // again (0 when too little was sent to tell).
  uint32_t asked_share_ = 0;
  // The asks before the first step showed the start overflowing (its cut is
  // made once a call).
  bool start_overflow_ = false;
  // Per heartbeat tick, the packets asked for again and the runs they made.
  SlidingWindow<std::pair<uint32_t, uint32_t>> ask_runs_{8};
  bool step_now_ = false;
  uint32_t silence_limit_ = 0;
  int32_t silence_fec_ = 0;
  uint32_t silence_arq_ = 0;
  // What the sender sent when the cut came, and whether the step the next
  // reply starts judges the congestion against it.
  uint32_t silence_send_ = 0;
  bool judge_from_cut_ = false;
  SlidingWindow<uint32_t> silence_set_{16};
};

}  // namespace zomirel
