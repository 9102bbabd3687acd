#include "qumo/src/DownStream/QumoARQRecover.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"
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
  std::vector<std::vector<uint32_t>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint32_t>> requests_;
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

TEST_F(QumoARQRecoverTest, AGapIsRequestedAfter10MsAndAgainAfterTheRtt) {
  Receive({1, 2, 5});
  EXPECT_EQ(2u, Listed());
  // The task runs every 10 ms; its first run finds exactly 10 ms passed.
  Advance(10);
  EXPECT_EQ(Requests{}, requests_->Take());
  Advance(10);
  EXPECT_EQ((Requests{{3, 4}}), requests_->Take());
  Advance(100);  // RTT 100: not yet
  EXPECT_EQ(Requests{}, requests_->Take());
  Advance(10);
  EXPECT_EQ((Requests{{3, 4}}), requests_->Take());

  // 4 arrives late: only 3 is asked for from now on.
  Receive({4});
  Advance(101);
  EXPECT_EQ((Requests{{3}}), requests_->Take());
  Receive({4, 5});  // old and duplicate packets change nothing
  EXPECT_EQ(1u, Listed());
}

// How often one loss is requested, stepping the clock 5 ms at a time until
// well after it expired: 10 times below RTT 301, 5 at 301 and above, and
// never after 2000 ms.
TEST_F(QumoARQRecoverTest, RequestLimitsFollowTheRtt) {
  struct Case {
    uint32_t rtt;
    size_t requests;
  };
  for (const Case c : {Case{100, 10}, Case{300, 7}, Case{301, 5}, Case{400, 5}}) {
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

TEST_F(QumoARQRecoverTest, FirstPacketZeroLeavesTheNextAsFirst) {
  Receive({0, 5, 6});
  EXPECT_EQ(0u, Listed());
}

// The receiver learns of a gap only from a later number: what was lost
// before the first packet that arrived is never asked for, so a stream whose
// very first packets are lost cannot be repaired by retransmission.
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
// was lost on the way down it is asked again at once, and after the last
// report it is forgotten.
TEST_F(QumoARQRecoverTest, ANumberReportedResentIsAskedAgainWhileItsCopyStaysMissing) {
  Receive({1, 4});  // 2, 3 listed
  Advance(20);
  ASSERT_EQ((Requests{{2, 3}}), requests_->Take());
  const auto report = [&](uint32_t seq) {
    bool listed = false;
    OnLooper([&] { listed = arq_->RemoveLoss(seq); });
    return listed;
  };
  // The reply comes half an RTT later; the resent copy of 3 arrives, 2's is lost.
  Advance(50);
  EXPECT_TRUE(report(2));
  EXPECT_TRUE(report(3));
  Receive({3});
  EXPECT_FALSE(IsListed(3));
  // The margin after the report: nothing before, 2 right after, although
  // the last request was less than the RTT (100) ago.
  static_assert(QumoARQRecover::kResentMarginMs + 10 < 100);
  Advance(QumoARQRecover::kResentMarginMs);
  EXPECT_EQ(Requests{}, requests_->Take());
  Advance(10);
  EXPECT_EQ((Requests{{2}}), requests_->Take());

  // Each report holds the next request back again; the report after the
  // last taken one forgets the number.
  for (int32_t n = 2; n <= QumoARQRecover::kMaxResentReports; ++n) {
    SCOPED_TRACE(n);
    Advance(50);
    EXPECT_TRUE(report(2));
    Advance(QumoARQRecover::kResentMarginMs);
    EXPECT_EQ(Requests{}, requests_->Take());
    Advance(10);
    EXPECT_EQ((Requests{{2}}), requests_->Take());
  }
  Advance(50);
  EXPECT_TRUE(report(2));
  EXPECT_FALSE(IsListed(2));
  EXPECT_FALSE(report(2));
  Advance(500);
  EXPECT_EQ(Requests{}, requests_->Take());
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
