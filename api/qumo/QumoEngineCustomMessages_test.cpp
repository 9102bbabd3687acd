/*
 * Checks the budget that custom command messages and SEI messages share, the refusals that come
 * before it, and the copy of the bytes handed to the network facade. The fixture puts an engine in
 * a room under a fake clock, so a test crosses the 1000 ms window by advancing the time itself. A
 * true result says only that a message was accepted; Sent settles the queue before reading what
 * the facade recorded.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "api/qumo/testing/QumoMemberTestKit.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_custom_messages_test {

using testkit::Settle;

QumoBytes Bytes(size_t size, uint8_t fill = 'a') { return QumoBytes(size, fill); }

class QumoEngineCustomMessagesTest : public test::TestWithHome {
 protected:
  void SetUp() override { ASSERT_TRUE(room_.Enter()); }
  bool Custom(size_t size) { return engine_->sendCustomCmdMsg(7, Bytes(size), true, false); }
  bool SEI(size_t size) { return engine_->sendSEIMsg(Bytes(size), 2); }
  // What reached the facade: "custom:<size>" and "sei:<size>".
  std::vector<std::string> Sent() {
    Settle(*engine_);
    std::vector<std::string> sent;
    for (const auto& call : room_.Matching("net.Send")) {
      sent.push_back(call.rfind("net.SendSEIMsg:", 0) == 0 ? "sei" : "custom");
    }
    return sent;
  }
  std::string Self() const { return test::PointerText(engine_.get()); }

  test::FakeClock clock_;
  test::LogCapture log_;
  testkit::EngineInRoom room_;
  // An alias of the room's engine, so it must stay declared below room_.
  const std::shared_ptr<QumoEngine>& engine_ = room_.engine;
};

TEST_F(QumoEngineCustomMessagesTest, ThirtyMessagesAWindowForBothKindsThenANewWindow) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Custom(10)) << i;
  // 999 is still less than 1000, so the thirty-first message falls in the same window.
  clock_.AdvanceMs(999);
  EXPECT_FALSE(Custom(10));
  EXPECT_FALSE(SEI(10)) << "one budget for both";
  EXPECT_TRUE(log_.Has(kZoLogWarning, "sendCustomCmdMsg too more msg. self:" + Self()));
  EXPECT_TRUE(log_.Has(kZoLogWarning, "sendSEIMsg too more msg. self:" + Self()));
  EXPECT_EQ(Sent().size(), 30u);

  clock_.AdvanceMs(1);
  EXPECT_TRUE(SEI(10)) << "1000 ms after the window opened";
  // The SEI message was the first of the new window, so 29 more fill it.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(Custom(10)) << i;
  EXPECT_FALSE(Custom(10));
  EXPECT_EQ(Sent().size(), 60u);
}

TEST_F(QumoEngineCustomMessagesTest, BytesAreCheckedBeforeTheMessageIsAdded) {
  // The total goes 0, 5000, 10000. It is compared before the new size is added, so the second
  // message passes and a single byte after it does not.
  EXPECT_TRUE(Custom(5000));
  EXPECT_TRUE(Custom(5000)) << "5000 before it is below 8192";
  EXPECT_FALSE(Custom(1));
  clock_.AdvanceMs(1000);
  // Opening a window skips the size check, but these 20000 bytes then block the next message.
  EXPECT_TRUE(Custom(20000)) << "the first of a window whatever its size";
  EXPECT_FALSE(SEI(1));
}

TEST_F(QumoEngineCustomMessagesTest, RefusedUpFrontMessagesLeaveTheBudgetAlone) {
  // None of these refusals may use up a slot: the 1000-byte SEI message and 29 custom ones below
  // still make a full 30.
  EXPECT_FALSE(SEI(1001));
  EXPECT_FALSE(SEI(0));
  EXPECT_FALSE(Custom(0));
  engine_->setCurrentRole(QumoRoleAudience);
  EXPECT_FALSE(Custom(10));
  EXPECT_FALSE(SEI(10));
  EXPECT_TRUE(log_.Contains("qumo_api igoner send custom cmd msg for audience"));
  EXPECT_TRUE(log_.Contains("qumo_api ignore send sei msg for audience."));
  engine_->setCurrentRole(QumoRoleAnchor);

  EXPECT_TRUE(SEI(1000));
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(Custom(10)) << i;
  EXPECT_FALSE(Custom(10));
}

TEST_F(QumoEngineCustomMessagesTest, TheFacadeGetsTheBytesAsTheyWereWhenAccepted) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the queue so that both messages are still waiting when the caller's buffers are
  // overwritten.
  engine_->asyncRun([released](QumoEngine&) { released.wait(); });
  QumoBytes custom = {'h', 'i'};
  QumoBytes sei = {'s', 'e', 'i'};
  // The id is cut to its low 32 bits, so 0x100000007 arrives as 7.
  ASSERT_TRUE(engine_->sendCustomCmdMsg(0x100000007, custom, true, false));
  ASSERT_TRUE(engine_->sendSEIMsg(sei, 3));
  custom.assign(2, 'X');
  sei.assign(3, 'X');
  release.set_value();
  Settle(*engine_);
  EXPECT_EQ(room_.Matching("net.Send"),
            (std::vector<std::string>{"net.SendCustomCmdMsg:7,hi,1,0", "net.SendSEIMsg:sei,3"}));
}

TEST(QumoEngineCustomMessagesNoFacadeTest, ACustomMessageWithoutAFacadeIsRefused) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  ASSERT_NE(engine, nullptr);
  // Four bytes pass the check for empty data, so the refusal comes from the absent network.
  EXPECT_FALSE(engine->sendCustomCmdMsg(7, Bytes(4), true, true));
  Settle(*engine);
}

}  // namespace qumo_engine_custom_messages_test
}  // namespace zomirel::api
