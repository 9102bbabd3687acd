/*
 * Tests the online-log monitor from both ends: the packets that reach the report channel and the
 * lines that reach the local log. The fixture supplies Packets() and a clock that the tests move
 * by hand, while log_ records local lines. Tests that expect packets call Init first, because
 * without an id lines are only queued. The expected numbers then follow from how many calls are
 * made and how far the clock is advanced between them.
 */
#include "basic/datareport/monitor_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/datareport/zo_dr_api.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/DataReportFixture.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace monitor_api_test {

using test::DataReportPacket;

// Begins with a blank because it is appended straight to the more message; if that is empty, the
// local line shows two blanks.
constexpr char kNotice[] = " [Report too frequently. Stop reporting.]";

TEST(MonitorApiTest, EngineVersionAndId) {
  EXPECT_STREQ(zomirel_sdk_version(), "8.5.10021");
  EXPECT_EQ(std::string(zomirel_sdk_version()), std::string(zomirel_sdk_version()));
  EXPECT_EQ(zomirel_sdk_id(), 13);
}

class OnlineLogTest : public test::DataReportTestBase {
 protected:
  // The more messages of the reports sent so far, in order.
  std::vector<std::string> MoreMessages() const {
    std::vector<std::string> more;
    // Value is dereferenced without a check, so each packet sent has to carry str_msg_more.
    for (const DataReportPacket& packet : Packets()) more.push_back(*packet.Value("str_msg_more"));
    return more;
  }
  // Local lines whose text starts with `msg`.
  int LocalLines(const std::string& msg) const {
    int count = 0;
    // rfind from position 0 can match only at the start, and the comparison adds 1 or 0.
    for (const auto& line : log_.Lines()) count += line.text.rfind(msg, 0) == 0;
    return count;
  }

  test::LogCapture log_;
};

TEST_F(OnlineLogTest, OneTextIsReportedAtMost20TimesAndRecoversWithTime) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  // Only the text is the key: level, more message and subcode vary freely.
  for (int i = 0; i < 25; ++i) {
    // With i = 19 the level is 3, so the 20th copy, which carries the notice, is looked for among
    // the error lines.
    const std::string more = "m" + std::to_string(i);
    mirel::monitor::OnlineLog(i % 2 == 0 ? 2 : 3, "same text", more.c_str(), i, nullptr);
  }
  std::vector<std::string> more = MoreMessages();
  ASSERT_EQ(more.size(), 20u);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(more[i], "m" + std::to_string(i));
  EXPECT_EQ(more[19], std::string("m19") + kNotice);
  EXPECT_EQ(LocalLines("same text"), 20);
  EXPECT_EQ(log_.Count(kZoLogInfo, std::string("same text m19") + kNotice), 0);
  EXPECT_EQ(log_.Count(kZoLogError, std::string("same text m19") + kNotice), 1);

  // Ten minutes give back two reports: 20 + 1 - 2 = 19, then 20 again.
  clock_.AdvanceMs(600000);
  // The counts become 19, 20 and 21: two copies pass, the second with the notice, and the third is
  // refused, which makes 20 + 2 packets.
  for (int i = 0; i < 3; ++i) mirel::monitor::OnlineLog(2, "same text", "later", 0, nullptr);
  more = MoreMessages();
  ASSERT_EQ(more.size(), 22u);
  EXPECT_EQ(more[20], "later");
  EXPECT_EQ(more[21], std::string("later") + kNotice);

  // Less than ten minutes of quiet gives nothing back.
  clock_.AdvanceMs(599999);
  // The refused third copy was the last to move the tick, and 599999 / 600000 is 0, so the count
  // goes from 20 to 21 and is refused.
  mirel::monitor::OnlineLog(2, "same text", "again", 0, nullptr);
  EXPECT_EQ(MoreMessages().size(), 22u);
}

TEST_F(OnlineLogTest, FullMessageTableDropsTheLeastCountedHalf) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  // 100 texts fill the table exactly, the often ones with a count of 2 and the rare ones with 1,
  // so the next text pushes out the 50 rare ones.
  for (int i = 0; i < 50; ++i) {
    const std::string text = "often " + std::to_string(i);
    mirel::monitor::OnlineLog(2, text.c_str());
    mirel::monitor::OnlineLog(2, text.c_str());
    mirel::monitor::OnlineLog(2, ("rare " + std::to_string(i)).c_str());
  }
  mirel::monitor::OnlineLog(2, "the 101st text");
  log_.Clear();

  // A kept text goes on from its count of 2: the 18th copy is its 20th. (The
  // local line is the text, a blank and the more message, here the notice.)
  for (int i = 0; i < 18; ++i) mirel::monitor::OnlineLog(2, "often 0");
  // Counts 3 to 19 are the 17 plain copies and count 20 is the one with the notice.
  EXPECT_EQ(log_.Count(kZoLogInfo, std::string("often 0 ") + kNotice), 1);
  EXPECT_EQ(log_.Count(kZoLogInfo, "often 0"), 17);

  // A dropped text starts again at 1: nineteen plain copies, the 20th warned.
  for (int i = 0; i < 19; ++i) mirel::monitor::OnlineLog(2, "rare 49");
  EXPECT_EQ(log_.Count(kZoLogInfo, "rare 49"), 19);
  mirel::monitor::OnlineLog(2, "rare 49");
  EXPECT_EQ(log_.Count(kZoLogInfo, std::string("rare 49 ") + kNotice), 1);
}

TEST_F(OnlineLogTest, BuiltInSubcodeLimitCoolsDownAndCounts) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  // Subcode 10006: 5000 ms apart, 10 reports, then 600000 ms apart because
  // the caller passed no cooling time. One call a second.
  std::vector<int> reported_at;
  for (int second = 0; second <= 646; ++second) {
    const size_t before = Packets().size();
    mirel::monitor::OnlineLogWithLimit(2, 10006, "audio warning", "detail", 0, 0);
    if (Packets().size() > before) reported_at.push_back(second);
    clock_.AdvanceMs(1000);
  }
  // Seconds 0 to 45 are the 10 reports 5 seconds apart; the limit is then spent, and 45 + 600
  // gives 645.
  const std::vector<int> expected = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 645};
  EXPECT_EQ(reported_at, expected);
  const std::vector<std::string> more = MoreMessages();
  ASSERT_EQ(more.size(), expected.size());
  EXPECT_EQ(more[0], "detail");
  // The call at second n is number n + 1, so the report at second 5 counts 6.
  EXPECT_EQ(more[1], "detail [report_count:6]");
  EXPECT_EQ(more[9], "detail [report_count:46]");
  EXPECT_EQ(more[10], "detail [report_count:646]");
  EXPECT_EQ(Packets()[0].Value("u32_subcode"), "10006");
}

TEST_F(OnlineLogTest, SubcodeLimitsOfTheCaller) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  // Unknown subcode, no cooling time and no limit: every call, no suffix.
  for (int i = 0; i < 5; ++i) mirel::monitor::OnlineLogWithLimit(4, 777, "w", "x", 0, 0);
  EXPECT_EQ(MoreMessages(), std::vector<std::string>(5, "x"));
  EXPECT_EQ(log_.Count(kZoLogWarning, "w x"), 5);

  // The caller's own cooling time and limit; a signed subcode stays signed.
  channel_.channel().Clear();
  // Calls fall at 0, 100, 200 and 300 ms. The one at 100 passes because a gap equal to the cooling
  // time is enough; the next two meet the spent limit.
  for (int i = 0; i < 4; ++i) {
    mirel::monitor::OnlineLogWithLimit(2, -42, "neg", nullptr, 100, 2);
    clock_.AdvanceMs(100);
  }
  // Two reports, then 600000 ms of cooling because 100 < 600000.
  ASSERT_EQ(Packets().size(), 2u);
  EXPECT_EQ(Packets()[0].Value("u32_subcode"), "-42");
  clock_.AdvanceMs(600000);
  mirel::monitor::OnlineLogWithLimit(2, -42, "neg", nullptr, 100, 2);
  ASSERT_EQ(Packets().size(), 3u);
  // Five calls in all; the suffix stands alone, with its leading blank, because the more message
  // is null.
  EXPECT_EQ(MoreMessages()[2], " [report_count:5]");
}

TEST_F(OnlineLogTest, LinesBeforeInitWaitInABoundedQueue) {
  std::vector<uint64_t> arrival;
  // Each text differs, so the limit of 20 per text plays no part and only the queue of 30 drops
  // lines.
  for (int i = 0; i < 35; ++i) {
    arrival.push_back(static_cast<uint64_t>(clock_.UtcMs()));
    mirel::monitor::OnlineLog(2, ("line " + std::to_string(i)).c_str(), "more", 9, nullptr);
    clock_.AdvanceMs(10);
  }
  EXPECT_TRUE(Packets().empty());
  // 35 lines for 30 places leave the 5 oldest, 0 to 4, to be dropped.
  EXPECT_EQ(log_.CountPrefix(kZoLogWarning, "monitor -> drop OnlineLog: "), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(log_.Has(kZoLogWarning, "monitor -> drop OnlineLog: [level:2][msg:line " +
                                            std::to_string(i) + "][more_msg:more][subcode:9]"))
        << i;
  }
  EXPECT_EQ(LocalLines("line "), 35) << "every line is written locally at once";

  mirel::monitor::Init("user_a", 1400, "room-1");
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    // Queue place i holds line i + 5, and its timestamp is the arrival time, not the time of Init.
    EXPECT_EQ(packets[i].Value("str_error_msg"), "line " + std::to_string(i + 5));
    EXPECT_EQ(packets[i].Value("u64_timestamp"), std::to_string(arrival[i + 5]));
    EXPECT_EQ(packets[i].Value("str_userid"), "user_a");
  }
}

TEST_F(OnlineLogTest, SwitchedOffNothingIsHeldBackOrSent) {
  mirel::monitor::EnableOnlineLog(false);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "mirel::monitor enable online log: false"));
  mirel::monitor::OnlineLog(2, "quiet", "x");
  mirel::monitor::Init("user_a", 1400, "room-1");
  mirel::monitor::OnlineLog(2, "quiet too", "x");
  EXPECT_TRUE(Packets().empty());
  EXPECT_TRUE(log_.Has(kZoLogInfo, "quiet x"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "quiet too x"));

  mirel::monitor::EnableOnlineLog(true);
  mirel::monitor::OnlineLog(2, "heard", "x");
  // One packet only: neither quiet line is made up for after switching on.
  EXPECT_EQ(Packets().size(), 1u);
}

TEST_F(OnlineLogTest, OnlineLogReachesTheChannelAsEvent40003) {
  mirel::monitor::Init("user_a", 1400012345, "room-7");
  mirel::monitor::OnlineLog(3, "connect failed", "errno 111", 2001, "[net]");
  // The prefix shows in the local line alone; the packet's str_error_msg below is the bare
  // message.
  EXPECT_TRUE(log_.Has(kZoLogError, "[net] connect failed errno 111"));

  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  const DataReportPacket& packet = packets[0];
  EXPECT_TRUE(packet.valid);
  EXPECT_TRUE(packet.reliable);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kCommandIdField), 40003u);
  EXPECT_EQ(packet.Value("str_error_msg"), "connect failed");
  EXPECT_EQ(packet.Value("str_msg_more"), "errno 111");
  EXPECT_EQ(packet.Value("u32_subcode"), "2001");
  EXPECT_EQ(packet.Value("u32_error_code"), "3");
  EXPECT_EQ(packet.Value("str_userid"), "user_a");
  EXPECT_EQ(packet.Value("u32_sdkappid"), "1400012345");
  EXPECT_EQ(packet.Value("str_roomid"), "room-7");
  EXPECT_EQ(packet.Value("dev_uuid"), ZoCSimulateIDFA::createSimulateIDFA());
  EXPECT_FALSE(packet.Value("dev_uuid")->empty());
}

TEST_F(OnlineLogTest, LocalLineLevelsAndShape) {
  struct Case {
    uint32_t level;
    int32_t log_level;
  };
  // Levels 1 and 9 have no log level of their own and fall back to information.
  for (const Case& c : {Case{2, kZoLogInfo}, Case{3, kZoLogError}, Case{4, kZoLogWarning},
                        Case{1, kZoLogInfo}, Case{9, kZoLogInfo}}) {
    log_.Clear();
    mirel::monitor::PrintLocalLog(c.level, "msg", "more", "pre");
    EXPECT_TRUE(log_.Has(c.log_level, "pre msg more")) << c.level;
  }
  log_.Clear();
  mirel::monitor::PrintLocalLog(2, "bare", nullptr, nullptr);
  // Percent signs in both texts must come out as written, which fails if the text is ever used as
  // a format.
  mirel::monitor::PrintLocalLog(2, "100% sure", "%s%n", nullptr);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "bare"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "100% sure %s%n"));
}

TEST_F(OnlineLogTest, NullMessageAndNullIdChangeNothing) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  mirel::monitor::OnlineLog(2, nullptr, "x");
  mirel::monitor::OnlineLogWithLimit(2, 5, nullptr, "x", 0, 0);
  EXPECT_TRUE(Packets().empty());

  // The null id returns before Reset, so the first identity is still in force for the line below.
  mirel::monitor::Init(nullptr, 99, "other");
  EXPECT_TRUE(log_.Has(kZoLogError, "mirel::monitor::Init failed. id is null"));
  mirel::monitor::OnlineLog(2, "still here");
  ASSERT_EQ(Packets().size(), 1u);
  EXPECT_EQ(Packets()[0].Value("str_userid"), "user_a");
  EXPECT_EQ(Packets()[0].Value("u32_sdkappid"), "1400");
}

TEST_F(OnlineLogTest, SecondInitStartsAFreshRateState) {
  mirel::monitor::Init("user_a", 1400, "room-1");
  // Brings the count of this text to 20; another copy would be refused if the second Init did not
  // clear the table.
  for (int i = 0; i < 20; ++i) mirel::monitor::OnlineLog(2, "noisy");
  mirel::monitor::Init("user_b", 1400, nullptr);
  mirel::monitor::OnlineLog(2, "noisy");
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 21u);
  EXPECT_EQ(packets[20].Value("str_msg_more"), "");
  EXPECT_EQ(packets[20].Value("str_userid"), "user_b");
  EXPECT_EQ(packets[20].Value("str_roomid"), "");

  // After UnInit lines wait again for an identity.
  mirel::monitor::UnInit();
  EXPECT_TRUE(log_.Has(kZoLogInfo, "mirel::monitor UnInit"));
  mirel::monitor::OnlineLog(2, "waiting");
  EXPECT_EQ(Packets().size(), 21u);
}

TEST_F(OnlineLogTest, StatusValuesPerUser) {
  ZoCStatusStore& store = ZoCStatusStore::GetInstance();
  EXPECT_EQ(mirel::monitor::GetStatus(7, nullptr), 0) << "before Init";
  mirel::monitor::SetStatus(7, 5, nullptr);  // no local id yet: nothing
  mirel::monitor::Init("monitor-local", 1400, "room-1");
  EXPECT_EQ(mirel::monitor::GetStatus(7, nullptr), 0);

  mirel::monitor::SetStatus(7, -12, nullptr);
  // The first value for a new remote id also starts its status record.
  mirel::monitor::SetStatus(7, 33, "monitor-peer");
  mirel::monitor::SetStatus(8, 44, "monitor-peer");
  EXPECT_EQ(mirel::monitor::GetStatus(7, nullptr), -12);
  EXPECT_EQ(mirel::monitor::GetStatus(7, "monitor-peer"), 33);
  EXPECT_EQ(store.GetIntValue("monitor-peer", 8), 44);

  mirel::monitor::UnInit();
  const auto ids = store.SnapshotIds();
  // Both records are ended, the remote one too, because SetStatus noted its id for Reset.
  EXPECT_EQ(ids.count("monitor-local"), 0u);
  EXPECT_EQ(ids.count("monitor-peer"), 0u);
  EXPECT_EQ(store.GetIntValue("monitor-peer", 7), 0);
}

TEST_F(OnlineLogTest, MonitorApiLevels) {
  ZoCMonitorAPI::Init("user_a", 1400, "room-1");
  // Level 7 becomes 1, which is reported as such and logged as information.
  ZoCMonitorAPI::OnlineLog(7, "odd level", "m", 3);
  ZoCMonitorAPI::OnlineLog(4, "warned", "m", 3);
  // The more message comes before the message in this form. Being the first call for 10006, it
  // passes at once.
  ZoCMonitorAPI::OnlineLog(3, 10006, "more", "limited", 0, 0);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].Value("u32_error_code"), "1");
  EXPECT_TRUE(log_.Has(kZoLogInfo, "odd level m"));
  EXPECT_EQ(packets[1].Value("u32_error_code"), "4");
  EXPECT_TRUE(log_.Has(kZoLogWarning, "warned m"));
  EXPECT_EQ(packets[2].Value("u32_subcode"), "10006");
  EXPECT_EQ(packets[2].Value("str_error_msg"), "limited");
  EXPECT_TRUE(log_.Has(kZoLogError, "limited more"));

  ZoCMonitorAPI::SetStatus(3, 9, nullptr);
  EXPECT_EQ(mirel::monitor::GetStatus(3, nullptr), 9);
  ZoCMonitorAPI::UnInit();
  // Without a local id GetStatus returns 0 and does not ask the store.
  EXPECT_EQ(mirel::monitor::GetStatus(3, nullptr), 0);
}

}  // namespace
}  // namespace zomirel
