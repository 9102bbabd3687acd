/*
 * Drives the channel through a real looper and a fake clock, and checks what reaches a recording
 * listener. The fixture pushes a message, waits for the looper to finish with it, then compares
 * the delivered messages as "sequence/lost" texts, so one comparison covers order, repeats and gap
 * counts. Log capture tells apart outcomes that deliver nothing, such as a silent repeat and a
 * message that is too old. Time moves only when a test advances the clock, which lets the limits
 * be checked to the millisecond.
 */
#include "qumo/src/Signaling/QumoMsgChannel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/EventCounter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace qumo_msg_channel_test {

using test::EventCounter;
using test::FakeClock;
using test::LogCapture;
using test::SyncLooper;

// These must match the logged text with the limits filled in, so a change to kExpireMs or kWindow
// has to be repeated here.
const char kTooOld[] = "msg recv: message seq is too old";
const char kExpired[] = "msg recv: message is expired (> 5000)";
const char kCleared[] = "msg recv: distance between two msgs is larger than 300. clear now!";

class RecordingListener final : public QumoMsgChannelListener {
 public:
  struct Result {
    uint32_t cmd_id;
    uint32_t seq;
    int32_t code;
    std::string message;
    bool on_looper;
  };

  explicit RecordingListener(std::shared_ptr<IOLooper> looper) : looper_(std::move(looper)) {}

  void onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back({cmd_id, seq, code, message, looper_->IsCurrentThread()});
    results_seen.Notify();
  }
  void onRecvCustomCmdMsg(const ZoSMsgItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    items_seen.Notify();
  }

  // Returns a copy made under the lock, so a test can examine it while the looper goes on
  // recording.
  std::vector<ZoSMsgItem> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // "seq/lost" of each delivered message, in order.
  std::vector<std::string> Delivered() const {
    std::vector<std::string> out;
    for (const ZoSMsgItem& item : items()) {
      out.push_back(std::to_string(item.seq) + "/" + std::to_string(item.lost_count));
    }
    return out;
  }
  std::vector<Result> results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

  EventCounter items_seen;
  EventCounter results_seen;

 private:
  std::shared_ptr<IOLooper> looper_;
  mutable std::mutex mutex_;
  std::vector<ZoSMsgItem> items_;
  std::vector<Result> results_;
};

class QumoMsgChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoWorkThread", true);
    ASSERT_TRUE(looper_->Start());
    listener_ = std::make_shared<RecordingListener>(looper_);
    channel_ = std::make_shared<QumoMsgChannel>(looper_);
    channel_->setListener(listener_);
  }
  void TearDown() override {
    // Released before the looper stops, so the destructor can still cancel its timers there.
    channel_.reset();
    looper_->Stop();
  }

  // Pushes one message and waits until the channel has taken it.
  void Push(uint32_t cmd_id, uint64_t tiny_id, uint32_t seq, bool ordered = true,
            const std::string& data = "d") {
    MsgHead head;
    head.uint32_cmdid = cmd_id;
    head.uint32_cmd = 0x2403;
    head.uint64_tinyid = tiny_id;
    head.uint8_reliable = 1;
    head.uint8_ordered = ordered ? 1 : 0;
    head.uint32_msgseq = seq;
    channel_->handleS2CPushMsg(head, data);
    // The channel may only have queued the work; without this wait a test could read the results
    // too early.
    ASSERT_TRUE(SyncLooper(*looper_));
  }
  // Used where no new delivery is expected. Where a timer must deliver, the tests move the clock
  // themselves and wait on items_seen.
  void Advance(int64_t ms) {
    clock_.AdvanceMs(ms);
    ASSERT_TRUE(SyncLooper(*looper_));
  }

  FakeClock clock_;
  LogCapture log_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<RecordingListener> listener_;
  std::shared_ptr<QumoMsgChannel> channel_;
};

TEST_F(QumoMsgChannelTest, HeldMessageIsReleasedInOrderWhenTheGapCloses) {
  Push(7, 42, 5, true, "five");
  Push(7, 42, 7, true, "seven");
  EXPECT_EQ((std::vector<std::string>{"5/0"}), listener_->Delivered());
  Push(7, 42, 6, true, "six");
  EXPECT_EQ((std::vector<std::string>{"5/0", "6/0", "7/0"}), listener_->Delivered());

  const std::vector<ZoSMsgItem> items = listener_->items();
  ASSERT_EQ(3u, items.size());
  ZoSMsgItem expected;
  expected.cmd_id = 7;
  expected.seq = 7;
  expected.data = "seven";
  expected.recv_time = FakeClock::kStartUtcMs;
  expected.tiny_id = 42;
  expected.reliable = true;
  expected.ordered = true;
  EXPECT_EQ(expected, items[2]);
  EXPECT_EQ("six", items[1].data);
  // The gap closed: the check timer has nothing left to release.
  Advance(6000);
  EXPECT_EQ(3u, listener_->items().size());
}

TEST_F(QumoMsgChannelTest, GapIsGivenUpAbout5050MsAfterTheHeldMessageArrived) {
  Push(7, 42, 5);
  Advance(1000);
  // Arrives at 1000 ms, so its check is due at 6050. The push of 9 at 4000 re-arms the timer for
  // the same moment, because 7 is still the lowest held.
  Push(7, 42, 7);
  Advance(3000);
  Push(7, 42, 9);
  Advance(2049);  // 5049 ms after 7 arrived
  EXPECT_EQ((std::vector<std::string>{"5/0"}), listener_->Delivered());

  clock_.AdvanceMs(1);
  ASSERT_TRUE(listener_->items_seen.WaitFor(2));
  ASSERT_TRUE(SyncLooper(*looper_));
  // 7 has waited 5050 ms and goes out with 7 - 5 - 1 = 1 lost. 9 has waited only 2050 ms and stays
  // held, as 8 is missing.
  EXPECT_EQ((std::vector<std::string>{"5/0", "7/1"}), listener_->Delivered());
  EXPECT_EQ(1, log_.Count(kZoLogWarning, kExpired));
  // The item keeps its arrival time, not the time of its release.
  EXPECT_EQ(FakeClock::kStartUtcMs + 1000, listener_->items()[1].recv_time);

  // The timer is re-armed for 9, which arrived 3000 ms after 7.
  Advance(2999);
  EXPECT_EQ(2u, listener_->items().size());
  clock_.AdvanceMs(1);
  ASSERT_TRUE(listener_->items_seen.WaitFor(3));
  EXPECT_EQ((std::vector<std::string>{"5/0", "7/1", "9/1"}), listener_->Delivered());
}

TEST_F(QumoMsgChannelTest, RepeatsAreDroppedSilentlyAndOldOrderedMessagesWithALog) {
  Push(7, 42, 5);
  Push(7, 42, 6);
  Push(7, 42, 6);
  // The second 6 is stopped by the set of received numbers before checkMsg runs, hence no log.
  EXPECT_EQ(0, log_.Count(kZoLogWarning, kTooOld));
  // 4 is new to that set, so it gets as far as checkMsg, which refuses it as below 6.
  Push(7, 42, 4);
  EXPECT_EQ(1, log_.Count(kZoLogWarning, kTooOld));
  // An unordered old message is not "too old": it is delivered.
  Push(7, 42, 3, false);
  EXPECT_EQ((std::vector<std::string>{"5/0", "6/0", "3/0"}), listener_->Delivered());
}

TEST_F(QumoMsgChannelTest, UnorderedMessageSkipsTheGapAndBecomesTheLastDelivered) {
  Push(7, 42, 5);
  // Reports no loss although 6 to 8 are missing, since only ordered messages count it. The last
  // number becomes 9, so 10 is simply next.
  Push(7, 42, 9, false);
  Push(7, 42, 10);
  // 6 to 8 are now behind the last delivered sequence.
  Push(7, 42, 7);
  EXPECT_EQ((std::vector<std::string>{"5/0", "9/0", "10/0"}), listener_->Delivered());
  EXPECT_EQ(1, log_.Count(kZoLogWarning, kTooOld));
}

TEST_F(QumoMsgChannelTest, JumpOf301ClearsEveryKeyAnd300DoesNot) {
  Push(7, 42, 5);
  Push(7, 42, 305);  // 300 away: an ordinary gap, held
  Push(8, 43, 100);
  EXPECT_EQ((std::vector<std::string>{"5/0", "100/0"}), listener_->Delivered());
  EXPECT_EQ(0, log_.Count(kZoLogWarning, kCleared));

  Push(7, 42, 306);  // 301 away from 5
  EXPECT_EQ(1, log_.Count(kZoLogWarning, kCleared));
  // Delivered as the first message of its key; the held 305 is gone.
  EXPECT_EQ((std::vector<std::string>{"5/0", "100/0", "306/0"}), listener_->Delivered());
  // The other sender's state went too: its old sequence is new again.
  Push(8, 43, 50);
  // 50 is only 50 below 100, so without the clear it would have been dropped as too old.
  EXPECT_EQ((std::vector<std::string>{"5/0", "100/0", "306/0", "50/0"}), listener_->Delivered());
  // Goes past the 5050 ms after which a surviving 305 would have been released.
  Advance(6000);
  EXPECT_EQ(4u, listener_->items().size());

  // Backwards by 301 clears as well.
  Push(9, 44, 1000);
  Push(9, 44, 699);
  EXPECT_EQ(2, log_.Count(kZoLogWarning, kCleared));
  EXPECT_EQ("699/0", listener_->Delivered().back());
}

TEST_F(QumoMsgChannelTest, SendersAndCommandIdsAreOrderedIndependently) {
  // (1, 23) and (12, 3) would share the text key "123".
  Push(1, 23, 5);
  Push(12, 3, 5);
  Push(1, 23, 6);
  // Held, as 6 is missing for (12, 3); the 6 just delivered belongs to (1, 23).
  Push(12, 3, 7);
  Push(1, 24, 9);
  EXPECT_EQ((std::vector<std::string>{"5/0", "5/0", "6/0", "9/0"}), listener_->Delivered());
  Push(12, 3, 6);
  EXPECT_EQ((std::vector<std::string>{"5/0", "5/0", "6/0", "9/0", "6/0", "7/0"}),
            listener_->Delivered());
  EXPECT_EQ(12u, listener_->items().back().cmd_id);
  EXPECT_EQ(3u, listener_->items().back().tiny_id);
}

TEST_F(QumoMsgChannelTest, DuplicateWindowForgetsTheOldestBeyond300) {
  // Unordered, so every new sequence is delivered and only the window drops.
  for (uint32_t seq = 1; seq <= 301; ++seq) Push(7, 42, seq, false);
  ASSERT_EQ(301u, listener_->items().size());
  // Adding 301 brought the set to 301 entries, so 1 was removed and 2 to 301 remain.
  Push(7, 42, 2, false);  // still remembered
  EXPECT_EQ(301u, listener_->items().size());
  // 1 is 300 below the last delivered 301, the largest jump that keeps the state, so it is
  // delivered because of the window and not because of a clear.
  Push(7, 42, 1, false);  // pushed out of the window
  EXPECT_EQ(302u, listener_->items().size());
}

TEST_F(QumoMsgChannelTest, SendResultsReachTheListenerOnTheLooper) {
  channel_->handleC2SSendCustomCmdMsgAck(7, 1234, -3, "Request Timeout");
  ASSERT_TRUE(listener_->results_seen.WaitFor(1));
  const auto results = listener_->results();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(7u, results[0].cmd_id);
  EXPECT_EQ(1234u, results[0].seq);
  EXPECT_EQ(-3, results[0].code);
  EXPECT_EQ("Request Timeout", results[0].message);
  EXPECT_TRUE(results[0].on_looper);

  // A gone listener is skipped.
  listener_.reset();
  channel_->handleC2SSendCustomCmdMsgAck(7, 1235, 0, "OK");
  // The receive path has to cope with the missing listener as well.
  Push(7, 42, 1);
  ASSERT_TRUE(SyncLooper(*looper_));
}

TEST_F(QumoMsgChannelTest, GoneChannelIgnoresItsPendingCheck) {
  Push(7, 42, 5);
  Push(7, 42, 7);
  // 7 is held with its timer armed. The destructor cancels the timer, and the weak pointer in the
  // callback would stop a check that still ran.
  channel_.reset();
  Advance(6000);
  EXPECT_EQ((std::vector<std::string>{"5/0"}), listener_->Delivered());
}

TEST(QumoMsgChannelSeqTest, FirstSequenceIsRandom31BitsThenCounts) {
  auto looper = std::make_shared<IOLooper>("QumoWorkThread", true);
  // A local object is enough here: NextSeq uses neither weak_from_this nor the looper, which is
  // not even started.
  QumoMsgChannel channel(looper);
  const uint32_t first = channel.NextSeq(7);
  EXPECT_LT(first, 0x80000000u);
  EXPECT_EQ(first + 1, channel.NextSeq(7));
  EXPECT_EQ(first + 2, channel.NextSeq(7));
  const uint32_t other = channel.NextSeq(8);
  EXPECT_LT(other, 0x80000000u);
  EXPECT_EQ(other + 1, channel.NextSeq(8));
  // Numbering 8 in between has not disturbed the count for 7.
  EXPECT_EQ(first + 3, channel.NextSeq(7));
}

}  // namespace
}  // namespace zomirel
