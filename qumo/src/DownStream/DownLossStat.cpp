/*
 * Collects the sequence numbers of an open period and has Snapshot turn them into figures that Get
 * returns until the next Snapshot. The unwrapper is not reset in between, so numbering continues
 * across periods.
 */
#include "qumo/src/DownStream/DownLossStat.h"

#include <algorithm>

namespace zomirel {

void DownLossStat::AddSeq(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t u = unwrapper_.Unwrap(seq);
  // Both bounds at 0 mark a period without numbers.
  if (smallest_ == 0 && largest_ == 0) {
    smallest_ = u;
    largest_ = u;
  } else {
    largest_ = std::max(largest_, u);
    smallest_ = std::min(smallest_, u);
  }
  if (seen_.size() < kMaxRemembered) {
    seen_.insert(u);
  } else if (seen_.count(u) == 0) {
    ++unremembered_;
  }
}

void DownLossStat::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t count = seen_.size() + unremembered_;
  // Numbers 10 and 13 need 4 packets, of which 2 were received.
  const uint64_t needed = count >= 1 ? largest_ - smallest_ + 1 : 0;
  needed_ = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
  // Beyond the memory limit a repeated unremembered number counts again, so the count is capped at
  // the span.
  received_ = static_cast<uint32_t>(std::min<uint64_t>(count, needed_));
  smallest_ = 0;
  largest_ = 0;
  seen_.clear();
  unremembered_ = 0;
}

void DownLossStat::Get(uint32_t* received, uint32_t* needed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (received) *received = received_;
  if (needed) *needed = needed_;
}

}  // namespace zomirel
