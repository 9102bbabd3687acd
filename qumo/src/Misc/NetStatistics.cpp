/*
 * Measures packet loss and repair over successive time windows. The Add methods unwrap a sequence
 * number through one shared unwrapper, so numbers can be matched across the sets, record it under
 * the mutex and call CheckWindow. There is no timer: a window closes only when a packet is added,
 * and GetStat returns the figures of the last window that closed with received packets.
 */
#include "qumo/src/Misc/NetStatistics.h"

#include "basic/utils/zog_time_util.h"

namespace zomirel {

NetStatistics::NetStatistics() = default;

void NetStatistics::AddReceivedPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_received_->insert(unwrapper_.Unwrap(seq));
  CheckWindow();
}

void NetStatistics::AddRequestedPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_requested_->insert(unwrapper_.Unwrap(seq));
  CheckWindow();
}

void NetStatistics::AddRetransmittedPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  retransmitted_.emplace(unwrapper_.Unwrap(seq), zof_gettickcount());
  CheckWindow();
}

void NetStatistics::AddFecRebuiltPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  fec_rebuilt_.emplace(unwrapper_.Unwrap(seq), zof_gettickcount());
  CheckWindow();
}

void NetStatistics::GetStat(uint32_t* total, uint32_t* origin_loss, uint32_t* fec_rebuilt,
                            uint32_t* arq_repaired, uint32_t* requested,
                            uint32_t* requested_retransmitted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (total) *total = total_;
  if (origin_loss) *origin_loss = origin_loss_;
  if (fec_rebuilt) *fec_rebuilt = fec_count_;
  if (arq_repaired) *arq_repaired = arq_count_;
  if (requested) *requested = requested_count_;
  if (requested_retransmitted) *requested_retransmitted = requested_retransmitted_;
}

// Callers hold mutex_; it is not taken here. The packet that closes a window has already been
// recorded in it.
void NetStatistics::CheckWindow() {
  const uint64_t now = zof_gettickcount();
  if (window_start_ == 0) window_start_ = now;
  if (now < window_start_ + kWindowMs) return;

  std::set<uint64_t>& r = *current_received_;
  std::set<uint64_t>& q = *current_requested_;
  if (!r.empty()) {
    const uint64_t min = *r.begin();
    const uint64_t max = *r.rbegin();
    // Receiving 100, 101, 103 and 106 gives a total of 7 and an origin loss of 3. If parity
    // rebuilt 102, and 102 and 105 were retransmitted, fec is 1 and arq is 1, because the parity
    // pass runs first and claims 102.
    const uint32_t total = static_cast<uint32_t>(max - min + 1);
    const uint32_t origin_loss = total - static_cast<uint32_t>(r.size());
    // Since min and max are in R, a number counted by one pass is in R for the
    // next and cannot be counted twice.
    uint32_t fec = 0;
    for (auto it = fec_rebuilt_.begin(); it != fec_rebuilt_.end();) {
      if (it->first > min && it->first < max && r.insert(it->first).second) ++fec;
      // Age is tested after counting, so an expired entry still gets this last window.
      if (it->second + kRepairMemoryMs < now) {
        it = fec_rebuilt_.erase(it);
      } else {
        ++it;
      }
    }
    uint32_t arq = 0;
    uint32_t requested_back = 0;
    for (auto it = retransmitted_.begin(); it != retransmitted_.end();) {
      if (it->first > min && it->first < max && r.insert(it->first).second) ++arq;
      // Counted on its own, even when the number lies outside min to max or had already arrived.
      if (q.count(it->first) != 0) ++requested_back;
      if (it->second + kRepairMemoryMs < now) {
        it = retransmitted_.erase(it);
      } else {
        ++it;
      }
    }
    total_ = total;
    origin_loss_ = origin_loss;
    fec_count_ = fec;
    arq_count_ = arq;
    requested_count_ = static_cast<uint32_t>(q.size());
    requested_retransmitted_ = requested_back;
    r.clear();
  }
  // Requests of a window without received packets are not carried into a
  // later window either.
  q.clear();
  current_received_ = current_received_ == &received_[0] ? &received_[1] : &received_[0];
  current_requested_ = current_requested_ == &requested_[0] ? &requested_[1] : &requested_[0];
  // The next window starts at this packet, not on a fixed grid, so a pause in traffic makes a
  // window longer than kWindowMs.
  window_start_ = now;
}

}  // namespace zomirel
