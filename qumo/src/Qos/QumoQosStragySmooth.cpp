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

namespace zomirel {
namespace {

constexpr uint32_t kQumoQosStragySmoothMinStep = 30720;
constexpr uint32_t kLimitHeadroom = 512000;
constexpr uint32_t kMutedAudioBitrate = 4096;
constexpr uint32_t kMutedAudioBudget = 22528;
constexpr uint32_t kFloorMargin = 40960;
constexpr uint32_t kUnreachableLimit = 819200;
// A heartbeat this much slower than the path's own RTT waited in a queue.
// One such heartbeat may have sat behind a key frame; two in a row, or one
// with loss or a receive shortfall beside it, mean the queue stands.
constexpr int32_t kSmoothCongestionQueueMs = 80;
// Loss above the path's random loss by this much came from the queue.
constexpr uint32_t kSmoothCongestionExcessLoss = 5;
// The server receiving less than this share of what the path's random loss
// leaves of the send rate.
constexpr double kSmoothCongestionShortfall = 0.9;
// Under congestion the limit goes this far below what the server received,
// so that the queue drains.
constexpr double kSmoothCongestionMargin = 0.85;
constexpr uint32_t kSmoothCongestionMinLimit = 65536;
// Above this the loss is not taken as the path's own when sizing the link.
constexpr uint32_t kSmoothMaxRandomLoss = 50;
// After a congestion the limit climbs back by this share of the rate the
// link carried then, per step; once it has run calm above that rate for
// kSmoothProbeCalmSteps the link has grown and the limit grows by a factor,
// on a loss-free path once more for each further calm step (up to
// kSmoothProbeGrowthTimes).
constexpr double kSmoothProbeNearShare = 0.05;
constexpr double kSmoothProbeFarOver = 1.05;
constexpr uint32_t kSmoothProbeCalmSteps = 3;
constexpr double kSmoothProbeGrowth = 1.3;
constexpr uint32_t kSmoothProbeGrowthTimes = 3;
// On a lossy path: a heartbeat this close to the path's own RTT found the
// queue drained; the limit then returns to this share of the link and
// climbs past it by the smaller share per step.
constexpr int32_t kSmoothProbeDrainedMs = 20;
constexpr double kSmoothProbeReturnShare = 0.9;
constexpr double kSmoothProbeCreepShare = 0.01;
// On a lossy path a heartbeat this close to the path's own RTT found no
// queue at all. Steps in a row whose heartbeats found none, with the sender
// using its limit, show the link widened again: the limit then grows by the
// factors below, the next at each further such step, but at most half the
// way to the most the link passed in this call. Far below that (under the
// share given of it) fewer such steps show it.
constexpr int32_t kSmoothProbeClearMs = 10;
constexpr uint32_t kSmoothProbeClearSteps = 5;
constexpr uint32_t kSmoothProbeClearStepsFar = 3;
constexpr double kSmoothProbeFarShare = 0.5;
constexpr double kSmoothProbeRegrowth[] = {1.3, 1.7, 2.0};
// Within this share of the most the link passed the limit is back at it,
// and probes past it as past a link just found.
constexpr double kSmoothProbeNearPeak = 0.95;
// On a lossy path the server receiving this far above the narrow link the
// limit regrows from shows the link widened.
constexpr double kSmoothProbeWidenedOver = 1.5;
// On a lossy path a queue this long on two heartbeats in a row, with the
// limit at the link, is the sender's own: what the server receives then is
// what the link passes, and the limit goes back under it.
constexpr int32_t kSmoothProbeStandingMs = 25;
// What the sender puts on the path over its limit, as a running mean (at
// most this much over).
constexpr double kSmoothProbeMaxOverLimit = 1.3;
constexpr double kSmoothProbeOverWeight = 0.25;
// A path's own loss from which the video keeps its parity below its floor.
constexpr uint32_t kSmoothParityLoss = 5;
// A path's own loss from which the call's first heartbeat with figures
// runs the first step at once: below it resends alone keep the frames
// whole until the usual interval has passed.
constexpr uint32_t kSmoothEarlyStepLoss = 15;
// A limit this far above what the sender sends has not held it back yet.
constexpr double kSmoothUnfoundLimitOver = 1.3;
// Step interval when a heartbeat shows congestion.
constexpr uint32_t kSmoothCongestionIntervalMs = 300;
// Under congestion resends get at most this share of the cut limit.
constexpr double kSmoothCongestionResendShare = 0.25;
// Heartbeats lost in a row are taken as a bottleneck's drops once the path's
// own loss would lose that many no more often than this (three at 10 %,
// five at 20 %).
constexpr double kSmoothSilenceChance = 0.01;
// A reply without a queue after such a cut puts back what was cut, unless
// the server received less than this share of what the path's own loss
// leaves of what was sent before it (its estimate lags, by a tenth or two).
constexpr double kSmoothSilenceReceivedShare = 0.6;
// The room core's heartbeat period: on a path whose own round trip is long
// against it, the latest heartbeats are still on their way at a tick.
constexpr int64_t kSmoothHeartbeatPeriodMs = 500;
// The service asking for this much more of the media sent than the path's
// own loss takes: the up path is dropping most of what is sent, and a
// heartbeat missing beside it is the same overflow's. Below kSmoothAskedMinSent
// packets sent since the last tick the share says nothing.
constexpr uint32_t kSmoothAskedExcess = 25;
constexpr uint32_t kSmoothAskedMinSent = 20;
// A frame's parity repairs as many losses as it has parity packets,
// wherever they fall, so a path that loses packets in runs (a radio fade, a
// full queue upstream) beats the level its loss rate gives: every run
// longer than a frame's parity costs a resend round trip. With the up
// path's losses this long in a row on average (independent loss of 30 %
// makes 1.4), over at least this many runs, the level is raised by
// kSmoothBurstLevelStep, to at most kSmoothBurstMaxLevel.
constexpr double kSmoothBurstRun = 2.0;
constexpr uint32_t kSmoothBurstMinRuns = 8;
constexpr int32_t kSmoothBurstLevelStep = 2;
constexpr int32_t kSmoothBurstMaxLevel = 3;

template <typename T>
T QumoQosStragySmoothTruncate(double v) {
  return v <= 0 ? T{} : static_cast<T>(v);
}

int32_t QumoQosStragySmoothLowest(const SlidingWindow<int32_t>& w) {
  return w.Empty() ? 0 : *std::min_element(w.Values().begin(), w.Values().end());
}

}  // namespace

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
  if (old != 0 && !video_short_ && (network_limit_ >= 2 * old || dec_count_ < 2)) {
    network_limit_ = 2 * bps + kLimitHeadroom;
  }
  QumoQosStragy::setTargetBitrate(bps);
  updateBounds();
  ZOC_LOGI("Qos: setTargetBitrate [%u]", bps);
}

void QumoQosStragySmooth::setTargetResolution(uint32_t width, uint32_t height) {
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
  if (state.tick == 0 || state.tick + 30000 <= zof_gettickcount()) return;
  network_limit_ = state.network_limit;
  dec_count_ = state.dec_count;
  if (scene_ == 2) fps_ = static_cast<int32_t>(state.fps);
}

void QumoQosStragySmooth::applyLimitRule() {
  if ((network_limit_ >= 2 * target_bitrate_ || dec_count_ <= 1) && !video_short_) {
    network_limit_ =
        std::max(small_bitrate_ + 2 * target_bitrate_ + kLimitHeadroom, network_limit_);
  }
}

void QumoQosStragySmooth::setScene(uint32_t scene) {
  scene_ = scene;
  if (remb_factor_ < 2.0f) remb_factor_ = scene == 2 ? 1.2f : 1.25f;
  applyLimitRule();
}

void QumoQosStragySmooth::setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) {
  stream_bitrates_ = kbps_by_type;
  uint32_t sum = 0;
  for (const auto& [type, kbps] : kbps_by_type) sum += kbps;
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
  enc_min_bitrate_ = std::min(min, max);
}

void QumoQosStragySmooth::muteLocalAudio(bool muted) {
  ZOC_LOGI("Qos: muteLocalAudio [%d]", muted ? 1 : 0);
  if (muted == audio_muted_) return;
  audio_muted_ = muted;
  decide();
}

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

bool QumoQosStragySmooth::onRpsChanged(bool enabled) {
  if (enabled == rps_enabled_) return false;
  ZOC_LOGI("Qos: onRpsChanged [%d][%d]", rps_enabled_ ? 1 : 0, enabled ? 1 : 0);
  rps_enabled_ = enabled;
  updateBounds();
  return true;
}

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
  if (count <= 2 && count < n) return false;
  const size_t k = std::min(n, count);
  for (size_t i = 0; i < k; ++i) {
    const uint32_t v = loss_window_.Back(i);
    if (v < lo || v > hi) return false;
  }
  return true;
}

bool QumoQosStragySmooth::AllAtMost(size_t n, uint32_t x) const {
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
  if (!lossStable(5)) m += 2;
  return static_cast<uint32_t>(m);
}

int32_t QumoQosStragySmooth::minRtt(size_t n) const {
  if (n < 1 || recent_rtt_.Count() < n) return 0;
  int32_t v = recent_rtt_.Oldest();
  for (size_t i = 0; i < n; ++i) v = std::min(v, recent_rtt_.Back(i));
  return v;
}

bool QumoQosStragySmooth::rttStable(size_t n, int mode) const {
  const size_t count = recent_rtt_.Count();
  if (n < 2 || count < 2) return true;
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
  const double limit = mode == 1 ? 20.0 : (mode == 2 ? 40.0 : 30.0);
  return s < limit;
}

bool QumoQosStragySmooth::rttWellBelow(size_t n, int64_t rtt) const {
  if (n == 0 || recent_rtt_.Empty()) return true;
  const size_t k = std::min(n, recent_rtt_.Count());
  int64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += recent_rtt_.Back(i);
  const int64_t a = sum / static_cast<int64_t>(k);
  if (a >= 201) return rtt < a / 2;
  if (rtt < 3 * a / 4) return true;
  return rtt <= a && rtt < 50;
}

uint32_t QumoQosStragySmooth::rembMin() const {
  if (remb_window_.Empty()) return 0;
  return *std::min_element(remb_window_.Values().begin(), remb_window_.Values().end());
}

bool QumoQosStragySmooth::rembDrop() const {
  if (remb_window_.Count() < 2 || remb_window_.Newest() == 0) return false;
  return static_cast<float>(remb_window_.Oldest() / remb_window_.Newest()) > remb_factor_;
}

bool QumoQosStragySmooth::rembRise() const {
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
  if (elasticities_.Count() < 5) return 0;
  float v = elasticities_.Back(0);
  for (size_t i = 1; i < 5; ++i) v = std::min(v, elasticities_.Back(i));
  return v;
}

float QumoQosStragySmooth::computeElasticity() const {
  if (samples_.Count() < 4) return 0;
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
  step_span_ms_ = last_step_ms_ != 0 ? now - last_step_ms_ : 0;
  last_step_ms_ = now;
  judgeCongestion();
  statisticsIntake();
  updateRtt();
  updateStep();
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
  if (elasticity_ > 2.0f) {
    elastic_flag_ = true;
    limit_reached_ = false;
  }
  if (rttAverage(3) >= 1001) {
    high_rtt_mode_ = true;
    remb_factor_ = std::max(remb_factor_, 2.0f);
  }
  streamDecisions(m);
  updateFps(now);
  updateHeadroom();
}

uint32_t QumoQosStragySmooth::getUpdateInterval(uint32_t loss, int32_t, int64_t rtt, int32_t,
                                                int64_t) {
  if (step_now_) return 0;
  // Until the first step the sender runs at the configured rate with no
  // parity: on a lossy path every frame then waits for resends, and the
  // next reply may be seconds away when the path loses heartbeats too.
  if (send_rate_.Count() == 0 && loss >= kSmoothEarlyStepLoss) return 0;
  if (path_rtt_.Empty() || rtt <= 0) return kUpdateIntervalMs;
  const int64_t queue = rtt - QumoQosStragySmoothLowest(path_rtt_);
  const bool congested =
      queue >= kSmoothCongestionQueueMs && loss >= random_loss_ + kSmoothCongestionExcessLoss;
  return congested ? kSmoothCongestionIntervalMs : kUpdateIntervalMs;
}

void QumoQosStragySmooth::holdFirstStep() {
  // The first step on a lossy path adds parity for the loss: taken on top of
  // the start rate it would send far more than the path has yet carried.
  // It is held to what the sender sends now, parity and resends included.
  if (send_rate_.Count() != 1 || loss_ < kSmoothEarlyStepLoss || report_.send_bitrate == 0) return;
  network_limit_ = std::max(std::min(network_limit_, report_.send_bitrate), lowestLimit());
}

void QumoQosStragySmooth::holdParityRise(int32_t previous_level) {
  // A limit far above what the sender sends, with no congestion or decrease
  // in the call yet, was never found on this path: parity added for a loss
  // on top of the rate that runs now could send half as much again into a
  // link that already carries all it can. What rises comes out of the video
  // instead, held to what the path carried (what reached the server, less
  // the path's own loss); the limit grows from there as after any other step.
  const uint32_t send = report_.send_bitrate;
  if (fec_level_ <= previous_level || loss_ < kSmoothParityLoss || send == 0 || peak_link_ != 0 ||
      dec_count_ != 0 || network_limit_ <= send * kSmoothUnfoundLimitOver) {
    return;
  }
  const double carried = remb_ != 0 ? std::min<double>(sentFor(remb_), send) : send;
  network_limit_ = std::max(QumoQosStragySmoothTruncate<uint32_t>(carried), lowestLimit());
  ZOC_LOGI("Qos: dec network_limit:[%u] parity level rises to %d, send:[%u] remb:[%u]",
           network_limit_, fec_level_, send, remb_);
}

uint32_t QumoQosStragySmooth::lowestLimit() const {
  return (scene_ != 2 && enc_min_bitrate_ != 0)
             ? enc_min_bitrate_ + kFloorMargin
             : QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6) + kFloorMargin;
}

void QumoQosStragySmooth::onIdleRtt(int64_t rtt) {
  // Without it the first samples may already carry the queue our own start
  // rate builds on a slower link, and that queue would pass for the path's.
  if (rtt > 0) path_rtt_.Add(static_cast<int32_t>(std::min<int64_t>(rtt, INT32_MAX)));
}

void QumoQosStragySmooth::onUpLinkAsks(uint32_t sent, uint32_t asked, uint32_t runs,
                                       uint32_t send_bps) {
  // More asked than sent: a flood of asks for what went before.
  asked_share_ = sent < kSmoothAskedMinSent
                     ? 0
                     : static_cast<uint32_t>(std::min<uint64_t>(uint64_t{asked} * 100 / sent, 100));
  ask_runs_.Add({asked, std::min(runs, asked)});
  // A heartbeat answered before the queue built gave the path's own loss;
  // without one, no loss a path keeps up under explains the share.
  const uint32_t explained =
      clean_loss_.Empty() ? kSmoothMaxRandomLoss : random_loss_ + kSmoothAskedExcess;
  if (send_rate_.Count() != 0 || start_overflow_ || asked_share_ <= explained || send_bps == 0) {
    return;
  }
  start_overflow_ = true;
  const double through = send_bps * (1.0 - asked_share_ / 100.0);
  network_limit_ = std::max(
      std::min(network_limit_, QumoQosStragySmoothTruncate<uint32_t>(through * kSmoothCongestionMargin)),
      lowestLimit());
  arq_budget_ = std::min(arq_budget_, QumoQosStragySmoothTruncate<uint32_t>(
                                          network_limit_ * kSmoothCongestionResendShare));
  ZOC_LOGI("Qos: dec network_limit:[%u] start overflows, asked:[%u] send:[%u]", network_limit_,
           asked_share_, send_bps);
  decide();
}

bool QumoQosStragySmooth::lossInRuns() const {
  uint64_t asked = 0;
  uint64_t runs = 0;
  for (const auto& [a, r] : ask_runs_.Values()) {
    asked += a;
    runs += r;
  }
  return runs >= kSmoothBurstMinRuns &&
         static_cast<double>(asked) >= kSmoothBurstRun * static_cast<double>(runs);
}

void QumoQosStragySmooth::onHeartBeatsUnanswered(uint32_t count) {
  if (silenced_ || count == 0 || send_rate_.Count() < 2 || report_.send_bitrate == 0) return;
  // Heartbeats sent within twice the path's own round trip may yet be
  // answered: they say nothing about the path until then.
  const int64_t in_flight = 2 * int64_t{QumoQosStragySmoothLowest(path_rtt_)} / kSmoothHeartbeatPeriodMs;
  if (count <= in_flight) return;
  count -= static_cast<uint32_t>(in_flight);
  // Either the heartbeat or its reply may drop, each at the path's own loss;
  // unless the media shows the path dropping far more than that. Until a
  // heartbeat has found no queue the path's own loss is unknown, and the
  // share asked stands in for it: a call that starts above its link would
  // otherwise take a single miss for an overflow. The asks are then the
  // estimate itself and cannot stand far above it.
  const uint32_t own = clean_loss_.Empty() ? asked_share_ : random_loss_;
  const double kept = 1.0 - std::min(own, kSmoothMaxRandomLoss) / 100.0;
  const bool overflowing = asked_share_ >= own + kSmoothAskedExcess;
  // The service asks only for gaps between packets it got: asks short of an
  // overflow show the media passing, and the heartbeats missing beside them
  // are the path's own loss however many in a row.
  if (!overflowing && asked_share_ != 0) return;
  if (!overflowing && std::pow(1.0 - kept * kept, count) > kSmoothSilenceChance) return;
  silenced_ = true;
  clear_steps_ = 0;
  silence_limit_ = network_limit_;
  silence_fec_ = fec_level_;
  silence_arq_ = arq_budget_;
  // The cut's budget is no history of what the encoder was given: kept, it
  // would hold the video at its floor after the limit is put back.
  silence_set_ = set_history_;
  network_limit_ = std::min(network_limit_, kSmoothCongestionMinLimit);
  // Resends of what the overflow dropped would join the same queue.
  arq_budget_ = std::min(arq_budget_, QumoQosStragySmoothTruncate<uint32_t>(
                                          network_limit_ * kSmoothCongestionResendShare));
  ZOC_LOGI("Qos: dec network_limit:[%u] heartbeats unanswered:[%u] random loss:[%u] asked:[%u]",
           network_limit_, count, random_loss_, asked_share_);
  decide();
}

void QumoQosStragySmooth::endSilence() {
  silenced_ = false;
  network_limit_ = std::max(network_limit_, silence_limit_);
  fec_level_ = silence_fec_;
  arq_budget_ = silence_arq_;
  set_history_ = silence_set_;
}

void QumoQosStragySmooth::onNetworkStatus(uint32_t loss, int32_t residual_loss, int64_t rtt,
                                          int32_t expected, int64_t now,
                                          const QosNetworkReport& report) {
  notePath(loss, rtt, expected);
  if (silenced_) {
    endSilence();
    const bool queued = rtt <= 0 || waitedInQueue(rtt);
    if (!queued && remb_ != 0 &&
        sentFor(remb_) < std::min(silence_limit_, report_.send_bitrate) * kSmoothSilenceReceivedShare) {
      // The cut drained the queue before this reply, but the server
      // received far less than was sent before it: the link narrowed, and
      // passes what the server received, whatever the loss it reports.
      cutForCongestion(now);
      decide();
    } else if (queued || loss >= random_loss_ + kSmoothCongestionExcessLoss) {
      // This heartbeat's step judges the congestion from the uncut limit.
      step_now_ = true;
    } else {
      ZOC_LOGI("Qos: inc network_limit:[%u] heartbeat answered without a queue", network_limit_);
      decide();
    }
  }
  QumoQosStragy::onNetworkStatus(loss, residual_loss, rtt, expected, now, report);
}

bool QumoQosStragySmooth::waitedInQueue(int64_t rtt) const {
  return rtt - QumoQosStragySmoothLowest(path_rtt_) >= kSmoothCongestionQueueMs / 2;
}

void QumoQosStragySmooth::notePath(uint32_t loss, int64_t rtt, int32_t expected) {
  if (rtt <= 0) return;
  path_rtt_.Add(static_cast<int32_t>(std::min<int64_t>(rtt, INT32_MAX)));
  // Drops at a queue come with its wait; a heartbeat that waited less than
  // this lost only what the path loses anyway. The heartbeats between steps
  // count too: from the call's first one on, before our start rate has
  // built a queue, they give the path's loss that a congested step must
  // not be mistaken for.
  if (expected <= 0 || waitedInQueue(rtt)) return;
  clean_loss_.Add({uint64_t{std::min(loss, 100u)} * static_cast<uint64_t>(expected),
                   static_cast<uint64_t>(expected)});
  uint64_t lost = 0;
  uint64_t sent = 0;
  for (const auto& [l, e] : clean_loss_.Values()) {
    lost += l;
    sent += e;
  }
  random_loss_ = static_cast<uint32_t>((lost + sent / 2) / sent);
}

void QumoQosStragySmooth::judgeCongestion() {
  const int64_t sample = rtt_sample_ > 0 ? rtt_sample_ : rtt_;
  const int32_t path = QumoQosStragySmoothLowest(path_rtt_);
  queue_ms_ = sample > 0 ? static_cast<int32_t>(sample) - path : 0;
  prev_queue_ms_ = prev_rtt_sample_ > 0 ? static_cast<int32_t>(prev_rtt_sample_) - path : 0;
  const uint32_t send = report_.send_bitrate;
  const double kept = 1.0 - std::min(random_loss_, 100u) / 100.0;
  const bool shortfall =
      remb_ != 0 && send != 0 && remb_ < send * kept * kSmoothCongestionShortfall;
  seen_loss_ = loss_;
  excess_loss_ = loss_ >= random_loss_ + kSmoothCongestionExcessLoss;
  // A server that received all that was sent saw no overflow, whatever the
  // RTT. A queue that stood through two heartbeats without loss yet is
  // taken as congestion only where the server's estimate says what the
  // bottleneck passes; without it the RTT rules below judge.
  const bool received_less = remb_ == 0 || remb_ < send;
  const bool standing = prev_queue_ms_ >= kSmoothCongestionQueueMs && remb_ != 0;
  // Until the first steps no decision has held the sender to the path: it
  // runs at the configured rate, and a queue then is its own, whatever
  // share of the loss the path's own loss explains.
  const bool starting = send_rate_.Count() < 2 && queue_ms_ >= kSmoothCongestionQueueMs / 2;
  congested_ = received_less && (starting || (queue_ms_ >= kSmoothCongestionQueueMs &&
                                              (shortfall || excess_loss_ || standing)));
  if (congested_) {
    // The loss beyond the path's own is the sender's excess dropped at the
    // queue: more parity, copies or resends for it would only add to it.
    // Parity for the path's own loss stays, inside the cut limit. Until a
    // heartbeat has found no queue that loss is unknown, and the share
    // asked again stands in for it.
    loss_ = std::min(loss_, clean_loss_.Empty() ? asked_share_ : random_loss_);
    ZOC_LOGI("Qos: congestion queue:[%d] loss:[%u] random loss:[%u] remb:[%u] send:[%u]",
             queue_ms_, seen_loss_, random_loss_, remb_, send);
  }
}

void QumoQosStragySmooth::statisticsIntake() {
  const uint8_t loss = static_cast<uint8_t>(std::min<uint32_t>(loss_, 255));
  loss_jump_ = false;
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
    rtt_jump_ = (rtt >= m + 20 && s > 50) || (base != 0 && rtt > base + 150);
  }
  recent_rtt_.Add(rtt);

  loss_filter_.Update(static_cast<float>(loss_));
  send_filter_.Update(static_cast<float>(report_.send_bitrate));

  if (++sample_count_ >= 4) {
    if (send_filter_.x > 0) samples_.Add({loss_filter_.x, send_filter_.x});
    elasticity_ = computeElasticity();
    elasticities_.Add(elasticity_);
    sample_count_ = 0;
  }

  send_rate_.Add(report_.send_bitrate);
  if (remb_ != 0 && send_rate_.Count() >= 2) remb_window_.Add(remb_);
}

void QumoQosStragySmooth::updateRtt() {
  const uint32_t send = report_.send_bitrate;
  const bool gate = AtLeast(
      remb_window_, 5,
      QumoQosStragySmoothTruncate<uint32_t>(static_cast<float>(std::max(network_limit_, send)) * remb_factor_));
  if (loss_window_.Newest() == 0 && rtt_ != 0 && set_history_.Newest() == target_bitrate_) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
  } else if (rtt_ < baseline()) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
  }
  const int32_t average = rttAverage(0);
  if (average > baseline() + 50 && ((gate && rttStable(3, 0)) || rttStable(5, 0))) {
    low_rtt_.Clear();
    ZOC_LOGI("Qos: clear low rtt, now averagertt is: %d", average);
  }
}

void QumoQosStragySmooth::updateStep() {
  const uint32_t v = report_.video_bitrate;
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

void QumoQosStragySmooth::updateFecLevel() {
  rps_mode_ = 0;
  int32_t l = fec_level_;
  const int32_t average = rttAverage(0);
  const bool hold = !limit_reached_ && rps_enabled_ && fps_ >= target_fps_;
  // A queue's RTT is the sender's own excess: protection does not grow
  // for it (the loss a congested step gives is already the path's own).
  auto bump = [&](int32_t ceiling, int32_t k) {
    if (!hold && !congested_ && l < ceiling && average >= k) l = std::min(l + 1, 8);
  };
  auto R2 = [&](uint32_t lo, uint32_t hi) { return R(2, lo, hi); };

  if (R2(44, 60) || (R2(44, 100) && l != 7 && l != 8)) {
    l = std::max(l, 6);
    if (AllAtLeast(2, 46)) l = 7;
    bump(7, 51);
  } else if (R2(35, 44) || (R2(35, 100) && l < 6)) {
    l = std::max(l, 5);
    if (AllAtLeast(2, 37)) l = 6;
    bump(6, 51);
  } else if (R2(27, 35) || (R2(27, 100) && l < 5)) {
    l = std::max(l, 4);
    if (AllAtLeast(2, 29)) l = 5;
    bump(5, 51);
  } else if (R2(21, 27) || (R2(21, 100) && l < 4)) {
    l = std::max(l, 3);
    if (AllAtLeast(2, 23)) l = 4;
    bump(4, 51);
  } else if (R2(15, 21) || (R2(15, 100) && l != 3)) {
    if (R2(15, 21)) {
      if ((l >= 4 && AllAtMost(4, 19)) || (l <= 2 && AllAtLeast(3, 17))) l = 3;
    } else if (l < 2) {
      l = 2;
    }
    bump(4, 51);
  } else if (R2(10, 15) || (R2(10, 100) && l != 2)) {
    if (R2(10, 20)) {
      if ((l >= 3 && AllAtMost(4, 15)) || (l <= 1 && AllAtLeast(3, 12))) l = 2;
    } else if (R2(10, 28)) {
      l = l == 4 ? 3 : 2;
    }
    bump(3, 51);
  } else if (R2(5, 10) || (R2(5, 100) && l != 1)) {
    if (R2(5, 10)) {
      if ((l >= 2 && AllAtMost(4, 9)) || (l == 0 && AllAtLeast(3, 6))) l = 1;
    } else if (R2(5, 20)) {
      if (l >= 3) {
        l = 2;
      } else if (l == 0) {
        l = 1;
      }
    }
    bump(2, 81);
  } else if (R2(0, 5)) {
    if (AllAtMost(5, 2) && rps_enabled_) {
      if (AllAtMost(10, 0) || average <= 49) {
        l = 0;
        rps_mode_ = 3;
      } else if (limit_reached_) {
        l = 1;
        rps_mode_ = 3;
      }
    } else if (l != 0) {
      if (AllAtMost(2, 3)) {
        l = 0;
      } else if (l >= 2) {
        l = 1;
      }
    }
    if (l == 0) {
      const bool quiet = R(10, 0, 0) && (average < 150 || high_rtt_mode_);
      if ((limit_reached_ && average > 79 && !quiet) ||
          ((!rps_enabled_ || lossFraction(5) > 0) && average >= 151)) {
        l = 1;
      }
    }
  } else if (send_rate_.Count() <= 2 && loss_ >= 5) {
    // A loss seen in the first steps sets a level at once.
    if (loss_ >= 26) {
      l = 4;
    } else if (loss_ >= 20) {
      l = 3;
    } else if (loss_ >= 13) {
      l = 2;
    } else {
      l = 1;
    }
  }
  if (lossInRuns()) {
    // The loss of one heartbeat swings far around the path's own there (a
    // run more or less): two quiet ones do not clear the parity while the
    // path's loss over many stays above the threshold.
    if (l == 0 && random_loss_ >= kSmoothParityLoss) l = 1;
    if (l > 0) l = std::max(l, std::min(l + kSmoothBurstLevelStep, kSmoothBurstMaxLevel));
  }
  fec_level_ = l;

  if (scene_ == 1) {
    if (rps_enabled_ && rps_mode_ == 0) rps_mode_ = 1;
  } else if (scene_ == 2 && rps_enabled_) {
    const bool at_target = fps_ == target_fps_ && limit_reached_;
    const bool a = R(3, 0, 30) && at_target;
    const bool b = R(3, 0, 5) && at_target;
    if ((a && (b || average < 60)) || (!a && b)) {
      rps_mode_ = 3;
    } else if (a) {
      rps_mode_ = 2;
    } else {
      rps_mode_ = 1;
    }
  }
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
    if (!(t == 2 && !R(3, 60, 100) && !(minRtt(3) >= 301))) {
      remb_disabled_ = true;
      factor_tick_ = now;
    }
    if (t == 2) {
      remb_factor_ = std::max(remb_factor_, 2.0f);
    } else if (t != net_type_) {
      limit = std::min(limit, kUnreachableLimit);
    }
  }
  if (t != net_type_) {
    net_type_ = t;
    net_type_tick_ = now;
  }

  // 2. The server estimate stops counting on a path it plainly misjudges.
  const int32_t min5 = minRtt(5);
  if (min5 > 1500 || R(5, 60, 100) || (R(5, 50, 100) && min5 > 300) ||
      (R(5, 40, 100) && min5 > 350) || (R(5, 30, 100) && min5 > 400) ||
      (R(5, 30, 100) && elasticity_ > 1.3f)) {
    if (net_type_tick_ + 5000 < now && !rembDrop()) {
      remb_disabled_ = true;
      factor_tick_ = now;
    }
  }

  if (congested_) {
    network_limit_ = limit;
    cutForCongestion(now);
    return;
  }

  // 3. Decrease signals.
  const int32_t base = baseline();
  const int64_t d = remb_usable ? 150 : 180;
  const uint32_t media = report_.audio_media_rate + report_.video_media_rate;
  const bool s1 = (remb_usable || media >= 204800) && R(3, 5, 100) &&
                  !rttStable(3, remb_usable ? 0 : 2) && last_dec_tick_ + 3500 < now;
  const bool s2 = media >= 204800 && send_rate_.Count() >= 3 && loss_ > lossMean(5) + 5;
  const bool s3 = loss_jump_ && rtt_jump_;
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
  const bool calm = lossStable(3) && rtt < base + (remb_usable ? 50 : 80) &&
                    rttWellBelow(3, rtt) && rttStable(3, 0);

  // 7.
  if (int(s2) + int(s3) + int(s4) + int(s5) == 0) {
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
        inc = std::max(step_, 51200u);
        if (covers && half_remb > static_cast<double>(limit) + 2.0 * inc) inc *= 2;
      }
      if (calm && (last_dec_tick_ + 5000 < now || dec_count_ <= 1) &&
          last_inc_tick_ + 2500 < now) {
        const bool flag = factor_tick_ + int64_t{remb_reopen_s_} * 1000 < now
                              ? AtLeast(remb_window_, 0, scaled(limit, std::min(factor, 2.0f)))
                              : false;
        const uint32_t reserve = arq_budget_ > 204800 ? arq_budget_ / 2 : 102400;
        const uint32_t add = covers ? inc : QumoQosStragySmoothTruncate<uint32_t>(inc / 1.5);
        bool any_headroom = false;
        for (uint8_t h : headroom_.Values()) any_headroom = any_headroom || h != 0;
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
        if (set_history_.Newest() >= target_bitrate_ && limit > 3 * target_bitrate_ &&
            !elastic_flag_) {
          limit_reached_ = true;
        } else if (half_remb > static_cast<double>(limit) + 2.0 * inc) {
          limit += 2 * inc;
        } else if (by_remb > limit) {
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

  last_dec_signal_tick_ = now;
  ZOC_LOGI("Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d]", (s1 && !covers) ? 1 : 0,
           s2 ? 1 : 0, s3 ? 1 : 0, s4 ? 1 : 0, s5 ? 1 : 0, s6 ? 1 : 0);
  if (!covers && limit > step_) {
    // 8. Decrease.
    ZOC_LOGI(
        "Qos: dec network_limit [%d] [%d] [%d] [%d] [%d] [%d] disable remb: [%d], "
        "limit_rate:[%lf], net:[%d]",
        s1 ? 1 : 0, s2 ? 1 : 0, s3 ? 1 : 0, s4 ? 1 : 0, s5 ? 1 : 0, s6 ? 1 : 0,
        remb_disabled_ ? 1 : 0, static_cast<double>(remb_factor_), net_type_);
    const uint32_t floor = lowestLimit();
    const double lf = lossFraction(2);
    const double rate = 1 - (lf > 0.3 ? lf / 3 : lf / 2);
    if (last_inc_tick_ + 3500 > now) {
      // Just after an increase only that increase is taken back.
      limit = limit - step_;
      last_inc_tick_ = now - 4000;
    } else if (last_dec_tick_ + 2500 < now) {
      const uint32_t base_rate = AtLeast(send_rate_, 2, std::min(target_bitrate_, 307200u))
                                     ? std::min(send, limit0)
                                     : std::max(send, limit0);
      limit = std::min(limit - step_, QumoQosStragySmoothTruncate<uint32_t>(rate * base_rate));
      if (AtLeast(remb_window_, 0, 256000)) {
        const double e = lf > 0.0109375 ? lf / 2 : lf / 1.5;
        const uint32_t by_remb = QumoQosStragySmoothTruncate<uint32_t>(
            static_cast<float>(remb_min) / std::min(remb_factor_, 2.0f));
        limit = std::min(limit, std::max(QumoQosStragySmoothTruncate<uint32_t>(base_rate * (1 - e)), by_remb));
      }
    }
    if (lf < 0.05 && minRtt(4) > 3000) {
      limit = std::min(limit, QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6) + 102400);
    }
    limit = std::max(limit, floor);
    if (rtt < base + 150) ZOC_LOGI("Qos: restrict high rtt [%u]", static_cast<uint32_t>(rtt));
    if (limit < limit0) {
      ZOC_LOGI("Qos: dec network_limit:[%u] rtt:[%u] send_all:[%u] rate:[%lf] remb:[%u]", limit,
               static_cast<uint32_t>(rtt), send, rate, remb_min);
      last_dec_tick_ = now;
      ++dec_count_;
    }
    limit_reached_ = false;
  }
  network_limit_ = limit;
  reopenRemb(now, limit, remb_usable);
}

double QumoQosStragySmooth::sentFor(uint32_t received) const {
  // What reaches the server is what was sent less the path's own loss,
  // wherever on the path it drops.
  const double kept = 1.0 - std::min(random_loss_, kSmoothMaxRandomLoss) / 100.0;
  return received / kept;
}

void QumoQosStragySmooth::cutForCongestion(int64_t now) {
  const uint32_t send = report_.send_bitrate;
  // What reached the server is what the bottleneck passes while its queue
  // stands.
  const uint32_t received =
      remb_ != 0 ? remb_
                 : QumoQosStragySmoothTruncate<uint32_t>(send * (1.0 - std::min(seen_loss_, 100u) / 100.0));
  const uint32_t cut = std::max(
      QumoQosStragySmoothTruncate<uint32_t>(received * kSmoothCongestionMargin), kSmoothCongestionMinLimit);
  link_rate_ = received;
  peak_link_ = std::max(peak_link_, received);
  drain_rate_ = 0;
  calm_above_ = 0;
  clear_steps_ = 0;
  last_dec_signal_tick_ = now;
  limit_reached_ = false;
  if (cut >= network_limit_) return;
  ZOC_LOGI("Qos: dec network_limit:[%u] congestion received:[%u] send_all:[%u] rtt:[%d]", cut,
           received, send, static_cast<int32_t>(rtt_sample_));
  network_limit_ = cut;
  last_dec_tick_ = now;
  ++dec_count_;
}

void QumoQosStragySmooth::probeAfterCongestion(int64_t now, uint32_t limit0) {
  if (link_rate_ == 0 || congested_) return;
  // A congestion heartbeat's span may reach back to before the link
  // narrowed; while the queue the cut left drains, the server receives what
  // the link passes now.
  drain_rate_ = std::max(drain_rate_, remb_);
  const uint32_t send = report_.send_bitrate;
  const bool lossy = random_loss_ > 0;
  const bool using_limit = network_limit_ != 0 && send >= network_limit_ * 0.9;
  if (lossy && using_limit) {
    // What the sender puts on the path beyond its limit (resends, parity
    // rounded up per frame, the audio's own) while it uses the limit.
    const double over = std::min(std::max(static_cast<double>(send) / network_limit_, 1.0),
                                 kSmoothProbeMaxOverLimit);
    send_over_limit_ += (over - send_over_limit_) * kSmoothProbeOverWeight;
  }
  // The limit that has the sender put `total` on the path.
  const auto limitFor = [&](double total) { return total / send_over_limit_; };
  if (video_capped_) {
    // The limit carries the whole target: nothing left to find out.
    link_rate_ = 0;
    return;
  }
  // The rules above decided this step, or the path is not quiet enough to
  // ask more of it.
  if (network_limit_ != limit0 || last_dec_signal_tick_ == now) {
    clear_steps_ = 0;
    return;
  }
  if (lossy && using_limit && remb_ != 0 && queue_ms_ >= kSmoothProbeStandingMs &&
      prev_queue_ms_ >= kSmoothProbeStandingMs) {
    // A queue standing through two heartbeats (a key frame's lasts one)
    // with the sender using its limit is its own, however short: the server
    // receives what the link passes, and the limit goes back under it.
    link_rate_ = remb_;
    peak_link_ = std::max(peak_link_, remb_);
    drain_rate_ = remb_;
    calm_above_ = 0;
    clear_steps_ = 0;
    const uint32_t under =
        QumoQosStragySmoothTruncate<uint32_t>(limitFor(sentFor(remb_) * kSmoothProbeReturnShare));
    if (under >= network_limit_) return;
    network_limit_ = std::max(under, lowestLimit());
    ZOC_LOGI("Qos: dec network_limit:[%u] queue standing:[%d] received:[%u] send_all:[%u]",
             network_limit_, queue_ms_, remb_, send);
    return;
  }
  // Once the sender runs at several times the narrow link its key frames
  // queue for a heartbeat or two at nearly every step. The server receiving
  // well above the narrow link the limit regrows from shows the link
  // widened; such a queue, in one of the step's two heartbeats, then says
  // nothing of it, and the step counts as clear.
  const bool widened = lossy && link_rate_ < peak_link_ && !excess_loss_ &&
                       remb_ >= link_rate_ * kSmoothProbeWidenedOver &&
                       std::max(queue_ms_, prev_queue_ms_) < kSmoothCongestionQueueMs &&
                       std::min(queue_ms_, prev_queue_ms_) < kSmoothProbeDrainedMs;
  if ((queue_ms_ >= kSmoothCongestionQueueMs / 2 || excess_loss_) && !widened) {
    calm_above_ = 0;
    clear_steps_ = 0;
    return;
  }
  // A sender that does not use its limit shows nothing about a higher one.
  if (send < network_limit_ * 0.6) return;
  const double limit = network_limit_;
  double next = limit + link_rate_ * kSmoothProbeNearShare;
  double toward_peak = std::numeric_limits<double>::max();
  if (lossy) {
    // On a path that loses on its own the link passes what was sent less
    // that loss, and every step below it costs protection (at the video's
    // floor parity gives way first); every step above it builds the queue
    // that the next cut must drain. So once the queue has drained the limit
    // goes straight back under the link, with room for the bursts of key
    // frames and of loss, and past it only creeps while neither heartbeat
    // finds a queue, until the server receiving more than the link passed
    // shows growth.
    //
    // After the link narrowed (a cut well under the most it passed before)
    // it may widen again: a limit at the narrow link that finds no queue at
    // all through several steps grows back towards the most the link passed,
    // by factors, and never more than half the way at a step; a step that
    // finds a queue starts the count again. Back there, the probe goes on
    // from the earlier link.
    const double peak = limitFor(sentFor(peak_link_));
    const bool back_at_peak = limit >= peak * kSmoothProbeNearPeak;
    if (back_at_peak && link_rate_ < peak_link_) {
      link_rate_ = peak_link_;
      calm_above_ = 0;
    }
    const uint32_t carried = drain_rate_ != 0 ? std::min(link_rate_, drain_rate_) : link_rate_;
    const double under = QumoQosStragySmoothTruncate<uint32_t>(
        limitFor(sentFor(carried) * kSmoothProbeReturnShare));
    const bool clear =
        widened || (queue_ms_ < kSmoothProbeClearMs && prev_queue_ms_ < kSmoothProbeClearMs);
    if (limit >= under) {
      if (!widened && (queue_ms_ >= kSmoothProbeDrainedMs || prev_queue_ms_ >= kSmoothProbeDrainedMs)) {
        clear_steps_ = 0;
        return;
      }
      next = limit + link_rate_ * kSmoothProbeCreepShare;
      // A step counts for as many steps as its span would have held had
      // every heartbeat been answered: those lost between it and the step
      // before found no queue either.
      const uint32_t span = std::max<uint32_t>(
          1, static_cast<uint32_t>((step_span_ms_ + kSmoothHeartbeatPeriodMs / 2) /
                                   (2 * kSmoothHeartbeatPeriodMs)));
      clear_steps_ = clear && using_limit ? clear_steps_ + span : 0;
      if (!back_at_peak) {
        const uint32_t needed =
            limit < peak * kSmoothProbeFarShare ? kSmoothProbeClearStepsFar : kSmoothProbeClearSteps;
        const double halfway = (limit + peak) / 2;
        if (clear_steps_ >= needed) {
          const size_t last = std::size(kSmoothProbeRegrowth) - 1;
          const double factor = kSmoothProbeRegrowth[std::min<size_t>(clear_steps_ - needed, last)];
          next = std::max(next, std::min(limit * factor, halfway));
        }
        // Nor does the growth by calm steps below (meant for a link past
        // any found so far) take it further at a step.
        toward_peak = std::max(next, halfway);
      }
    } else {
      clear_steps_ = 0;
      next = queue_ms_ < kSmoothProbeDrainedMs ? under : std::min(next, under);
    }
  }
  // On a lossy path the server must also have received more than the link
  // passed: the limit alone is over it as soon as the sender fills the link.
  const bool above = limit >= link_rate_ * kSmoothProbeFarOver &&
                     (!lossy || remb_ >= link_rate_ * kSmoothProbeFarOver);
  if (above) {
    ++calm_above_;
    if (calm_above_ >= kSmoothProbeCalmSteps) {
      // On a path without loss of its own each further calm step grows by
      // the factor once more: a link that grew fivefold is found in three
      // steps rather than six, while the sender's own lag (it must use 0.6
      // of the limit) still holds it. On a lossy path the server's estimate
      // lags the send rate by that loss, and a compounded step overshoots.
      const uint32_t times =
          !lossy ? std::min(calm_above_ - kSmoothProbeCalmSteps + 1, kSmoothProbeGrowthTimes) : 1;
      next = std::max(next, limit * std::pow(kSmoothProbeGrowth, times));
    }
  }
  next = std::min(next, toward_peak);
  network_limit_ = QumoQosStragySmoothTruncate<uint32_t>(std::min(next, 4294967295.0));
  ZOC_LOGI("Qos: inc network_limit:[%u] probe link:[%u] calm:[%u] clear:[%u]", network_limit_,
           link_rate_, calm_above_, clear_steps_);
}

void QumoQosStragySmooth::reopenRemb(int64_t now, uint32_t limit, bool) {
  const int64_t wait = int64_t{remb_reopen_s_} * 1000;
  if (remb_disabled_ &&
      (rembRise() ||
       AtLeast(remb_window_, 0, QumoQosStragySmoothTruncate<uint32_t>(static_cast<float>(limit) * remb_factor_))) &&
      factor_tick_ + wait < now && last_dec_signal_tick_ + wait < now) {
    remb_disabled_ = false;
    if (remb_reopen_s_ <= 239) {
      remb_reopen_s_ *= 2;
      remb_factor_ = std::min(remb_factor_ + 0.5f, 3.0f);
      ZOC_LOGI("Qos: open remb, limit rate[%lf]", static_cast<double>(remb_factor_));
    }
  }
}

// ---------------------------------------------------------------------------
// Decisions

void QumoQosStragySmooth::updateArqBudget() {
  const uint32_t last = set_history_.Newest();
  const int32_t average = rttAverage(0);
  if (average >= 401 && video_short_) {
    arq_budget_ = last / 5;
  } else if (R(2, 50, 100)) {
    arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(last * 1.5);
  } else if (R(2, 40, 100)) {
    arq_budget_ = last;
  } else if (R(2, 20, 100) || rttAverage(2) < 100 || rtt_ <= 99) {
    arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(last / 1.5);
  } else if (R(2, 5, 20)) {
    arq_budget_ = last / 2;
  } else if (rtt_ >= 301) {
    arq_budget_ = last / 6;
  } else {
    arq_budget_ = last / 4;
  }
  if (video_short_ && average >= 101) arq_budget_ = QumoQosStragySmoothTruncate<uint32_t>(arq_budget_ / 1.5);
  if (congested_) {
    // Resends of what the queue dropped join the same queue.
    arq_budget_ = std::min(arq_budget_, QumoQosStragySmoothTruncate<uint32_t>(
                                            network_limit_ * kSmoothCongestionResendShare));
  }
}

uint32_t QumoQosStragySmooth::audioSendEstimate(uint32_t b, uint32_t fec, uint32_t frame_len) {
  const double x = b;
  if (frame_len == 40) {
    switch (fec) {
      case 0: return b + 20480;
      case 25: return QumoQosStragySmoothTruncate<uint32_t>(1.25 * x + 25600);
      case 50: return QumoQosStragySmoothTruncate<uint32_t>(1.5 * x + 32768);
      case 75: return QumoQosStragySmoothTruncate<uint32_t>(1.75 * x + 37888);
      case 100: return QumoQosStragySmoothTruncate<uint32_t>(2 * x + 43008);
      case 150: return QumoQosStragySmoothTruncate<uint32_t>(2.5 * x + 53248);
      case 200: return QumoQosStragySmoothTruncate<uint32_t>(3 * x + 63488);
      case 300: return QumoQosStragySmoothTruncate<uint32_t>(4 * x + 83968);
      default: return 0;
    }
  }
  if (frame_len == 20) {
    if (fec == 0) return b + 36864;
    if (fec == 25) return QumoQosStragySmoothTruncate<uint32_t>(1.25 * x + 49152);
  }
  return 0;
}

void QumoQosStragySmooth::audioDecision() {
  if (audio_muted_) {
    notifyAudioQos(kMutedAudioBitrate, 0, 4, 0, 40);
    audio_budget_ = kMutedAudioBudget;
    return;
  }
  const int32_t a = rttAverage(0);
  const uint32_t l = send_rate_.Count() < 4 ? loss_ : lossMean(3);
  const size_t n = std::min<size_t>(send_rate_.Count(), 3);
  uint32_t br = audio_min_;
  if (audio_min_ == 0) return;
  audio_budget_ = 0;
  uint32_t f = 0;
  uint32_t frame = 40;
  const uint32_t short_frame = audio_max_ > 32767 ? 20 : 40;
  if (video_capped_ && !video_short_) {
    br = audio_max_;
    if (a < 150 && R(5, 0, 0)) {
      f = 0;
      frame = short_frame;
    } else if (l <= 7 && AllAtMost(n, 10)) {
      f = 25;
      frame = short_frame;
      if (audio_max_ >= 98304) {
        br = audio_min_;
        frame = 40;
      }
    } else {
      if (l > 45) {
        f = 300;
      } else if (l < 14 && AllAtMost(n, 16)) {
        f = 50;
      } else if (l < 20 && AllAtMost(n, 22)) {
        f = 75;
      } else if (l < 26 && AllAtMost(n, 28)) {
        f = 100;
      } else if (l < 36 && AllAtMost(n, 38)) {
        f = 150;
      } else if (AllAtMost(n, 48)) {
        f = 200;
      } else {
        f = 300;
      }
      frame = 40;
      if (audio_max_ >= 98304) br = audio_min_;
    }
  } else {
    br = audio_min_;
    size_t w = 10;
    uint32_t e = 0;
    if (network_limit_ < target_bitrate_ &&
        network_limit_ < high_bitrate_ + reserve(false)) {
      w = scene_ == 2 ? 5 : 10;
      e = scene_ == 2 ? 2 : 0;
    }
    if (R(w, 0, 0)) {
      f = 0;
    } else if (l <= 9 && AllAtMost(n, 12 + e)) {
      f = 25;
    } else if (l > 49) {
      f = 300;
    } else if (l < 15 && AllAtMost(n, 18 + e)) {
      f = 50;
    } else if (l < 25 && AllAtMost(n, 28 + e)) {
      f = 75;
    } else if (l < 30 && AllAtMost(n, 33 + e)) {
      f = 100;
    } else if (l < 40 && AllAtMost(n, 43 + e)) {
      f = 150;
    } else if (AllAtMost(n, 53 + e)) {
      f = 200;
    } else {
      f = 300;
    }
    frame = 40;
    if (scene_ == 2 && video_short_ && f >= 26) {
      f -= f >= 200 ? 100 : (f >= 150 ? 50 : 25);
    }
  }

  const uint32_t est = audioSendEstimate(br, f, frame);
  audio_budget_ = std::max(est, report_.audio_media_rate + report_.audio_fec_rate);
  uint32_t q = 0;
  uint32_t budget = audio_budget_;
  if (a <= 399 && l >= 41) {
    q = br;
    budget += br / 2;
  } else if (a <= 399 && l >= 31) {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 1.25);
    budget += QumoQosStragySmoothTruncate<uint32_t>(br / 2.5);
  } else if (a < 400 && l >= 11 && l < 21) {
    q = br / 2;
    budget += br / 4;
  } else if (a > 399 || l < 21) {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 2.5);
    budget += br / 5;
  } else {
    q = QumoQosStragySmoothTruncate<uint32_t>(br / 1.5);
    budget += br / 3;
  }
  audio_budget_ = budget;

  if (br != audio_max_ && report_.video_bitrate != 0) {
    notifyAudioQos(br, f, 4, q, frame);
  } else if (l > 50) {
    audio_budget_ += QumoQosStragySmoothTruncate<uint32_t>(2.5 * q);
    notifyAudioQos(br, f, 4, 5 * q, frame);
  } else {
    audio_budget_ += q;
    notifyAudioQos(br, f, 4, 2 * q, frame);
  }
}

void QumoQosStragySmooth::audioOnlyDecision() {
  if (audio_muted_) {
    notifyAudioQos(kMutedAudioBitrate, 0, 4, 0, 40);
    audio_budget_ = kMutedAudioBudget;
    return;
  }
  const int32_t a = rttAverage(0);
  const uint32_t m = lossMean(3);
  const uint32_t br = audio_max_;
  const bool early = send_rate_.Count() < 3;
  const uint32_t short_frame = audio_max_ > 32767 ? 20 : 40;
  uint32_t f = 0;
  uint32_t frame = 40;
  if (early) {
    f = 100;
  } else if (a < 150 && m == 0) {
    frame = short_frame;
  } else if (m < 5) {
    f = 25;
    frame = short_frame;
  } else if (m < 10) {
    f = 50;
  } else if (m < 15) {
    f = 75;
  } else if (m < 20) {
    f = 100;
  } else if (m < 25) {
    f = 150;
  } else {
    f = (a <= 200 && m >= 35) ? 300 : 200;
  }
  if ((early || a > 149 || m != 0) && audio_max_ > 98303) frame = 40;
  const uint32_t est = audioSendEstimate(br, f, frame);
  audio_budget_ = std::max(est, report_.audio_media_rate + report_.audio_fec_rate);
  uint32_t q = 0;
  if (m > 50) {
    q = 5 * br;
    audio_budget_ += QumoQosStragySmoothTruncate<uint32_t>(2.5 * br);
  } else {
    q = 2 * br;
    audio_budget_ += br;
  }
  notifyAudioQos(br, f, 4, q, frame);
}

uint32_t QumoQosStragySmooth::reserve(bool send_small) {
  const uint32_t sb = set_history_.Newest() < base_bitrate_ ? small_cap_ : small_bitrate_;
  const uint32_t f = fec(fec_level_);
  const uint32_t total = (f + 100) * sb / 100;
  if (sb != 0 && send_small) notifyVideoQos(sb, f, (f + 100) * sb / 800, 15, 0, total, 3);
  uint32_t r = QumoQosStragySmoothTruncate<uint32_t>(1.2 * total);
  if (!R(5, 0, 0) && AtLeast(send_rate_, 5, network_limit_ - step_)) {
    r += std::max(report_.encrypt_bitrate, 30720u) +
         std::max(report_.video_resend_rate, arq_budget_ / 2) + audio_budget_;
  } else {
    r += std::max(report_.encrypt_bitrate, 10240u) + report_.video_resend_rate + audio_budget_;
  }
  return r;
}

uint32_t QumoQosStragySmooth::videoBudget() {
  const double lf = lossFraction(2);
  const uint32_t res = reserve(true);
  const uint32_t avail = std::max(res + 20480, network_limit_) - res;
  const double d = lf > 0.3 ? 1.25 : 1.5;
  return QumoQosStragySmoothTruncate<uint32_t>(avail / (1 - lf / d));
}

uint32_t QumoQosStragySmooth::videoBitrate(uint32_t budget) {
  const uint32_t target = target_bitrate_;
  uint32_t cap = target;
  fps_cap_ = static_cast<uint32_t>(target_fps_);
  const uint32_t def = resolution_proxy_ ? resolution_proxy_->getDefaultBitrate() : 0;
  const uint32_t tfps = static_cast<uint32_t>(target_fps_);
  if (R(5, 40, 100)) {
    cap = std::min(target, QumoQosStragySmoothTruncate<uint32_t>(def / 1.5));
    fps_cap_ = std::min(tfps, 10u);
  } else if (R(5, 25, 100)) {
    cap = std::min(target, QumoQosStragySmoothTruncate<uint32_t>(def / 1.2));
    fps_cap_ = std::min(tfps, 12u);
  } else if (R(5, 15, 100)) {
    cap = std::min(target, def);
    fps_cap_ = std::min(tfps, 15u);
  }
  auto gain = [&](int32_t level) { return static_cast<float>(fec(level)) * 1.05f + 100.0f; };
  float g = gain(fec_level_);
  video_capped_ = static_cast<float>(budget) >= static_cast<float>(target) * g / 100 * 1.1f;
  const float v = std::min(static_cast<float>(budget), static_cast<float>(cap) * g / 100 * 1.1f);
  uint32_t floor =
      enc_min_bitrate_ != 0 ? enc_min_bitrate_ : QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.6);
  const float s = v * 0.94f * 100;
  uint32_t media = QumoQosStragySmoothTruncate<uint32_t>(s / g);
  const uint32_t last = set_history_.Newest();
  if (R(5, 0, 0) && fec_level_ > 0 && !(last > high_bitrate_ && !video_short_)) {
    --fec_level_;
    media = QumoQosStragySmoothTruncate<uint32_t>(s / gain(fec_level_));
  }
  video_short_ = media < floor;
  if (scene_ == 2 && random_loss_ >= kSmoothParityLoss) {
    // On a path that loses packets on its own every loss parity leaves
    // costs a round trip or more to repair: the media gives way down to the
    // other scenes' floor before the protection does.
    floor = std::min(floor, QumoQosStragySmoothTruncate<uint32_t>(base_bitrate_ * 0.5));
  }
  // A cut for unanswered heartbeats leaves the parity of the path's own
  // loss where it was: the frames sent until the next reply need it most.
  if (scene_ == 2 && fec_level_ > 0 && media < floor && !silenced_) {
    // The media rate keeps its floor; protection gives way first.
    while (media < floor && fec_level_ > 0) {
      --fec_level_;
      media = QumoQosStragySmoothTruncate<uint32_t>(s / gain(fec_level_));
    }
    if (media > floor) {
      arq_budget_ += media - floor;
      media = floor;
    }
  }
  uint32_t m = bitrate_cap_ != 0 ? std::min(media, bitrate_cap_) : media;
  m = std::min(std::max(m, floor), target);
  if (report_.video_bitrate > m && last != 0 && last < m) m = last;
  set_history_.Add(m);
  return m;
}

void QumoQosStragySmooth::streamDecisions(uint32_t m) {
  if (stream_sum_ == 0) stream_sum_ = 1;
  const uint32_t f = fec(fec_level_);
  const uint32_t fps = std::min(static_cast<uint32_t>(fps_), fps_cap_);
  for (const auto& [type, kbps] : stream_bitrates_) {
    const double share = static_cast<double>(kbps) / stream_sum_;
    notifyVideoQos(QumoQosStragySmoothTruncate<uint32_t>(m * share), f, QumoQosStragySmoothTruncate<uint32_t>(arq_budget_ * share), fps,
                   rps_mode_, QumoQosStragySmoothTruncate<uint32_t>(share * ((f + 100.0) * m / 100)), type);
  }
}

void QumoQosStragySmooth::updateFps(int64_t now) {
  const int32_t t = target_fps_;
  if ((scene_ == 1 && t < 9) || (scene_ == 2 && t < 6)) return;
  const uint32_t last = set_history_.Newest();
  const double high = high_bitrate_;
  bool rising = fps_ < t && set_history_.Count() >= 4;
  for (size_t i = 0; rising && i < 4; ++i) rising = set_history_.Back(i) >= high * 1.25;
  int32_t next = fps_;
  if (rising) {
    next = t;
  } else if (last > high_bitrate_ && fps_ == t) {
    return;
  } else if (last > 0.8 * high) {
    next = std::min(scene_ == 1 ? 12 : 10, t);
  } else {
    const double limit = std::min(enc_min_bitrate_ * 1.5, high * 0.7);
    next = std::min(last > limit ? (scene_ == 1 ? 10 : 8) : (scene_ == 1 ? 8 : 5), t);
  }
  if (next != fps_) {
    fps_ = next;
    last_fps_tick_ = now;
  }
}

void QumoQosStragySmooth::updateHeadroom() {
  uint8_t flag = 0;
  if (!(report_.video_bitrate <= set_history_.Newest() &&
        report_.send_bitrate <= network_limit_)) {
    flag = rtt_ < baseline() + 100 ? 1 : 0;
  }
  headroom_.Add(flag);
}

}  // namespace zomirel
