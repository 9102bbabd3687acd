#include "qumo/src/DownStream/QumoARQRecover.h"

#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

QumoARQRecover::QumoARQRecover(std::shared_ptr<IOLooper> looper) : looper_(std::move(looper)) {}

QumoARQRecover::~QumoARQRecover() { CancelTask(); }

void QumoARQRecover::SetListener(std::weak_ptr<QumoARQRecoverListener> listener) {
  listener_ = std::move(listener);
}

void QumoARQRecover::CancelTask() {
  if (task_id_ >= 0 && looper_) looper_->CancelPeriodTask(task_id_);
  task_id_ = -1;
}

void QumoARQRecover::Stop() { CancelTask(); }

void QumoARQRecover::ReceiveUdtPkg(uint32_t seq) {
  if (newest_ == 0 && task_id_ < 0) {
    newest_ = seq;
    return;
  }
  const uint32_t c = newest_ - seq;
  if (c == 0) return;
  const bool older = static_cast<int32_t>(c) > 0 || (c == 2147483648u && newest_ > seq);
  if (older) {
    losses_.erase(seq);
    return;
  }
  AddLossUdtPkg(newest_ + 1, seq);
  newest_ = seq;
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
  const uint32_t rtt = rtt_.load(std::memory_order_relaxed);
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
    e.seq = s;
    e.found_ms = now;
    // The first request goes out once more than 10 ms have passed.
    e.last_request_ms = now > rtt ? now + kTimerPeriodMs - rtt : 0;
    e.hold_until_ms = 0;
    e.requests = 0;
    e.resent_reports = 0;
  }
}

void QumoARQRecover::OnTimer() {
  std::vector<uint32_t> due;
  CollectRequests(&due);
  if (due.empty()) return;
  if (auto listener = listener_.lock()) listener->OnSendVideoARQRequest(due);
}

void QumoARQRecover::CollectRequests(std::vector<uint32_t>* out) {
  const uint64_t now = zof_gettickcount();
  const uint32_t rtt = rtt_.load(std::memory_order_relaxed);
  const int32_t limit = rtt < kHighRttMs ? kMaxRequests : kMaxRequestsHighRtt;
  for (auto it = losses_.begin(); it != losses_.end();) {
    LossEntry& e = it->second;
    if (e.requests >= limit || now > e.found_ms + kMaxLossAgeMs) {
      it = losses_.erase(it);
      continue;
    }
    if (e.hold_until_ms != 0) {
      if (now <= e.hold_until_ms) {
        ++it;
        continue;
      }
      e.hold_until_ms = 0;
      e.last_request_ms = 0;
    }
    if (e.last_request_ms == 0 || now > e.last_request_ms + rtt) {
      e.last_request_ms = now;
      ++e.requests;
      out->push_back(e.seq);
    }
    ++it;
  }
}

bool QumoARQRecover::RemoveLoss(uint32_t seq) {
  const auto it = losses_.find(seq);
  if (it == losses_.end()) return false;
  LossEntry& e = it->second;
  if (++e.resent_reports > kMaxResentReports) {
    losses_.erase(it);
    return true;
  }
  // The resent copy left the server before this report did; when it has not
  // arrived the margin later, it was lost as well.
  e.hold_until_ms = zof_gettickcount() + kResentMarginMs;
  return true;
}

void QumoARQRecover::ClearTo(uint32_t seq) {
  losses_.erase(losses_.begin(), losses_.upper_bound(seq));
}

}  // namespace zomirel
