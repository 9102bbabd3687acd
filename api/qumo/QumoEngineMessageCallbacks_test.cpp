/*
 * Raises message, SEI and screen-sharing reports as the core or the module would, then compares
 * what the delegate heard with an exact list of strings. MessageDelegate turns a callback into one
 * line of its CallLog, and a LogCapture beside it lets the tests check the log as well. Core
 * reports go in through room_.Raise, and the calls are read right after it. The screen-sharing
 * test calls the module sink directly, so it runs Settle first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_message_callbacks_test {

using testkit::CallLog;
using testkit::Member;
using testkit::Settle;

constexpr uint64_t kBob = 5001;
constexpr uint32_t kAudio = AVUserInfo::kAudio;

// Messages and screen-sharing states as the delegate hears them; each
// message call also notes how many "msg miss" lines were logged by then.
class MessageDelegate : public QumoImplementing<MessageDelegate, QumoCloudDelegate>, public CallLog {
 public:
  // Keeps a reference only, so the LogCapture has to outlive the delegate.
  explicit MessageDelegate(const test::LogCapture& log) : log_(log) {}
  void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                const QumoBytes& message) override {
    Add("msg:" + userId + "," + std::to_string(cmdID) + "," + std::to_string(seq) + "," +
        std::string(message.begin(), message.end()) + MissLines());
  }
  // A gap of three before seq 12 gives "miss:bob,7,-1,3 [1]": the -1 is the engine's fixed code,
  // and [1] shows that the "msg miss" line was logged before this call.
  void onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode, int64_t missed) override {
    Add("miss:" + userId + "," + std::to_string(cmdID) + "," + std::to_string(errCode) + "," +
        std::to_string(missed) + MissLines());
  }
  void onRecvSEIMsg(const std::string& userId, const QumoBytes& message) override {
    Add("sei:" + userId + "," + std::string(message.begin(), message.end()));
  }
  void onScreenCaptureStarted() override { Add("started"); }
  void onScreenCapturePaused(int32_t reason) override { Add("paused:" + std::to_string(reason)); }
  void onScreenCaptureResumed(int32_t reason) override { Add("resumed:" + std::to_string(reason)); }
  void onScreenCaptureStoped(int32_t reason) override { Add("stopped:" + std::to_string(reason)); }

 private:
  // Counted while the callback runs, not when the test reads the result. That is how a string can
  // prove the order of a log line and a delegate call.
  std::string MissLines() const { return " [" + std::to_string(log_.CountPrefix(kZoLogInfo, "msg miss:")) + "]"; }
  const test::LogCapture& log_;
};

class QumoEngineMessageCallbacksTest : public test::TestWithHome {
 protected:
  // Bob has to be a member before the SEI test, as the engine finds the user id by tiny id.
  // Clearing comes last, so calls and log lines from entering the room don't count in a test.
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    engine_->setDelegate(delegate_);
    ASSERT_TRUE(room_.Enter());
    ASSERT_TRUE(room_.Enters(Member("bob", kBob, kAudio)));
    delegate_->Clear();
    log_.Clear();
  }
  // A message as the core reports it; its buffer is overwritten as soon as
  // the report returns, as the core may do.
  void Receive(ZoSMsgItem item) {
    // The lambda holds item by reference and spoils it after the callback returns. Had the engine
    // kept a pointer instead of a copy, the delegate would hear "XX" from "reused". A failed
    // ASSERT leaves only Receive, not the calling test.
    ASSERT_TRUE(room_.Raise([&](QumoNetworkListener& l) {
      l.onRecvCustomCmdMsg(item);
      item.data.assign(item.data.size(), 'X');
      item.user_id = "reused";
    }));
  }
  // recv_time stays unset here; the full log line checked in the first test expects it to read 0.
  static ZoSMsgItem Item(bool ordered, uint32_t missed) {
    ZoSMsgItem item;
    item.cmd_id = 7;
    item.seq = 12;
    item.data = "hi";
    item.tiny_id = kBob;
    item.user_id = "bob";
    item.ordered = ordered;
    item.lost_count = missed;
    return item;
  }
  std::string Self() const { return test::PointerText(engine_.get()); }

  // Declared first and so destroyed last, after the room and the fixture's hold on the delegate.
  // engine_ refers into room_ and must stay below it.
  test::LogCapture log_;
  testkit::EngineInRoom room_;
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
  std::shared_ptr<MessageDelegate> delegate_ = std::make_shared<MessageDelegate>(log_);
};

TEST_F(QumoEngineMessageCallbacksTest, AnOrderedMessageAfterAGapComesBeforeTheReportOfTheMissedOnes) {
  Receive(Item(true, 3));
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"msg:bob,7,12,hi [0]", "miss:bob,7,-1,3 [1]"}));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "msg miss:3, seq=12 self:" + Self()));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "onRecvMsg. userId=bob, tinyId=5001, streamId=7, seq=12, recvTime=0, msg=hi self:" +
                                       Self()));
}

// The two cases reach zero in different ways: an unordered message has its count of 3 ignored, an
// ordered one brings 0 itself. The log isn't cleared between them, so the final count covers both.
TEST_F(QumoEngineMessageCallbacksTest, MissedCountsCountOnlyForOrderedMessages) {
  const struct {
    bool ordered;
    uint32_t missed;
  } cases[] = {{false, 3}, {true, 0}};
  for (const auto& c : cases) {
    delegate_->Clear();
    Receive(Item(c.ordered, c.missed));
    EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"msg:bob,7,12,hi [0]"})) << c.ordered;
  }
  EXPECT_EQ(log_.CountPrefix(kZoLogInfo, "msg miss:"), 0);
}

TEST_F(QumoEngineMessageCallbacksTest, AMessageLineCannotSplitTheLog) {
  ZoSMsgItem item = Item(false, 0);
  // The length 5 is needed: without it the string would end at the zero byte, as "a\nb". Both
  // control bytes are below 0x20, so the log shows "a?b?c".
  item.data = std::string("a\nb\0c", 5);
  Receive(item);
  EXPECT_TRUE(log_.Contains("msg=a?b?c self:"));
  ASSERT_EQ(delegate_->Calls().size(), 1u);
  EXPECT_EQ(delegate_->Calls()[0], "msg:bob,7,12," + std::string("a\nb\0c", 5) + " [0]") << "the bytes go on unchanged";
}

TEST_F(QumoEngineMessageCallbacksTest, SEIReachesTheApplicationOnlyFromAMember) {
  const struct {
    uint64_t tinyId;
    std::vector<std::string> delivered;
  } cases[] = {{kBob, {"sei:bob,frame-data"}}, {9999, {}}};
  // 9999 matches no member, so nothing is delivered. The payload is overwritten after the
  // callback, which shows that the bytes were copied in time.
  for (const auto& c : cases) {
    delegate_->Clear();
    ASSERT_TRUE(room_.Raise([&](QumoNetworkListener& l) {
      ZoCopyOnWriteBuffer payload("frame-data", 10);
      l.onRecvSEIMsg(c.tinyId, 2, payload);
      payload.SetData("XXXXXXXXXX", 10);
    }));
    EXPECT_EQ(delegate_->Calls(), c.delivered) << c.tinyId;
  }
}

TEST_F(QumoEngineMessageCallbacksTest, ASendResultIsOnlyLogged) {
  ASSERT_TRUE(room_.Raise([](QumoNetworkListener& l) { l.onSendCustomCmdMsgResult(7, 3, -1, "timeout"); }));
  EXPECT_TRUE(delegate_->Calls().empty());
  EXPECT_TRUE(log_.Has(kZoLogInfo, "onSendMsgResult. streamId=7, seq=3, errCode=-1, errMsg=timeout self:" + Self()));
}

TEST_F(QumoEngineMessageCallbacksTest, ScreenSharingStatesFromTheModuleReachTheDelegateInOrder) {
  auto sink = engine_->moduleSinkDelegate().lock();
  ASSERT_NE(sink, nullptr);
  sink->onScreenShareStart();
  sink->onScreenSharePause(1);
  sink->onScreenShareResume(1);
  sink->onScreenShareStop(4);
  Settle(*engine_);
  EXPECT_EQ(delegate_->Calls(), (std::vector<std::string>{"started", "paused:1", "resumed:1", "stopped:4"}));
  for (const char* line : {"onScreenShareStart", "onScreenSharePause: 1", "onScreenShareResume: 1",
                           "onScreenShareStop: 4"}) {
    EXPECT_TRUE(log_.Contains(std::string("qumo_api ") + line)) << line;
  }
}

}  // namespace qumo_engine_message_callbacks_test
}  // namespace zomirel::api
