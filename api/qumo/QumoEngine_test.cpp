/*
 * Checks how an engine is created, how it queues its work and how it is torn down, using services
 * that record their calls. The call log shows which modules were made and in what order, the log
 * capture what was written, and the delegate which warnings came and on which queue. Blocks run on
 * the engine's queue and callbacks on the delegate queue, at first the main queue, so tests settle
 * or synchronise before reading what a block wrote. Tests that let go of the engine take the queue
 * or address they need later beforehand.
 */
#include "api/qumo/QumoEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioPlayManager.h"
#include "basic/utils/zog_logger.h"
#include "platform/DispatchQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace qumo_engine_test {

using testkit::CallLog;
using testkit::RecordingServices;
using testkit::Settle;
using test::LogCapture;
using test::PointerText;

// Records warnings with the queue they arrived on.
class WarningRecorder : public QumoImplementing<WarningRecorder, QumoCloudDelegate> {
 public:
  // The queue is checked inside the callback, because only there does the answer concern the
  // delivery itself. Without an expected queue false is stored, so both lists keep the same
  // length.
  void onWarning(int32_t code, const std::string& message, const void*) override {
    std::lock_guard<std::mutex> lock(mutex);
    warnings.emplace_back(code, message);
    on_queue.push_back(expected_queue ? expected_queue->IsCurrent() : false);
  }
  std::vector<std::pair<int32_t, std::string>> Warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
  }

  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> warnings;
  std::vector<bool> on_queue;
  // Has to be set before the first warning whose queue matters, since onWarning compares against
  // it at delivery.
  std::shared_ptr<platform::DispatchQueue> expected_queue;
};

TEST(QumoEngineInitTest, MakesItsQueueFacadeAndModulesThenLoadsTheReportCacheAndLogsLast) {
  LogCapture capture;
  auto calls = std::make_shared<CallLog>();
  auto services = RecordingServices(calls, "/home/u/Documents");
  // Starts as true so that the test also fails if the cache hook is not run. The hook looks for
  // the init line at the moment of loading, which shows whether that line was written too early.
  bool logged_before_cache = true;
  services.load_report_cache = [&](const std::string& path) {
    calls->Add("load_report_cache:" + path);
    logged_before_cache = capture.Contains("QumoEngine init self:");
  };
  auto engine = QumoEngine::Create(services);
  ASSERT_NE(engine, nullptr);

  EXPECT_EQ(engine->queue()->label(), "QumoEngineQueue");
  // The modules' configuration is the capture configuration's own
  // concern; here it only has to come before the effects.
  std::vector<std::string> lifecycle;
  for (const auto& call : calls->Calls()) {
    // rfind at position 0 is a prefix test: "capture2.setID" begins with the word, while
    // "make_capture:2" does not and is kept. Of the calls on the modules themselves, only the id
    // and delegate ones stay in the list.
    const bool configuration = call.rfind("capture", 0) == 0 && call.find(".setID:") == std::string::npos &&
                               call.find(".setNotifyDelegate") == std::string::npos;
    if (!configuration) lifecycle.push_back(call);
  }
  // The packed version is 8 << 24, 5 << 20 and 10021, which is 0x2725, in the low bits. Both ids
  // are set a second time once both modules have their delegate; the effects are made after that,
  // and the report cache is loaded last.
  EXPECT_EQ(lifecycle, (std::vector<std::string>{
                                "network:2,139470629",  // 0x08502725 for "8.5.10021"
                                "make_capture:2",
                                "make_capture:7",
                                "capture2.setID:18446744073709551615",
                                "capture2.setNotifyDelegate",
                                "capture7.setID:18446744073709551615",
                                "capture7.setNotifyDelegate",
                                "capture2.setID:18446744073709551615",
                                "capture7.setID:18446744073709551615",
                                "make_effects",
                                "effects.setVoiceVolume:100",
                                "load_report_cache:/home/u/Documents/ssoreport.txt",
                            }));
  EXPECT_FALSE(logged_before_cache);
  const auto lines = capture.Matching("QumoEngine init self:");
  // The init line is written once, and the index below needs it to be there.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "QumoEngine init self:" + PointerText(engine.get()));
  EXPECT_EQ(lines[0].file, "QumoCloud");
  EXPECT_TRUE(capture.Has(kZoLogInfo, "identify QumoFrameworkType : 1"));
  EXPECT_EQ(engine->framework(), 1);
  EXPECT_EQ(engine->currentRole(), QumoRoleAnchor);
  EXPECT_EQ(engine->targetRole(), QumoRoleAnchor);
  EXPECT_EQ(engine->delegateQueue(), platform::DispatchQueue::MainQueue());
  EXPECT_EQ(engine->config().videoBitrate, 750);
  EXPECT_EQ(engine->subStreamConfig().videoFps, 15);
}

TEST(QumoEngineInitTest, PackedSdkVersion) {
  struct Case {
    const char* text;
    uint32_t packed;
  };
  for (const Case c : {Case{"8.5.10021", 0x08502725u}, Case{"8.5", 0x08500000u}, Case{"8", 0x08000000u},
                       Case{"1.2.3.4", 0x01200004u}, Case{"9.17.70000", (9u << 24) | (1u << 20) | 4464u},
                       Case{"", 0u}, Case{"x.y.z", 0u}}) {
    EXPECT_EQ(QumoEngine::PackedSdkVersion(c.text), c.packed) << c.text;
  }
}

TEST(QumoEngineInitTest, AnEngineOnAnotherQueueIsAnAudienceMemberSharingThatQueue) {
  auto calls = std::make_shared<CallLog>();
  auto engine = QumoEngine::Create(RecordingServices(calls));
  // Capturing starts after the first engine was made, so its lines are left out.
  LogCapture capture;
  auto sub = QumoEngine::CreateOnQueue(RecordingServices(calls), engine->queue());
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->queue(), engine->queue());
  EXPECT_EQ(sub->currentRole(), QumoRoleAudience);
  EXPECT_EQ(sub->targetRole(), QumoRoleAudience);
  EXPECT_TRUE(capture.Has(kZoLogInfo, "QumoEngine init:" + PointerText(sub.get())));
  // Without a queue to share the result is null, not an engine with a queue of its own.
  EXPECT_EQ(QumoEngine::CreateOnQueue(RecordingServices(calls), nullptr), nullptr);
}

TEST(QumoEngineInitTest, TheEffectManagerIsMadeOnceWhateverTheThreads) {
  auto calls = std::make_shared<CallLog>();
  auto queue = platform::DispatchQueue::CreateSerial("QumoEngineTestQueue");
  auto engine = QumoEngine::CreateOnQueue(RecordingServices(calls), queue);
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes its own element, and the vector does not grow and
  // move them meanwhile. The index is captured by value because the loop goes on while threads
  // run.
  std::vector<std::shared_ptr<ZoIAudioEffectControl>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = engine->audioEffectManager(); });
  }
  // After the joins the results can be read without a lock. A single make_effects together with
  // equal pointers shows that all threads were handed the one manager.
  for (auto& thread : threads) thread.join();
  const auto made = calls->Calls();
  EXPECT_EQ(std::count(made.begin(), made.end(), "make_effects"), 1);
  for (const auto& manager : got) EXPECT_EQ(manager, got[0]);
  ASSERT_NE(got[0], nullptr);
}

TEST(QumoEngineInitTest, TheCameraModuleKeepsTheEnginesEffectManagerWhenBothExist) {
  auto calls = std::make_shared<CallLog>();
  std::map<int32_t, std::shared_ptr<testkit::FakeCapture>> modules;
  auto services = testkit::RecordingServicesWithMusic(calls, audio::AudioBGMManager::Create());
  // Keeps each module by type so the test can see what the engine handed to it. The map is
  // captured by reference, so it has to stay alive as long as an engine may ask for modules.
  services.make_capture = [&](int32_t type) { return modules[type] = std::make_shared<testkit::FakeCapture>(type, calls); };
  auto engine = QumoEngine::Create(services);
  ASSERT_NE(engine, nullptr);
  auto effects = engine->audioEffectManager();
  ASSERT_NE(effects, nullptr);
  ASSERT_NE(effects->manager(), nullptr);
  EXPECT_EQ(modules.at(2)->audioEffectManager(), effects->manager());
  EXPECT_EQ(modules.at(7)->audioEffectManager(), nullptr) << "only the camera's";

  // Without a manager behind the effects there is nothing to hand over, and
  // without a camera module nobody to hand it to.
  modules.clear();
  auto plain_services = RecordingServices(calls);
  plain_services.make_capture = services.make_capture;
  auto plain = QumoEngine::Create(plain_services);
  ASSERT_NE(plain, nullptr);
  // The map was emptied before this engine was made, so at(2) is the second engine's camera module
  // and not the first one's.
  EXPECT_EQ(modules.at(2)->audioEffectManager(), nullptr);
  services.make_capture = [](int32_t) { return std::shared_ptr<ZoICaptureAndEnc>(); };
  EXPECT_NE(QumoEngine::Create(services), nullptr);
}

class QumoEngineQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main queue is the default delegate queue and outlives a single test; blocks left by
    // earlier tests would be counted by the drains that expect 0.
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(RecordingServices(calls_));
    ASSERT_NE(engine_, nullptr);
    delegate_ = std::make_shared<WarningRecorder>();
    engine_->setDelegate(delegate_);
    Settle(*engine_);
  }

  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
  std::shared_ptr<QumoEngine> engine_;
  std::shared_ptr<WarningRecorder> delegate_;
};

TEST_F(QumoEngineQueueTest, AsyncRunFromAnEngineBlockRunsAfterIt) {
  std::vector<int> order;
  // If the inner block ran at once the order would be 1, 3, 2. Being queued, it has to wait until
  // the outer block has ended.
  engine_->asyncRun([&](QumoEngine& engine) {
    order.push_back(1);
    engine.asyncRun([&](QumoEngine&) { order.push_back(3); });
    order.push_back(2);
  });
  Settle(*engine_);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QumoEngineQueueTest, SyncRunWaitsButIsRefusedOnTheEngineQueue) {
  bool ran = false;
  EXPECT_TRUE(engine_->syncRun([&](QumoEngine&) { ran = engine_->queue()->IsCurrent(); }));
  EXPECT_TRUE(ran);

  // Waiting on the queue that is running the caller would wait for itself without end. On that
  // queue syncRun therefore answers false, logs an error and leaves the block unrun.
  LogCapture capture;
  bool inner_ran = false;
  // Starts as true, so false can come only from the refusal and not from an outer block that did
  // not run.
  bool answered = true;
  engine_->asyncRun([&](QumoEngine& engine) {
    answered = engine.syncRun([&](QumoEngine&) { inner_ran = true; });
  });
  Settle(*engine_);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(inner_ran);
  EXPECT_EQ(capture.CountPrefix(kZoLogError, "syncRun called on QumoEngineQueue"), 1);
}

TEST_F(QumoEngineQueueTest, RunAfterWaitsForTheEngineClock) {
  // Made before runAfter so that the delay is measured on this clock.
  test::FakeClock clock;
  std::atomic<bool> ran{false};
  engine_->runAfter(100, [&](QumoEngine&) { ran = true; });
  clock.AdvanceMs(99);
  // The empty Sync returns after what is already queued, so a block released too early would have
  // run by now. At 99 ms it must not have run; 1 ms more reaches the 100.
  engine_->queue()->Sync([] {});
  EXPECT_FALSE(ran);
  clock.AdvanceMs(1);
  engine_->queue()->Sync([] {});
  EXPECT_TRUE(ran);
}

TEST_F(QumoEngineQueueTest, WithoutADelegateQueueCallbacksAreDropped) {
  engine_->setDelegateQueue(nullptr);
  Settle(*engine_);
  EXPECT_EQ(engine_->delegateQueue(), nullptr);
  engine_->sendWarningToDelegate(1, "dropped");
  // A count of 0 shows that the warning was not diverted to the main queue when the delegate queue
  // is null.
  EXPECT_EQ(platform::DispatchQueue::DrainMainQueue(), 0);
  Settle(*engine_);
  EXPECT_TRUE(delegate_->Warnings().empty());
}

TEST_F(QumoEngineQueueTest, AnApplicationQueueGetsTheCallbacksInTheOrderTheyWereMade) {
  auto queue = platform::DispatchQueue::CreateSerial("AppDelegateQueue");
  delegate_->expected_queue = queue;
  auto sub = QumoEngine::CreateOnQueue(RecordingServices(calls_), engine_->queue());
  engine_->addSubCloud(sub);
  engine_->setDelegateQueue(queue);
  Settle(*engine_);
  EXPECT_EQ(sub->delegateQueue(), queue) << "sub clouds follow the engine";

  std::vector<std::pair<int32_t, std::string>> expected;
  for (int32_t code = 0; code < 50; ++code) {
    // Nothing settles the engine between these sends and the Sync on the application's queue. Each
    // warning must already be on that queue when the call returns, or the Sync would not wait for
    // it.
    engine_->sendWarningToDelegate(code, std::to_string(code));
    expected.emplace_back(code, std::to_string(code));
  }
  queue->Sync([] {});
  EXPECT_EQ(delegate_->Warnings(), expected);
  // The list is read here without its lock, which works because the Sync above let all 50
  // callbacks finish first.
  EXPECT_EQ(std::count(delegate_->on_queue.begin(), delegate_->on_queue.end(), true), 50);
  EXPECT_EQ(platform::DispatchQueue::DrainMainQueue(), 0) << "nothing went to the main queue";
}

TEST_F(QumoEngineQueueTest, BlocksWhoseEngineIsGoneDoNothing) {
  auto queue = engine_->queue();
  platform::DispatchSemaphore hold;
  // Keeps the engine's queue busy until the signal, so the engine block queued below is still
  // waiting when the engine is let go.
  queue->Async([&] { hold.Wait(); });
  bool engine_block_ran = false;
  bool delegate_block_ran = false;
  engine_->asyncRun([&](QumoEngine&) { engine_block_ran = true; });
  engine_->asyncRunOnDelegateQueue([&] { delegate_block_ran = true; });
  std::weak_ptr<QumoEngine> weak = engine_;
  engine_.reset();
  // The engine ends although work for it is pending, so the pending blocks do not own it. A block
  // that held a strong reference would fail here. After the signal they find the engine gone and
  // skip their work.
  EXPECT_TRUE(weak.expired());
  hold.Signal();
  queue->Sync([] {});
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_FALSE(engine_block_ran);
  EXPECT_FALSE(delegate_block_ran);
}

TEST_F(QumoEngineQueueTest, DestroyCleanStopsWhatRunsAndFreesTheEngineOnItsQueue) {
  LogCapture capture;
  auto sub = QumoEngine::CreateOnQueue(RecordingServices(calls_), engine_->queue());
  engine_->addSubCloud(sub);
  // Taken while both engines are held and used only as text, to find the lines that are logged
  // during teardown.
  const void* address = engine_.get();
  const void* sub_address = sub.get();
  std::weak_ptr<QumoEngine> weak = engine_;
  // Drops the calls made during creation, so that front() below is the first call of the teardown.
  calls_->Clear();
  engine_->destroyClean();
  ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine_));
  EXPECT_TRUE(weak.expired());
  // The weak pointer expires once the last owner lets go, which can be before the dealloc line is
  // written, so that line is waited for and not checked at once.
  ASSERT_TRUE(testkit::WaitUntil([&] { return capture.Contains("QumoEngine dealloc self:" + PointerText(address)); }));
  EXPECT_TRUE(capture.Has(kZoLogWarning, "QumoEngine destroyClean self:" + PointerText(address)));
  // The sub cloud's teardown was queued behind the engine's on the queue
  // they share.
  sub->queue()->Sync([] {});
  EXPECT_TRUE(capture.Has(kZoLogWarning, "QumoEngine destroyClean self:" + PointerText(sub_address)));
  sub.reset();
  const auto calls = calls_->Calls();
  EXPECT_EQ(calls.front(), "effects.stopAllEffects");
  // Only presence is checked. Both engines record into the same log, so the order after the first
  // call is left open.
  for (const char* call : {"capture2.detachDelegates", "capture2.stopCustomCapture", "capture7.detachDelegates"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
}

// Keeps starts and stops in one list, so a test can check their order against each other. The flag
// passed with a start is not recorded.
class RecordingPlayControl : public audio::RemoteAudioPlayControl {
 public:
  void StartRemoteAudio(const std::string& tiny_id, bool) override { calls_->Add("start " + tiny_id); }
  void StopRemoteAudio(const std::string& tiny_id) override { calls_->Add("stop " + tiny_id); }
  std::vector<std::string> Calls() const { return calls_->Calls(); }

 private:
  std::shared_ptr<CallLog> calls_ = std::make_shared<CallLog>();
};

// The engine's members play under its session in the play manager the room
// instances share: its teardown lets go of them, but a member another
// session still plays keeps playing.
TEST(QumoEnginePlayManagerTest, DestroyCleanStopsOnlyWhatNoOtherSessionPlays) {
  platform::DispatchQueue::DrainMainQueue();
  auto control = std::make_shared<RecordingPlayControl>();
  audio::AudioPlayManager manager(control);
  QumoEngineServices services = RecordingServices(std::make_shared<CallLog>());
  // The engine receives a plain pointer to this local manager, which is declared before the engine
  // and so outlives it.
  services.play_manager = [&manager] { return &manager; };
  auto engine = QumoEngine::Create(std::move(services));
  ASSERT_NE(engine, nullptr);
  // The session number is the engine's own address, so it is worked out while the engine is still
  // held. The starts below must use this number, or the teardown would not count them as the
  // engine's.
  const auto session = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(engine.get()));
  constexpr uint64_t kOtherSession = 77;
  manager.StartRemoteAudio("5", true, session);
  manager.StartRemoteAudio("6", true, session);
  manager.StartRemoteAudio("6", true, kOtherSession);

  engine->destroyClean();
  ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine));
  // Both starts of 6 are passed on, but a stop follows only when the last session is gone: 5 falls
  // from one session to none and is stopped, while 6 falls from two to one and keeps playing.
  EXPECT_EQ(control->Calls(), (std::vector<std::string>{"start 5", "start 6", "start 6", "stop 5"}));
  EXPECT_EQ(manager.SessionCount("5"), 0u);
  EXPECT_EQ(manager.SessionCount("6"), 1u);
}

}  // namespace qumo_engine_test
}  // namespace zomirel::api
