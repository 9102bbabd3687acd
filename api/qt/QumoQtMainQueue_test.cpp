#include "qumo/QumoQtMainQueue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "platform/DispatchQueue.h"
#include "platform/ThreadName.h"
#include "tests/qt/QtTestApp.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_qt_main_queue_test {

using testkit::CallLog;
using testkit::RecordingNetwork;

// Records each connection callback with whether it ran on Qt's GUI thread.
class ThreadDelegate : public QumoImplementing<ThreadDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onConnectionLost() override { Add(Where("lost")); }
  void onTryToReconnect() override { Add(Where("retry")); }
  void onConnectionRecovery() override { Add(Where("recovered")); }

 private:
  static std::string Where(const std::string& call) {
    const bool gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    return call + (gui ? "@gui" : "@" + platform::CurrentThreadName());
  }
};

// The core's listener exists once an entry has initialised the facade.
void EnterRoom(QumoEngine& engine, RecordingNetwork& network) {
  auto params = std::make_shared<QumoParams>();
  params->sdkAppId = 1400000001;
  params->userId = "alice";
  params->userSig = "sig";
  params->roomId = 123;
  engine.enterRoom(params, QumoAppSceneVideoCall);
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return !network.Entries().empty(); }));
}

class QumoQtMainQueueTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    QUMO_REQUIRE_QT_APP();
    platform::DispatchQueue::DrainMainQueue();
  }
  void TearDown() override { platform::DispatchQueue::SetMainQueueWaker(nullptr); }
};

TEST_F(QumoQtMainQueueTest, DelegateCallbacksFromTheCoreArriveInOrderOnTheGuiThreadThroughTheEventLoop) {
  QumoQtMainQueue main_queue;
  ASSERT_TRUE(main_queue.running());
  auto calls = std::make_shared<CallLog>();
  auto network = std::make_shared<RecordingNetwork>(calls);
  auto engine = QumoEngine::Create(testkit::RecordingServicesWithNetwork(calls, network));
  ASSERT_NE(engine, nullptr);
  auto delegate = std::make_shared<ThreadDelegate>();
  engine->setDelegate(delegate);
  EnterRoom(*engine, *network);
  // Nothing here drains the main queue by hand: only Qt's event loop does.
  ASSERT_TRUE(network->Raise([](QumoNetworkListener& l) {
    l.onConnectionLost();
    l.onTryToReconnect();
    l.onConnectionRecovery();
  }));
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return delegate->Calls().size() == 3; }))
      << delegate->Calls().size();
  EXPECT_EQ(delegate->Calls(), (std::vector<std::string>{"lost@gui", "retry@gui", "recovered@gui"}));
  engine->queue()->Sync([] {});
}

TEST_F(QumoQtMainQueueTest, DelayedWorkAndWorkQueuedBeforeTheWakerRunFromTheEventLoop) {
  auto main = platform::DispatchQueue::MainQueue();
  std::vector<std::string> ran;
  main->Async([&] { ran.push_back("early"); });
  main->After(20, [&] { ran.push_back("delayed"); });
  QumoQtMainQueue main_queue;
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "delayed"}));
}

TEST_F(QumoQtMainQueueTest, WakesFromManyThreadsShareDrainsAndLoseNoWork) {
  QumoQtMainQueue main_queue;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) platform::DispatchQueue::MainQueue()->Async([&] { ++ran; });
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(test::ProcessQtEventsUntil([&] { return ran == 2000; })) << ran;
}

// A program's engine ends after its event loop did; what its teardown left
// for the main thread (and what that work posts in turn) runs as the queue
// object goes, while the application is still there.
TEST_F(QumoQtMainQueueTest, WorkPostedAfterTheEventLoopEndedRunsWhenItGoes) {
  std::vector<std::string> ran;
  // Delayed work that is not due stays queued (and outlives this test).
  auto late = std::make_shared<bool>(false);
  {
    QumoQtMainQueue main_queue;
    auto main = platform::DispatchQueue::MainQueue();
    main->Async([&, main] {
      ran.push_back("teardown");
      main->Async([&] { ran.push_back("posted by it"); });
    });
    main->After(60'000, [late] { *late = true; });
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"teardown", "posted by it"}));
  EXPECT_FALSE(*late);
}

TEST_F(QumoQtMainQueueTest, AfterItGoesWakesPostNothingAndOffTheGuiThreadItInstallsNothing) {
  { QumoQtMainQueue main_queue; }
  bool ran = false;
  platform::DispatchQueue::MainQueue()->Async([&] { ran = true; });
  // A wake posts synchronously, so every event it could have posted is here.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_EQ(platform::DispatchQueue::DrainMainQueue(), 1);

  bool running = true;
  std::thread([&] {
    QumoQtMainQueue elsewhere;
    running = elsewhere.running();
  }).join();
  EXPECT_FALSE(running);
}

}  // namespace qumo_qt_main_queue_test
}  // namespace zomirel::api
