#include "qumo/src/DownStream/QumoARQRecover.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

QumoARQRecover::QumoARQRecover(std::shared_ptr<IOLooper> looper) : looper_(std::move(looper)) {}

QumoARQRecover::~QumoARQRecover() { CancelTask(); }

void QumoARQRecover::SetListener(std::weak_ptr<QumoARQRecoverListener> listener) {
  listener_ = std::move(listener);
}

void QumoARQRecover::SetRTT(uint32_t rtt_ms) {
  if (rtt_ms == 0 || rtt_ms > kMaxRttMs) {
    // Once for a run of them: a fast local path gives 0 on every heartbeat.
    if (!bad_rtt_.exchange(true)) ZOC_LOGW("QumoARQRecover: heartbeat rtt[%u] ignored", rtt_ms);
    return;
  }
  bad_rtt_.store(false);
  rtt_.store(rtt_ms, std::memory_order_relaxed);
  heartbeat_measured_.store(true);
}

void QumoARQRecover::CancelTask() {
  if (task_id_ >= 0 && looper_) looper_->CancelPeriodTask(task_id_);
  task_id_ = -1;
}

void QumoARQRecover::Stop() { CancelTask(); }

uint32_t QumoARQRecover::MediaRttMs() const {
  if (rtt_samples_.empty()) return 0;
  return static_cast<uint32_t>(*std::min_element(rtt_samples_.begin(), rtt_samples_.end()));
}

uint64_t QumoARQRecover::RepeatIntervalMs() const {
  const uint64_t media = MediaRttMs();
  // A heartbeat never believed is no floor: a path whose heartbeats all
  // read 0 would ask again only after the assumed round trip, however
  // quick its resends come.
  const uint64_t heartbeat =
      heartbeat_measured_.load() ? rtt_.load(std::memory_order_relaxed) : (media == 0 ? kUnknownRttMs : 0);
  return std::max<uint64_t>(heartbeat, media) + kRepeatMarginMs;
}

uint64_t QumoARQRecover::ReorderWaitMs(uint64_t now) const {
  if (reorder_peak_ms_ == 0) return 0;
  const double age = static_cast<double>(now - reorder_peak_at_ms_);
  const double faded = static_cast<double>(reorder_peak_ms_) *
                       std::exp2(-age / static_cast<double>(kReorderHalfLifeMs));
  return std::min<uint64_t>(static_cast<uint64_t>(faded), kMaxReorderWaitMs);
}

uint64_t QumoARQRecover::DueAfterLatePackets(uint64_t now) const {
  const uint64_t wait = ReorderWaitMs(now);
  // A packet exactly as late as the latest one still fills its gap: a task
  // period is added to a wait.
  return wait == 0 ? now : now + wait + kTimerPeriodMs;
}

void QumoARQRecover::AddReorderSample(uint64_t late_ms, uint64_t now) {
  if (late_ms >= ReorderWaitMs(now)) {
    reorder_peak_ms_ = std::min<uint64_t>(late_ms, kMaxReorderWaitMs);
    reorder_peak_at_ms_ = now;
  }
}

void QumoARQRecover::AddRttSample(uint64_t sample_ms, uint32_t seq, const char* what) {
  if (sample_ms == 0 || sample_ms > kMaxRttMs) {
    ZOC_LOGW("QumoARQRecover: %s of seq[%u] after %llu ms ignored", what, seq,
             static_cast<unsigned long long>(sample_ms));
    return;
  }
  rtt_samples_.push_back(sample_ms);
  if (rtt_samples_.size() > kRttSamples) rtt_samples_.pop_front();
}

void QumoARQRecover::ReceiveUdtPkg(uint32_t seq, Arrival how, uint32_t sent_before_in_frame) {
  if (!started_) {
    // A stream's numbers may start at 0, so the first packet is told by a
    // flag, not by the newest number. Its frame's packets sent before it
    // were lost on the way: without them the frame, and every frame after
    // it up to the next key frame, could never play.
    started_ = true;
    newest_ = seq;
    AddLossUdtPkg(seq - sent_before_in_frame, seq);
    if (!losses_.empty()) EnsureTask();
    return;
  }
  const uint32_t c = newest_ - seq;
  if (c == 0) return;
  const bool older = static_cast<int32_t>(c) > 0 || (c == 2147483648u && newest_ > seq);
  if (older) {
    const auto found = losses_.find(seq);
    if (found == losses_.end()) return;
    const LossEntry& e = found->second;
    const uint64_t now = zof_gettickcount();
    if (how == Arrival::kRegular) {
      AddReorderSample(now - e.found_ms, now);
    } else if (how == Arrival::kResent && e.asked != 0 && !e.reported) {
      AddRttSample(now - e.first_request_ms, seq, "resend");
    }
    losses_.erase(found);
    return;
  }
  AddLossUdtPkg(newest_ + 1, seq);
  newest_ = seq;
  EnsureTask();
}

void QumoARQRecover::EnsureTask() {
  if (task_id_ < 0 && looper_) {
    std::weak_ptr<QumoARQRecover> weak = weak_from_this();
    std::weak_ptr<IOLooper> weak_looper = looper_;
    task_id_ = looper_->PostPeriodTask(
        ZOC_FROM_HERE, kTimerPeriodMs,
        [weak, weak_looper] {
          if (auto self = weak.lock()) {
            self->OnTimer();
          } else if (auto looper = weak_looper.lock()) {
            looper->CancelCurrentPeriodTask();
          }
        },
        true);
  }
}

void QumoARQRecover::AddLossUdtPkg(uint32_t first, uint32_t end) {
  if (first == end) return;
  const uint64_t n = losses_.size();
  const uint64_t now = zof_gettickcount();
  // The first request goes out once the late packets of lately seen
  // reordering have had their time: at once on a path that has not
  // reordered.
  const uint64_t due = DueAfterLatePackets(now);
  uint32_t k = 0;
  for (uint32_t s = first; s != end; ++s, ++k) {
    if (k == kMaxLossPerGap) {
      ZOC_LOGE("QumoARQRecover: udt sequence may be invalid, last newest seq[%u], current seq[%u]",
               first, end);
      return;
    }
    if (n + k > kMaxLossCount) {
      ZOC_LOGE("QumoARQRecover: loss package count[%u] exceed max limit[%u]",
               static_cast<unsigned>(n + k), kMaxLossCount);
      return;
    }
    LossEntry& e = losses_[s];
    e = LossEntry{};
    e.seq = s;
    e.found_ms = now;
    e.due_ms = due;
  }
}

void QumoARQRecover::RequestDue() {
  if (task_id_ >= 0) OnTimer();
}

void QumoARQRecover::OnTimer() {
  std::vector<uint32_t> due, repeated;
  const bool failed = CollectRequests(&due, &repeated);
  auto listener = listener_.lock();
  if (!listener) return;
  if (!due.empty()) listener->OnSendVideoARQRequest(due);
  if (!repeated.empty()) listener->OnRepeatedVideoARQRequest(repeated);
  if (!failed) return;
  const uint64_t now = zof_gettickcount();
  if (repair_failed_ms_ != 0 && now < repair_failed_ms_ + kRepairFailedGapMs) {
    MarkFailed(now);
    return;
  }
  // Until the listener acts, the failed losses stay untold: frames that
  // come to wait behind them later still get their key frame.
  if (!listener->OnVideoRepairFailed()) return;
  repair_failed_ms_ = now;
  MarkFailed(now);
}

bool QumoARQRecover::HasFailed(const LossEntry& e, uint64_t now) const {
  return !e.failed && e.asked >= kRepairFailedAsks && now >= e.found_ms + kRepairFailedMs;
}

void QumoARQRecover::MarkFailed(uint64_t now) {
  for (auto& [seq, e] : losses_) {
    if (HasFailed(e, now)) e.failed = true;
  }
}

bool QumoARQRecover::CollectRequests(std::vector<uint32_t>* out, std::vector<uint32_t>* repeated) {
  bool failed = false;
  const uint64_t now = zof_gettickcount();
  const uint64_t interval = RepeatIntervalMs();
  // At least one request per round trip for as long as a loss is kept (on a
  // path that loses a third, ten rounds are not enough for every packet).
  const int32_t rounds = static_cast<int32_t>((kMaxLossAgeMs + interval - 1) / interval);
  const int32_t limit =
      std::max(rounds, interval - kRepeatMarginMs < kHighRttMs ? kMaxRequests : kMaxRequestsHighRtt);
  for (auto it = losses_.begin(); it != losses_.end();) {
    LossEntry& e = it->second;
    if (e.requests >= limit || now > e.found_ms + kMaxLossAgeMs) {
      it = losses_.erase(it);
      continue;
    }
    if (HasFailed(e, now)) failed = true;
    bool ask = false;
    if (e.hold_until_ms != 0) {
      ask = now >= e.hold_until_ms;
      if (ask) e.hold_until_ms = 0;
    } else if (e.last_request_ms == 0) {
      ask = now >= e.due_ms;
    } else {
      ask = now >= e.last_request_ms + interval;
    }
    if (ask) {
      if (e.first_request_ms == 0) e.first_request_ms = now;
      e.last_request_ms = now;
      ++e.requests;
      if (e.asked != 0) repeated->push_back(e.seq);
      ++e.asked;
      out->push_back(e.seq);
    }
    ++it;
  }
  return failed;
}

bool QumoARQRecover::RemoveLoss(uint32_t seq) {
  const auto it = losses_.find(seq);
  if (it == losses_.end() || it->second.asked == 0) return false;
  LossEntry& e = it->second;
  const uint64_t now = zof_gettickcount();
  if (!e.reported) AddRttSample(now - e.first_request_ms, seq, "reply");
  e.reported = true;
  // The resent copy left the server before this report did and the down
  // stream has handed over what came before the report: the copy was lost
  // as well, unless the path reorders. The request it answered is given
  // back, so that the asking lasts as long as the frame can play.
  e.hold_until_ms = DueAfterLatePackets(now);
  if (e.requests > 0) --e.requests;
  return true;
}

bool QumoARQRecover::IsBeyondNewest(uint32_t seq) const {
  const uint32_t c = seq - newest_;
  return !started_ || (c != 0 && static_cast<int32_t>(c) > 0);
}

void QumoARQRecover::ClearTo(uint32_t seq) {
  losses_.erase(losses_.begin(), losses_.upper_bound(seq));
}

}  // namespace zomirel
