// Finds the gaps in the packet numbers of one received video stream and asks,
// once per round trip while there is still hope, for the missing packets to
// be sent once more: once per round trip for the 2000 ms after the gap was
// found (at least 10 times below an RTT of 301 ms, 5 above), never later. A
// gap is asked for at once on a path that has not reordered lately, else
// after a short wait for packets that are merely late (as late as the
// reordering seen lately); a request is repeated only once a resend could have come back: the
// round trip is taken from the media path itself (a number's first request to
// the first resend or reply for it), the shortest of the latest few, and never
// below the heartbeat's, which does not queue behind media. The numbers a
// request asks again are handed over apart as well, to be asked twice, and
// a loss that stays missing through several rounds is reported as a failed
// repair. Every operation and the 10 ms request task run on the member's
// looper thread. SetRTT may be called from another, but the down stream
// hands it over on the looper, so that a request round never reads a round
// trip that changed beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
  // A number the server reports resent is asked again at once when its copy
  // is not here, since that copy was lost on its way down too: the server
  // sends the copy before the report, on the same path, and the down stream
  // hands over every packet it holds before the report. Only on a path that
  // reorders does the re-ask wait, as a new gap does (ReorderWaitMs). A
  // report does not spend one of the requests: the number is asked for
  // while its frame can still play.
  // Added to the round trip before a request is repeated, for the timer's
  // period. A resend that has come but still waits in the down stream's
  // packet cache is not asked for again: the down stream leaves such
  // numbers out of its requests. A longer margin instead would hold back
  // the next ask of every packet lost before the server, whose resend takes
  // two round trips.
  static constexpr uint64_t kRepeatMarginMs = 5;
  // Round trips outside (0, kMaxRttMs] are not believed.
  static constexpr uint64_t kMaxRttMs = 10000;
  // The round trip assumed while neither the heartbeat nor the media path
  // has measured one.
  static constexpr uint32_t kUnknownRttMs = 100;
  // The media round trip is the shortest of this many latest samples. Each
  // sample runs from a number's first request, so one whose request or
  // answer was lost is long, never short; on a path that loses a third,
  // one in eight samples still holds no lost round.
  static constexpr size_t kRttSamples = 8;
  // The wait for late packets before a gap is asked for: the latest
  // reordering seen, fading by half every kReorderHalfLifeMs, at most
  // kMaxReorderWaitMs.
  static constexpr uint64_t kMaxReorderWaitMs = 100;
  static constexpr uint64_t kReorderHalfLifeMs = 5000;
  // A loss asked for kRepairFailedAsks times and still missing
  // kRepairFailedMs after it was found has failed: a path that lost that
  // many rounds is unlikely to bring it before a key frame would, and the
  // frames behind it cannot play until one comes. The listener hears of it
  // at every round until it acts, then not for kRepairFailedGapMs (the
  // losses that fail meanwhile are counted as told).
  static constexpr int32_t kRepairFailedAsks = 4;
  static constexpr uint64_t kRepairFailedMs = 500;
  static constexpr uint64_t kRepairFailedGapMs = 1000;

  // How a packet came.
  enum class Arrival { kRegular, kResent, kRebuilt };

  explicit QumoARQRecover(std::shared_ptr<IOLooper> looper);
  ~QumoARQRecover();
  QumoARQRecover(const QumoARQRecover&) = delete;
  QumoARQRecover& operator=(const QumoARQRecover&) = delete;

  void SetListener(std::weak_ptr<QumoARQRecoverListener> listener);
  // The heartbeat's round trip; one of 0 or above kMaxRttMs is ignored, with
  // a log line at the first of a run of them.
  void SetRTT(uint32_t rtt_ms);

  // A packet with this number is here. `sent_before_in_frame`: how many
  // packets of its frame were numbered before it (its index in the frame);
  // those are listed lost when it is the stream's first packet.
  void ReceiveUdtPkg(uint32_t seq, Arrival how = Arrival::kRegular,
                     uint32_t sent_before_in_frame = 0);
  // Whether a packet has come: after it, `sent_before_in_frame` is unused.
  bool Started() const { return started_; }
  // The server reports it resent: asked again by the next RequestDue (after
  // the reordering wait, if any) unless its copy comes first. False, and
  // nothing changes, when it is not listed or was never asked for.
  bool RemoveLoss(uint32_t seq);
  // Sends now what the request task would send at its next run: the down
  // stream calls it once it has handed over a batch of packets or a report,
  // so that a request does not wait for the task's period on top.
  void RequestDue();
  // Newer than every packet seen: a reply for it answers no request.
  bool IsBeyondNewest(uint32_t seq) const;
  // A frame starting at `seq` was played: forget every loss not above it
  // (plain unsigned order).
  void ClearTo(uint32_t seq);
  // Cancels the request task; the list and the newest number stay.
  void Stop();

  // The round trip of the media path (0: none measured yet).
  uint32_t MediaRttMs() const;
  // How long after a request the same number is asked again: the media
  // path's round trip, never below the heartbeat's; kUnknownRttMs only
  // while neither is known.
  uint64_t RepeatIntervalMs() const;
  // How long a new gap waits for late packets before it is asked for.
  uint64_t ReorderWaitMs(uint64_t now) const;

  size_t LossCountForTesting() const { return losses_.size(); }
  bool IsListedForTesting(uint32_t seq) const { return losses_.count(seq) != 0; }

 private:
  struct LossEntry {
    uint32_t seq = 0;
    uint64_t found_ms = 0;
    // No first request before this time (the wait for late packets).
    uint64_t due_ms = 0;
    uint64_t first_request_ms = 0;
    uint64_t last_request_ms = 0;  // 0: not requested yet
    // Reported resent: no request before this time; the next one from it
    // on goes out without waiting for the round trip since the last request.
    uint64_t hold_until_ms = 0;
    int32_t requests = 0;
    // Requests sent in all, and whether the server reported it resent. The
    // first answer measures the round trip from the first request.
    int32_t asked = 0;
    bool reported = false;
    bool failed = false;
  };

  // Lists every number in [first, end), wrapping.
  void AddLossUdtPkg(uint32_t first, uint32_t end);
  void OnTimer();
  // The numbers due now, and those of them asked for before. True when a
  // loss has failed (kRepairFailedAsks) and was not yet told.
  bool CollectRequests(std::vector<uint32_t>* out, std::vector<uint32_t>* repeated);
  bool HasFailed(const LossEntry& e, uint64_t now) const;
  // The failed losses count as told.
  void MarkFailed(uint64_t now);
  void CancelTask();
  // Posts the request task unless it runs.
  void EnsureTask();
  // One measured round trip of the media path, `what` naming it in the log
  // when it is not believed.
  void AddRttSample(uint64_t sample_ms, uint32_t seq, const char* what);
  void AddReorderSample(uint64_t late_ms, uint64_t now);
  // When a number found missing now may first be asked for.
  uint64_t DueAfterLatePackets(uint64_t now) const;

  std::shared_ptr<IOLooper> looper_;
  std::weak_ptr<QumoARQRecoverListener> listener_;
  std::map<uint32_t, LossEntry> losses_;
  // The heartbeat's round trip, and whether one was ever believed: until
  // then kUnknownRttMs stands in for it only while the media path has not
  // measured its own either.
  std::atomic<uint32_t> rtt_{kUnknownRttMs};
  std::atomic<bool> heartbeat_measured_{false};
  std::atomic<bool> bad_rtt_{false};
  // The latest media round trips, oldest first (looper only).
  std::deque<uint64_t> rtt_samples_;
  // The latest reordering peak and when it was seen.
  uint64_t reorder_peak_ms_ = 0;
  uint64_t reorder_peak_at_ms_ = 0;
  uint64_t repair_failed_ms_ = 0;  // when the listener last heard of one
  bool started_ = false;  // a packet has come
  uint32_t newest_ = 0;
  int32_t task_id_ = -1;
};

}  // namespace zomirel
