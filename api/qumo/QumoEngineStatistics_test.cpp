/*
 * Tests how stored status values turn into the figures and timed rounds the engine hands to its
 * delegate. Values are seeded in the shared status store under a member's number written as text,
 * or under the local user id. They are then either converted directly by the engine's static
 * functions or picked up by a round of an engine placed in a room. A fake clock decides when a
 * round is due, and RunRound then drains the queues the round crosses. Recording delegates keep
 * what arrives, and the tests compare counts and last values.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_statistics_test {

using test::LogCapture;

// Status values of one id for the length of a test.
class SeededStatus {
 public:
  // The record is open only while this object lives, because the destructor stops it. The store is
  // one instance for the whole process, so an id seeded here is visible to any engine the test
  // runs.
  explicit SeededStatus(std::string id) : id_(std::move(id)) { Store().StartRecord(id_.c_str()); }
  ~SeededStatus() { Store().StopRecord(id_.c_str()); }
  SeededStatus& Int(int32_t key, int64_t value) {
    Store().SetIntValue(id_.c_str(), key, value);
    return *this;
  }
  // The number of arguments picks the overload. Two write the key as it stands, while three fold a
  // stream type into it through MakeKey, so one key can hold a separate value per stream.
  SeededStatus& Int(int32_t key, int32_t type, int64_t value) {
    return Int(ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(type)), value);
  }
  SeededStatus& Double(int32_t key, int32_t type, double value) {
    Store().SetDoubleValue(id_.c_str(),
                           ZoCStatusStore::MakeKey(static_cast<uint32_t>(key), static_cast<uint32_t>(type)), value);
    return *this;
  }

 private:
  static ZoCStatusStore& Store() { return ZoCStatusStore::GetInstance(); }
  std::string id_;
};

// The worse of the two figures decides: 11 % with 50 ms gives 2 because of the loss, and 0 % with
// 501 ms gives 5 because of the round trip. Several rows sit on the last value of a grade, such as
// 30 % with 350 ms for 3 and 50 % with 500 ms for 4. A lost connection gives 6 even at 0 % and 0
// ms.
TEST(QumoStatisticsQualityTest, LossAndRoundTripRateTheNetwork) {
  struct Case {
    uint32_t loss;
    uint32_t rtt;
    bool lost;
    int64_t quality;
  };
  const Case cases[] = {
      {10, 100, false, 1}, {11, 50, false, 2}, {20, 200, false, 2}, {30, 350, false, 3},
      {31, 10, false, 4},  {50, 500, false, 4}, {0, 501, false, 5},  {51, 0, false, 5},
      {0, 0, true, 6},     {100, 9999, true, 6},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so a failure has to name the row it came from.
    SCOPED_TRACE(std::to_string(c.loss) + "% " + std::to_string(c.rtt) + "ms lost " + std::to_string(c.lost));
    EXPECT_EQ(QumoEngine::calcNetworkQuality(c.loss, c.rtt, c.lost), c.quality);
  }
}

TEST(QumoStreamStatisticsTest, RemoteFiguresWithBlockRates) {
  SeededStatus member("7001");
  // A size is one integer with the width in the high 16 bits and the height in the low 16: 320 and
  // 180 become 20971700.
  member.Int(17011, 4).Int(18014, 9).Int(5003, 3, (320 << 16) | 180).Double(17003, 3, 14.6).Int(17002, 3, 250);
  member.Int(18003, 48000).Int(18002, 32).Int(2007, 60).Int(18042, 140);
  member.Int(18031, 300).Int(18030, 10000).Int(6006, 3, 50).Int(6012, 3, 0);
  auto stats = QumoEngine::remoteStatistics(3, "7001");
  // Losses of 4 and 9 are seeded, and the result is the larger one.
  EXPECT_EQ(stats->finalLoss, 9u);
  EXPECT_EQ(stats->width, 320u);
  EXPECT_EQ(stats->height, 180u);
  // The stored rate is 14.6, so the figure is rounded to the nearest whole number and not cut to
  // 14.
  EXPECT_EQ(stats->frameRate, 15u);
  EXPECT_EQ(stats->videoBitrate, 250u);
  EXPECT_EQ(stats->audioSampleRate, 48000u);
  EXPECT_EQ(stats->audioBitrate, 32u);
  EXPECT_EQ(stats->jitterBufferDelay, 60u);
  EXPECT_EQ(stats->point2PointDelay, 140u);
  EXPECT_EQ(stats->audioTotalBlockTime, 300u);
  EXPECT_EQ(stats->audioBlockRate, 3u) << "300 x 100 / 10000 + 0.9, truncated";
  EXPECT_EQ(stats->videoTotalBlockTime, 50u);
  // The video has 50 of block time but 0 of render time. The rate must come out as 0 here instead
  // of dividing by zero.
  EXPECT_EQ(stats->videoBlockRate, 0u) << "no render time counted";
  EXPECT_EQ(stats->streamType, QumoVideoStreamTypeSmall);

  // The same zero divisor for audio, with the block time of 300 still in the store.
  member.Int(18030, 0);
  EXPECT_EQ(QumoEngine::remoteStatistics(3, "7001")->audioBlockRate, 0u);
  // Only type 3 was given a size, so asking for type 2 finds nothing and reads as 0.
  EXPECT_EQ(QumoEngine::remoteStatistics(2, "7001")->width, 0u) << "figures are per stream type";
}

TEST(QumoStreamStatisticsTest, LocalFiguresAndTheSmallStreamsFrameRate) {
  SeededStatus local(QumoEngine::kLocalUserId);
  local.Int(4003, 2, (1280 << 16) | 720).Double(1001, 2, 24.4).Int(13001, 2, 1200);
  // The 7.0 must not show up: the small stream's report below still says 24 fps, which is the big
  // stream's 24.4 rounded.
  local.Int(4003, 3, (320 << 16) | 180).Double(1001, 3, 7.0).Int(13001, 3, 150);
  local.Int(14003, 48000).Int(14002, 64);
  auto big = QumoEngine::localStatistics(2);
  EXPECT_EQ(big->description(), "Size: 1280 x 720, fps: 24, Video: 1200Kbps, Audio: 48000 Hz, 64 Kbps, Type: 0");
  auto small = QumoEngine::localStatistics(3);
  EXPECT_EQ(small->description(), "Size: 320 x 180, fps: 24, Video: 150Kbps, Audio: 48000 Hz, 64 Kbps, Type: 1");
  EXPECT_EQ(QumoEngine::localStatistics(7)->streamType, QumoVideoStreamTypeSub);
}

// Keeps every round it is given.
class RoundsBase {
 public:
  // Each access in this class takes the mutex, so a round may arrive on one thread while the test
  // reads on another.
  void KeepStatistics(std::shared_ptr<const QumoStatistics> stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    statistics_.push_back(std::move(stats));
  }
  // Both vectors grow under one lock and stay equally long, which lets QualityCount look at local_
  // alone.
  void KeepQuality(std::shared_ptr<const QumoQualityInfo> local,
                   const std::vector<std::shared_ptr<const QumoQualityInfo>>& remote) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_.push_back(std::move(local));
    remote_.push_back(remote);
  }
  size_t StatisticsCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_.size();
  }
  size_t QualityCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_.size();
  }
  std::shared_ptr<const QumoStatistics> LastStatistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_.empty() ? nullptr : statistics_.back();
  }
  // The result is empty both when no round has come and when the last round had no members, so
  // check QualityCount first.
  std::vector<std::shared_ptr<const QumoQualityInfo>> LastRemote() {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_.empty() ? std::vector<std::shared_ptr<const QumoQualityInfo>>{} : remote_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const QumoStatistics>> statistics_;
  std::vector<std::shared_ptr<const QumoQualityInfo>> local_;
  std::vector<std::vector<std::shared_ptr<const QumoQualityInfo>>> remote_;
};

class Both : public QumoImplementing<Both, QumoCloudDelegate>, public RoundsBase {
 public:
  void onStatistics(std::shared_ptr<const QumoStatistics> stats) override { KeepStatistics(std::move(stats)); }
  void onNetworkQuality(std::shared_ptr<const QumoQualityInfo> local,
                        const std::vector<std::shared_ptr<const QumoQualityInfo>>& remote) override {
    KeepQuality(std::move(local), remote);
  }
};

class QualityOnly : public QumoImplementing<QualityOnly, QumoCloudDelegate>, public RoundsBase {
 public:
  void onNetworkQuality(std::shared_ptr<const QumoQualityInfo> local,
                        const std::vector<std::shared_ptr<const QumoQualityInfo>>& remote) override {
    KeepQuality(std::move(local), remote);
  }
};

// The engine acts on which callbacks a delegate overrides, so this class must stay empty. An
// override added here would keep the timer alive in the test that expects it to stop.
class Neither : public QumoImplementing<Neither, QumoCloudDelegate> {};

class QumoEngineStatisticsTest : public test::TestWithHome {
 protected:
  void SetUp() override { ASSERT_NE(engine_, nullptr); }
  bool Running() {
    bool running = false;
    // Reading on the engine queue puts the question behind starts and stops already queued there,
    // so the answer includes them.
    engine_->queue()->Sync([&] { running = engine_->statisticsRunning(); });
    return running;
  }
  // Runs what the clock made due through the four hops of a round: the
  // timer queue, the engine queue, the timer queue, the delegate queue.
  void RunRound() {
    auto timerQueue = platform::DispatchQueue::GetGlobalQueue(-1);
    // This comes before the four hops. It lets a start still waiting on the engine queue create
    // its timer before the timer queue is drained.
    engine_->queue()->Sync([] {});
    timerQueue->Sync([] {});
    engine_->queue()->Sync([] {});
    timerQueue->Sync([] {});
    platform::DispatchQueue::DrainMainQueue();
  }

  // The clock is declared before the room, so it is in place when the engine is created and
  // outlives it.
  test::FakeClock clock_;
  testkit::EngineInRoom room_;
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
};

TEST_F(QumoEngineStatisticsTest, ARoundInTheRoomReportsStreamsMembersAndQuality) {
  SeededStatus local(QumoEngine::kLocalUserId);
  local.Int(12002, 40).Int(12003, 2).Int(12004, 1000).Int(16004, 2000).Int(12005, 1);
  SeededStatus audioOnly("5001");
  audioOnly.Int(18014, 12).Int(18003, 16000).Int(16002, 7);
  SeededStatus subOnly("5002");
  subOnly.Int(17011, 25).Int(5003, 7, (1920 << 16) | 1080);
  auto both = std::make_shared<Both>();
  room_.engine->setDelegate(both);
  ASSERT_TRUE(room_.Enter());
  ASSERT_TRUE(room_.Enters(testkit::Member("carol", 5001, AVUserInfo::kAudio)));
  ASSERT_TRUE(room_.Enters(testkit::Member("dave", 5002, AVUserInfo::kSubVideo)));
  EXPECT_TRUE(Running());

  RunRound();
  // The entry itself sets off a first round, so the test counts from here and expects the 2000 ms
  // step to add exactly one.
  const size_t before = both->StatisticsCount();
  clock_.AdvanceMs(2000);
  RunRound();
  ASSERT_EQ(both->StatisticsCount(), before + 1);
  auto stats = both->LastStatistics();
  EXPECT_EQ(stats->rtt, 40u);
  EXPECT_EQ(stats->upLoss, 2u);
  EXPECT_EQ(stats->sentBytes, 1000u);
  EXPECT_EQ(stats->receivedBytes, 2000u);
  // The 7 is seeded only under carol's id, so this figure of the whole room draws on a member's
  // record.
  EXPECT_EQ(stats->downLoss, 7u);
  ASSERT_EQ(stats->localStatistics.size(), 1u) << "no small or sub stream published";
  ASSERT_EQ(stats->remoteStatistics.size(), 2u);
  EXPECT_EQ(stats->remoteStatistics[0]->userId, "carol");
  EXPECT_EQ(stats->remoteStatistics[0]->audioSampleRate, 16000u);
  EXPECT_EQ(stats->remoteStatistics[1]->userId, "dave");
  EXPECT_EQ(stats->remoteStatistics[1]->streamType, QumoVideoStreamTypeSub);
  EXPECT_EQ(stats->remoteStatistics[1]->width, 1920u);
  ASSERT_EQ(both->QualityCount(), before + 1);
  const auto remote = both->LastRemote();
  ASSERT_EQ(remote.size(), 2u);
  // A loss of 12 lies above 10 and within 20, which is grade 2. Dave's 25 lies above 20 and within
  // 30, which is grade 3.
  EXPECT_EQ(remote[0]->quality, 2) << "carol: audio loss 12";
  EXPECT_EQ(remote[1]->quality, 3) << "dave: the sub stream's loss 25";
}

TEST_F(QumoEngineStatisticsTest, OutsideTheRoomAStatisticsDelegateGetsNothingAndAQualityOnlyOneGetsQuality) {
  auto both = std::make_shared<Both>();
  engine_->setDelegate(both);
  testkit::Settle(*engine_);
  EXPECT_FALSE(Running()) << "not in a room";
  // Outside a room the timer does not start by itself. Starting it by hand shows that the round
  // also checks for the room.
  engine_->asyncRun([](QumoEngine& engine) { engine.startStatistics(); });
  RunRound();
  EXPECT_EQ(both->StatisticsCount(), 0u);
  EXPECT_EQ(both->QualityCount(), 0u) << "a round outside the room sends neither";

  auto quality = std::make_shared<QualityOnly>();
  engine_->setDelegate(quality);
  clock_.AdvanceMs(2000);
  RunRound();
  EXPECT_EQ(quality->QualityCount(), 1u) << "quality alone still comes";
  ASSERT_TRUE(room_.Enter());
  clock_.AdvanceMs(2000);
  RunRound();
  // One 2000 ms step adds one round. Entering the room adds none of its own, because the timer is
  // already running.
  EXPECT_EQ(quality->QualityCount(), 2u);
}

TEST_F(QumoEngineStatisticsTest, ADelegateAnsweringNeitherStopsTheTimer) {
  auto both = std::make_shared<Both>();
  engine_->setDelegate(both);
  ASSERT_TRUE(room_.Enter());
  EXPECT_TRUE(Running());
  // Capturing begins once the timer runs, so the stop line looked for below was logged after this
  // point.
  LogCapture capture;
  auto neither = std::make_shared<Neither>();
  engine_->setDelegate(neither);
  testkit::Settle(*engine_);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(capture.Contains("QumoEngine stopStatistics. self:"));
}

TEST_F(QumoEngineStatisticsTest, StartingTwiceKeepsOneTimerAndLeavingStopsIt) {
  auto both = std::make_shared<Both>();
  engine_->setDelegate(both);
  ASSERT_TRUE(room_.Enter());
  EXPECT_TRUE(Running());
  // The entry has already started the timer. A second timer, or a restarted one, would bring an
  // extra immediate round and break the count of 1.
  engine_->asyncRun([](QumoEngine& engine) { engine.startStatistics(); });
  RunRound();
  EXPECT_EQ(both->StatisticsCount(), 1u) << "the first round at once, and only one";
  // One millisecond short of the period, and the next step of 1 ms completes it.
  clock_.AdvanceMs(1999);
  RunRound();
  EXPECT_EQ(both->StatisticsCount(), 1u);
  clock_.AdvanceMs(1);
  RunRound();
  EXPECT_EQ(both->StatisticsCount(), 2u) << "one round per 2 s";
  engine_->exitRoom();
  testkit::Settle(*engine_);
  EXPECT_FALSE(Running());
}

}  // namespace qumo_engine_statistics_test
}  // namespace zomirel::api
