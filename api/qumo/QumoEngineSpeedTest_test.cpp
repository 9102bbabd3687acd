/*
 * Drives an engine through the speed test, the QoS preference and the system audio loopback, and
 * checks what reaches the room core, the audio device and the application. In the speed-test and
 * QoS tests a fake core records the calls and sends results back through the listener the engine
 * gave it. The loopback tests keep the installer's callbacks and answer them later from another
 * queue. Work hops from the caller to the engine queue and on to the delegate queue, so a test
 * calls Settle before it looks at recorded calls or answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/audio_driver/ZoCAudioPluginInstaller.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "platform/DispatchQueue.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_speed_test_test {

using testkit::CallLog;
using testkit::LocalMediaRig;
using testkit::Settle;
using test::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What the application's speed-test blocks received, on the delegate queue.
struct SpeedResults {
  // One delivery. The result is copied by value, so what a test compares is the state at the
  // moment of the callback.
  struct Result {
    std::string block;
    QumoSpeedTestResult result;
    uint32_t finished = 0;
    uint32_t total = 0;
  };
  // The name goes into each record, which is how a test with two starts tells whose block was
  // called. A null result is recorded as a default one, so it fails a comparison instead of
  // crashing the callback.
  QumoSpeedTestCompletion Block(std::string name) {
    return [this, name](std::shared_ptr<QumoSpeedTestResult> result, uint32_t finished, uint32_t total) {
      results.push_back({name, result ? *result : QumoSpeedTestResult{}, finished, total});
    };
  }
  // In order of delivery. There is no lock here, so tests read or clear it only once Settle has
  // returned.
  std::vector<Result> results;
};

class QumoEngineSpeedTestTest : public test::TestWithHome {
 protected:
  QumoEngine& engine() { return *rig_.engine; }
  // One result of the core for server `ip`, as its speed test reports it.
  bool Report(const std::string& ip, float upLoss, float downLoss, uint32_t rtt, uint32_t finished = 1,
              uint32_t total = 3) {
    // False means that the core holds no listener, which is the case until a start has run on the
    // engine queue. The core's result type has its own loss fields, so a report also passes
    // through the conversion to the application's type.
    return rig_.network->RaiseSpeedTest([&](QumoNetworkListener& listener) {
      zomirel::QumoSpeedTestResult result;
      result.ip = ip;
      result.upLoss = upLoss;
      result.downLoss = downLoss;
      result.rtt = rtt;
      listener.onNetworkTestCallback(result, finished, total);
    });
  }
  LocalMediaRig rig_;
  SpeedResults answers_;
};

TEST_F(QumoEngineSpeedTestTest, StartReachesTheFacadeAndLogsOnlyTheSignaturesLength) {
  // Set up before the call, because startSpeedTest writes its log line at once on the caller's
  // thread and not in the queued task.
  LogCapture capture;
  engine().startSpeedTest(1400000001, std::string("u1"), std::string("secret-5c1e"), answers_.Block("a"));
  Settle(engine());
  EXPECT_EQ(rig_.Calls("net.StartSpeedTest"),
            (std::vector<std::string>{"net.StartSpeedTest:1400000001,u1,secret-5c1e"}));
  EXPECT_TRUE(capture.Contains("startSpeedTest sdkAppId:1400000001 userId:u1 userSig:(length 11)"));
  EXPECT_FALSE(capture.Contains("secret-5c1e"));
}

// The worse of the two rates is turned into a whole percentage and rated together with the round
// trip: 0.11 gives 11, which is over the limit of 10 for Excellent and within the 20 for Good. A
// rate that is not a number counts as 0 when the other one is known.
TEST_F(QumoEngineSpeedTestTest, EachResultIsRatedFromTheWorseLossAndNeverCarriesANaN) {
  engine().startSpeedTest(1, std::string("u1"), std::string("sig"), answers_.Block("a"));
  Settle(engine());
  struct Case {
    float up;
    float down;
    uint32_t rtt;
    int64_t quality;
    float upOut;
    float downOut;
  };
  // The first row sits on both limits of Excellent, loss 10 and round trip 100. The third has no
  // loss, but 501 is just past the 500 that Bad still accepts. In the last row -0.5 is raised to 0
  // and 7.0 lowered to 1, so the loss is 100 and no limit holds.
  const Case cases[] = {
      {0.05f, 0.10f, 100, QumoQuality_Excellent, 0.05f, 0.10f},  // loss 10
      {0.11f, 0.02f, 50, QumoQuality_Good, 0.11f, 0.02f},        // the up rate is the worse
      {0.0f, 0.0f, 501, QumoQuality_Vbad, 0.0f, 0.0f},           // the round trip alone
      {kNaN, 0.11f, 50, QumoQuality_Good, 0.0f, 0.11f},          // an unknown rate is left out
      {0.11f, kNaN, 50, QumoQuality_Good, 0.11f, 0.0f},
      {kNaN, kNaN, 10, QumoQuality_Unknown, 0.0f, 0.0f},         // nothing to rate
      {-0.5f, 7.0f, 10, QumoQuality_Vbad, 0.0f, 1.0f},           // rates outside 0..1 are held to it
  };
  // One start serves all rows, since the block stays in place from result to result until a stop
  // or another start.
  for (const Case& c : cases) {
    answers_.results.clear();
    ASSERT_TRUE(Report("10.0.0.1", c.up, c.down, c.rtt, 2, 3));
    Settle(engine());
    ASSERT_EQ(answers_.results.size(), 1u) << c.up << "/" << c.down;
    const auto& got = answers_.results[0];
    EXPECT_EQ(got.result.quality, c.quality) << c.up << "/" << c.down << "/" << c.rtt;
    // A NaN equals nothing, so these two comparisons would also fail if one got through.
    EXPECT_FLOAT_EQ(got.result.upLostRate, c.upOut);
    EXPECT_FLOAT_EQ(got.result.downLostRate, c.downOut);
    EXPECT_EQ(got.result.ip, "10.0.0.1");
    EXPECT_EQ(got.result.rtt, c.rtt);
    EXPECT_EQ(got.finished, 2u);
    EXPECT_EQ(got.total, 3u);
  }
}

// The missing value is noticed on the caller's thread, before the generation is raised or a task
// is queued. Such a call therefore leaves a speed test that is already running untouched.
TEST_F(QumoEngineSpeedTestTest, WithoutUserIdOrSignatureNothingRuns) {
  engine().startSpeedTest(1, std::nullopt, std::string("sig"), answers_.Block("a"));
  engine().startSpeedTest(1, std::string("u1"), std::nullopt, answers_.Block("b"));
  Settle(engine());
  EXPECT_TRUE(rig_.Calls("net.StartSpeedTest").empty());
  EXPECT_FALSE(Report("10.0.0.1", 0, 0, 10)) << "the core was never given a listener";
}

// Two guards are exercised. The first result has left the engine queue and is held back by its
// outdated generation, while the second finds no completion on the engine queue.
TEST_F(QumoEngineSpeedTestTest, StopDropsLaterResultsAndThoseAlreadyOnTheirWay) {
  engine().startSpeedTest(1, std::string("u1"), std::string("sig"), answers_.Block("a"));
  Settle(engine());
  // A result rated on the engine queue and waiting for the delegate queue
  // when the application stops.
  ASSERT_TRUE(Report("10.0.0.1", 0, 0, 10));
  // Waits for the engine queue only. The result has then been rated and its delivery posted with
  // the generation of the start, which stopSpeedTest raises in the next line.
  engine().queue()->Sync([] {});
  engine().stopSpeedTest();
  Settle(engine());
  // The core still has its listener after the stop, so the report is accepted and has to be
  // dropped inside the engine.
  ASSERT_TRUE(Report("10.0.0.2", 0, 0, 10));
  Settle(engine());
  EXPECT_TRUE(answers_.results.empty());
  EXPECT_EQ(rig_.Count("net.StopSpeedTest"), 1u);
}

TEST_F(QumoEngineSpeedTestTest, ASecondStartReplacesTheBlockBeforeTheFirstTestEnds) {
  engine().startSpeedTest(1, std::string("u1"), std::string("sig"), answers_.Block("first"));
  Settle(engine());
  ASSERT_TRUE(Report("10.0.0.1", 0, 0, 10, 1, 3));
  // Lets the first result get as far as the delegate queue, still tied to the first block. The
  // second start then raises the generation, and that delivery is skipped instead of reaching
  // either block.
  engine().queue()->Sync([] {});
  engine().startSpeedTest(1, std::string("u1"), std::string("sig"), answers_.Block("second"));
  Settle(engine());
  ASSERT_TRUE(Report("10.0.0.2", 0, 0, 10, 1, 3));
  Settle(engine());
  ASSERT_EQ(answers_.results.size(), 1u);
  EXPECT_EQ(answers_.results[0].block, "second");
  EXPECT_EQ(answers_.results[0].result.ip, "10.0.0.2");
  EXPECT_EQ(rig_.Calls("net.StartSpeedTest").size(), 2u);
}

// Only 1 (smooth) and 2 (clear) are kept as preferences; 0, 7 and -1 all become 2. The control
// mode is passed on as given.
TEST_F(QumoEngineSpeedTestTest, QosPreferenceOutsideSmoothOrClearBecomesClearAlsoInTheCallersObject) {
  struct Case {
    int64_t mode;
    int64_t preference;
    int64_t applied;
  };
  for (const Case c : {Case{0, 0, 2}, Case{1, 1, 1}, Case{0, 2, 2}, Case{1, 7, 2}, Case{1, -1, 2}}) {
    // Without this the calls of earlier rows would pile up and the comparison with a single call
    // would fail.
    rig_.calls->Clear();
    auto param = std::make_shared<QumoNetworkQosParam>();
    param->controlMode = c.mode;
    param->preference = c.preference;
    engine().setNetworkQosParam(param);
    // Checked before Settle on purpose: the caller's object is corrected during the call itself,
    // not in the queued task.
    EXPECT_EQ(param->preference, c.applied);
    Settle(engine());
    EXPECT_EQ(rig_.Calls("net.SetVideoQuality"),
              (std::vector<std::string>{"net.SetVideoQuality:" + std::to_string(c.mode) + "," +
                                        std::to_string(c.applied)}))
        << c.preference;
  }
  engine().setNetworkQosParam(nullptr);
  Settle(engine());
  // The one call left is that of the last row, as the log is not cleared after the loop.
  EXPECT_EQ(rig_.Calls("net.SetVideoQuality").size(), 1u) << "a missing parameter changes nothing";
}

// The loopback device's calls, in order.
class LoopbackDevice : public testkit::SilentDevice {
 public:
  void StartSystemAudioLoopback(const std::string&) override { calls.Add("device.start"); }
  void StopSystemAudioLoopback() override { calls.Add("device.stop"); }
  // The mode is recorded as a number, so its place relative to the start call can be checked.
  void NotifyAudioPluginInstallStatus(int32_t status) override { calls.Add("device.mode:" + std::to_string(status)); }
  CallLog calls;
};

// Records the code that ends each install attempt. The callback also comes on success, with code
// 0, so a test can expect exactly one entry per attempt.
class LoopbackDelegate : public QumoImplementing<LoopbackDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onSystemAudioLoopbackError(int32_t code) override { Add("onSystemAudioLoopbackError:" + std::to_string(code)); }
};

// An engine over a recording device whose driver installer the test answers.
class QumoEngineSystemLoopbackTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    mirel::monitor::ResetForTesting();
    // Runs what earlier tests may have left on the main queue, so that it cannot fall into this
    // test.
    platform::DispatchQueue::DrainMainQueue();
    auto services = testkit::RecordingServices(std::make_shared<CallLog>());
    services.audio_engine = [audio = audio_] { return audio; };
    // Only stores the callbacks and returns, which leaves the engine in the installing state until
    // Install is called. The lock is needed because the engine asks from its own queue while the
    // test thread reads the members.
    services.install_audio_plugin = [this](const std::string& path, std::function<void(int32_t)> progress,
                                           std::function<void(int32_t)> completion) {
      std::lock_guard<std::mutex> lock(mutex_);
      paths_.push_back(path);
      progress_ = std::move(progress);
      completion_ = std::move(completion);
    };
    engine_ = QumoEngine::Create(std::move(services));
    engine_->setDelegate(delegate_);
    Settle(*engine_);
  }
  void TearDown() override {
    // The engine may already be gone, since one test releases it itself.
    if (engine_) Settle(*engine_);
  }
  // The installer's answer, from its own thread as the real one gives it.
  void Install(int32_t state) {
    // Copies are taken under the lock and called outside it, so the callbacks never run with the
    // mutex held.
    std::function<void(int32_t)> progress;
    std::function<void(int32_t)> completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      progress = progress_;
      completion = completion_;
    }
    ASSERT_TRUE(completion) << "the installer was not asked";
    // Sync returns once both callbacks have run. The completion has by then only queued its work
    // on the engine, so callers still need Settle before they check the outcome.
    installer_thread_->Sync([&] {
      progress(100);
      completion(state);
    });
  }

  // Declared ahead of the audio engine, which is built with its address and must not outlive it.
  LoopbackDevice device_;
  std::shared_ptr<audio::AudioEngine> audio_ = audio::AudioEngine::Create(&device_);
  std::shared_ptr<LoopbackDelegate> delegate_ = std::make_shared<LoopbackDelegate>();
  std::shared_ptr<platform::DispatchQueue> installer_thread_ =
      platform::DispatchQueue::CreateSerial(kAudioPluginInstallQueueName);
  // Guards the paths and the two callbacks below.
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::function<void(int32_t)> progress_;
  std::function<void(int32_t)> completion_;
  // Declared last and so destroyed first, while the device, the delegate and the stored callbacks
  // still exist.
  std::shared_ptr<QumoEngine> engine_;
};

// States 0 and 1 mean that the driver is in place, and only they start the device. A refused
// authorization and a failed install share mode 3 and differ in the code. An unknown state such as
// 9 sends no further mode and reports 0.
TEST_F(QumoEngineSystemLoopbackTest, EachInstallStateGivesItsModeAndCode) {
  struct Case {
    int32_t state;
    std::vector<std::string> device;
    int32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0, {"device.mode:1", "device.mode:2", "device.start"}, 0, "QumoAudioPluginInstallSuccess"},
      {1, {"device.mode:1", "device.mode:0", "device.start"}, 0, "QumoAudioPluginInstalled"},
      {2, {"device.mode:1", "device.mode:3"}, -1332, "QumoAudioPluginInstallFail"},
      {3, {"device.mode:1", "device.mode:3"}, -1331, "QumoAudioPluginInstallAuthCancel"},
      {4, {"device.mode:1", "device.mode:3"}, -1331, "QumoAudioPluginInstallAuthFail"},
      {9, {"device.mode:1"}, 0, "QumoAudioPluginInstallUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    device_.calls.Clear();
    delegate_->Clear();
    LogCapture capture;
    engine_->startSystemAudioLoopback();
    Settle(*engine_);
    // Mode 1 is sent before the installer is asked, so it is there although no answer has come
    // yet.
    EXPECT_EQ(device_.calls.Calls(), std::vector<std::string>{"device.mode:1"}) << "mode 1 while installing";
    Install(c.state);
    Settle(*engine_);
    EXPECT_EQ(device_.calls.Calls(), c.device);
    EXPECT_EQ(delegate_->Calls(), std::vector<std::string>{"onSystemAudioLoopbackError:" + std::to_string(c.code)});
    EXPECT_TRUE(capture.Contains(std::string("audio plugin install result: ") + c.name));
    EXPECT_TRUE(capture.Contains("onSystemLoopbackPluginInstallProgress progress=100"));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(paths_, std::vector<std::string>(std::size(cases), "")) << "the installer picks the package";
}

// The stored completion holds the engine weakly. Once the engine is released the lock fails, and
// neither the device nor the delegate hears of the result.
TEST_F(QumoEngineSystemLoopbackTest, AnInstallThatEndsAfterTheEngineIsGoneStartsNothing) {
  engine_->startSystemAudioLoopback();
  Settle(*engine_);
  engine_.reset();
  // Removes the mode 1 of the start, so that whatever is recorded from here on comes from the late
  // answer.
  device_.calls.Clear();
  // This state would start the device if an engine were still there, which makes the empty log
  // below meaningful.
  Install(QumoAudioPluginInstalled);
  // Settle needs an engine, so the main queue is drained directly to bring out a delegate call
  // that was posted by mistake.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_TRUE(device_.calls.Calls().empty());
  EXPECT_TRUE(delegate_->Calls().empty());
}

TEST_F(QumoEngineSystemLoopbackTest, StopReachesTheDevice) {
  engine_->stopSystemAudioLoopback();
  Settle(*engine_);
  EXPECT_EQ(device_.calls.Calls(), std::vector<std::string>{"device.stop"});
}

}  // namespace qumo_engine_speed_test_test
}  // namespace zomirel::api
