// Finds the gaps in the packet numbers of one received video stream and asks,
// every round-trip time while there is still hope, for the missing packets to
// be sent once more: at most 10 times below an RTT of 301 ms (5 above), never
// later than 2000 ms after the gap was found. Every operation and the 10 ms
// request task run on the member's looper thread; only SetRTT comes from the
// room core's work thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/DownStream/QumoARQRecoverListener.h"

namespace zomirel {

class QumoARQRecover : public std::enable_shared_from_this<QumoARQRecover> {
 public:
  static constexpr uint32_t kTimerPeriodMs = 10;
  static constexpr uint32_t kMaxLossCount = 10000;
  static constexpr uint32_t kMaxLossPerGap = 2001;
  static constexpr uint64_t kMaxLossAgeMs = 2000;
  static constexpr uint32_t kHighRttMs = 301;
  static constexpr int32_t kMaxRequests = 10;
  static constexpr int32_t kMaxRequestsHighRtt = 5;
  // A number the server reports resent is asked again when the copy has not
  // come within this margin of the report, since that copy may be lost on its
  // way down too. The server sends the copy before the report, on the same
  // path, so the copy is here by the time the report is; the margin covers
  // the down stream's 20 ms packet cache and a little reordering. At most
  // kMaxResentReports reports are taken so, the next one ends the asking.
  static constexpr uint64_t kResentMarginMs = 30;
  static constexpr int32_t kMaxResentReports = 3;

  explicit QumoARQRecover(std::shared_ptr<IOLooper> looper);
  ~QumoARQRecover();
  QumoARQRecover(const QumoARQRecover&) = delete;
  QumoARQRecover& operator=(const QumoARQRecover&) = delete;

  void SetListener(std::weak_ptr<QumoARQRecoverListener> listener);
  void SetRTT(uint32_t rtt_ms) { rtt_.store(rtt_ms, std::memory_order_relaxed); }

  // A packet with this number is here: received, retransmitted or rebuilt.
  void ReceiveUdtPkg(uint32_t seq);
  // The server reports it resent: no request for it until the margin has
  // passed (then it is asked again at once if still missing), and it is
  // forgotten at the report after kMaxResentReports. True when it was listed.
  bool RemoveLoss(uint32_t seq);
  // A frame starting at `seq` was played: forget every loss not above it
  // (plain unsigned order).
  void ClearTo(uint32_t seq);
  // Cancels the request task; the list and the newest number stay.
  void Stop();

  size_t LossCountForTesting() const { return losses_.size(); }
  bool IsListedForTesting(uint32_t seq) const { return losses_.count(seq) != 0; }

 private:
  struct LossEntry {
    uint32_t seq = 0;
    uint64_t found_ms = 0;
    uint64_t last_request_ms = 0;  // 0: not requested yet
    // Reported resent: no request up to this time; the next one after it
    // goes out without waiting for the RTT since the last request.
    uint64_t hold_until_ms = 0;
    int32_t requests = 0;
    int32_t resent_reports = 0;
  };

  // Lists every number in [first, end), wrapping.
  void AddLossUdtPkg(uint32_t first, uint32_t end);
  void OnTimer();
  void CollectRequests(std::vector<uint32_t>* out);
  void CancelTask();

  std::shared_ptr<IOLooper> looper_;
  std::weak_ptr<QumoARQRecoverListener> listener_;
  std::map<uint32_t, LossEntry> losses_;
  std::atomic<uint32_t> rtt_{100};
  uint32_t newest_ = 0;
  int32_t task_id_ = -1;
};

}  // namespace zomirel
