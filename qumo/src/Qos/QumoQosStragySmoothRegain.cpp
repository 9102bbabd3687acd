// The climb back after a congestion cut: probing past the link found, on a
// lossy path returning under it and growing back once the link widens,
// and reopening the server's estimate.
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

}  // namespace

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
  // The most the link passed: at a congestion, or whatever the server
  // received at any step. A call whose link never held it back meets its
  // first congestion when the link narrows, and measures only the narrow
  // link there: the rate the wide link carried before is the one a link
  // that widens again regrows towards.
  const uint32_t most = std::max(peak_link_, most_received_);
  const bool widened = lossy && link_rate_ < most && !excess_loss_ &&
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
    const double peak = limitFor(sentFor(most));
    const bool back_at_peak = limit >= peak * kSmoothProbeNearPeak;
    if (back_at_peak && link_rate_ < most) {
      link_rate_ = most;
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

}  // namespace zomirel
