// A congested bottleneck told from a lossy path: the path's own RTT and
// loss taken from the heartbeats that found no queue, a start that
// overflows its link, heartbeats left unanswered, and the cut below what
// the server received.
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

// Under congestion the limit goes this far below what the server received,
// so that the queue drains.
constexpr double kSmoothCongestionMargin = 0.85;
constexpr uint32_t kSmoothCongestionMinLimit = 65536;
// Above this the loss is not taken as the path's own when sizing the link.
constexpr uint32_t kSmoothMaxRandomLoss = 50;
// Heartbeats lost in a row are taken as a bottleneck's drops once the path's
// own loss would lose that many no more often than this (three at 10 %,
// five at 20 %).
constexpr double kSmoothSilenceChance = 0.01;
// A reply without a queue after such a cut puts back what was cut, unless
// the server received less than this share of what the path's own loss
// leaves of what was sent before it (its estimate lags, by a tenth or two).
constexpr double kSmoothSilenceReceivedShare = 0.6;
// The service asking for this much more of the media sent than the path's
// own loss takes: the up path is dropping most of what is sent, and a
// heartbeat missing beside it is the same overflow's. Below kSmoothAskedMinSent
// packets sent since the last tick the share says nothing.
constexpr uint32_t kSmoothAskedExcess = 25;
constexpr uint32_t kSmoothAskedMinSent = 20;
// After a congestion cut, the server receiving under this share of what the
// heartbeat's report says was sent.
constexpr double kSmoothDrainShare = 0.5;
// What the sender puts over its limit at most (resends, parity rounded up
// per frame, the audio's own).
constexpr double kSmoothCongestionMaxOverLimit = 1.5;

}  // namespace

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
  silence_send_ = report_.send_bitrate;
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
  heartbeat_send_ = report.send_bitrate;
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
      // This heartbeat's step judges the congestion from the uncut limit,
      // and what the server received against what was sent before the cut:
      // the report this step takes may already show the sender under the
      // cut, sending less than a narrowed link passes.
      step_now_ = true;
      judge_from_cut_ = true;
    } else {
      ZOC_LOGI("Qos: inc network_limit:[%u] heartbeat answered without a queue", network_limit_);
      decide();
    }
  } else {
    measureDrain(report);
  }
  QumoQosStragy::onNetworkStatus(loss, residual_loss, rtt, expected, now, report);
}

void QumoQosStragySmooth::measureDrain(const QosNetworkReport& report) {
  if (!draining_ || link_rate_ == 0) {
    draining_ = false;
    return;
  }
  const uint32_t send = report.send_bitrate;
  if (send == 0 || remb_ == 0) return;
  if (send <= network_limit_) {
    draining_ = false;
    return;
  }
  // The congestion heartbeat's estimate spans a time before the link
  // narrowed and lags it: the cut sized from it can stand above the link.
  // A heartbeat whose report still shows the sender at twice what reached
  // the server or more came while the queue the overflow left drained at
  // the link's rate. Short of that the server's span may already hold the
  // sender's own rate under the cut, which says nothing of the link.
  if (remb_ >= link_rate_ || remb_ >= send * kSmoothDrainShare) return;
  link_rate_ = remb_;
  const uint32_t cut = std::max(
      QumoQosStragySmoothTruncate<uint32_t>(remb_ * kSmoothCongestionMargin), kSmoothCongestionMinLimit);
  if (cut >= network_limit_) return;
  network_limit_ = cut;
  arq_budget_ = std::min(arq_budget_, QumoQosStragySmoothTruncate<uint32_t>(
                                          network_limit_ * kSmoothCongestionResendShare));
  ZOC_LOGI("Qos: dec network_limit:[%u] queue draining, received:[%u] send_all:[%u]", network_limit_,
           remb_, send);
  decide();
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
  const bool after_silence = judge_from_cut_;
  const uint32_t send =
      after_silence ? std::max(report_.send_bitrate, silence_send_) : report_.send_bitrate;
  judge_from_cut_ = false;
  const double kept = 1.0 - std::min(random_loss_, 100u) / 100.0;
  // While the sender climbs its report runs ahead of the server's estimate,
  // which spans the time before: what it sent at the step before stands
  // for what that estimate saw.
  const uint32_t judged = after_silence || send_rate_.Empty() || send_rate_.Newest() == 0
                              ? send
                              : std::min(send, send_rate_.Newest());
  const bool shortfall =
      remb_ != 0 && judged != 0 && remb_ < judged * kept * kSmoothCongestionShortfall;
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
  // The reply after a cut for unanswered heartbeats starts this step only
  // where it waited in a queue or lost more than the path does: the cut has
  // drained that queue since, and a shortfall against what was sent before
  // it is the link's, however little of the queue is left.
  congested_ = received_less && (starting || (after_silence && shortfall) ||
                                 (queue_ms_ >= kSmoothCongestionQueueMs &&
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
  // The sender puts more on the path than its limit (resends, parity
  // rounded up per frame, the audio's own): a cut to the margin under what
  // was received, sent over by as much, keeps the queue standing. What it
  // sent over the limit that held it since the last step sizes the cut.
  // Far more than that over the limit, the report spans a time another
  // limit held, and says nothing of this one.
  const uint32_t held = std::max(stepped_limit_, network_limit_);
  const double sent_over = held != 0 ? static_cast<double>(send) / held : 1.0;
  const double over = sent_over > 1.0 && sent_over <= kSmoothCongestionMaxOverLimit ? sent_over : 1.0;
  const uint32_t cut = std::max(
      QumoQosStragySmoothTruncate<uint32_t>(received * kSmoothCongestionMargin / over),
      kSmoothCongestionMinLimit);
  link_rate_ = received;
  peak_link_ = std::max(peak_link_, received);
  drain_rate_ = 0;
  draining_ = true;
  calm_above_ = 0;
  clear_steps_ = 0;
  last_dec_signal_tick_ = now;
  limit_reached_ = false;
  if (cut >= network_limit_) return;
  ZOC_LOGI("Qos: dec network_limit:[%u] congestion received:[%u] send_all:[%u] over:[%.2f] rtt:[%d]",
           cut, received, send, over, static_cast<int32_t>(rtt_sample_));
  network_limit_ = cut;
  last_dec_tick_ = now;
  ++dec_count_;
}

}  // namespace zomirel
