// The strategy of the live scene (3): the smooth strategy's pattern without
// the server estimate, elasticity, frame-rate or reference-picture
// decisions; fixed audio bitrates, FEC levels 0..4 and a network limit that
// never falls below twice the base bitrate.
#pragma once

#include <cstdint>
#include <map>

#include "qumo/src/Qos/QumoQosStragy.h"
#include "qumo/src/Qos/SlidingWindow.h"

namespace zomirel {

class QumoQosStragyLive : public QumoQosStragy {
 public:
  static constexpr uint32_t kScene = 3;
  // Parity percentages indexed by level. fec() reads the table without a bounds check, so
  // fec_level_ must stay within 0..4; level 1 gives 33 and level 4 gives 100.
  static constexpr uint32_t kFecTable[5] = {0, 33, 50, 66, 100};

  QumoQosStragyLive(std::weak_ptr<QumoQosListener> listener, uint32_t target_bitrate,
                    ZoResolutionProxy* proxy);

  uint32_t getScene() override { return kScene; }
  // The arguments are ignored, so the interval stays the same whatever loss or RTT a heartbeat
  // shows; the smooth strategy shortens it on congestion.
  uint32_t getUpdateInterval(uint32_t, int32_t, int64_t, int32_t, int64_t) override {
    return kUpdateIntervalMs;
  }
  void UpdateEstimate(int64_t now) override;

  void setTargetBitrate(uint32_t bps) override;
  void setTargetResolution(uint32_t width, uint32_t height) override;
  void setTargetFps(uint32_t fps) override { target_fps_ = static_cast<int32_t>(fps); }
  QosState getQosState() override;
  void restoreQosState(const QosState& state) override;
  void setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) override;
  void setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) override;
  void setVideoEncBitrate(uint32_t min, uint32_t max) override;

  uint32_t networkLimit() const { return network_limit_; }
  int32_t fecLevel() const { return fec_level_; }
  uint32_t baseBitrate() const { return base_bitrate_; }
  uint32_t step() const { return step_; }
  uint32_t arqBudget() const { return arq_budget_; }
  uint32_t audioBudget() const { return audio_budget_; }
  uint32_t lastSet() const { return set_history_.Newest(); }
  uint32_t stepCount() const { return step_count_; }

 private:
  uint32_t fec(int32_t level) const { return kFecTable[level]; }
  void updateRtt(int64_t now);
  void updateStep();
  void updateArqBudget();
  void updateFecLevel();
  void adjustNetLimit(int64_t now);
  void audioDecision();
  uint32_t getVideoExpectBps();
  void streamDecisions(uint32_t m);
  uint32_t reserve(bool send_small);

  // The bounds are narrowed to the window's uint8_t, so they must stay within 0..255; 256 would
  // become 0 and change the test.
  bool R(size_t n, uint32_t lo, uint32_t hi) const {
    return loss_window_.AllInRange(n, static_cast<uint8_t>(lo), static_cast<uint8_t>(hi));
  }
  bool lossStable(size_t n) const { return LossStable(loss_window_, n); }
  uint32_t lossMean5() const;
  double lossFraction(size_t n) const { return LossFraction(loss_window_, n); }
  int32_t rttAverage(size_t n) const { return RttAverage(recent_rtt_, n); }
  int32_t baseline() const { return RttBaseline(low_rtt_); }
  bool rttStable(size_t n, bool wide) const;
  bool rttWellBelow(size_t n, int64_t rtt) const;

  uint32_t set_bitrate_ = 0;
  // Losses are held as uint8_t, so a value has to be limited to 255 before it is added or it would
  // wrap.
  SlidingWindow<uint8_t> loss_window_{10};
  SlidingWindow<uint32_t> set_history_{16};
  SlidingWindow<int32_t> recent_rtt_{8};
  SlidingWindow<int32_t> low_rtt_{8};
  SlidingWindow<uint32_t> send_window_{3};
  int32_t fec_level_ = 0;
  int64_t last_dec_tick_ = 0;
  int64_t last_inc_tick_ = 0;
  int64_t low_rtt_tick_ = 0;
  uint32_t base_bitrate_ = 0;
  int32_t target_fps_ = 15;
  uint32_t arq_budget_ = 0;
  bool rtt_jump_ = false;
  bool loss_jump_ = false;
  uint32_t prev_fec_ = 0;
  uint32_t step_ = 0;
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;
  uint32_t audio_budget_ = 0;
  // For 1280 x 720 with a target of 983040 and a base of 491520 this stands at 1966080 after
  // construction, twice the target, and is not cut below 983040, twice the base.
  uint32_t network_limit_ = 0;
  bool limit_reached_ = false;
  // The start values belong together: type 2 holds 1 part of a stream_sum_ of 1, which is the
  // whole. A new map needs a matching new sum.
  std::map<uint32_t, uint32_t> stream_bitrates_{{2, 1}};
  uint32_t stream_sum_ = 1;
  uint32_t small_bitrate_ = 0;
  uint32_t small_cap_ = 0;
  // The first heartbeat is not counted: eleven of them give a count of 10, and from then on a new
  // small-stream bitrate leaves the network limit unchanged.
  uint32_t step_count_ = 0;
  uint32_t enc_floor_ = 0;
};

}  // namespace zomirel
