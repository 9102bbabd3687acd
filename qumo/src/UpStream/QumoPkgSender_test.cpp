#include "qumo/src/UpStream/QumoPkgSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "tests/support/RecordingSocketSystem.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace qumo_pkg_sender_test {

using test::RecordingSocketSystem;

uint16_t TypeOf(const std::string& d) {
  return static_cast<uint16_t>((static_cast<uint8_t>(d[7]) << 8) | static_cast<uint8_t>(d[8]));
}

uint32_t NumberOf(const std::string& d) {
  uint32_t n = 0;
  for (int i = 25; i < 29; ++i) n = (n << 8) | static_cast<uint8_t>(d[i]);
  return n;
}

class QumoPkgSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = std::make_shared<IOLooper>("QumoUpThread", true);
    ASSERT_TRUE(looper_->Start());
    system_ = std::make_shared<RecordingSocketSystem>();
    channel_ = test::MakeRecordingChannel(looper_, system_);
    sender_ = std::make_shared<QumoPkgSender>(looper_, channel_);
  }
  void TearDown() override {
    sender_.reset();
    channel_.reset();
    looper_->Stop();
  }

  // A media datagram of `type` carrying packet number `number`.
  std::vector<uint8_t> Datagram(uint16_t type, uint32_t number, size_t payload = 100) {
    std::vector<uint8_t> d(payload + UdtPackHelper::kAudioOverhead, 0x5A);
    uint8_t* p = UdtPackHelper::WriteStx(d.data());
    p = helper_.WriteUdtHead(p, static_cast<uint16_t>(d.size()), type, number);
    p = UdtPackHelper::WriteContrlPkgHead(p, 1, 1, 1);
    UdtPackHelper::WriteEtx(d.data() + d.size() - 1);
    return d;
  }
  void Send(bool audio, bool media, uint32_t number, uint32_t frame_class = 2) {
    const auto d = Datagram(media ? UdtPackHelper::kTypeMedia : UdtPackHelper::kTypeFec, number);
    sender_->SendUdtPkg(frame_class, audio, media, number, d.data(), static_cast<uint32_t>(d.size()));
  }
  std::vector<uint32_t> SentNumbers() {
    std::vector<uint32_t> out;
    for (const auto& d : system_->Sent()) out.push_back(NumberOf(d));
    return out;
  }

  test::FakeClock clock_;
  std::shared_ptr<IOLooper> looper_;
  std::shared_ptr<RecordingSocketSystem> system_;
  std::shared_ptr<QumoUDPChannel> channel_;
  std::shared_ptr<QumoPkgSender> sender_;
  UdtPackHelper helper_;
};

TEST_F(QumoPkgSenderTest, FirstTransmissionIs1009EveryLaterCopy1013AndParityIsNeverStored) {
  for (bool audio : {true, false}) {
    system_->Clear();
    Send(audio, true, 10);
    Send(audio, false, 11);
    auto sent = system_->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(TypeOf(sent[0]), 1009);
    EXPECT_EQ(TypeOf(sent[1]), 1011);
    EXPECT_EQ(sender_->CachedCount(audio), 1u);

    std::vector<uint32_t> not_served;
    if (audio) {
      sender_->OnAudioARQRequest({10, 11}, &not_served);
    } else {
      sender_->OnVideoARQRequest({10, 11}, &not_served);
    }
    EXPECT_EQ(not_served, std::vector<uint32_t>{11});
    sent = system_->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(TypeOf(sent[2]), 1013);
    std::string first = sent[0];
    first[7] = sent[2][7];
    first[8] = sent[2][8];
    EXPECT_EQ(sent[2], first);  // the same datagram, type aside
  }
  uint32_t audio = 0;
  uint32_t video = 0;
  sender_->GetResendCounts(&audio, &video);
  EXPECT_EQ(audio, 1u);
  EXPECT_EQ(video, 1u);
}

// What the service asks for again is what the up path lost: each video
// media packet counts once however often it is asked for, even when the
// budget refuses it; parity, audio and packets no longer held do not count.
TEST_F(QumoPkgSenderTest, AskCountsCountEachSentVideoPacketAskedForOnce) {
  sender_->SetResendLimits(QumoPkgSender::kUnlimited, 0, 0);  // video resends refused
  for (uint32_t n = 1; n <= 4; ++n) Send(false, true, n);
  Send(false, false, 5);  // parity
  Send(true, true, 6);    // audio
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({1, 2, 5, 9}, &not_served);
  sender_->OnVideoARQRequest({2, 1, 2}, &not_served);
  sender_->OnAudioARQRequest({6}, &not_served);
  uint32_t sent = 0;
  uint32_t asked = 0;
  sender_->GetVideoAskCounts(&sent, &asked);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(asked, 2u);

  clock_.AdvanceMs(QumoPkgSender::kCacheLifetimeMs + 1);
  sender_->CleanCache();
  sender_->OnVideoARQRequest({3, 4}, &not_served);
  Send(false, true, 7);
  sender_->OnVideoARQRequest({7}, &not_served);
  sender_->GetVideoAskCounts(&sent, &asked);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(asked, 3u);
}

// The packets asked for make runs of consecutive numbers: one request or
// several, in any order, a run is counted once, at its first packet.
TEST_F(QumoPkgSenderTest, AskRunsCountConsecutiveLossesOnce) {
  for (uint32_t n = 1; n <= 12; ++n) Send(false, true, n);
  Send(false, false, 13);  // parity
  const struct {
    std::vector<uint32_t> numbers;
    uint32_t asked, runs;
  } steps[] = {
      {{3, 4, 5}, 3, 1},
      {{5, 6}, 4, 1},        // goes on with the run asked before
      {{9, 8}, 6, 2},        // one run, its numbers out of order
      {{1}, 7, 3},           // no packet before it
      {{11, 13, 20}, 8, 4},  // parity and what was never sent are not asked losses
      {{12}, 9, 4},
  };
  std::vector<uint32_t> not_served;
  for (const auto& s : steps) {
    sender_->OnVideoARQRequest(s.numbers, &not_served);
    uint32_t asked = 0;
    uint32_t runs = 0;
    sender_->GetVideoAskCounts(nullptr, &asked, &runs);
    EXPECT_EQ(asked, s.asked) << s.numbers.front();
    EXPECT_EQ(runs, s.runs) << s.numbers.front();
  }
}

TEST_F(QumoPkgSenderTest, RedundancyCopiesMediaPacketsOnly) {
  struct Case {
    bool audio;
    uint32_t redundancy;
    std::vector<uint32_t> want;  // numbers on the wire for media 4, 5 and parity 6
  };
  const std::vector<Case> cases = {
      {true, 50, {4, 4, 5, 6}},         {true, 200, {4, 4, 4, 5, 5, 5, 6}},
      {true, 0, {4, 5, 6}},             {true, 30, {4, 5, 6}},
      {false, 50, {4, 4, 5, 6}},        {false, 100, {4, 4, 5, 5, 6}},
  };
  for (const Case& c : cases) {
    system_->Clear();
    sender_->SetAudioRedundancy(c.audio ? c.redundancy : 0);
    sender_->SetVideoRedundancy(c.audio ? 0 : c.redundancy);
    Send(c.audio, true, 4);
    Send(c.audio, true, 5);
    Send(c.audio, false, 6);
    EXPECT_EQ(SentNumbers(), c.want) << c.audio << " " << c.redundancy;
    const auto sent = system_->Sent();
    for (size_t i = 1; i < sent.size(); ++i) {
      if (NumberOf(sent[i]) == NumberOf(sent[i - 1])) {
        EXPECT_EQ(TypeOf(sent[i]), 1013);
      }
    }
  }
}

TEST_F(QumoPkgSenderTest, CacheKeepsTwoSecondsAndIsCleanedEvery500Ms) {
  Send(true, true, 1);
  Send(false, true, 1);
  const int32_t task = sender_->clean_task_id();
  EXPECT_GE(task, 1);
  // The looper takes its clean-up steps between the clock's moves, never
  // during one, so each step sees a settled time.
  clock_.AdvanceMs(1500);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  Send(true, true, 2);
  clock_.AdvanceMs(600);  // packet 1 is 2100 ms old, packet 2 600 ms
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_EQ(sender_->CachedCount(true), 1u);
  EXPECT_EQ(sender_->CachedCount(false), 0u);
  EXPECT_EQ(sender_->clean_task_id(), task);  // one task for the sender's life

  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnAudioARQRequest({1, 2}, &not_served);
  EXPECT_EQ(not_served, std::vector<uint32_t>{1});
  EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{2});

  // Gone with the sender: the looper no longer knows the task.
  sender_.reset();
  EXPECT_FALSE(looper_->CancelPeriodTask(task));
}

TEST_F(QumoPkgSenderTest, WithoutAChannelPacketsAreStillCached) {
  auto sender = std::make_shared<QumoPkgSender>(looper_, nullptr);
  const auto d = Datagram(UdtPackHelper::kTypeMedia, 3);
  sender->SendUdtPkg(0, false, true, 3, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_EQ(sender->CachedCount(false), 1u);
  std::vector<uint32_t> not_served;
  sender->OnVideoARQRequest({3}, &not_served);
  EXPECT_TRUE(not_served.empty());
  EXPECT_TRUE(system_->Sent().empty());
}

// The receiver's request for a packet can arrive while the call that sends
// it is still running: the packet is held from before its first byte leaves.
TEST_F(QumoPkgSenderTest, APacketIsHeldBeforeItIsSent) {
  class AskingSystem final : public RecordingSocketSystem {
   public:
    ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                   socklen_t to_length) override {
      if (on_send) on_send();
      return RecordingSocketSystem::SendTo(fd, data, length, flags, to, to_length);
    }
    std::function<void()> on_send;
  };
  auto system = std::make_shared<AskingSystem>();
  auto channel = test::MakeRecordingChannel(looper_, system);
  auto sender = std::make_shared<QumoPkgSender>(looper_, channel);
  std::vector<size_t> held_at_send;
  system->on_send = [&] { held_at_send.push_back(sender->CachedCount(true) + sender->CachedCount(false)); };
  for (bool audio : {true, false}) {
    const auto d = Datagram(UdtPackHelper::kTypeMedia, 7);
    sender->SendUdtPkg(2, audio, true, 7, d.data(), static_cast<uint32_t>(d.size()));
  }
  system->on_send = nullptr;
  EXPECT_EQ(held_at_send, (std::vector<size_t>{1, 2}));
}

TEST_F(QumoPkgSenderTest, CacheOffAnswersEveryNumberAndSendsNothing) {
  Send(true, true, 1);
  Send(false, true, 1);
  sender_->SetArqEnabled(false, false);
  Send(true, true, 2);
  EXPECT_EQ(sender_->CachedCount(true), 1u);  // switched off: no longer stored
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnAudioARQRequest({1, 2}, &not_served);
  sender_->OnVideoARQRequest({1, 9}, &not_served);
  EXPECT_EQ(not_served, (std::vector<uint32_t>{1, 2, 1, 9}));
  EXPECT_TRUE(system_->Sent().empty());
}

TEST_F(QumoPkgSenderTest, VideoResendsFollowTheBudget) {
  for (uint32_t n : {7u, 3u, 5u}) Send(false, true, n, 1);
  // No budget at all: every cached request is refused, none answered back.
  sender_->SetResendLimits(0, 0, 0);
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({7, 3, 5, 8}, &not_served);
  EXPECT_EQ(not_served, std::vector<uint32_t>{8});
  EXPECT_TRUE(system_->Sent().empty());
  sender_->OnAudioARQRequest({7}, &not_served);  // audio has no such packet
  EXPECT_EQ(not_served, (std::vector<uint32_t>{8, 7}));

  // Unlimited: everything cached goes, in packet-number order.
  sender_->SetResendLimits(QumoPkgSender::kUnlimited, QumoPkgSender::kUnlimited, 0);
  not_served.clear();
  sender_->OnVideoARQRequest({7, 3, 5}, &not_served);
  EXPECT_TRUE(not_served.empty());
  EXPECT_EQ(SentNumbers(), (std::vector<uint32_t>{3, 5, 7}));
}

// Once it follows the rate, the video budget is the limit a QoS decision
// gave with its target, even below half of it (a congested link); half the
// target without a limit; and without a target 0.3 of what was measured
// over the last second, however low the configured limit is. Two
// packets go out every 20 ms and the two before them are asked for again;
// the last of three seconds is counted.
TEST_F(QumoPkgSenderTest, AVideoBudgetThatFollowsTheRateIsTheDecisionsLimitOrAShareOfTheLiveRate) {
  constexpr uint32_t kBitsPerPacket = (138 + 36) * 8;    // as the rates count a packet
  constexpr uint32_t kMeasured = 100 * kBitsPerPacket;  // 100 packets a second
  constexpr uint32_t kResentBits = 138 * 8;              // as the budget counts a resend
  struct Case {
    bool follow;
    uint32_t target;
    uint32_t limit;
    uint32_t budget;  // bits per second; 0: no budget
  };
  const Case cases[] = {
      {false, 0, 0, 0},                                   // the configured limit 0 alone
      {true, 0, 0, kMeasured * 3 / 10},                   // no target: the measured rate
      {true, 0, kMeasured / 8, kMeasured * 3 / 10},       // a low configured limit too
      {true, 0, kMeasured / 2, kMeasured / 2},            // a higher configured limit
      {true, kMeasured / 4, 0, kMeasured / 8},            // the target, not what is sent
      {true, 4 * kMeasured, 0, 2 * kMeasured},
      {true, 4 * kMeasured, kMeasured / 4, kMeasured / 4},  // the decision's own limit
      {true, kMeasured / 4, kMeasured, kMeasured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "follow " << c.follow << " target " << c.target
                                    << " limit " << c.limit);
    auto sender = std::make_shared<QumoPkgSender>(looper_, channel_);
    sender->SetResendLimits(0, c.limit, 0);
    if (c.follow) sender->SetVideoSendTarget(c.target);
    uint32_t number = 0;
    size_t resent = 0;
    size_t asked = 0;
    for (int step = 0; step < 150; ++step) {
      system_->Clear();
      std::vector<uint32_t> wanted;
      for (int k = 0; k < 2; ++k, ++number) {
        const auto d = Datagram(UdtPackHelper::kTypeMedia, number);
        sender->SendUdtPkg(2, false, true, number, d.data(), static_cast<uint32_t>(d.size()));
        if (number >= 2) wanted.push_back(number - 2);
      }
      std::vector<uint32_t> not_served;
      sender->OnVideoARQRequest(wanted, &not_served);
      EXPECT_TRUE(not_served.empty());
      if (step >= 100) {
        resent += system_->Sent().size() - 2;
        asked += wanted.size();
      }
      clock_.AdvanceMs(20);
    }
    const double budget = c.budget;
    const double bits = static_cast<double>(resent) * kResentBits;
    if (budget >= asked * kResentBits) {
      EXPECT_EQ(resent, asked);
    } else {
      EXPECT_LE(bits, budget * 1.05);
      EXPECT_GE(bits, budget * 0.8);
    }
  }
}

// A budget that follows the rate paces resends: what it has no room for now
// waits and goes once there is room, instead of being dropped.
// Where the service's asks come in runs, a resend goes a second time a
// little later, past the run the first copy may meet; asks of single
// packets (independent loss) or a budget already busy leave one copy.
TEST_F(QumoPkgSenderTest, ResendsGoTwiceApartWhileAsksComeInRuns) {
  const struct {
    const char* what;
    uint32_t run;    // packets per ask before the one measured
    uint32_t limit;  // the video budget, bits per second
    bool twice;
  } cases[] = {
      {"runs of three", 3, QumoPkgSender::kUnlimited, true},
      {"single losses", 1, QumoPkgSender::kUnlimited, false},
      // The 24 resends of the runs (about 25 kbit) use 0.4 of it.
      {"runs of three, a busy budget", 3, 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sender_ = std::make_shared<QumoPkgSender>(looper_, channel_);
    sender_->SetResendLimits(QumoPkgSender::kUnlimited, c.limit, 10);
    for (uint32_t n = 1; n <= 100; ++n) Send(false, true, n);
    std::vector<uint32_t> not_served;
    // Runs apart from each other, one ask each.
    for (uint32_t r = 0; r < QumoPkgSender::kRunMinRuns; ++r) {
      std::vector<uint32_t> run;
      for (uint32_t k = 0; k < c.run; ++k) run.push_back(1 + r * 10 + k);
      sender_->OnVideoARQRequest(run, &not_served);
    }
    EXPECT_EQ(sender_->LossInRuns(), c.run == 3);
    clock_.AdvanceMs(QumoPkgSender::kRunResendGapMs);
    ASSERT_TRUE(test::SyncLooper(*looper_));
    system_->Clear();
    sender_->OnVideoARQRequest({95}, &not_served);
    EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{95}) << "the first copy goes at once";
    clock_.AdvanceMs(QumoPkgSender::kRunResendGapMs - 1);
    ASSERT_TRUE(test::SyncLooper(*looper_));
    EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{95});
    clock_.AdvanceMs(1);
    ASSERT_TRUE(test::SyncLooper(*looper_));
    EXPECT_EQ(SentNumbers(), c.twice ? (std::vector<uint32_t>{95, 95}) : std::vector<uint32_t>{95});
    clock_.AdvanceMs(QumoPkgSender::kCacheLifetimeMs + 1);
    ASSERT_TRUE(test::SyncLooper(*looper_));
  }
}

TEST_F(QumoPkgSenderTest, AResendTheFollowingBudgetHasNoRoomForWaitsForRoom) {
  for (uint32_t n : {1u, 2u, 3u}) Send(false, true, n, 2);
  sender_->SetResendLimits(0, 0, 0);
  sender_->SetVideoSendTarget(0);  // nothing measured yet: no room at all
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({1, 2, 3}, &not_served);
  EXPECT_TRUE(not_served.empty());
  EXPECT_TRUE(system_->Sent().empty());
  EXPECT_EQ(sender_->DeferredCount(), 3u);

  sender_->SetVideoSendTarget(800000);
  clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_EQ(SentNumbers(), (std::vector<uint32_t>{1, 2, 3}));
  for (const auto& d : system_->Sent()) EXPECT_EQ(TypeOf(d), UdtPackHelper::kTypeCopy);
  EXPECT_EQ(sender_->DeferredCount(), 0u);
  uint32_t video = 0;
  sender_->GetResendCounts(nullptr, &video);
  EXPECT_EQ(video, 3u);
}

// Resends go out at the budget's rate, those that waited and those asked
// for now, not a second's worth at once whenever its one-second window has
// emptied: on a link the controller found full, such a burst is what
// overflows its queue. 80 kbit/s carries one 1229-byte resend about every
// 123 ms.
TEST_F(QumoPkgSenderTest, WaitingResendsLeaveAtTheBudgetsPaceNotInOneBurst) {
  constexpr size_t kPayload = 1229 - UdtPackHelper::kAudioOverhead;
  constexpr uint32_t kBudgetBps = 80000;
  std::vector<uint32_t> numbers;
  for (uint32_t n = 1; n <= 8; ++n) {
    const auto d = Datagram(UdtPackHelper::kTypeMedia, n, kPayload);
    sender_->SendUdtPkg(1, false, true, n, d.data(), static_cast<uint32_t>(d.size()));
    numbers.push_back(n);
  }
  sender_->SetResendLimits(0, 0, 0);
  sender_->SetVideoSendTarget(0);  // no room at all
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest(numbers, &not_served);
  ASSERT_EQ(sender_->DeferredCount(), 8u);

  sender_->SetVideoSendTarget(400000);
  sender_->SetResendLimits(0, kBudgetBps, 0);
  std::vector<size_t> sent_by_step;
  for (int64_t at = 0; at < 480; at += QumoPkgSender::kDeferredCheckMs) {
    clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
    ASSERT_TRUE(test::SyncLooper(*looper_));
    sent_by_step.push_back(system_->Sent().size());
  }
  // Never more than one at a time, and about as many as the budget carries
  // in 480 ms (three or four), none dropped while they may still wait.
  size_t before = 0;
  for (size_t sent : sent_by_step) {
    EXPECT_LE(sent - before, 1u);
    before = sent;
  }
  EXPECT_GE(before, 3u);
  EXPECT_LE(before, 5u);
  for (const auto& d : system_->Sent()) EXPECT_EQ(TypeOf(d), UdtPackHelper::kTypeCopy);

  // Asked at once after a quiet second and a half, the same eight: one
  // goes now, the rest wait for the budget's pace.
  clock_.AdvanceMs(1500);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  system_->Clear();
  sender_->OnVideoARQRequest(numbers, &not_served);
  EXPECT_EQ(system_->Sent().size(), 1u);
  EXPECT_EQ(sender_->DeferredCount(), 7u);
  EXPECT_TRUE(not_served.empty());
}

// A resend asked for again while it waits keeps its first deadline, so that
// no answer comes long after its frame could play; one that goes out on a
// later request leaves the wait and is not sent twice. The decision's limit
// (2000 bit/s) lets one 138-byte resend through a second, not two.
TEST_F(QumoPkgSenderTest, AWaitingResendKeepsItsFirstDeadlineAndGoesOnlyOnce) {
  const auto count_of = [this](uint32_t number) {
    const auto sent = SentNumbers();
    return std::count(sent.begin(), sent.end(), number);
  };
  for (uint32_t n : {1u, 2u}) Send(false, true, n, 2);
  sender_->SetVideoSendTarget(800000);
  sender_->SetResendLimits(0, 2000, 0);
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({1, 2}, &not_served);
  ASSERT_EQ(SentNumbers(), (std::vector<uint32_t>{1}));
  ASSERT_EQ(sender_->DeferredCount(), 1u);
  clock_.AdvanceMs(QumoPkgSender::kDeferredResendMs - 100);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  sender_->OnVideoARQRequest({2}, &not_served);  // still no room
  EXPECT_EQ(count_of(2), 0);
  // Room comes past the first deadline: the answer is no longer sent.
  sender_->SetResendLimits(0, QumoPkgSender::kUnlimited, 0);
  clock_.AdvanceMs(200);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_EQ(count_of(2), 0);
  EXPECT_EQ(sender_->DeferredCount(), 0u);

  for (uint32_t n : {3u, 4u}) Send(false, true, n, 2);
  clock_.AdvanceMs(400);  // the budget's window is empty again
  sender_->SetResendLimits(0, 2000, 0);
  system_->Clear();
  sender_->OnVideoARQRequest({3, 4}, &not_served);
  ASSERT_EQ(sender_->DeferredCount(), 1u);
  // Room at the next request: 4 goes at once, and not again from the wait.
  sender_->SetResendLimits(0, QumoPkgSender::kUnlimited, 0);
  sender_->OnVideoARQRequest({4}, &not_served);
  EXPECT_EQ(sender_->DeferredCount(), 0u);
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
    ASSERT_TRUE(test::SyncLooper(*looper_));
  }
  EXPECT_EQ(count_of(3), 1);
  EXPECT_EQ(count_of(4), 1);
  EXPECT_TRUE(not_served.empty());
}

// Frames after a key frame never refer to what went before it, so a resend
// of an older packet that waits for room would only take it from repairs
// that can still play: without room it is not kept, and one kept before a
// newer key frame went out is dropped once it finds no room. Where there is
// room, an older packet is still resent.
TEST_F(QumoPkgSenderTest, AResendOfAPacketBeforeTheLatestKeyFrameNeverWaitsForRoom) {
  const auto count_of = [this](uint32_t number) {
    const auto sent = SentNumbers();
    return std::count(sent.begin(), sent.end(), number);
  };
  const auto drain = [this] {
    for (int i = 0; i < 3; ++i) {
      clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
      ASSERT_TRUE(test::SyncLooper(*looper_));
    }
  };
  Send(false, true, 1, 2);
  Send(false, true, 2, 2);
  Send(false, true, 3, 0);  // key frame of two packets
  Send(false, true, 4, 0);
  Send(false, true, 5, 1);
  sender_->SetVideoSendTarget(800000);
  sender_->SetResendLimits(0, 1, 0);  // no room
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({2, 3, 4, 5}, &not_served);
  EXPECT_TRUE(system_->Sent().empty());
  EXPECT_EQ(sender_->DeferredCount(), 3u);

  // The next key frame goes, and a packet of it is asked for while there is
  // still no room: only that one keeps waiting.
  Send(false, true, 6, 0);
  Send(false, true, 7, 1);
  system_->Clear();
  sender_->OnVideoARQRequest({6}, &not_served);
  drain();
  EXPECT_TRUE(system_->Sent().empty());
  EXPECT_EQ(sender_->DeferredCount(), 1u);

  sender_->SetResendLimits(0, QumoPkgSender::kUnlimited, 0);
  drain();
  EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{6});
  sender_->OnVideoARQRequest({2, 7}, &not_served);
  EXPECT_EQ(count_of(2), 1);
  EXPECT_EQ(count_of(7), 1);
  EXPECT_TRUE(not_served.empty());
}

// The answer's policy holds back a repeated resend of a later frame while
// the budget still has room; that one waits for the next check even when it
// is older than the latest key frame, as the frame may still be played.
// 600 ms on the budget holds 276 bytes: (3674 + 1104) / 8000 = 0.6 of it,
// over the 0.3 a recent key-frame refusal sets.
TEST_F(QumoPkgSenderTest, AnOlderResendHeldBackOnlyByThePolicyStillGoesWithRoom) {
  Send(false, true, 1, 0);
  Send(false, true, 2, 2);
  Send(false, true, 3, 2);
  Send(false, true, 4, 0);  // the next key frame
  Send(false, true, 5, 2);
  sender_->SetVideoSendTarget(800000);
  sender_->SetResendLimits(0, 8000, 0);
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({2}, &not_served);
  clock_.AdvanceMs(200);
  sender_->OnVideoARQRequest({3}, &not_served);
  sender_->SetResendLimits(0, 1, 0);
  sender_->OnVideoARQRequest({1}, &not_served);  // a key-frame packet refused
  EXPECT_EQ(sender_->DeferredCount(), 0u);

  clock_.AdvanceMs(400);
  sender_->SetResendLimits(0, 8000, 0);
  system_->Clear();
  sender_->OnVideoARQRequest({2}, &not_served);
  EXPECT_TRUE(system_->Sent().empty());
  EXPECT_EQ(sender_->DeferredCount(), 1u);
  clock_.AdvanceMs(QumoPkgSender::kDeferredCheckMs);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{2});
  EXPECT_EQ(sender_->DeferredCount(), 0u);
}

// Packet numbers wrap: a packet numbered just past the wrap is later than a
// key frame that began just below it.
TEST_F(QumoPkgSenderTest, AHeldResendBeforeAKeyFrameIsFoundAcrossTheNumbersWrap) {
  Send(false, true, 0xFFFFFFFEu, 2);
  Send(false, true, 0xFFFFFFFFu, 0);  // key frame across the wrap
  Send(false, true, 0u, 0);
  Send(false, true, 1u, 2);
  sender_->SetVideoSendTarget(800000);
  sender_->SetResendLimits(0, 1, 0);  // no room
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}, &not_served);
  EXPECT_EQ(sender_->DeferredCount(), 3u);
}

TEST_F(QumoPkgSenderTest, AfterARefusalABusyBudgetHoldsBackRepeatedResendsOfLaterFrames) {
  Send(false, true, 1, 2);  // a later frame of its GOP
  Send(false, true, 2, 1);  // an early frame
  Send(false, true, 3, 2);
  sender_->SetResendLimits(0, 8000, 0);
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({1, 2}, &not_served);  // idle budget: both go, both marked
  ASSERT_EQ(SentNumbers().size(), 5u);

  // 600 ms on the budget holds 276 bytes: (3674 + 1104) / 8000 = 0.6 of it.
  clock_.AdvanceMs(600);
  sender_->SetResendLimits(0, 0, 0);
  sender_->OnVideoARQRequest({3}, &not_served);  // refused: a refusal is recent
  sender_->SetResendLimits(0, 8000, 0);
  system_->Clear();
  sender_->OnVideoARQRequest({1, 2}, &not_served);
  // Usage above 0.5: the later frame's packet waits, the early frame's goes
  // while usage stays at or below 0.75.
  EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{2});
  EXPECT_TRUE(not_served.empty());

  // Once the marks have expired and the budget is idle again, it goes.
  clock_.AdvanceMs(10001);
  Send(false, true, 1, 2);
  sender_->OnVideoARQRequest({1}, &not_served);
  EXPECT_EQ(SentNumbers(), (std::vector<uint32_t>{2, 1, 1}));
}

// A refused key-frame packet lowers the usage at which repeated resends of
// other frames wait, from 0.5 to 0.3, for 20 seconds.
TEST_F(QumoPkgSenderTest, AKeyFrameRefusalTightensTheBudgetForTwentySeconds) {
  struct Case {
    uint32_t refused_class;
    std::vector<uint32_t> want;
  };
  for (const Case& c : {Case{2, {1}}, Case{0, {}}}) {
    auto sender = std::make_shared<QumoPkgSender>(looper_, channel_);
    auto send = [&](uint32_t number, uint32_t frame_class) {
      const auto d = Datagram(UdtPackHelper::kTypeMedia, number);
      sender->SendUdtPkg(frame_class, false, true, number, d.data(),
                         static_cast<uint32_t>(d.size()));
    };
    send(1, 2);
    send(2, 2);
    send(3, c.refused_class);
    sender->SetResendLimits(0, 12000, 0);
    std::vector<uint32_t> not_served;
    sender->OnVideoARQRequest({1, 2}, &not_served);
    // 600 ms later the budget is at (3674 + 1104) / 12000 = 0.4.
    clock_.AdvanceMs(600);
    sender->SetResendLimits(0, 0, 0);
    sender->OnVideoARQRequest({3}, &not_served);
    sender->SetResendLimits(0, 12000, 0);
    system_->Clear();
    sender->OnVideoARQRequest({1}, &not_served);
    EXPECT_EQ(SentNumbers(), c.want) << "refused class " << c.refused_class;
  }
}

TEST_F(QumoPkgSenderTest, HighUplinkLossSendsKeyFramePacketsTwice) {
  Send(false, true, 1, 0);
  Send(false, true, 2, 2);
  Send(true, true, 3);
  sender_->SetResendLimits(QumoPkgSender::kUnlimited, QumoPkgSender::kUnlimited, 45);
  system_->Clear();
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({1, 2}, &not_served);
  sender_->OnAudioARQRequest({3}, &not_served);
  EXPECT_EQ(SentNumbers(), (std::vector<uint32_t>{1, 1, 2, 3, 3}));

  sender_->SetResendLimits(QumoPkgSender::kUnlimited, QumoPkgSender::kUnlimited, 40);
  system_->Clear();
  sender_->OnVideoARQRequest({1}, &not_served);
  EXPECT_EQ(SentNumbers(), std::vector<uint32_t>{1});
}

// The budget's first half second measures no rate yet; a burst of requests
// at high loss (each packet due twice) is still held to the limit, second
// copies included.
TEST_F(QumoPkgSenderTest, AtHighLossABudgetsFirstRequestsStayWithinItsLimit) {
  constexpr uint32_t kLimit = 20000;
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio);
    for (uint32_t n = 1; n <= 200; ++n) Send(audio, true, n, 0);
    sender_->SetResendLimits(kLimit, kLimit, 45);
    system_->Clear();
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= 200; ++n) numbers.push_back(n);
    std::vector<uint32_t> not_served;
    if (audio) {
      sender_->OnAudioARQRequest(numbers, &not_served);
    } else {
      sender_->OnVideoARQRequest(numbers, &not_served);
    }
    uint64_t bits = 0;
    for (const auto& d : system_->Sent()) bits += d.size() * 8;
    ASSERT_FALSE(system_->Sent().empty());
    const uint64_t one = system_->Sent().front().size() * 8;
    EXPECT_LT(bits, kLimit);
    EXPECT_GE(bits + 2 * one, kLimit) << "the budget is used, not starved";
    clock_.AdvanceMs(2000);
    sender_->CleanCache();
  }
}

// A large video frame leaves in one burst, then at the pacing rate (2.5 times
// the target); audio never waits behind it and resends go ahead of it.
TEST_F(QumoPkgSenderTest, AVideoBurstIsPacedWhileAudioAndResendsGoAhead) {
  constexpr uint32_t kSize = 1300;
  constexpr uint32_t kCount = 200;
  sender_->SetVideoSendTarget(1000000);
  sender_->SetResendLimits(QumoPkgSender::kUnlimited, QumoPkgSender::kUnlimited, 0);
  ASSERT_EQ(sender_->PacingRateBps(), 2500000u);
  for (uint32_t n = 0; n < kCount; ++n) {
    const auto d = Datagram(UdtPackHelper::kTypeMedia, n, kSize - UdtPackHelper::kAudioOverhead);
    sender_->SendUdtPkg(0, false, true, n, d.data(), kSize);
  }
  const size_t burst = QumoPkgSender::kPacingBurstBytes / kSize;
  EXPECT_EQ(SentNumbers().size(), burst);
  EXPECT_EQ(sender_->PacedCount(), kCount - burst);

  Send(true, true, 5000);  // audio
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({0}, &not_served);  // waits, but first in line
  auto sent = SentNumbers();
  ASSERT_EQ(sent.size(), burst + 1);
  EXPECT_EQ(sent.back(), 5000u);

  // 100 ms at 2.5 Mbit/s: 31250 bytes, 24 datagrams, the resend first.
  clock_.AdvanceMs(100);
  ASSERT_TRUE(test::SyncLooper(*looper_));
  sent = SentNumbers();
  EXPECT_NEAR(static_cast<double>(sent.size()), burst + 1 + 24, 1.0);
  EXPECT_EQ(sent[burst + 1], 0u);
  EXPECT_EQ(TypeOf(system_->Sent()[burst + 1]), UdtPackHelper::kTypeCopy);

  // The rest within its pacing time, not before.
  const double left_ms = ((kCount + 1.0) * kSize - QumoPkgSender::kPacingBurstBytes) / 312.5;
  int64_t waited = 100;
  while (sender_->PacedCount() > 0 && waited < 2000) {
    clock_.AdvanceMs(10);
    waited += 10;
    ASSERT_TRUE(test::SyncLooper(*looper_));
  }
  EXPECT_EQ(SentNumbers().size(), kCount + 2);
  EXPECT_GE(static_cast<double>(waited), left_ms - 10);
  EXPECT_LE(static_cast<double>(waited), left_ms + 20);
}

TEST_F(QumoPkgSenderTest, RatesCountEveryDatagramWithItsOverhead) {
  for (uint32_t n = 0; n < 10; ++n) {
    Send(false, true, n);
    Send(false, false, 100 + n);
  }
  std::vector<uint32_t> not_served;
  sender_->OnVideoARQRequest({0, 1}, &not_served);
  clock_.AdvanceMs(999);
  uint32_t total = 0;
  uint32_t media = 0;
  uint32_t fec = 0;
  uint32_t resend = 0;
  sender_->GetVideoSendStat(&total, &media, &fec, &resend);
  // (138 + 36) bytes per datagram over a 1000 ms window.
  const uint32_t one = (138 + 36) * 8;
  EXPECT_EQ(media, 10 * one);
  EXPECT_EQ(fec, 10 * one);
  EXPECT_EQ(resend, 2 * one);
  EXPECT_EQ(total, 22 * one);
  sender_->GetAudioSendStat(&total, nullptr, nullptr, nullptr);
  EXPECT_EQ(total, 0u);
}

}  // namespace
}  // namespace zomirel
