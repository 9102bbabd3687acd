/*
 * Drives the process-wide shared instance through creation, forwarding, teardown and re-creation,
 * judging it by pointers and captured log lines. Because that instance outlives a single test, the
 * fixture destroys it before and after each one and swaps in a factory of recording services in
 * between. The last test clears the factory instead, to get the default composition. Engines are
 * watched through weak pointers, so that the tests themselves do not delay their release.
 */
#include "qumo/QumoCloud.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/qumo/QumoCaptureAndEncAdapter.h"
#include "api/qumo/QumoCloudProxy.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_cloud_test {

using test::LogCapture;
using test::PointerText;

// The tests only compare this delegate's address, so its callback has nothing to do.
class Recorder : public QumoImplementing<Recorder, QumoCloudDelegate> {
 public:
  void onEnterRoom(int64_t) override {}
};

class QumoCloudSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears out an instance left by an earlier test, so that the next sharedInstance has to
    // create one with the factory set below.
    QumoCloud::destroySharedIntance();
    // The lambda copies the shared pointer rather than capturing the fixture, so the call log
    // stays valid for as long as the factory exists.
    SetSharedEngineServicesFactory([calls = calls_] { return testkit::RecordingServices(calls); });
  }
  void TearDown() override {
    QumoCloud::destroySharedIntance();
    SetSharedEngineServicesFactory(nullptr);
  }

  static std::string CreatedLine(const std::shared_ptr<QumoCloud>& proxy) {
    return "sharedInstance<" + PointerText(proxy.get()) + "> is created";
  }

  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
};

TEST_F(QumoCloudSharedTest, TwoThreadsAtOnceGetOneProxyAndOneCreatedLine) {
  LogCapture capture;
  std::atomic<int> ready{0};
  std::shared_ptr<QumoCloud> got[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      ready.fetch_add(1);
      // Spins until both threads have counted themselves in, so that neither calls sharedInstance
      // before the other is running and the two calls are likely to overlap.
      while (ready.load() < 2) {
      }
      got[i] = QumoCloud::sharedInstance();
    });
  }
  // The joins also make the threads' writes to got visible here.
  for (auto& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(QumoCloud::sharedInstance(), got[0]);
  EXPECT_EQ(capture.Count(kZoLogInfo, CreatedLine(got[0])), 1);
  // The previous check counts lines for the returned proxy; this one would also catch a second
  // proxy that was created, logged and then dropped.
  EXPECT_EQ(capture.Matching("is created").size(), 1u);
}

TEST_F(QumoCloudSharedTest, TheProxyForwardsToTheEngine) {
  auto proxy = QumoCloud::sharedInstance();
  auto delegate = std::make_shared<Recorder>();
  proxy->setDelegate(delegate);
  // The cast is unchecked and relies on sharedInstance handing out a QumoCloudProxy; cloudInstance
  // is reached through that type.
  auto engine = std::static_pointer_cast<QumoCloudProxy>(proxy)->cloudInstance();
  ASSERT_NE(engine, nullptr);
  testkit::Settle(*engine);
  EXPECT_EQ(proxy->delegate(), delegate);
  EXPECT_EQ(engine->delegate(), delegate);
}

TEST_F(QumoCloudSharedTest, AfterDestroyAnOldProxyAnswersZeroAndTheNextIsNew) {
  auto old = QumoCloud::sharedInstance();
  // Held weakly, since a strong reference here would keep the engine alive and make the expired
  // check below fail.
  std::weak_ptr<QumoEngine> engine = std::static_pointer_cast<QumoCloudProxy>(old)->cloudInstance();
  // The address is taken now because lock() yields null once the engine is gone, and the log line
  // is matched against it.
  const void* engine_address = engine.lock().get();
  ASSERT_NE(engine_address, nullptr);

  LogCapture capture;
  QumoCloud::destroySharedIntance();
  EXPECT_TRUE(capture.Has(kZoLogInfo, "QumoEngine:" + PointerText(engine_address) + " destroy"));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "sharedInstance<" + PointerText(old.get()) + "> is destroyed"));
  EXPECT_TRUE(engine.expired()) << "the engine is freed by its teardown, which destroy waits for";

  EXPECT_EQ(old->delegate(), nullptr);
  EXPECT_EQ(old->delegateQueue(), nullptr);
  old->setDelegate(std::make_shared<Recorder>());
  // One call was made per selector, so one error line is due for each. "delegate" is also the
  // start of "delegateQueue", so its count of 1 relies on Count comparing whole messages.
  for (const char* selector : {"delegate", "delegateQueue", "setDelegate:"}) {
    EXPECT_EQ(capture.Count(kZoLogError, "Calling method on destroyed QumoCloud: " + PointerText(old.get()) + ", " +
                                             selector),
              1)
        << selector;
  }

  // A second destroy does nothing.
  capture.Clear();
  QumoCloud::destroySharedIntance();
  EXPECT_TRUE(capture.Matching("sharedInstance<").empty());

  auto fresh = QumoCloud::sharedInstance();
  ASSERT_NE(fresh, nullptr);
  // old is still held, so the new proxy cannot reuse its address and the comparison is meaningful.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(capture.Count(kZoLogInfo, CreatedLine(fresh)), 1);
  EXPECT_NE(std::static_pointer_cast<QumoCloudProxy>(fresh)->cloudInstance(), nullptr);
}

TEST_F(QumoCloudSharedTest, DestroyBeforeAnyCreationDoesNothing) {
  // Capture starts after SetUp, whose own destroy may have logged something.
  LogCapture capture;
  QumoCloud::destroySharedIntance();
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_TRUE(calls_->Calls().empty()) << "no engine was made";
}

TEST(QumoCloudClassTest, SdkVersionAndEnvironment) {
  EXPECT_EQ(QumoCloud::getSDKVersion(), "8.5.10021");
  LogCapture capture;
  QumoCloud::setNetEnv(7);
  QumoCloud::setNetEnv(-1);
  // Both 7 and -1 are rejected, giving one line each; only the start of the message is compared.
  EXPECT_EQ(capture.CountPrefix(kZoLogError, "setNetEnv: unknown environment"), 2);
}

// The product's own composition: the room core's facade, the process's audio
// engine, the report cache in the documents folder.
TEST(QumoCloudProductTest, TheSharedEngineIsComposedFromTheRealServicesByDefault) {
  // Declared first so that it is destroyed last, after the engine has been torn down.
  test::ScopedTestHome home;
  // There is no fixture here, so the test resets the instance and the factory itself.
  QumoCloud::destroySharedIntance();
  SetSharedEngineServicesFactory(nullptr);
  auto proxy = QumoCloud::sharedInstance();
  ASSERT_NE(proxy, nullptr);
  std::weak_ptr<QumoEngine> engine = std::static_pointer_cast<QumoCloudProxy>(proxy)->cloudInstance();
  {
    // The inner block ends the life of strong, camera and sub before the destroy below; a
    // surviving strong would keep the engine from expiring.
    auto strong = engine.lock();
    ASSERT_NE(strong, nullptr);
    EXPECT_NE(strong->qumoNetWork(), nullptr);
    EXPECT_NE(strong->audioEngine(), nullptr);
    EXPECT_EQ(strong->queue()->label(), "QumoEngineQueue");
    // The camera and sub-stream capture modules, made at init and given the
    // local id.
    auto camera = std::dynamic_pointer_cast<QumoCaptureAndEncAdapter>(strong->capture());
    auto sub = std::dynamic_pointer_cast<QumoCaptureAndEncAdapter>(strong->subStreamCapture());
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(camera->streamType(), 2);
    EXPECT_EQ(sub->streamType(), 7);
    EXPECT_FALSE(camera->isPushing());
  }
  QumoCloud::destroySharedIntance();
  EXPECT_TRUE(engine.expired()) << "destroy waits for the teardown, the facade's threads joined";
}

}  // namespace qumo_cloud_test
}  // namespace zomirel::api
