/*
 * Tests the engine's once-a-second sampling with a fake clock and a switchable network route. Each
 * test enters a room, advances the clock and calls RunSample, which waits for the timer's firing
 * and the sample it queues. Results are read from three places: the status store, the recorded
 * network events and the call log of the room's fakes. Events appear only when the network type
 * changes, so their count tells whether a sample saw a change.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/module/ZoCStatusStore.h"
#include "platform/Reachability.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_status_test {

// The default route as the test says.
class Route : public platform::ReachabilitySource {
 public:
  // Keeps the source that was installed before, so the destructor can put it back for later tests.
  Route() { before_ = platform::SetReachabilitySourceForTesting(this); }
  ~Route() override { platform::SetReachabilitySourceForTesting(before_); }
  bool DefaultRouteFlags(platform::ReachabilityFlags* out) override {
    out->reachable = reachable.load();
    return true;
  }
  // Atomic because the test thread writes it while a sample may read it on the engine queue. It
  // starts false, so the first sample sees no network.
  std::atomic<bool> reachable{false};

 private:
  platform::ReachabilitySource* before_ = nullptr;
};

class NetworkEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the new network type of each switch event and drops the other events of the local
    // user.
    if (msg.eventId() == 1003) types_.push_back(msg.param1());
  }
  std::vector<uint32_t> Types() {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> types_;
};

class QumoEngineStatusTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    ASSERT_NE(room_.engine, nullptr);
    ZoCEventRecorder::GetInstance().AddEventListener(QumoEngine::kLocalUserId, events_);
  }
  void TearDown() override { ZoCEventRecorder::GetInstance().RemoveEventListener(QumoEngine::kLocalUserId, events_); }
  // What the clock made due: the timer's firing, then the sample it queued.
  void RunSample() {
    // Lets a start still queued on the engine queue create its timer before the timer queue is
    // drained.
    room_.engine->queue()->Sync([] {});
    platform::DispatchQueue::GetGlobalQueue(0)->Sync([] {});
    room_.engine->queue()->Sync([] {});
  }
  int64_t Status(int32_t key) {
    return ZoCStatusStore::GetInstance().GetIntValue(QumoEngine::kLocalUserId, key);
  }

  // Clock, route and listener are declared before the room, so they exist when the engine is
  // created and are destroyed after it.
  test::FakeClock clock_;
  Route route_;
  std::shared_ptr<NetworkEvents> events_ = std::make_shared<NetworkEvents>();
  testkit::EngineInRoom room_;
};

TEST_F(QumoEngineStatusTest, SamplesTheMachineAndReentersWhenTheNetworkComesBack) {
  ASSERT_TRUE(room_.Enter());
  // The entry's first sample is taken before bob arrives.
  RunSample();
  ASSERT_TRUE(room_.Enters(testkit::Member("bob", 5001, AVUserInfo::kBigVideo | AVUserInfo::kAudio)));
  auto* render = dynamic_cast<testkit::FakeRemoteRender*>(room_.User("bob")->render().get());
  ASSERT_NE(render, nullptr);
  // Going from unknown to 0 is recorded as a change but does not enter the room again.
  EXPECT_EQ(events_->Types(), (std::vector<uint32_t>{0})) << "the first sample leaves the unknown type";
  EXPECT_EQ(room_.Count("net.ReenterRoom:100"), 0u);
  EXPECT_EQ(Status(11006), 0);
  EXPECT_GT(Status(11003), 0) << "this process has resident memory";

  // The type goes from 0 to 1, a known state followed by a reachable one, which is the case that
  // enters the room again.
  route_.reachable = true;
  clock_.AdvanceMs(1000);
  RunSample();
  EXPECT_EQ(events_->Types(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(room_.Count("net.ReenterRoom:100"), 1u);
  EXPECT_EQ(room_.Count("render:5001.resetPeriodFeelingStatistics"), 1u) << "stalls are counted afresh";
  EXPECT_EQ(Status(11006), 1);
  // Two samples have run, but bob arrived after the first, so his module was updated once.
  EXPECT_EQ(render->load_info_updates.load(), 1) << "the member's main module, once a sample";

  route_.reachable = false;
  clock_.AdvanceMs(1000);
  RunSample();
  EXPECT_EQ(events_->Types(), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(room_.Count("net.ReenterRoom:100"), 1u) << "losing the network only records it";
  EXPECT_EQ(room_.Count("render:5001.resetPeriodFeelingStatistics"), 1u);
}

TEST_F(QumoEngineStatusTest, OneTimerHoweverOftenStartedAndNoneAfterTheExit) {
  ASSERT_TRUE(room_.Enter());
  room_.engine->queue()->Sync([this] { room_.engine->startCollectStatus(); });
  RunSample();
  room_.calls->Clear();
  clock_.AdvanceMs(1000);
  RunSample();
  EXPECT_EQ(events_->Types().size(), 1u) << "one sample per second";
  room_.engine->exitRoom();
  testkit::Settle(*room_.engine);
  // Starts as true, so the check below passes only if the engine really answered false.
  bool collecting = true;
  room_.engine->queue()->Sync([&] { collecting = room_.engine->isCollectingStatus(); });
  EXPECT_FALSE(collecting);
  // Makes the network change after the exit, so a sample taken in the next five periods would add
  // an event.
  route_.reachable = true;
  clock_.AdvanceMs(5000);
  RunSample();
  EXPECT_EQ(events_->Types().size(), 1u) << "no samples after the exit";
}

}  // namespace qumo_engine_status_test
}  // namespace zomirel::api
