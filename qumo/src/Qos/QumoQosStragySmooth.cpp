// The smooth strategy's state, configuration and statistics, and the step
// that each accepted heartbeat runs, with the network limit's ordinary
// increase and decrease rules. What a congested bottleneck does to the
// limit is in QumoQosStragySmoothCongestion.cpp, the parity of a lossy path
// in QumoQosStragySmoothLossyPath.cpp, the climb back after a cut in
// QumoQosStragySmoothRegain.cpp, and the audio and video decisions drawn
// from the limit in QumoQosStragySmoothDecisions.cpp.
#include "qumo/src/Qos/QumoQosStragySmooth.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Qos/QumoQosStragySmoothShared.h"

namespace zomirel {
namespace {

// Step interval when a heartbeat shows congestion.
constexpr uint32_t kSmoothCongestionIntervalMs = 300;
// A queue this long, with the server receiving less than the path's own
// loss leaves of what was sent, is the sender overfilling the link whatever
// the loss says yet (the queue has not overflowed): every step waited for
// lets it build towards the drops.
constexpr int64_t kSmoothLongQueueMs = 2 * kSmoothCongestionQueueMs;

}  // namespace

// One step of a scalar Kalman filter: the error estimate p grows by q, and the gain k decides how
// far x moves towards the measurement. With predicted = 1 and r = 1 the gain is 0.5, so x ends
// halfway; predicted + r must not be zero.
void QumoQosStragySmooth::Kalman::Update(float measurement) {
  predicted = p + q;
  k = predicted / (predicted + r);
  x = x + k * (measurement - x);
  p = (1 - k) * predicted;
}

QumoQosStragySmooth::QumoQosStragySmooth(std::weak_ptr<QumoQosListener> listener,
                                         uint32_t target_bitrate, ZoResolutionProxy* proxy)
    : QumoQosStragy(std::move(listener), target_bitrate, proxy) {
  reset();
}

// The order matters: the target size is fetched before updateBounds(), which derives the base
// bitrate from it, and the retransmission budget is then an eighth of that base.
void QumoQosStragySmooth::reset() {
  network_limit_ = 2 * target_bitrate_ + kLimitHeadroom;
  dec_count_ = 0;
  rps_mode_ = 0;
  limit_reached_ = false;
  last_dec_tick_ = last_inc_tick_ = last_fps_tick_ = 0;
  stream_sum_ = 1;
  stream_bitrates_ = {{2, 1}};
  if (resolution_proxy_) resolution_proxy_->getCurrentSize(&target_width_, &target_height_, false);
  updateBounds();
  arq_budget_ = base_bitrate_ / 8;
  notifyIdrFps(idr_fps_);
  small_bitrate_ = 0;
  // Clears the minimum that updateBounds() has just stored, so lowestLimit() works from 60 % of
  // the base bitrate until the bounds or the encoder range are next set.
  enc_min_bitrate_ = 0;
  rps_enabled_ = true;
  video_short_ = false;
  remb_reopen_s_ = 30;
}


// ---------------------------------------------------------------------------
// Configuration

void QumoQosStragySmooth::setTargetBitrate(uint32_t bps) {
  if (bps == 0) {
    ZOC_LOGI("Qos: setTargetBitrate [%u] error", bps);
    return;
  }
  const uint32_t old = target_bitrate_;
  // The limit follows the new target, up or down, only while it has not been pushed below twice
  // the old one by at least two cuts. With an old target of 500000, a limit of 900000 and three
  // cuts, the measured 900000 is kept.
  if (old != 0 && !video_short_ && (network_limit_ >= 2 * old || dec_count_ < 2)) {
    network_limit_ = 2 * bps + kLimitHeadroom;
  }
  QumoQosStragy::setTargetBitrate(bps);
  updateBounds();
  ZOC_LOGI("Qos: setTargetBitrate [%u]", bps);
}

void QumoQosStragySmooth::setTargetResolution(uint32_t width, uint32_t height) {
  // The proxy goes first because updateBounds() reads its default bitrate for the new profile.
  if (resolution_proxy_) resolution_proxy_->setResolutionProfile(width, height);
  target_width_ = width;
  target_height_ = height;
  updateBounds();
  ZOC_LOGI("Qos: setTargetResolution [%u] [%u]", width, height);
}

void QumoQosStragySmooth::setTargetFps(uint32_t fps) {
  target_fps_ = static_cast<int32_t>(fps);
  ZOC_LOGI("Qos: setTargetFps [%d]", target_fps_);
}

QosState QumoQosStragySmooth::getQosState() {
  return QosState{network_limit_, static_cast<uint32_t>(fps_), zof_gettickcount(), dec_count_};
}

void QumoQosStragySmooth::restoreQosState(const QosState& state) {
  // A zero tick marks a state that was never captured, and one 30 seconds old or more no longer
  // describes the path; both leave the current state untouched.
  if (state.tick == 0 || state.tick + 30000 <= zof_gettickcount()) return;
  network_limit_ = state.network_limit;
  dec_count_ = state.dec_count;
  if (scene_ == 2) fps_ = static_cast<int32_t>(state.fps);
}

void QumoQosStragySmooth::applyLimitRule() {
  // The maximum means this rule can only raise the limit. Once two cuts have brought it below
  // twice the target, a scene or small-stream change must not undo them.
  if ((network_limit_ >= 2 * target_bitrate_ || dec_count_ <= 1) && !video_short_) {
    network_limit_ =
        std::max(small_bitrate_ + 2 * target_bitrate_ + kLimitHeadroom, network_limit_);
  }
}

void QumoQosStragySmooth::setScene(uint32_t scene) {
  scene_ = scene;
  // A factor of 2 or more was widened for a high RTT or for network type 2 and survives the scene
  // change.
  if (remb_factor_ < 2.0f) remb_factor_ = scene == 2 ? 1.2f : 1.25f;
  applyLimitRule();
}

void QumoQosStragySmooth::setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) {
  stream_bitrates_ = kbps_by_type;
  uint32_t sum = 0;
  for (const auto& [type, kbps] : kbps_by_type) sum += kbps;
  // Keeps the sum nonzero for an empty map or one whose rates are all zero.
  stream_sum_ = sum == 0 ? 1 : sum;
}

void QumoQosStragySmooth::setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) {
  ZOC_LOGI("Qos: setSmallStreamBitrate [%u] [%u] [%u]", bps, width, height);
  small_bitrate_ = bps;
  small_cap_ = std::min(bps, ZoResolutionProxy::getHalfBitrate(width, height));
  applyLimitRule();
}

void QumoQosStragySmooth::setVideoEncBitrate(uint32_t min, uint32_t max) {
  ZOC_LOGI("Qos: setVideoEncBitrate min:[%u] max:[%u]", min, max);
  // Only the minimum is stored; the maximum serves to bound it when the two arrive in the wrong
  // order.
  enc_min_bitrate_ = std::min(min, max);
}

void QumoQosStragySmooth::muteLocalAudio(bool muted) {
  ZOC_LOGI("Qos: muteLocalAudio [%d]", muted ? 1 : 0);
  // A repeated call changes nothing and triggers no decision; a real change is acted on at once
  // instead of waiting for the next heartbeat.
  if (muted == audio_muted_) return;
  audio_muted_ = muted;
  decide();
}

// Draws the audio and stream decisions anew from the present limit, in the same order as a step
// but without touching the statistics, the parity level or the limit.
void QumoQosStragySmooth::decide() {
  if (audioOnly()) {
    audioOnlyDecision();
  } else {
    audioDecision();
  }
  streamDecisions(videoBitrate(videoBudget()));
}

void QumoQosStragySmooth::setAudioEncBitrate(uint32_t min, uint32_t max) {
  if (min == 0 || max == 0) {
    ZOC_LOGI("Qos: setAudioEncBitrate error");
    return;
  }
  audio_max_ = max;
  audio_min_ = min;
  ZOC_LOGI("Qos: setAudioEncBitrate min:[%u] max:[%u]", min, max);
}

void QumoQosStragySmooth::onMemberSizeChanged(uint32_t count) {
  notifyIdrFps(idr_fps_);
  if (count == 0) SetStatusValue(13015, 2, 0);
  ZOC_LOGI("Qos: onMemberSizeChanged [%d][%d][%d]", count, idr_fps_, fps_);
}

// Returns whether the setting changed. The bounds are recomputed because in scene 2 the encoder
// minimum depends on it.
bool QumoQosStragySmooth::onRpsChanged(bool enabled) {
  if (enabled == rps_enabled_) return false;
  ZOC_LOGI("Qos: onRpsChanged [%d][%d]", rps_enabled_ ? 1 : 0, enabled ? 1 : 0);
  rps_enabled_ = enabled;
  updateBounds();
  return true;
}

// Derives the base, high and minimum bitrates, so it must run after the target bitrate, size or
// RPS setting has been updated. A target of 600000 below the default gives a base of 300000 and a
// high rate of 400000, with a minimum of 150000 outside scene 2. Without a proxy the default is 0
// and the size-based branch is taken.
void QumoQosStragySmooth::updateBounds() {
  const uint32_t def = resolution_proxy_ ? resolution_proxy_->getDefaultBitrate() : 0;
  const uint32_t w = target_width_;
  const uint32_t h = target_height_;
  if (target_bitrate_ >= def) {
    base_bitrate_ = ZoResolutionProxy::getHalfBitrate(w, h);
    high_bitrate_ = ZoResolutionProxy::getTwoThirdsBitrate(w, h);
  } else {
    base_bitrate_ = target_bitrate_ / 2;
    high_bitrate_ = QumoQosStragySmoothTruncate<uint32_t>(target_bitrate_ / 1.5);
  }
  uint32_t min = 0;
  if (scene_ == 2 && !rps_enabled_) {
    const uint32_t floor = ZoResolutionProxy::getMinBitrate(w, h);
    // The size's minimum must not exceed the target itself.
    min = target_bitrate_ >= floor ? floor : target_bitrate_;
  } else if (scene_ == 2) {
    min = QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.7);
  } else {
    min = QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.5);
  }
  setVideoEncBitrate(min, target_bitrate_);
}

bool QumoQosStragySmooth::audioOnly() const {
  return estimate_mode_ && report_.video_bitrate == 0;
}

// ---------------------------------------------------------------------------
// Statistics

bool QumoQosStragySmooth::R(size_t n, uint32_t lo, uint32_t hi) const {
  const size_t count = loss_window_.Count();
  // From three samples on, a window shorter than n is judged by what it holds: R(5, 60, 100) with
  // three losses tests those three. With fewer samples n must be covered in full.
  if (count <= 2 && count < n) return false;
  const size_t k = std::min(n, count);
  for (size_t i = 0; i < k; ++i) {
    const uint32_t v = loss_window_.Back(i);
    if (v < lo || v > hi) return false;
  }
  return true;
}

bool QumoQosStragySmooth::AllAtMost(size_t n, uint32_t x) const {
  // Unlike R(), this and AllAtLeast() demand n samples and answer false on a shorter window.
  if (loss_window_.Count() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (loss_window_.Back(i) > x) return false;
  }
  return true;
}

bool QumoQosStragySmooth::AllAtLeast(size_t n, uint32_t x) const {
  if (loss_window_.Count() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (loss_window_.Back(i) < x) return false;
  }
  return true;
}

bool QumoQosStragySmooth::AtLeast(const SlidingWindow<uint32_t>& w, size_t n, uint32_t x) {
  // An n of 0 stands for the whole window. An empty window is false, so a path without estimates
  // is never taken as covered by them.
  if (n == 0) n = w.Count();
  if (n == 0 || w.Count() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (w.Back(i) < x) return false;
  }
  return true;
}

uint32_t QumoQosStragySmooth::lossMean(size_t n) const {
  const size_t k = std::min(n, loss_window_.Count());
  if (k == 0) return 0;
  double m = 0;
  double s = 0;
  loss_window_.MeanAndDeviation(k, &m, &s);
  // Unsettled losses raise the mean by 2, so that a wavering path needs a larger excess before it
  // signals; a mean of 4.6 then becomes 6 after truncation.
  if (!lossStable(5)) m += 2;
  return static_cast<uint32_t>(m);
}

int32_t QumoQosStragySmooth::minRtt(size_t n) const {
  // 0 means too few samples; the callers' "greater than" tests then fail, as intended for an
  // unknown RTT.
  if (n < 1 || recent_rtt_.Count() < n) return 0;
  int32_t v = recent_rtt_.Oldest();
  for (size_t i = 0; i < n; ++i) v = std::min(v, recent_rtt_.Back(i));
  return v;
}

bool QumoQosStragySmooth::rttStable(size_t n, int mode) const {
  const size_t count = recent_rtt_.Count();
  if (n < 2 || count < 2) return true;
  // The newest RTT only serves as a cap and is not part of the spread, hence count - 1. For 50,
  // 300, 40 in order of arrival, 300 is counted as 40 and 50 stays, giving a deviation of 5:
  // stable.
  const size_t k = std::min(n, count - 1);
  // A value is counted no higher than the largest RTT after it, so that a
  // recovery from a spike does not read as instability.
  std::vector<double> v;
  int32_t newer_max = recent_rtt_.Back(0);
  for (size_t i = 1; i <= k; ++i) {
    const int32_t x = recent_rtt_.Back(i);
    v.push_back(std::min(x, newer_max));
    newer_max = std::max(newer_max, x);
  }
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(k);
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  const double s = std::sqrt(var / static_cast<double>(k));
  // Mode 1 is the strictest and mode 2 the most lenient; other modes use 30 ms.
  const double limit = mode == 1 ? 20.0 : (mode == 2 ? 40.0 : 30.0);
  return s < limit;
}

bool QumoQosStragySmooth::rttWellBelow(size_t n, int64_t rtt) const {
  if (n == 0 || recent_rtt_.Empty()) return true;
  const size_t k = std::min(n, recent_rtt_.Count());
  int64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += recent_rtt_.Back(i);
  const int64_t a = sum / static_cast<int64_t>(k);
  // The demand depends on the average: at 240 ms the RTT must be under 120, at 100 ms under 75.
  // Between three quarters and the average itself it passes only below 50 ms, where small
  // differences say little.
  if (a >= 201) return rtt < a / 2;
  if (rtt < 3 * a / 4) return true;
  return rtt <= a && rtt < 50;
}

uint32_t QumoQosStragySmooth::rembMin() const {
  // 0 stands for no estimate, which fails the comparisons that would let the limit grow.
  if (remb_window_.Empty()) return 0;
  return *std::min_element(remb_window_.Values().begin(), remb_window_.Values().end());
}

bool QumoQosStragySmooth::rembDrop() const {
  if (remb_window_.Count() < 2 || remb_window_.Newest() == 0) return false;
  return static_cast<float>(remb_window_.Oldest() / remb_window_.Newest()) > remb_factor_;
}

bool QumoQosStragySmooth::rembRise() const {
  // Eight values keep the newest three and the oldest three apart. Both the sums and the two end
  // values must show the rise, so one high estimate in the middle proves nothing.
  if (remb_window_.Count() < 8) return false;
  uint64_t newest3 = 0;
  uint64_t oldest3 = 0;
  for (size_t i = 0; i < 3; ++i) {
    newest3 += remb_window_.Back(i);
    oldest3 += remb_window_.Values()[i];
  }
  if (oldest3 == 0 || remb_window_.Oldest() == 0) return false;
  return static_cast<double>(newest3) / static_cast<double>(oldest3) > remb_factor_ &&
         static_cast<float>(remb_window_.Newest() / remb_window_.Oldest()) > remb_factor_;
}

float QumoQosStragySmooth::minElasticity() const {
  // 0 until five results exist, so that a few early samples cannot raise the elasticity signal.
  if (elasticities_.Count() < 5) return 0;
  float v = elasticities_.Back(0);
  for (size_t i = 1; i < 5; ++i) v = std::min(v, elasticities_.Back(i));
  return v;
}

float QumoQosStragySmooth::computeElasticity() const {
  if (samples_.Count() < 4) return 0;
  // Pairs sort by loss first, so the last is the sample with the highest loss. It is compared with
  // the lowest-loss sample above 1 % that had a smaller, nonzero send rate. From 2 % at 500000 to
  // 6 % at 1000000 the loss tripled while the rate doubled, giving 1.5.
  std::vector<std::pair<float, float>> sorted(samples_.Values().begin(), samples_.Values().end());
  std::sort(sorted.begin(), sorted.end());
  const auto& top = sorted.back();
  if (top.first <= 1.0f) return 0;
  for (const auto& s : sorted) {
    if (s.first > 1.0f && s.second < top.second && s.second > 0) {
      return (top.first / s.first) / (top.second / s.second);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// One step

void QumoQosStragySmooth::UpdateEstimate(int64_t now) {
  step_now_ = false;
  // The first step has no predecessor and reports a span of 0.
  step_span_ms_ = last_step_ms_ != 0 ? now - last_step_ms_ : 0;
  last_step_ms_ = now;
  // Congestion is judged before statisticsIntake() adds this heartbeat to the windows. The RTT
  // baseline, step size and parity level follow, because adjustNetLimit() reads the baseline and
  // step, and the audio and video decisions come last so that they use the new limit.
  judgeCongestion();
  statisticsIntake();
  updateRtt();
  updateStep();
  // The level and, below, the limit are saved before they change so that the hold and probe that
  // follow can compare old with new.
  const int32_t fec0 = fec_level_;
  updateFecLevel();
  holdFirstStep();
  holdParityRise(fec0);
  const uint32_t limit0 = network_limit_;
  adjustNetLimit(now);
  probeAfterCongestion(now, limit0);
  updateArqBudget();
  if (audioOnly()) {
    audioOnlyDecision();
  } else {
    audioDecision();
  }
  const uint32_t m = videoBitrate(videoBudget());
  // Loss that grows more than twice as fast as the send rate shows that sending more costs more
  // than it brings; the flag also keeps adjustNetLimit() from marking the limit as reached.
  if (elasticity_ > 2.0f) {
    elastic_flag_ = true;
    limit_reached_ = false;
  }
  // An average above one second lifts the minimum step size and stops the enlarged increments,
  // while the estimate needs a margin of at least 2.
  if (rttAverage(3) >= 1001) {
    high_rtt_mode_ = true;
    remb_factor_ = std::max(remb_factor_, 2.0f);
  }
  streamDecisions(m);
  updateFps(now);
  updateHeadroom();
  stepped_limit_ = network_limit_;
}

uint32_t QumoQosStragySmooth::getUpdateInterval(uint32_t loss, int32_t, int64_t rtt, int32_t,
                                                int64_t) {
  if (step_now_) return 0;
  // Until the first step the sender runs at the configured rate with no
  // parity: on a lossy path every frame then waits for resends, and the
  // next reply may be seconds away when the path loses heartbeats too.
  if (send_rate_.Count() == 0 && loss >= kSmoothEarlyStepLoss) return 0;
  // Without a lowest path RTT no queue can be computed, so the ordinary interval applies.
  if (path_rtt_.Empty() || rtt <= 0) return kUpdateIntervalMs;
  const int64_t queue = rtt - QumoQosStragySmoothLowest(path_rtt_);
  // The share of the sent rate the path's own loss should leave: at a random loss of 20, 1000000
  // sent should give about 800000. The cap at 100 keeps it from going negative.
  const double kept = 1.0 - std::min(random_loss_, 100u) / 100.0;
  const bool shortfall = remb_ != 0 && remb_ < heartbeat_send_ * kept * kSmoothCongestionShortfall;
  // Until the first steps have held the sender to the path a long queue is
  // its start rate's own, whatever the loss: on a path that loses in bursts
  // the first heartbeat's loss can stand far above the path's, and the
  // shortfall judged against it hides the overflow.
  const bool starting = send_rate_.Count() < 2 && queue >= kSmoothLongQueueMs;
  const bool congested =
      starting ||
      (queue >= kSmoothCongestionQueueMs && loss >= random_loss_ + kSmoothCongestionExcessLoss) ||
      (queue >= kSmoothLongQueueMs && shortfall);
  return congested ? kSmoothCongestionIntervalMs : kUpdateIntervalMs;
}

uint32_t QumoQosStragySmooth::lowestLimit() const {
  // With a base of 491520 the second form gives 294912 plus the margin; scene 2 uses it even when
  // an encoder minimum is set.
  return (scene_ != 2 && enc_min_bitrate_ != 0)
             ? enc_min_bitrate_ + kFloorMargin
             : QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6) + kFloorMargin;
}

void QumoQosStragySmooth::statisticsIntake() {
  // Limited to 255 because the window holds bytes: a larger value would wrap and could pass for a
  // low loss.
  const uint8_t loss = static_cast<uint8_t>(std::min<uint32_t>(loss_, 255));
  loss_jump_ = false;
  // The jump is measured against the three losses before this one, so it must be computed before
  // Add() or the new value would raise its own mean. After 1, 2 and 3, a loss of 4 is enough if
  // the last five are unsettled.
  if (loss_window_.Count() >= 3) {
    double m = 0;
    double s = 0;
    loss_window_.MeanAndDeviation(3, &m, &s);
    loss_jump_ = loss >= m + 2 && !lossStable(5);
  }
  loss_window_.Add(loss);

  const int32_t rtt = static_cast<int32_t>(rtt_);
  rtt_jump_ = false;
  if (recent_rtt_.Count() >= 4) {
    double m = 0;
    double s = 0;
    recent_rtt_.MeanAndDeviation(4, &m, &s);
    const int32_t base = baseline();
    // Either the RTT leaves an already restless window by 20 ms, or it stands more than 150 ms
    // above a known baseline: with 40 ms, 191 is a jump and 190 is not.
    rtt_jump_ = (rtt >= m + 20 && s > 50) || (base != 0 && rtt > base + 150);
  }
  recent_rtt_.Add(rtt);

  loss_filter_.Update(static_cast<float>(loss_));
  send_filter_.Update(static_cast<float>(report_.send_bitrate));

  // Elasticity is sampled on every fourth step from the filtered values, to compare lasting states
  // instead of single heartbeats.
  if (++sample_count_ >= 4) {
    if (send_filter_.x > 0) samples_.Add({loss_filter_.x, send_filter_.x});
    elasticity_ = computeElasticity();
    elasticities_.Add(elasticity_);
    sample_count_ = 0;
  }

  send_rate_.Add(report_.send_bitrate);
  // The send rate is added first, so the estimate of the first heartbeat is left out of the
  // window.
  if (remb_ != 0 && send_rate_.Count() >= 2) remb_window_.Add(remb_);
  most_received_ = std::max(most_received_, remb_);
}

void QumoQosStragySmooth::updateRtt() {
  const uint32_t send = report_.send_bitrate;
  const bool gate = AtLeast(
      remb_window_, 5,
      QumoQosStragySmoothTruncate<uint32_t>(static_cast<float>(std::max(network_limit_, send)) * remb_factor_));
  // A loss-free RTT at the full target bitrate shows the path's own delay under load and feeds the
  // baseline; at lower rates only a value below the present baseline does.
  if (loss_window_.Newest() == 0 && rtt_ != 0 && set_history_.Newest() == target_bitrate_) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
  } else if (rtt_ < baseline()) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
  }
  const int32_t average = rttAverage(0);
  // A steady average 50 ms above the baseline means that the path itself became longer. The old
  // values are dropped, or every later RTT would look like a queue; three steady samples suffice
  // when the estimate covers the traffic, otherwise five are needed.
  if (average > baseline() + 50 && ((gate && rttStable(3, 0)) || rttStable(5, 0))) {
    low_rtt_.Clear();
    ZOC_LOGI("Qos: clear low rtt, now averagertt is: %d", average);
  }
}

void QumoQosStragySmooth::updateStep() {
  const uint32_t v = report_.video_bitrate;
  // With a target of 1000000 and a limit above 2000000 the cap is 2000000: video over 750000 gives
  // a step of 100000 (80000 in scene 1), less video gives 125000 (100000).
  const uint32_t cap = std::min(2 * target_bitrate_, network_limit_);
  uint32_t divisor = 0;
  if (v > target_bitrate_ * 3 / 4 && !video_short_) {
    divisor = scene_ == 1 ? 25 : 20;
  } else {
    divisor = scene_ == 1 ? 20 : 16;
  }
  step_ = cap / divisor;
  if (!high_rtt_mode_) step_ = std::max(step_, kQumoQosStragySmoothMinStep);
}

void QumoQosStragySmooth::adjustNetLimit(int64_t now) {
  const uint32_t limit0 = network_limit_;
  uint32_t limit = network_limit_;
  const bool remb_usable = (net_type_ == 1 || net_type_ == 5) && !remb_disabled_;
  const uint32_t t = static_cast<uint32_t>(GetIntValue(kNetTypeKey));
  const uint32_t send = report_.send_bitrate;
  const int64_t rtt = rtt_;

  // 1. Network type.
  if (t == 1 || t == 5) {
    if (t != net_type_) {
      remb_disabled_ = false;
      remb_factor_ = scene_ == 2 ? 1.2f : 1.25f;
      remb_reopen_s_ = 30;
    }
  } else {
    // On type 2 the estimate is left as it was unless the last three losses are 60 or more or the
    // RTT has stayed above 300 ms; on the remaining types it is switched off.
    if (!(t == 2 && !R(3, 60, 100) && !(minRtt(3) >= 301))) {
      remb_disabled_ = true;
      factor_tick_ = now;
    }
    if (t == 2) {
      remb_factor_ = std::max(remb_factor_, 2.0f);
    } else if (t != net_type_) {
      // Applied only on the step that sees the change, so the limit may grow again afterwards.
      limit = std::min(limit, kUnreachableLimit);
    }
  }
  if (t != net_type_) {
    net_type_ = t;
    net_type_tick_ = now;
  }

  // 2. The server estimate stops counting on a path it plainly misjudges.
  const int32_t min5 = minRtt(5);
  // The lighter the loss, the longer the RTT must be: 50 % needs over 300 ms, 40 % over 350 and 30
  // % over 400. The estimate is left alone for five seconds after a network change and while it is
  // falling itself.
  if (min5 > 1500 || R(5, 60, 100) || (R(5, 50, 100) && min5 > 300) ||
      (R(5, 40, 100) && min5 > 350) || (R(5, 30, 100) && min5 > 400) ||
      (R(5, 30, 100) && elasticity_ > 1.3f)) {
    if (net_type_tick_ + 5000 < now && !rembDrop()) {
      remb_disabled_ = true;
      factor_tick_ = now;
    }
  }

  // The limit is stored first so that the cut starts from the network-type cap above; returning
  // here keeps the ordinary rules from adjusting it a second time.
  if (congested_) {
    network_limit_ = limit;
    cutForCongestion(now);
    return;
  }

  // 3. Decrease signals.
  const int32_t base = baseline();
  const int64_t d = remb_usable ? 150 : 180;
  const uint32_t media = report_.audio_media_rate + report_.video_media_rate;
  // s2 to s5 decide below whether the step counts as a decrease signal; s1 only helps to widen the
  // margin and is logged, and s6 is only logged.
  const bool s1 = (remb_usable || media >= 204800) && R(3, 5, 100) &&
                  !rttStable(3, remb_usable ? 0 : 2) && last_dec_tick_ + 3500 < now;
  const bool s2 = media >= 204800 && send_rate_.Count() >= 3 && loss_ > lossMean(5) + 5;
  const bool s3 = loss_jump_ && rtt_jump_;
  // Both the average and the newest RTT must be high, so neither a single spike nor a queue
  // already drained counts. With a baseline of 40 and d = 180 both must exceed 220 ms.
  const bool s4 = rttAverage(3) > base + d && rtt > base + d;
  const bool s5 = last_inc_tick_ + 3500 > now && !rttStable(3, remb_usable ? 1 : 0);
  const bool s6 = (minElasticity() > 1.5f || elastic_flag_) && R(5, 60, 100);
  const uint32_t remb_min = rembMin();
  auto scaled = [](uint32_t v, float f) { return QumoQosStragySmoothTruncate<uint32_t>(static_cast<float>(v) * f); };

  // 4. A path that keeps signalling while the estimate covers it needs a
  // wider margin.
  if (int(s1) + int(s2) + int(s3) + int(s4) >= 3 &&
      AtLeast(remb_window_, 0, scaled(std::max(limit, send), remb_factor_)) && !rembDrop() &&
      net_type_tick_ + 5000 < now && factor_tick_ + 10000 < now && remb_factor_ < 1.5f) {
    // Grows by 0.2 at most once in ten seconds: 1.25 becomes 1.45, then 1.5.
    remb_factor_ = std::min(remb_factor_ + 0.2f, 1.5f);
    factor_tick_ = now;
  }

  // 5. Fast cut in the first steps.
  if (send_rate_.Count() <= 3 && remb_min > 256000 && loss_ >= 11 && rtt >= 151 &&
      !remb_disabled_) {
    const uint32_t by_remb =
        remb_usable ? remb_min : QumoQosStragySmoothTruncate<uint32_t>(static_cast<float>(remb_min) / remb_factor_);
    network_limit_ = std::min(limit - step_, by_remb);
    last_dec_tick_ = now;
    ZOC_LOGI("Qos: dec network_limit:[%u] rtt:[%u] send_all:[%u] remb:[%u]", network_limit_,
             static_cast<uint32_t>(rtt), send, remb_min);
    return;
  }

  // 6.
  const bool covers = AtLeast(remb_window_, 0, scaled(std::max(limit, send), remb_factor_)) &&
                      !remb_disabled_ && send_rate_.Count() > 2;
  // Calm lets the limit grow without an estimate: settled loss, and an RTT that is steady, near
  // the baseline and low against its own average.
  const bool calm = lossStable(3) && rtt < base + (remb_usable ? 50 : 80) &&
                    rttWellBelow(3, rtt) && rttStable(3, 0);

  // 7.
  if (int(s2) + int(s3) + int(s4) + int(s5) == 0) {
    // With no sign for or against, the limit is held; only the network-type cap can have lowered
    // it.
    if (!(covers || calm)) {
      network_limit_ = limit;
      reopenRemb(now, limit, remb_usable);
      return;
    }
    // 9. Increase.
    if (last_dec_signal_tick_ + 2500 < now) {
      uint32_t inc = step_;
      const float factor = remb_factor_;
      const double half_remb = remb_min / (2.0 * factor);
      if ((R(5, 10, 100) || scene_ == 2) && !high_rtt_mode_) {
        // Scene 2 and a path with lasting loss climb in larger steps, doubled when even half the
        // scaled estimate lies more than two increments above the limit.
        inc = std::max(step_, 51200u);
        if (covers && half_remb > static_cast<double>(limit) + 2.0 * inc) inc *= 2;
      }
      if (calm && (last_dec_tick_ + 5000 < now || dec_count_ <= 1) &&
          last_inc_tick_ + 2500 < now) {
        const bool flag = factor_tick_ + int64_t{remb_reopen_s_} * 1000 < now
                              ? AtLeast(remb_window_, 0, scaled(limit, std::min(factor, 2.0f)))
                              : false;
        const uint32_t reserve = arq_budget_ > 204800 ? arq_budget_ / 2 : 102400;
        // Without the estimate's support only two thirds are added: 60000 becomes 40000.
        const uint32_t add = covers ? inc : QumoQosStragySmoothTruncate<uint32_t>(inc / 1.5);
        bool any_headroom = false;
        for (uint8_t h : headroom_.Values()) any_headroom = any_headroom || h != 0;
        // The limit grows once the last three send rates have filled it. Otherwise the estimate
        // must allow it and the limit must lie within the reserve of what is sent: at 900000 sent
        // and a reserve of 102400, below 1002400, so it cannot run away from an idle sender.
        if (AtLeast(send_rate_, 3, limit)) {
          limit += add;
        } else if (((any_headroom && (flag || std::max(send, limit) < remb_min)) ||
                    (!any_headroom && flag)) &&
                   limit < send + reserve) {
          limit += add;
        }
        if (covers && half_remb > static_cast<double>(limit) + inc) limit += inc;
      } else if (covers && last_inc_tick_ + 2500 < now) {
        const double by_remb = remb_min / static_cast<double>(factor);
        // The full target is already being set and the limit is more than three times as large, so
        // further growth would gain nothing.
        if (set_history_.Newest() >= target_bitrate_ && limit > 3 * target_bitrate_ &&
            !elastic_flag_) {
          limit_reached_ = true;
        } else if (half_remb > static_cast<double>(limit) + 2.0 * inc) {
          limit += 2 * inc;
        } else if (by_remb > limit) {
          // The estimate caps the increase: a limit of 1000000 plus 100000 stops at 1050000 if
          // that is the scaled estimate.
          limit = std::max(limit, std::min(limit + inc, QumoQosStragySmoothTruncate<uint32_t>(by_remb)));
        }
      }
      if (video_capped_ && !elastic_flag_) limit_reached_ = true;
      if (limit > limit0) {
        ZOC_LOGI("Qos: inc network_limit:[%u] rtt:[%d] remb:[%u] disable remb:[%d], net:[%d]",
                 limit, static_cast<int32_t>(rtt), remb_min, remb_disabled_ ? 1 : 0, net_type_);
        last_inc_tick_ = now;
      }
    }
    network_limit_ = limit;
    reopenRemb(now, limit, remb_usable);
    return;
  }

  // Noted even if the estimate then prevents the cut, so increases wait 2.5 seconds after any
  // signal.
  last_dec_signal_tick_ = now;
  ZOC_LOGI("Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d]", (s1 && !covers) ? 1 : 0,
           s2 ? 1 : 0, s3 ? 1 : 0, s4 ? 1 : 0, s5 ? 1 : 0, s6 ? 1 : 0);
  // The second condition also keeps limit - step_ from wrapping below zero.
  if (!covers && limit > step_) {
    // 8. Decrease.
    ZOC_LOGI(
        "Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d] disable remb: [%d], "
        "limit_rate:[%lf], net:[%d]",
        s1 ? 1 : 0, s2 ? 1 : 0, s3 ? 1 : 0, s4 ? 1 : 0, s5 ? 1 : 0, s6 ? 1 : 0,
        remb_disabled_ ? 1 : 0, static_cast<double>(remb_factor_), net_type_);
    const uint32_t floor = lowestLimit();
    const double lf = lossFraction(2);
    // A loss of 20 % keeps 0.9 of the rate; above 30 % a third is taken off instead of half, so 60
    // % keeps 0.8.
    const double rate = 1 - (lf > 0.3 ? lf / 3 : lf / 2);
    if (last_inc_tick_ + 3500 > now) {
      // Just after an increase only that increase is taken back.
      limit = limit - step_;
      // Puts the increase outside the 3.5 second window, so the next signal makes a proportional
      // cut instead of taking the same increase back twice.
      last_inc_tick_ = now - 4000;
    } else if (last_dec_tick_ + 2500 < now) {
      // A sender that really used the path is cut from the smaller of rate and limit. One that
      // sent little is cut from the larger, or its idle rate would drag the limit down.
      const uint32_t base_rate = AtLeast(send_rate_, 2, std::min(target_bitrate_, 307200u))
                                     ? std::min(send, limit0)
                                     : std::max(send, limit0);
      // With a limit of 2000000, a step of 100000, a base rate of 1500000 and a rate of 0.9 the
      // result is 1350000; the cut is never smaller than one step.
      limit = std::min(limit - step_, QumoQosStragySmoothTruncate<uint32_t>(rate * base_rate));
      if (AtLeast(remb_window_, 0, 256000)) {
        const double e = lf > 0.0109375 ? lf / 2 : lf / 1.5;
        const uint32_t by_remb = QumoQosStragySmoothTruncate<uint32_t>(
            static_cast<float>(remb_min) / std::min(remb_factor_, 2.0f));
        // The estimate can only tighten the cut, not soften it.
        limit = std::min(limit, std::max(QumoQosStragySmoothTruncate<uint32_t>(base_rate * (1 - e)), by_remb));
      }
    }
    // Over three seconds of RTT with hardly any loss points to a deep queue. A base of 491520 then
    // caps the limit at 397312.
    if (lf < 0.05 && minRtt(4) > 3000) {
      limit = std::min(limit, QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6) + 102400);
    }
    // The floor comes last so that it holds against each rule above. If it lifts the limit back to
    // its old value, no cut is recorded.
    limit = std::max(limit, floor);
    if (rtt < base + 150) ZOC_LOGI("Qos: restrict high rtt [%u]", static_cast<uint32_t>(rtt));
    if (limit < limit0) {
      ZOC_LOGI("Qos: dec network_limit:[%u] rtt:[%u] send_all:[%u] rate:[%lf] remb:[%u]", limit,
               static_cast<uint32_t>(rtt), send, rate, remb_min);
      last_dec_tick_ = now;
      // From the second cut on, a new target or scene no longer resets a limit that lies below
      // twice the target.
      ++dec_count_;
    }
    limit_reached_ = false;
  }
  network_limit_ = limit;
  reopenRemb(now, limit, remb_usable);
}

}  // namespace zomirel
