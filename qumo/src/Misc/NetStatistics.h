// Loss figures of one received video stream, in windows of about two
// seconds: how many packets should have arrived, how many were missing before
// repair, how many of those FEC rebuilt and how many a retransmission
// repaired, how many were requested and how many requested packets came back.
// The adders run on the member's looper thread, GetStat on the room core's
// work thread; one mutex serialises them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

namespace zomirel {

class NetStatistics {
 public:
  static constexpr uint64_t kWindowMs = 2000;
  static constexpr uint64_t kRepairMemoryMs = 5000;

  NetStatistics();

  // Regular media packets, each distinct number counted once per window.
  void AddReceivedPacket(uint32_t seq);
  void AddRequestedPacket(uint32_t seq);
  // A repeat keeps the time of the first.
  void AddRetransmittedPacket(uint32_t seq);
  void AddFecRebuiltPacket(uint32_t seq);

  // The results of the last closed window; any output may be null.
  void GetStat(uint32_t* total, uint32_t* origin_loss, uint32_t* fec_rebuilt,
               uint32_t* arq_repaired, uint32_t* requested, uint32_t* requested_retransmitted);

 private:
  // Closes the window once it is 2000 ms old. Called under the mutex.
  void CheckWindow();

  std::mutex mutex_;
  std::set<uint64_t> received_[2];
  std::set<uint64_t>* current_received_ = &received_[0];
  std::set<uint64_t> requested_[2];
  std::set<uint64_t>* current_requested_ = &requested_[0];
  std::map<uint64_t, uint64_t> retransmitted_;
  std::map<uint64_t, uint64_t> fec_rebuilt_;
  uint64_t window_start_ = 0;
  QumoSeqNumUnwrapper unwrapper_ = QumoSeqNumUnwrapper::ForSequenceNumbers();

  uint32_t total_ = 0;
  uint32_t origin_loss_ = 0;
  uint32_t fec_count_ = 0;
  uint32_t arq_count_ = 0;
  uint32_t requested_count_ = 0;
  uint32_t requested_retransmitted_ = 0;
};

}  // namespace zomirel
