/*
 * Feeds numbered events to an engine and compares, as text, what the delegate, the log and the
 * dashboard receive. The delegate and the dashboard record into a CallLog each, and Send settles
 * the engine after every event, so the expected lists are exact and in order. The cases cover the
 * edges of the warning ranges, the stream type reported for unknown and known senders, and the
 * events that must stay off the dashboard.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/datareport/monitor_api.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_events_test {

using testkit::CallLog;
using testkit::LocalMediaRig;
using testkit::Settle;
using test::LogCapture;

// Answers every event callback but the microphone's.
class EventDelegate : public QumoImplementing<EventDelegate, QumoCloudDelegate>, public CallLog {
 public:
  void onError(int32_t code, const std::string& message, const void*) override {
    Add("onError:" + std::to_string(code) + ":" + message);
  }
  void onWarning(int32_t code, const std::string& message, const void*) override {
    Add("onWarning:" + std::to_string(code) + ":" + message);
  }
  void onCameraDidReady() override { Add("onCameraDidReady"); }
  // Written as user:type:WxH, so an empty user id shows as two colons in a row, as in
  // "onFirstVideoFrame::0:640x360".
  void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width, int32_t height) override {
    Add("onFirstVideoFrame:" + userId + ":" + std::to_string(streamType) + ":" + std::to_string(width) + "x" +
        std::to_string(height));
  }
  void onFirstAudioFrame(const std::string& userId) override { Add("onFirstAudioFrame:" + userId); }
};

class RecordingDashboard : public ZoIDashboardLog, public CallLog {
 public:
  void appendLocalLog(const std::string& line) override { Add("local:" + line); }
  void appendRemoteLog(const std::optional<std::string>& userId, const std::string& line) override {
    // The marker keeps a missing user id apart from an empty one.
    Add("remote:" + userId.value_or("(nil)") + ":" + line);
  }
};

// A timeMs of 0 leaves EVT_TIME out altogether instead of sending a zero, so the engine meets a
// missing key.
ZoEventParams Params(const std::string& message, uint64_t timeMs = 0) {
  ZoEventParams params;
  params["EVT_MSG"] = message;
  if (timeMs != 0) params["EVT_TIME"] = timeMs;
  return params;
}

class QumoEngineEventsTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // The monitor is not part of the rig, so a new rig does not clear it; it is reset by hand
    // before each test.
    mirel::monitor::ResetForTesting();
    rig_.engine->setDelegate(delegate_);
    rig_.engine->setDashboard(dashboard_);
    Settle(*rig_.engine);
  }
  // Settles after the event, since the callbacks and the dashboard line come from queued tasks.
  // Without it the checks could run first.
  void Send(int32_t code, const ZoEventParams& params) {
    rig_.engine->onNotifyEvent(code, params);
    Settle(*rig_.engine);
  }

  LocalMediaRig rig_;
  std::shared_ptr<EventDelegate> delegate_ = std::make_shared<EventDelegate>();
  std::shared_ptr<RecordingDashboard> dashboard_ = std::make_shared<RecordingDashboard>();
};

TEST_F(QumoEngineEventsTest, CodesRouteToReadyCallbacksErrorsAndWarnings) {
  struct Case {
    int32_t code;
    std::vector<std::string> delegate;
    bool warningLine;
  };
  // 1101 and 5103 are the ends of their ranges, while 1110, 2110 and 3011 lie one past an end and
  // must give neither a callback nor a warning line.
  const std::vector<Case> cases = {
      // The microphone's line is written though the delegate lacks the method.
      {2027, {}, false},
      {1003, {"onCameraDidReady"}, false},
      {-1301, {"onError:-1301:m"}, false},
      {1101, {"onWarning:1101:m"}, true},
      {2105, {"onWarning:2105:m"}, true},
      {3005, {"onWarning:3005:m"}, true},
      {5103, {"onWarning:5103:m"}, true},
      {3011, {}, false},
      {1110, {}, false},
      {2110, {}, false},
  };
  for (const auto& c : cases) {
    // A new capture and a cleared delegate for each row tie the result to that row's code alone.
    LogCapture log;
    delegate_->Clear();
    Send(c.code, Params("m"));
    EXPECT_EQ(delegate_->Calls(), c.delegate) << c.code;
    EXPECT_EQ(log.Contains("qumo_api onWarning:" + std::to_string(c.code) + " msg:[m]"), c.warningLine) << c.code;
  }
}

TEST_F(QumoEngineEventsTest, OnlineLogGetsReadyErrorsAndWarningsButNotTheStallWarning) {
  LogCapture log;
  Send(2027, Params("mic"));
  Send(1003, Params("camera"));
  Send(-5, Params("bad"));
  Send(2105, Params("The current video playback stuck for 700ms"));
  Send(2101, Params("w"));
  // The delegate has no onMicDidReady, yet the line must be there.
  EXPECT_TRUE(log.Contains("onMicDidReady self:"));
  EXPECT_TRUE(log.Contains("onCameraDidReady self:"));
  EXPECT_TRUE(log.Contains("onError event:-5 msg:bad self:"));
  EXPECT_TRUE(log.Contains("onWarning event:2101 msg:w self:"));
  // The local log does hold a line for 2105, but written "onWarning:2105". Only the online form
  // has "onWarning event:2105", so this search tells the two apart.
  EXPECT_FALSE(log.Contains("onWarning event:2105"));
}

TEST_F(QumoEngineEventsTest, FirstVideoFrameOfTheLocalPreviewHasNoUserAndKeepsItsStreamType) {
  struct Case {
    int64_t type;
    std::string call;
  };
  // Nobody in this room has the tiny id 4242, so the name stays empty and the types 2, 3 and 7
  // come through as 0, 1 and 2 without being cut down to big.
  const std::vector<Case> cases = {{2, "onFirstVideoFrame::0:640x360"},
                                   {3, "onFirstVideoFrame::1:640x360"},
                                   {7, "onFirstVideoFrame::2:640x360"}};
  for (const auto& c : cases) {
    delegate_->Clear();
    ZoEventParams params = Params("first frame");
    params["EVT_UID"] = std::string("4242");
    params["EVT_WIDTH"] = int64_t{640};
    params["EVT_HEIGHT"] = int64_t{360};
    params["EVT_STREAM_TYPE"] = int64_t{c.type};
    Send(2003, params);
    EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{c.call}));
  }
}

TEST_F(QumoEngineEventsTest, MembersFirstFramesNameTheMemberAndItsStreamAsItPublishes) {
  auto bob = std::make_shared<QumoUserInfo>("bob", 4242);
  // Big and sub without small is what makes the two rows below differ: type 3 falls back to 0,
  // type 7 stays 2.
  bob->videoState = QumoUserInfo::kBigVideo | QumoUserInfo::kSubVideo;
  // Changes the room on the engine's queue, where the event tasks read it.
  rig_.OnQueue([bob](QumoEngine& e) { e.roomInfo().addUser(bob, "bob"); });
  struct Case {
    int64_t type;
    std::string call;
  };
  // Bob no longer publishes a small stream: its first small frame is big.
  const std::vector<Case> cases = {{3, "onFirstVideoFrame:bob:0:320x180"}, {7, "onFirstVideoFrame:bob:2:320x180"}};
  for (const auto& c : cases) {
    delegate_->Clear();
    ZoEventParams params = Params("first frame");
    params["EVT_UID"] = std::string("4242");
    params["EVT_WIDTH"] = int64_t{320};
    params["EVT_HEIGHT"] = int64_t{180};
    params["EVT_STREAM_TYPE"] = int64_t{c.type};
    Send(2003, params);
    EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{c.call}));
  }
  delegate_->Clear();
  // Both the text and the time of 5 are replaced by the engine for a member's first audio frame.
  // The new time comes from the clock, so the check below looks only at the text behind the
  // bracket.
  ZoEventParams audio = Params("module's own text", 5);
  // The audio event names its user under "ID"; with EVT_UID, as in the video events, bob would not
  // be found.
  audio["ID"] = std::string("4242");
  Send(2026, audio);
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"onFirstAudioFrame:bob"}));
  const auto lines = dashboard_->Calls();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("] Audio playback starts"), std::string::npos) << lines.back();
}

TEST_F(QumoEngineEventsTest, DashboardLinesGoToTheLocalUserExceptCodeZeroAndUnknownEvents) {
  const uint64_t time = 1700000000123;
  Send(1003, Params("camera ready", time));
  Send(0, Params("zero", time));
  Send(4321, Params("UNKNOWN event 4321", time));
  // A first audio frame of nobody known is the module's own line.
  Send(2026, Params("audio", time));
  const auto lines = dashboard_->Calls();
  // Four events leave two lines: code 0 is dropped for its number and 4321 for its text. The audio
  // event has no "ID", so no member is found and its own text "audio" stays.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "local:" + QumoEngine::DashboardLine(time, "camera ready"));
  EXPECT_EQ(lines[1], "local:" + QumoEngine::DashboardLine(time, "audio"));
  // 1700000000123 leaves 123 milliseconds, which stand at index 9 as ".123]". The nine characters
  // before them are not checked here.
  EXPECT_EQ(QumoEngine::DashboardLine(time, "x").substr(9, 5), ".123]");
  // Codes 0 and 4321 belong to no callback, and a first audio frame without a known member calls
  // nobody, which leaves the camera as the only call.
  EXPECT_TRUE(delegate_->Calls().size() == 1u && delegate_->Calls()[0] == "onCameraDidReady");
}

}  // namespace qumo_engine_events_test
}  // namespace zomirel::api
