/*
 * Runs an engine built over recording services and checks what errors, warnings, publishing
 * results, role changes and first sent frames leave at the delegate and in the log. A test
 * installs a delegate through Use, makes its reports on the engine or on one of its adapters, and
 * lets the queues run dry before it looks at the outcome, because the callbacks arrive later than
 * the report. The recording delegate turns each callback into one line of text, so a whole
 * sequence, order included, compares against a vector of strings.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"

namespace zomirel::api {
namespace qumo_engine_errors_test {

using test::LogCapture;
using test::PointerText;

// Answers no method at all.
class Silent : public QumoImplementing<Silent, QumoCloudDelegate> {};

// Answers every method this part sends.
class Everything : public QumoImplementing<Everything, QumoCloudDelegate> {
 public:
  void onError(int32_t code, const std::string& msg, const void* ext) override {
    Add("onError", code, msg);
    ext_was_null = ext == nullptr;
  }
  void onWarning(int32_t code, const std::string& msg, const void*) override { Add("onWarning", code, msg); }
  void onSwitchRole(int32_t code, const std::string& msg) override { Add("onSwitchRole", code, msg); }
  void onStartPublishing(int32_t code, const std::string& msg) override { Add("onStartPublishing", code, msg); }
  void onStopPublishing(int32_t code, const std::string& msg) override { Add("onStopPublishing", code, msg); }
  void onStartPublishCDNStream(int32_t code, const std::string& msg) override {
    Add("onStartPublishCDNStream", code, msg);
  }
  void onStopPublishCDNStream(int32_t code, const std::string& msg) override {
    Add("onStopPublishCDNStream", code, msg);
  }
  void onSetMixTranscodingConfig(int32_t code, const std::string& msg) override {
    Add("onSetMixTranscodingConfig", code, msg);
  }
  void onSendFirstLocalVideoFrame(int64_t type) override { Add("onSendFirstLocalVideoFrame", type, ""); }
  // There is no code and no text here, so the entry is "onSendFirstLocalAudioFrame 0 " with the
  // blank that Add puts before the empty text; expected strings must end in that blank too.
  void onSendFirstLocalAudioFrame() override { Add("onSendFirstLocalAudioFrame", 0, ""); }

  // No lock guards this list, so read it after Settle or DrainMainQueue, as the tests do.
  std::vector<std::string> calls;
  // Starts as false, so a true value shows both that onError ran and that its ext was null.
  bool ext_was_null = false;

 private:
  // Joins the three parts with single blanks: ("onError", -1302, "no mic") becomes "onError -1302
  // no mic". The code is an int64_t so that int32_t codes and the int64_t stream type share one
  // path.
  void Add(const char* name, int64_t code, const std::string& msg) {
    calls.push_back(std::string(name) + " " + std::to_string(code) + " " + msg);
  }
};

// Gives each test a fresh engine. calls_ is created before SetUp runs and goes to the services,
// and self_ keeps the engine's address as text, because the expected log lines contain it.
class QumoEngineErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work that an earlier test left on the main queue runs here, before this test's engine
    // exists, and so cannot mix with what this test observes.
    platform::DispatchQueue::DrainMainQueue();
    engine_ = QumoEngine::Create(testkit::RecordingServices(calls_));
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use engine_
    // without a null check.
    ASSERT_NE(engine_, nullptr);
    self_ = PointerText(engine_.get());
  }
  // Settles after the change, so the delegate is in force before the test makes its first report.
  void Use(const std::shared_ptr<QumoCloudDelegate>& delegate) {
    engine_->setDelegate(delegate);
    testkit::Settle(*engine_);
  }

  std::shared_ptr<testkit::CallLog> calls_ = std::make_shared<testkit::CallLog>();
  std::shared_ptr<QumoEngine> engine_;
  std::string self_;
};

TEST_F(QumoEngineErrorsTest, ErrorsAreLoggedWhetherOrNotTheDelegateAnswers) {
  auto silent = std::make_shared<Silent>();
  Use(silent);
  LogCapture capture;
  engine_->sendErrorToDelegate(-1301, "no camera");
  testkit::Settle(*engine_);
  // Silent cannot answer onError, so this line has to come from the engine itself. The format has
  // no blank after msg, hence "msgno camera".
  EXPECT_TRUE(capture.Has(kZoLogError, "qumocloud onerror:err:-1301 msgno camera self:" + self_));

  auto everything = std::make_shared<Everything>();
  Use(everything);
  engine_->sendErrorToDelegate(-1302, "no mic");
  engine_->sendWarningToDelegate(1103, "slow");
  testkit::Settle(*engine_);
  EXPECT_EQ(everything->calls, (std::vector<std::string>{"onError -1302 no mic", "onWarning 1103 slow"}));
  EXPECT_TRUE(everything->ext_was_null);
}

TEST_F(QumoEngineErrorsTest, AReportGoesToTheDelegateOfTheMomentItWasMade) {
  auto first = std::make_shared<Everything>();
  auto second = std::make_shared<Everything>();
  Use(first);
  // Nothing settles between this warning and the change to second, so the warning may still be
  // waiting when the delegate changes. It must reach first all the same, which fixes the choice of
  // delegate at the time of the report.
  engine_->sendWarningToDelegate(1, "early");
  Use(second);
  testkit::Settle(*engine_);
  EXPECT_EQ(first->calls, std::vector<std::string>{"onWarning 1 early"});
  EXPECT_TRUE(second->calls.empty());
}

// One row of the table: the report to call through a member pointer, the name its log line
// carries, the delegate method that should answer, and whether the line appears even when the
// delegate lacks that method.
struct PublishingCase {
  void (QumoEngine::*report)(int32_t, const std::string&);
  const char* name;
  const char* delegate_method;
  bool logged_without_delegate_method;
};

// Runs each report against Silent and then against Everything. The report and the delegate method
// often differ in name, and both transcoding reports end in onSetMixTranscodingConfig, so the
// table spells out the pairing.
TEST_F(QumoEngineErrorsTest, PublishingResultsAreLoggedOnlyWhenAnsweredExceptStopPublishing) {
  const PublishingCase cases[] = {
      {&QumoEngine::onStreamPublished, "onStreamPublished", "onStartPublishCDNStream", false},
      {&QumoEngine::onStreamUnpublished, "onStreamUnpublished", "onStopPublishCDNStream", false},
      {&QumoEngine::onTranscodingUpdated, "onTranscodingUpdated", "onSetMixTranscodingConfig", false},
      {&QumoEngine::onCancelTranscoding, "onCancelTranscoding", "onSetMixTranscodingConfig", false},
      {&QumoEngine::onStartPublishing, "onStartPublishing", "onStartPublishing", false},
      {&QumoEngine::onStopPublishing, "onStopPublishing", "onStopPublishing", true},
  };
  int code = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool answers : {false, true}) {
      std::shared_ptr<QumoCloudDelegate> delegate;
      auto everything = std::make_shared<Everything>();
      if (answers) {
        delegate = everything;
      } else {
        delegate = std::make_shared<Silent>();
      }
      Use(delegate);
      LogCapture capture;
      // Each run gets its own code and text, from 101 with "m101" to 112 with "m112" for six
      // reports run twice, so a line or call from another run cannot satisfy the check.
      ++code;
      const std::string msg = "m" + std::to_string(code);
      (engine_.get()->*c.report)(code, msg);
      testkit::Settle(*engine_);
      const std::string line = std::string("(") + self_ + ") qumo_api " + c.name + " err:" + std::to_string(code) +
                               ", msg:" + msg + " self:" + self_;
      // The || binds tighter than ?:, so this expects (answers || flag) ? 1 : 0. Comparing a count
      // instead of mere presence also catches a line written twice.
      EXPECT_EQ(capture.Count(kZoLogInfo, line), answers || c.logged_without_delegate_method ? 1 : 0) << answers;
      if (answers) {
        EXPECT_EQ(everything->calls,
                  std::vector<std::string>{std::string(c.delegate_method) + " " + std::to_string(code) + " " + msg});
      }
    }
  }
}

TEST_F(QumoEngineErrorsTest, AFailedRoleChangeMakesBothRolesAudience) {
  auto delegate = std::make_shared<Everything>();
  Use(delegate);
  LogCapture capture;
  engine_->setCurrentRole(QumoRoleAudience);
  engine_->setTargetRole(QumoRoleAnchor);
  engine_->onChangeRole(0, "ok");
  testkit::Settle(*engine_);
  // A code of 0 moves the current role from audience to the target, anchor, and leaves the target
  // alone.
  EXPECT_EQ(engine_->currentRole(), QumoRoleAnchor);
  EXPECT_EQ(engine_->targetRole(), QumoRoleAnchor);

  // Both roles go back to anchor before each code, so the audience found afterwards comes from
  // that very result. The codes have both signs because a result fails by being non-zero, not by
  // being negative.
  for (int32_t code : {-1, 1, 10003}) {
    engine_->setCurrentRole(QumoRoleAnchor);
    engine_->setTargetRole(QumoRoleAnchor);
    engine_->onChangeRole(code, "refused");
    testkit::Settle(*engine_);
    EXPECT_EQ(engine_->currentRole(), QumoRoleAudience) << code;
    EXPECT_EQ(engine_->targetRole(), QumoRoleAudience) << code;
  }
  EXPECT_EQ(delegate->calls.front(), "onSwitchRole 0 ok");
  EXPECT_EQ(delegate->calls.back(), "onSwitchRole 10003 refused");
  EXPECT_TRUE(capture.Has(kZoLogInfo, "(" + self_ + ") qumo_api onChangeRole err:-1, msg:refused"));
}

// One thread polls the role while 200 results are being worked off; a value other than the two
// roles would mean that a read can see a half-made change.
TEST_F(QumoEngineErrorsTest, RolesReadOnOtherThreadsWhileResultsArrive) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const int64_t role = engine_->currentRole();
      // A fatal assertion returns only from this lambda, so after a failure the thread simply ends
      // and the join below still completes.
      ASSERT_TRUE(role == QumoRoleAnchor || role == QumoRoleAudience) << role;
    }
  });
  for (int i = 0; i < 200; ++i) {
    engine_->setTargetRole(QumoRoleAnchor);
    // Results alternate between success for even i and failure for odd i. The last is i = 199, and
    // 199 % 2 = 1 is a failure, so the role has to end as audience.
    engine_->onChangeRole(i % 2, "");
  }
  testkit::Settle(*engine_);
  // Set only after Settle, so the reader keeps polling while the results are processed. The join
  // must follow, since the lambda uses stop and the fixture by reference.
  stop = true;
  reader.join();
  EXPECT_EQ(engine_->currentRole(), QumoRoleAudience) << "the last result failed";
}

TEST_F(QumoEngineErrorsTest, FirstSentFramesCarryThePublicStreamType) {
  auto delegate = std::make_shared<Everything>();
  Use(delegate);
  LogCapture capture;
  // The engine's types 7, 2 and 3 must reach the delegate as 2, 0 and 1, while the log line keeps
  // the 7 that came in.
  engine_->onSendFirstLocalVideoFrame(7);
  engine_->onSendFirstLocalVideoFrame(2);
  engine_->onSendFirstLocalVideoFrame(3);
  engine_->onSendFirstLocalAudioFrame();
  testkit::Settle(*engine_);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"onSendFirstLocalVideoFrame 2 ", "onSendFirstLocalVideoFrame 0 ",
                                                       "onSendFirstLocalVideoFrame 1 ", "onSendFirstLocalAudioFrame 0 "}));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "qumoEngine onSendFirstLocalVideoFrame streamType:7 self:" + self_));
  EXPECT_TRUE(capture.Has(kZoLogInfo, "qumoEngine onSendFirstLocalAudioFrame self:" + self_));
}

TEST_F(QumoEngineErrorsTest, TheRoomCoreAndTheRecorderReachTheEngineThroughItsAdapters) {
  auto delegate = std::make_shared<Everything>();
  Use(delegate);
  // Enters through the listener instead of the engine's own method; the 7 still arrives as 2, so
  // the translation applies on this way in as well.
  engine_->networkListener()->onStartPublishing(0, "started");
  engine_->networkListener()->onSendFirstLocalVideoFrame(7);
  QumoAudioFileWriteAdapter recorder(engine_);
  recorder.OnAudioFileWriteFail();
  testkit::Settle(*engine_);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"onStartPublishing 0 started", "onSendFirstLocalVideoFrame 2 ",
                                      "onWarning 7001 write file failed when recording audio"}));

  // Once the engine is gone the adapters do nothing.
  auto listener = engine_->networkListener();
  // The listener has to be fetched before this, since engine_ is null from here on.
  engine_.reset();
  listener->onStopPublishing(0, "");
  recorder.OnAudioFileWriteFail();
  // Settle needs an engine and there is none now, so the main queue is drained directly. The count
  // must stay at the 3 calls made before the reset.
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_EQ(delegate->calls.size(), 3u);
}

TEST_F(QumoEngineErrorsTest, AudienceMembersAreWarnedWith6001) {
  auto delegate = std::make_shared<Everything>();
  Use(delegate);
  // A new engine is not yet audience, so nothing is refused. The list below has four entries and
  // not five, which shows that this call sent no warning either.
  EXPECT_FALSE(engine_->refusedForAudience(QumoEngine::kAudiencePreviewIgnored));
  engine_->setCurrentRole(QumoRoleAudience);
  for (const char* text : {QumoEngine::kAudienceUpstreamIgnored, QumoEngine::kAudiencePreviewIgnored,
                           QumoEngine::kAudienceScreenCaptureIgnored, QumoEngine::kAudienceAudioIgnored}) {
    EXPECT_TRUE(engine_->refusedForAudience(text));
  }
  testkit::Settle(*engine_);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{
                                 "onWarning 6001 ignore upstream for audience",
                                 "onWarning 6001 ignore start local preview,for role audience",
                                 "onWarning 6001 ignore start screen capture, for role audience",
                                 "onWarning 6001 ignore audio upload for role audience",
                             }));
}

}  // namespace qumo_engine_errors_test
}  // namespace zomirel::api
