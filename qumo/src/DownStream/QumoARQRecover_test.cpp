#include "qumo/src/DownStream/QumoARQRecover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace qumo_arq_recover_test {

class RequestLog : public QumoARQRecoverListener {
 public:
  void OnSendVideoARQRequest(const std::vector<uint32_t>& seqs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(seqs);
  }
  void OnRepeatedVideoARQRequest(const std::vector<uint32_t>& seqs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    repeated_.push_back(seqs);
  }
  bool OnVideoRepairFailed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failed_;
    return acts_;
  }
  // Whether a told failure is acted on (a key frame asked for).
  void SetActs(bool acts) {
    std::lock_guard<std::mutex> lock(mutex_);
    acts_ = acts;
  }
  std::vector<std::vector<uint32_t>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(requests_, {});
  }
  std::vector<std::vector<uint32_t>> TakeRepeated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(repeated_, {});
  }
  int TakeFailed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(failed_, 0);
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint32_t>> requests_;
  std::vector<std::vector<uint32_t>> repeated_;
  int failed_ = 0;
  bool acts_ = true;
};

class QumoARQRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoDownStreamThread", true);
    ASSERT_TRUE(looper_->Start());
    arq_ = std::make_shared<QumoARQRecover>(looper_);
    arq_->SetListener(requests_);
  }
  void TearDown() override {
    OnLooper([&] { arq_.reset(); });
    looper_->Stop();
  }
  void OnLooper(std::function<void()> work) {
    ASSERT_TRUE(test::RunOnLooper(*looper_, std::move(work)));
  }
  void Receive(std::initializer_list<uint32_t> seqs) {
    OnLooper([&] {
      for (uint32_t s : seqs) arq_->ReceiveUdtPkg(s);
    });
  }
  // Moves the clock and lets the request task run.
  void Advance(int64_t ms) {
    clock_.AdvanceMs(ms);
    ASSERT_TRUE(test::SyncLooper(*looper_));
  }
  // Moves the clock in the request task's steps.
  void Step(int64_t ms) {
    for (int64_t t = 0; t < ms; t += QumoARQRecover::kTimerPeriodMs) {
      Advance(QumoARQRecover::kTimerPeriodMs);
    }
  }
  size_t Listed() {
    size_t n = 0;
    OnLooper([&] { n = arq_->LossCountForTesting(); });
    return n;
  }
  bool IsListed(uint32_t seq) {
    bool listed = false;
    OnLooper([&] { listed = arq_->IsListedForTesting(seq); });
    return listed;
  }

  test::FakeClock clock_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<RequestLog> requests_ = std::make_shared<RequestLog>();
  std::shared_ptr<QumoARQRecover> arq_;
};

using Requests = std::vector<std::vector<uint32_t>>;

// With no reordering seen, a gap is asked for at the task's first run, or at
// once when the down stream says a batch is in.
TEST_F(QumoARQRecoverTest, AGapIsRequestedAtOnceAndAgainAfterTheRtt) {
  Receive({1, 2, 5});
  EXPECT_EQ(2u, Listed());
  OnLooper([&] { arq_->RequestDue(); });
  EXPECT_EQ((Requests{{3, 4}}), requests_->Take());
  Advance(10);
  EXPECT_EQ(Requests{}, requests_->Take());
  OnLooper([&] { arq_->RequestDue(); });
  EXPECT_EQ(Requests{}, requests_->Take()) << "asked once per round trip, whoever asks";

  Receive({8});  // 6, 7: the task's first run asks
  Advance(10);
  EXPECT_EQ((Requests{{6, 7}}), requests_->Take());
  // RTT 100 and the timer's margin since 3, 4 were asked: not yet.
  static_assert(QumoARQRecover::kRepeatMarginMs == 5);
  Advance(80);
  EXPECT_EQ(Requests{}, requests_->Take());
  Advance(10);
  EXPECT_EQ((Requests{{3, 4}}), requests_->Take());
  Advance(20);
  EXPECT_EQ((Requests{{6, 7}}), requests_->Take());

  // 4 arrives late: only 3 is asked for from now on.
  Receive({4});
  Advance(100);
  EXPECT_EQ((Requests{{3}}), requests_->Take());
  Receive({4, 8});  // old and duplicate packets change nothing
  EXPECT_EQ(3u, Listed());
}

// How often one loss is requested, stepping the clock 5 ms at a time until
// well after it expired: once per round trip (and margin) for 2000 ms, at
// least 10 times below RTT 301 and 5 at 301 and above when the round trips
// fit, and never after 2000 ms.
TEST_F(QumoARQRecoverTest, RequestLimitsFollowTheRtt) {
  struct Case {
    uint32_t rtt;
    size_t requests;
  };
  for (const Case c : {Case{100, 19}, Case{300, 7}, Case{301, 7}, Case{400, 5}, Case{1000, 2}}) {
    SCOPED_TRACE(c.rtt);
    OnLooper([&] {
      arq_ = std::make_shared<QumoARQRecover>(looper_);
      arq_->SetListener(requests_);
    });
    arq_->SetRTT(c.rtt);
    Receive({100, 102});
    for (int step = 0; step < 500; ++step) Advance(5);
    size_t count = 0;
    for (const auto& r : requests_->Take()) {
      EXPECT_EQ(std::vector<uint32_t>{101}, r);
      ++count;
    }
    EXPECT_EQ(c.requests, count);
    EXPECT_EQ(0u, Listed());
  }
}

TEST_F(QumoARQRecoverTest, NumbersAcrossTheWrapAndHalfwayAround) {
  Receive({4294967295u, 1});
  EXPECT_TRUE(IsListed(0));
  EXPECT_EQ(1u, Listed());

  // Exactly half the number space apart: older only when newest is larger.
  OnLooper([&] { arq_ = std::make_shared<QumoARQRecover>(looper_); });
  Receive({2147483658u, 10});
  EXPECT_EQ(0u, Listed());

  test::LogCapture log;
  OnLooper([&] { arq_ = std::make_shared<QumoARQRecover>(looper_); });
  Receive({10, 2147483658u});
  EXPECT_EQ(2001u, Listed());
  EXPECT_TRUE(IsListed(11));
  EXPECT_TRUE(IsListed(2011));
  EXPECT_TRUE(log.Has(kZoLogError,
                      "QumoARQRecover: udt sequence may be invalid, last newest seq[11], "
                      "current seq[2147483658]"));
}

TEST_F(QumoARQRecoverTest, AJumpOf3000ListsTheFirst2001Losses) {
  test::LogCapture log;
  Receive({1, 3002});
  EXPECT_EQ(2001u, Listed());
  EXPECT_TRUE(IsListed(2));
  EXPECT_TRUE(IsListed(2002));
  EXPECT_FALSE(IsListed(2003));
  EXPECT_EQ(1, log.CountPrefix(kZoLogError, "QumoARQRecover: udt sequence may be invalid"));
}

TEST_F(QumoARQRecoverTest, TheListStopsAt10001Entries) {
  test::LogCapture log;
  uint32_t seq = 1;
  Receive({seq});
  for (int gap = 0; gap < 5; ++gap) {
    seq += 2001;
    Receive({seq});  // 2000 losses each
  }
  ASSERT_EQ(10000u, Listed());
  seq += 11;
  Receive({seq});
  EXPECT_EQ(10001u, Listed());
  EXPECT_TRUE(log.Has(kZoLogError, "QumoARQRecover: loss package count[10001] exceed max limit[10000]"));
}

// Numbers start at 0: packet 0 is the first like any other, and the gap
// after it is a loss (taken as no packet, frame 0's other packets could
// never be asked for).
TEST_F(QumoARQRecoverTest, FirstPacketZeroCountsAsTheFirst) {
  Receive({0, 5, 6});
  EXPECT_EQ(4u, Listed());
  Advance(20);
  EXPECT_EQ((Requests{{1, 2, 3, 4}}), requests_->Take());
}

// The first packet to arrive says how many packets of its frame came
// before it: those were lost on the way and are asked for, even before any
// later number shows a gap.
TEST_F(QumoARQRecoverTest, TheFirstFramesEarlierPacketsAreAsked) {
  OnLooper([&] { arq_->ReceiveUdtPkg(7, QumoARQRecover::Arrival::kRegular, 3); });
  Advance(20);
  EXPECT_EQ((Requests{{4, 5, 6}}), requests_->Take());
  // Only the first packet's place in its frame counts.
  OnLooper([&] { arq_->ReceiveUdtPkg(20, QumoARQRecover::Arrival::kRegular, 2); });
  EXPECT_TRUE(IsListed(8));
  EXPECT_TRUE(IsListed(19));
  Receive({5});
  EXPECT_FALSE(IsListed(5));
  EXPECT_TRUE(IsListed(4));
}

// Without its place in the frame, the receiver learns of a gap only from a
// later number: what was lost before the first packet that arrived is never
// asked for.
TEST_F(QumoARQRecoverTest, NumbersBeforeTheFirstArrivalAreNeverAsked) {
  Receive({7, 8});
  Advance(200);
  EXPECT_TRUE(requests_->Take().empty());
  EXPECT_EQ(0u, Listed());
  // A late one from before the start is taken quietly; the gap after it is
  // still found.
  Receive({5, 10});
  EXPECT_FALSE(IsListed(5));
  EXPECT_FALSE(IsListed(6));
  EXPECT_TRUE(IsListed(9));
  Advance(20);
  EXPECT_EQ(Requests{{9}}, requests_->Take());
}

TEST_F(QumoARQRecoverTest, ClearToForgetsEntriesAndStopKeepsTheList) {
  Receive({1, 10});  // 2..9 listed
  Advance(20);
  ASSERT_EQ(1u, requests_->Take().size());
  bool reported = true;
  OnLooper([&] {
    arq_->ClearTo(5);
    reported = arq_->RemoveLoss(3);
  });
  EXPECT_FALSE(reported);   // no longer listed
  EXPECT_EQ(4u, Listed());  // 6, 7, 8, 9

  // Stopped: no request goes out; the next newer packet starts the task again.
  OnLooper([&] { arq_->Stop(); });
  Advance(200);
  EXPECT_EQ(Requests{}, requests_->Take());
  Receive({12});
  Advance(20);
  EXPECT_EQ((Requests{{6, 7, 8, 9, 11}}), requests_->Take());
}

// A number the server reports resent is not asked for while its copy may
// still come (the margin after the report, well under an RTT); when the copy
// was lost on the way down it is asked again at once, and so on, report after
// report, beyond the request limit, while its frame can still play.
TEST_F(QumoARQRecoverTest, ANumberReportedResentIsAskedAgainWhileItsCopyStaysMissing) {
  Receive({1, 4});  // 2, 3 listed
  Advance(10);
  ASSERT_EQ((Requests{{2, 3}}), requests_->Take());
  // The server's copies come before its report of them, as the down stream
  // hands them over: the reply comes an RTT later; 3's copy arrived, 2's
  // was lost.
  const auto report = [&](uint32_t seq) {
    bool listed = false;
    OnLooper([&] {
      listed = arq_->RemoveLoss(seq);
      arq_->RequestDue();
    });
    return listed;
  };
  Advance(50);
  OnLooper([&] { arq_->ReceiveUdtPkg(3, QumoARQRecover::Arrival::kResent); });
  EXPECT_FALSE(IsListed(3));
  EXPECT_FALSE(report(3));
  EXPECT_EQ(Requests{}, requests_->Take());
  // 2 is asked again at the report, although the last request was less than
  // the RTT (100) ago.
  EXPECT_TRUE(report(2));
  EXPECT_EQ((Requests{{2}}), requests_->Take());

  // Each report gives its request back: more reports than the request
  // limit still keep 2 asked for.
  for (int32_t n = 2; n <= QumoARQRecover::kMaxRequests + 2; ++n) {
    SCOPED_TRACE(n);
    Advance(50);
    EXPECT_EQ(Requests{}, requests_->Take());
    EXPECT_TRUE(report(2));
    EXPECT_EQ((Requests{{2}}), requests_->Take());
  }
  EXPECT_TRUE(IsListed(2));
  // Once its frame was played it is no longer asked for.
  OnLooper([&] { arq_->ClearTo(3); });
  Advance(500);
  EXPECT_EQ(Requests{}, requests_->Take());
}

// The round trip that spaces repeated requests comes from the media path:
// the time from the first request of a number to its resend or reply, and
// never below the heartbeat's.
TEST_F(QumoARQRecoverTest, RepeatedRequestsWaitForTheRoundTripOfTheMediaPath) {
  struct Case {
    uint32_t heartbeat;
    bool reply;  // the server's reply answers, else the resend
    int64_t answer_ms;
    int64_t min_gap;
  };
  const Case cases[] = {
      // A loaded path: resends take 200 ms though heartbeats say 40.
      {40, false, 200, 200 + QumoARQRecover::kRepeatMarginMs},
      {40, true, 200, 200 + QumoARQRecover::kRepeatMarginMs},
      // A quicker media path never goes below the heartbeat's round trip.
      {150, false, 30, 150 + QumoARQRecover::kRepeatMarginMs},
      // No heartbeat believed (a local path reads 0): the media path's own
      // round trip, not the one assumed before anything was measured.
      {0, false, 50, 50 + QumoARQRecover::kRepeatMarginMs},
      {0, true, 50, 50 + QumoARQRecover::kRepeatMarginMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heartbeat << " " << c.answer_ms);
    OnLooper([&] {
      arq_ = std::make_shared<QumoARQRecover>(looper_);
      arq_->SetListener(requests_);
    });
    arq_->SetRTT(c.heartbeat);
    Receive({1, 4});  // 2, 3 listed
    // When 2 was asked for, stepping 10 ms at a time.
    std::vector<int64_t> asked;
    int64_t now = 0;
    const auto step = [&] {
      Advance(10);
      now += 10;
      for (const auto& r : requests_->Take()) {
        if (std::find(r.begin(), r.end(), 2u) != r.end()) asked.push_back(now);
      }
    };
    while (asked.empty()) step();
    const int64_t answer_at = asked.front() + c.answer_ms;
    while (now < answer_at) step();
    OnLooper([&] {
      if (c.reply) {
        EXPECT_TRUE(arq_->RemoveLoss(3));
      } else {
        arq_->ReceiveUdtPkg(3, QumoARQRecover::Arrival::kResent);
      }
    });
    const size_t before = asked.size();
    while (asked.size() < before + 2 && now < answer_at + 1500) step();
    ASSERT_EQ(asked.size(), before + 2);
    EXPECT_GE(asked[before + 1] - asked[before], c.min_gap);
    EXPECT_LE(asked[before + 1] - asked[before], c.min_gap + 10);
  }
}

// On a lossy path some answers come a round or two late (their request or
// resend was lost); they do not stretch the round trip, the quick ones set it.
TEST_F(QumoARQRecoverTest, AnswersThatTookExtraRoundsDoNotStretchTheRoundTrip) {
  arq_->SetRTT(40);
  Receive({1, 10});  // 2..9 listed
  Advance(20);
  ASSERT_EQ((Requests{{2, 3, 4, 5, 6, 7, 8, 9}}), requests_->Take());
  // 2 answered after 80 ms, the others one or two rounds later.
  const std::vector<std::pair<uint32_t, int64_t>> answers = {
      {2, 80}, {3, 70}, {4, 90}, {5, 70}, {6, 80}, {7, 70}, {8, 90}, {9, 70}};
  Advance(80);
  OnLooper([&] { arq_->ReceiveUdtPkg(2, QumoARQRecover::Arrival::kResent); });
  for (size_t i = 1; i < answers.size(); ++i) {
    Advance(answers[i].second);
    OnLooper([&] { arq_->ReceiveUdtPkg(answers[i].first, QumoARQRecover::Arrival::kResent); });
  }
  uint32_t rtt = 0;
  uint64_t interval = 0;
  OnLooper([&] {
    rtt = arq_->MediaRttMs();
    interval = arq_->RepeatIntervalMs();
  });
  EXPECT_EQ(80u, rtt);
  EXPECT_EQ(80u + QumoARQRecover::kRepeatMarginMs, interval);
}

// What cannot be a round trip is not believed, and no request storm follows:
// heartbeats of 0 or minutes, an answer in the same millisecond as its
// request, and replies for numbers never sent.
TEST_F(QumoARQRecoverTest, RoundTripsOfZeroOrMinutesAndRepliesForNumbersNeverSentAreIgnored) {
  test::LogCapture log;
  for (uint32_t rtt : {0u, 600000u, 0u, 100u, 0u}) arq_->SetRTT(rtt);
  // The first of each run of bad ones is logged.
  EXPECT_EQ(2, log.CountPrefix(kZoLogWarning, "QumoARQRecover: heartbeat rtt["));
  uint64_t interval = 0;
  OnLooper([&] { interval = arq_->RepeatIntervalMs(); });
  EXPECT_EQ(100u + QumoARQRecover::kRepeatMarginMs, interval);

  Receive({1, 3});  // 2 listed
  Advance(20);
  ASSERT_EQ((Requests{{2}}), requests_->Take());
  bool beyond = false;
  bool listed = true;
  OnLooper([&] {
    beyond = arq_->IsBeyondNewest(1000);
    listed = arq_->RemoveLoss(1000);
    // The reply in the very millisecond of the request.
    arq_->RemoveLoss(2);
  });
  EXPECT_TRUE(beyond);
  EXPECT_FALSE(listed);
  EXPECT_EQ(1, log.CountPrefix(kZoLogWarning, "QumoARQRecover: reply of seq[2] after 0 ms ignored"));
  OnLooper([&] {
    EXPECT_EQ(0u, arq_->MediaRttMs());
    EXPECT_FALSE(arq_->IsBeyondNewest(2));
  });
  // Nothing more than the held-back re-ask of 2 in the next RTT.
  Advance(150);
  size_t asked = 0;
  for (const auto& r : requests_->Take()) asked += r.size();
  EXPECT_EQ(1u, asked);
}

// Packets that come late but regular teach the wait before a gap is asked
// for: after one came 30 ms late, a gap waits about as long, so that the
// reordering alone asks for nothing more; the wait fades when reordering
// stops, and a real loss is asked for after it.
TEST_F(QumoARQRecoverTest, AGapWaitsAsLongAsTheLatePacketsSeenLately) {
  Receive({1, 3});
  Advance(30);
  EXPECT_EQ((Requests{{2}}), requests_->Take());  // nothing learnt yet
  Receive({2});
  uint64_t wait = 0;
  OnLooper([&] { wait = arq_->ReorderWaitMs(zof_gettickcount()); });
  EXPECT_EQ(30u, wait);

  Receive({5});  // 4 missing
  Advance(30);
  Receive({4});
  Advance(40);
  EXPECT_EQ(Requests{}, requests_->Take());
  Receive({7});  // 6 really lost
  Advance(30);
  EXPECT_EQ(Requests{}, requests_->Take());
  Advance(20);
  EXPECT_EQ((Requests{{6}}), requests_->Take());

  // A rebuilt or resent packet is no reordering; the wait fades by half
  // every half-life.
  OnLooper([&] { arq_->ReceiveUdtPkg(6, QumoARQRecover::Arrival::kRebuilt); });
  Advance(static_cast<int64_t>(QumoARQRecover::kReorderHalfLifeMs));
  OnLooper([&] { wait = arq_->ReorderWaitMs(zof_gettickcount()); });
  EXPECT_LE(wait, 15u);
  EXPECT_GE(wait, 14u);
}

// The re-asking stays within the limits of any loss: the 2000 ms after the
// gap was found end it even when reports keep coming.
TEST_F(QumoARQRecoverTest, ReportedResentNumbersStillExpire) {
  Receive({1, 3});  // 2 listed
  Advance(20);
  ASSERT_EQ((Requests{{2}}), requests_->Take());
  Advance(1900);
  size_t asked = 0;
  for (const auto& r : requests_->Take()) asked += r.size();
  OnLooper([&] { EXPECT_TRUE(arq_->RemoveLoss(2)); });
  Advance(200);
  EXPECT_FALSE(IsListed(2));
  EXPECT_EQ(Requests{}, requests_->Take());
  EXPECT_GT(asked, 0u);
}

// Right after each request, the numbers in it that were asked for before are
// told apart, in order, so that they can be asked once more.
TEST_F(QumoARQRecoverTest, TheNumbersOfARequestAskedBeforeAreToldApart) {
  Receive({1, 4});  // 2, 3 listed
  Advance(10);
  EXPECT_EQ((Requests{{2, 3}}), requests_->Take());
  EXPECT_EQ(Requests{}, requests_->TakeRepeated());
  Receive({7});  // 5, 6 listed
  Advance(10);
  EXPECT_EQ((Requests{{5, 6}}), requests_->Take());
  Advance(100);  // 2, 3: a round trip and the margin after their request
  EXPECT_EQ((Requests{{2, 3}}), requests_->Take());
  EXPECT_EQ((Requests{{2, 3}}), requests_->TakeRepeated());
  Receive({9});  // 8 is new, asked with 5 and 6 again
  Advance(10);
  EXPECT_EQ((Requests{{5, 6, 8}}), requests_->Take());
  EXPECT_EQ((Requests{{5, 6}}), requests_->TakeRepeated());
}

// A loss asked for again and again without its packet coming is told once
// it has been missing for kRepairFailedMs; a loss repaired, or played past,
// before then is not; further failures wait for kRepairFailedGapMs.
TEST_F(QumoARQRecoverTest, ALossStillMissingAfterItsRepairHadItsChanceIsToldOnce) {
  static_assert(QumoARQRecover::kRepairFailedMs == 500 && QumoARQRecover::kRepairFailedGapMs == 1000);
  Receive({1, 3, 6});  // 2, 4, 5 listed
  Step(300);
  Receive({4});        // repaired in time
  OnLooper([&] { arq_->ClearTo(2); });  // its frame was played past: given up on
  Step(190);
  EXPECT_EQ(0, requests_->TakeFailed());
  Step(20);
  EXPECT_EQ(1, requests_->TakeFailed()) << "5, asked every round trip for 500 ms";
  Receive({9});        // 7, 8: found at 510 ms, failed at 1010 ms, inside the gap
  Step(600);
  EXPECT_EQ(0, requests_->TakeFailed());
  Receive({11});       // 10: found at 1110 ms, failed at 1610 ms, past the gap
  Step(490);
  EXPECT_EQ(0, requests_->TakeFailed());
  Step(20);
  EXPECT_EQ(1, requests_->TakeFailed());
  Step(1000);
  EXPECT_EQ(0, requests_->TakeFailed()) << "each loss fails once";
}

// A failure told while nothing waits behind it yet (the listener does not
// act) is told again at every round while the loss stays missing, and the
// gap starts only once the listener acts: frames that come to wait behind
// the loss later still get their key frame.
TEST_F(QumoARQRecoverTest, AFailureNotActedOnIsToldAgainUntilTheListenerActs) {
  requests_->SetActs(false);
  Receive({1, 3});  // 2 listed
  Step(500);
  EXPECT_EQ(1, requests_->TakeFailed());
  Step(100);
  EXPECT_EQ(10, requests_->TakeFailed()) << "once per round";
  requests_->SetActs(true);
  Step(10);
  EXPECT_EQ(1, requests_->TakeFailed());
  Receive({5});     // 4: found now, fails inside the gap
  Step(1000);
  EXPECT_EQ(0, requests_->TakeFailed()) << "acted on: told once";
}

// On a slow path a loss has not had its requests' answers by kRepairFailedMs:
// it fails only once it was asked kRepairFailedAsks times.
TEST_F(QumoARQRecoverTest, ALossFailsOnlyAfterEnoughRequestRounds) {
  arq_->SetRTT(280);  // asked every 300 ms: at 10, 310, 610, 910
  Receive({1, 3});
  Step(880);
  EXPECT_EQ(0, requests_->TakeFailed());
  Step(40);
  EXPECT_EQ(1, requests_->TakeFailed());
}

TEST_F(QumoARQRecoverTest, NothingIsSentWithoutAListenerAndTheTaskEndsWithTheObject) {
  requests_.reset();
  Receive({1, 3});
  Advance(11);
  EXPECT_EQ(1u, Listed());  // stamped and counted even so
  std::weak_ptr<QumoARQRecover> weak = arq_;
  OnLooper([&] { arq_.reset(); });
  Advance(20);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zomirel
