/*
 * Estimates how much the up link carries and divides it between the video streams, their FEC and
 * resends, and audio. network_limit_ is the central figure: it falls on signs of congestion, rises
 * in small steps while the path is steady, and what reserve() takes from it is not open to the
 * main video. Each step records its samples, updates step size, resend budget and FEC level, moves
 * the limit, then decides audio before video. The video rate it ends with goes into set_history_,
 * where the next step reads it as the rate last set.
 */
#include "qumo/src/Qos/QumoQosStragyLive.h"

#include <algorithm>
#include <cmath>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {
namespace {

constexpr uint32_t kMinStep = 30720;
// Steps during which the limit still follows the configuration freely.
constexpr uint32_t kSettleSteps = 9;

template <typename T>
T Truncate(double v) {
  // Converting a negative double to an unsigned type is undefined, so such values become zero
  // first.
  return v <= 0 ? T{} : static_cast<T>(v);
}

uint32_t SaturatingSub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

QumoQosStragyLive::QumoQosStragyLive(std::weak_ptr<QumoQosListener> listener,
                                     uint32_t target_bitrate, ZoResolutionProxy* proxy)
    : QumoQosStragy(std::move(listener), target_bitrate, proxy) {
  // The limit starts at twice the target, which leaves room for FEC, resends and audio until the
  // network shows otherwise.
  network_limit_ = 2 * target_bitrate_;
  last_dec_tick_ = last_inc_tick_ = low_rtt_tick_ = 0;
  arq_budget_ = target_bitrate_ / 4;
  stream_sum_ = 1;
  // Until setStreamBitrates is called the big stream, type 2, gets the whole rate: 1 out of a sum
  // of 1.
  stream_bitrates_ = {{2, 1}};
  set_bitrate_ = target_bitrate_;
  step_count_ = 0;
  if (resolution_proxy_) resolution_proxy_->getCurrentSize(&target_width_, &target_height_, false);
  base_bitrate_ = ZoResolutionProxy::getHalfBitrate(target_width_, target_height_);
  small_bitrate_ = small_cap_ = 0;
  enc_floor_ = 0;
}

void QumoQosStragyLive::setTargetBitrate(uint32_t bps) {
  if (bps == 0) {
    ZOC_LOGI("Qos: setTargetBitrate [%u] error", bps);
    return;
  }
  const uint32_t old = target_bitrate_;
  if (set_bitrate_ == old) set_bitrate_ = bps;
  // A limit that the network pushed below twice the old target is kept once more than nine steps
  // have run. With a target of 1000000 and a limit of 1500000, step 12 keeps the limit, while step
  // 5 resets it to twice the new target.
  if (!(network_limit_ < 2 * old && step_count_ > kSettleSteps)) network_limit_ = 2 * bps;
  QumoQosStragy::setTargetBitrate(bps);
  ZOC_LOGI("Qos: setTargetBitrate [%u]", bps);
}

void QumoQosStragyLive::setTargetResolution(uint32_t width, uint32_t height) {
  if (resolution_proxy_) resolution_proxy_->setResolutionProfile(width, height);
  target_width_ = width;
  target_height_ = height;
  set_bitrate_ = target_bitrate_;
  base_bitrate_ = ZoResolutionProxy::getHalfBitrate(width, height);
  // The base must stay below the target, since floors and budgets are built on it. 1280 x 720
  // gives 491520; with a target of 400000 the base becomes 200000.
  if (base_bitrate_ > target_bitrate_) base_bitrate_ = target_bitrate_ / 2;
  ZOC_LOGI("Qos: setTargetResolution [%u] [%u]", width, height);
}

QosState QumoQosStragyLive::getQosState() {
  return QosState{network_limit_, static_cast<uint32_t>(target_fps_), zof_gettickcount(), 0};
}

void QumoQosStragyLive::restoreQosState(const QosState& state) {
  // The limit describes the network only for a while, so a snapshot of 30 seconds or more is
  // ignored.
  if (state.tick == 0 || state.tick + 30000 <= zof_gettickcount()) return;
  network_limit_ = state.network_limit;
  // The settle phase starts over, so a new target bitrate can still replace the restored limit.
  step_count_ = 0;
}

void QumoQosStragyLive::setStreamBitrates(const std::map<uint32_t, uint32_t>& kbps_by_type) {
  stream_bitrates_ = kbps_by_type;
  uint32_t sum = 0;
  for (const auto& [type, kbps] : kbps_by_type) sum += kbps;
  // streamDecisions divides by the sum, so it must not be zero.
  stream_sum_ = sum == 0 ? 1 : sum;
}

void QumoQosStragyLive::setSmallStreamBitrate(uint32_t bps, uint32_t width, uint32_t height) {
  ZOC_LOGI("Qos: setSmallStreamBitrate [%u] [%u] [%u]", bps, width, height);
  small_bitrate_ = bps;
  small_cap_ = std::min(bps, ZoResolutionProxy::getHalfBitrate(width, height));
  if (step_count_ <= kSettleSteps) network_limit_ += bps;
}

void QumoQosStragyLive::setVideoEncBitrate(uint32_t min, uint32_t max) {
  ZOC_LOGI("Qos: setVideoEncBitrate min:[%u] max:[%u]", min, max);
  setTargetBitrate(max);
  // The floor may not exceed the maximum. A floor of 0 makes getVideoExpectBps use 1.3 times the
  // base instead.
  enc_floor_ = std::min(min, max);
}

// ---------------------------------------------------------------------------
// Statistics

uint32_t QumoQosStragyLive::lossMean5() const {
  // With fewer than five periods the answer is 0, which audioDecision treats as low loss.
  if (loss_window_.Count() < 5) return 0;
  double m = 0;
  double s = 0;
  loss_window_.MeanAndDeviation(5, &m, &s);
  // Unsteady loss counts two points higher, so audio FEC goes up earlier: a mean of 9.5 becomes 11
  // and doubles it.
  if (!lossStable(5)) m += 2;
  return static_cast<uint32_t>(m);
}

bool QumoQosStragyLive::rttStable(size_t n, bool wide) const {
  if (recent_rtt_.Count() < 2) return false;
  double m = 0;
  double s = 0;
  recent_rtt_.MeanAndDeviation(std::min(n, recent_rtt_.Count()), &m, &s);
  return s < (wide ? 50.0 : 30.0);
}

bool QumoQosStragyLive::rttWellBelow(size_t n, int64_t rtt) const {
  if (n == 0 || recent_rtt_.Empty()) return true;
  const size_t k = std::min(n, recent_rtt_.Count());
  int64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += recent_rtt_.Back(i);
  const int64_t a = sum / static_cast<int64_t>(k);
  // At a mean of 100 an RTT below 75 passes. At a mean of 45 an RTT of 45 passes too, since a path
  // under 50 ms has little left to gain.
  if (a < 201) return 3 * a / 4 > rtt || (a >= rtt && rtt < 50);
  // From a mean of 400 on the 100 ms margin is the easier one: 800 accepts anything below 700.
  return a - 100 > rtt || 3 * a / 4 > rtt;
}

// ---------------------------------------------------------------------------
// One step

void QumoQosStragyLive::UpdateEstimate(int64_t now) {
  ZOC_LOGI("Qos: UpdateEstimate [%u][%u] [set:%u] [video:%u,%u,%u] [audio:%u,%u,%u],[other:%u]",
           loss_, fec(fec_level_), set_history_.Newest(), report_.video_bitrate,
           report_.video_fec_rate, report_.video_resend_rate, report_.audio_media_rate,
           report_.audio_fec_rate, report_.audio_resend_rate, report_.encrypt_bitrate);

  const uint8_t loss = static_cast<uint8_t>(std::min<uint32_t>(loss_, 255));
  // Both jumps are judged before the new samples enter the windows; otherwise a sample would raise
  // the mean it is compared with.
  loss_jump_ = false;
  if (loss_window_.Count() >= 3) {
    double m = 0;
    double s = 0;
    loss_window_.MeanAndDeviation(3, &m, &s);
    loss_jump_ = loss >= m + 2 && !lossStable(5);
  }
  const int32_t rtt = static_cast<int32_t>(rtt_);
  rtt_jump_ = false;
  if (recent_rtt_.Count() >= 4) {
    double m = 0;
    double s = 0;
    recent_rtt_.MeanAndDeviation(4, &m, &s);
    rtt_jump_ = (rtt >= m + 20 && s > 50) || rtt > baseline() + 150;
  }
  loss_window_.Add(loss);
  recent_rtt_.Add(rtt);

  updateRtt(now);
  // Saved before updateFecLevel runs, so that adjustNetLimit can tell whether FEC rose in this
  // step.
  prev_fec_ = fec(fec_level_);
  updateStep();
  updateArqBudget();
  updateFecLevel();
  adjustNetLimit(now);
  // Audio goes first because reserve() subtracts the audio_budget_ set here from what video may
  // use.
  audioDecision();
  streamDecisions(getVideoExpectBps());
  ++step_count_;
}

void QumoQosStragyLive::updateRtt(int64_t now) {
  // A sample counts as low when nothing was lost at the full target rate, or when it beats the
  // present baseline.
  if (loss_window_.Newest() == 0 && rtt_ != 0 && set_history_.Newest() == target_bitrate_) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
    low_rtt_tick_ = now;
  } else if (rtt_ < baseline()) {
    low_rtt_.Add(static_cast<int32_t>(rtt_));
    low_rtt_tick_ = now;
  }
  // Ten seconds without a low sample while the average stays 50 ms above the baseline suggest that
  // the path itself got longer. The old samples are dropped only if the RTT is steady, as a
  // swinging one may be a queue.
  if (low_rtt_tick_ + 10000 < now && rttAverage(8) > baseline() + 50) {
    if (!rttStable(5, false)) {
      ZOC_LOGI("Qos: clear low rtt restrict");
      return;
    }
    low_rtt_.Clear();
    low_rtt_tick_ = now;
    ZOC_LOGI("Qos: clear low rtt, now averagertt is: %d", rttAverage(8));
  }
}

void QumoQosStragyLive::updateStep() {
  // False keeps this call from sending a small-stream decision; the one in getVideoExpectBps does
  // that once per step.
  const uint32_t r = reserve(false);
  const uint32_t c = std::min(target_bitrate_, SaturatingSub(network_limit_, r));
  // With 983040 available and as target, a video rate above 737280 gives a step of 39321, a lower
  // one 49152. The finer step applies near the target.
  const uint32_t d = report_.video_bitrate > target_bitrate_ * 3 / 4 ? 25 : 20;
  step_ = std::max(c / d, kMinStep);
}

void QumoQosStragyLive::updateArqBudget() {
  const int32_t a = rttAverage(8);
  const uint32_t last = set_history_.Newest();
  // Above 400 ms a resent packet would come late, so nothing is spent on resends; from 301 ms on
  // the same holds while the video rate is low.
  if (a >= 401) {
    arq_budget_ = 0;
  } else if (a >= 301 && a <= 400 && last < 1.3 * base_bitrate_) {
    arq_budget_ = 0;
  } else if (fec_level_ > 0) {
    arq_budget_ = limit_reached_ ? base_bitrate_ : base_bitrate_ / 4;
  } else {
    arq_budget_ = last >= 1.5 * base_bitrate_ ? base_bitrate_ / 2 : base_bitrate_ / 4;
  }
}

void QumoQosStragyLive::updateFecLevel() {
  int32_t& l = fec_level_;
  if (R(2, 20, 100)) {
    l = 4;
  } else if (R(2, 13, 100)) {
    // Levels fall more reluctantly than they rise: 4 stays here unless the narrower test holds,
    // and in the next branch it goes through 3 first.
    if (R(2, 13, 20) || l <= 2) l = 3;
  } else if (R(2, 5, 100)) {
    if (R(2, 5, 13) || l <= 1) {
      l = 2;
    } else if (l == 4) {
      l = 3;
    }
  } else if (R(2, 0, 5)) {
    l = 1;
  }
}

void QumoQosStragyLive::adjustNetLimit(int64_t now) {
  const int32_t base = baseline();
  const int64_t rtt = rtt_;
  const uint32_t send = report_.send_bitrate;
  const bool a = R(5, 13, 100) && !rttStable(3, true);
  // Rising FEC is a sign of congestion only while the limit is still being explored.
  const bool b = fec(fec_level_) > prev_fec_ && !limit_reached_;
  const bool j = loss_jump_ && rtt_jump_;
  const bool d = rttAverage(3) > base + 150 && rtt > base + 150 && !rttStable(3, false);
  const int signals = int(a) + int(b) + int(j) + int(d);
  if (signals > 0) {
    ZOC_LOGI("Qos: dec network_limit [%d] [%d] [%d] [%d]", a ? 1 : 0, b ? 1 : 0, j ? 1 : 0,
             d ? 1 : 0);
    // At most one cut in 2.5 seconds, so that its effect can show before the next.
    if (last_dec_tick_ + 2500 >= now) {
      ZOC_LOGI("Qos: dec restrict [%u]", network_limit_);
    } else {
      double lf = lossFraction(2);
      // A single signal cuts half as deep: a loss fraction of 0.1 gives a rate of 0.95, two
      // signals give 0.9.
      if (signals < 2) lf /= 2;
      const double rate = 1 - lf;
      uint32_t v = SaturatingSub(network_limit_, step_);
      // Shortly after an increase one step back is enough. Later, with a limit of 2000000, a step
      // of 40000 and a rate of 0.95, the limit goes to 1900000 rather than 1960000.
      if (last_inc_tick_ + 3500 <= now) {
        v = std::min(v, Truncate<uint32_t>(std::max(send, network_limit_) * rate));
      }
      network_limit_ = std::max(v, 2 * base_bitrate_);
      last_dec_tick_ = now;
      if (rtt < base + 150) ZOC_LOGI("Qos: restrict high rtt [%u]", static_cast<uint32_t>(rtt));
      ZOC_LOGI("Qos: dec send_all:[%u] rate:[%lf] network_limit:[%u] rtt:[%u]", send, rate,
               network_limit_, static_cast<uint32_t>(rtt));
    }
    // Cleared even if the cut itself was held back.
    limit_reached_ = false;
    return;
  }
  if (lossStable(5) && rtt < base + 50 && rttWellBelow(3, rtt) && rttStable(3, false)) {
    const uint32_t floor = SaturatingSub(network_limit_, step_);
    // getVideoExpectBps adds to the send window later in the step, so the current send rate is not
    // yet among the three tested.
    if ((last_dec_tick_ + 5000 < now || step_count_ <= kSettleSteps) &&
        last_inc_tick_ + 2500 < now && send_window_.AllAtMost(3, floor, true)) {
      network_limit_ = std::max(network_limit_ + step_, send);
      ZOC_LOGI("Qos: inc network_limit [%u] [%d]", network_limit_, static_cast<int32_t>(rtt));
      last_inc_tick_ = now;
    } else {
      // The path is steady and video already has its full target, so there is no need to go
      // higher. From now on reserve() leaves out resends.
      if (set_history_.Newest() >= target_bitrate_) limit_reached_ = true;
      ZOC_LOGI("Qos: inc restrict [%u] [%u]", network_limit_, send);
    }
  }
}

void QumoQosStragyLive::audioDecision() {
  const int32_t a = rttAverage(8);
  const uint32_t m = lossMean5();
  const uint32_t f = m < 11 ? 50 : 100;
  const uint32_t s = set_history_.Newest();
  uint32_t bitrate = 0;
  uint32_t frame = 40;
  uint32_t retrans = 0;
  // Video within one step of its target means there is room for the better audio. With a mean loss
  // of 4 and an RTT of 120 ms that is 51200 bps in 20 ms frames, and a budget of 137216 + 20480 =
  // 157696.
  if (s >= SaturatingSub(target_bitrate_, step_)) {
    audio_budget_ = m > 10 ? 144384 : 137216;
    frame = m < 11 ? 20 : 40;
    bitrate = 51200;
    if (a > 399) {
      retrans = 0;
    } else {
      retrans = a >= 250 ? 10240 : 20480;
      audio_budget_ += retrans;
    }
  } else {
    bitrate = 40960;
    // Longer frames mean fewer packets, and so less header overhead, when bandwidth is short.
    frame = 40;
    if (s >= target_bitrate_ * 3 / 4) {
      retrans = a > 399 ? 0 : (a >= 250 ? 10240 : 20480);
    } else {
      retrans = a > 399 ? 0 : (a >= 250 ? 5120 : 10240);
    }
    audio_budget_ = (m > 10 ? 125952 : 92160) + retrans;
  }
  notifyAudioQos(bitrate, f, 4, retrans, frame);
}

uint32_t QumoQosStragyLive::reserve(bool send_small) {
  // While the main video is below its base rate the small stream is held to its cap.
  const uint32_t sb = set_history_.Newest() < base_bitrate_ ? small_cap_ : small_bitrate_;
  const uint32_t f = fec(fec_level_);
  // 200000 bps with 50 percent FEC make 300000 in total, which takes 321000 from the limit.
  const uint32_t total = (f + 100) * sb / 100;
  if (sb != 0 && send_small) notifyVideoQos(sb, f, (f + 100) * sb / 800, 15, 0, total, 3);
  const uint32_t extra =
      limit_reached_ ? 0 : std::min(arq_budget_ / 2, report_.video_resend_rate);
  return Truncate<uint32_t>(1.07 * total) + extra + audio_budget_ + report_.encrypt_bitrate;
}

uint32_t QumoQosStragyLive::getVideoExpectBps() {
  send_window_.Add(report_.send_bitrate);
  const uint32_t r = reserve(true);
  // Leaves at least 20480 bps and keeps the unsigned subtraction from wrapping when the reserve
  // exceeds the limit.
  const uint32_t avail = std::max(r + 20480, network_limit_) - r;
  const uint32_t g = fec(fec_level_) + 100;
  const uint32_t t =
      std::min(avail, Truncate<uint32_t>(static_cast<double>(target_bitrate_) * g / 100 * 1.07));
  const uint32_t floor = enc_floor_ != 0 ? enc_floor_ : Truncate<uint32_t>(1.3 * base_bitrate_);
  // FEC is taken out again to get the encoder's rate: 1200000 available at 50 percent FEC gives
  // 752000. Since 1.07 x 0.94 is just above 1, an ample limit reaches the target exactly, which
  // updateRtt tests for by equality.
  const uint32_t result =
      std::min(std::max(floor, Truncate<uint32_t>(t * 0.94 * 100 / g)), target_bitrate_);
  ZOC_LOGI("Qos: getVideoExpectBps [%u]\xEF\xBC\x8Cnew video all[%u]", result, t);
  return result;
}

void QumoQosStragyLive::streamDecisions(uint32_t m) {
  const uint32_t f = fec(fec_level_);
  for (const auto& [type, kbps] : stream_bitrates_) {
    // Configured rates of 900 and 300 kbps give shares of 0.75 and 0.25. A share of zero sends
    // nothing, as notifyVideoQos drops a zero bitrate.
    const double share = static_cast<double>(kbps) / stream_sum_;
    notifyVideoQos(Truncate<uint32_t>(m * share), f, Truncate<uint32_t>(arq_budget_ * share),
                   static_cast<uint32_t>(target_fps_), 0,
                   Truncate<uint32_t>(share * ((f + 100.0) * set_bitrate_ / 100)), type);
  }
  // Added last, because the methods before it in the step need the previous rate as the newest
  // entry.
  set_history_.Add(m);
}

}  // namespace zomirel
