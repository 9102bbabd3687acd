/*
 * Recovers packets lost ahead of the first one received: OnMedia fills the missing set from that
 * first number and later strikes off arrivals, while Ask counts and times each request to space
 * and limit the repeats.
 */
#include "qumo/src/DownStream/AudioHeadRecover.h"

#include <algorithm>

namespace zomirel {

std::vector<uint32_t> AudioHeadRecover::OnMedia(uint16_t number, uint64_t now_ms,
                                                uint32_t rtt_ms) {
  if (!started_) {
    started_ = true;
    if (number < kHeadPackets) {
      for (uint16_t n = 0; n < number; ++n) missing_.insert(n);
    }
    return Ask(now_ms);
  }
  missing_.erase(number);
  if (missing_.empty() || requests_ >= kMaxRequests) return {};
  // An unmeasured 0 waits 50 ms, a measured 5 is raised to 20, and 300 stays 300.
  const uint64_t rtt = rtt_ms == 0 ? kUnknownRttMs : std::max(rtt_ms, kMinRttMs);
  if (now_ms - last_request_ms_ < rtt) return {};
  return Ask(now_ms);
}

std::vector<uint32_t> AudioHeadRecover::Ask(uint64_t now_ms) {
  // An empty set uses up no request.
  if (missing_.empty()) return {};
  ++requests_;
  last_request_ms_ = now_ms;
  return std::vector<uint32_t>(missing_.begin(), missing_.end());
}

void AudioHeadRecover::Reset() { *this = AudioHeadRecover(); }

}  // namespace zomirel
