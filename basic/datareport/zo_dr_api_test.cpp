/*
 * Checks the reporting functions by the packets that reach a test channel, decoding each packet's
 * head fields and its key-value entries. The fixture supplies the channel, a fake clock and a
 * switchable reachability, so times and network type are predictable. Most tests make one report
 * and read it back with OnlyPacket; a test that reports again clears the channel in between. The
 * token function is tested without the fixture, since it needs no channel.
 */
#include "basic/datareport/zo_dr_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "basic/datareport/ReportEventHandle.h"
#include "basic/datareport/monitor_api.h"
#include "basic/datareport/zo_dr_base.h"
#include "basic/datareport/zo_dr_datatime.h"
#include "basic/utils/ZoCSimulateIDFA.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "platform/AppInfo.h"
#include "platform/ServiceConfig.h"
#include "tests/support/DataReportFixture.h"
#include "tests/support/ProtocDecode.h"

namespace zomirel {
namespace zo_dr_api_test {

using test::DataReportPacket;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 with four dashes, 36 characters in all,
// which is the full length the token tests expect.
const std::regex kTokenPattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

class ZoDrApiTest : public test::DataReportTestBase {
 protected:
  // Expects exactly one packet on the channel. Reading does not remove it, so a test may call this
  // repeatedly for the same report.
  DataReportPacket OnlyPacket() {
    const std::vector<DataReportPacket> packets = Packets();
    EXPECT_EQ(packets.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty result has to return here before packets[0] is
    // touched.
    if (packets.empty()) return DataReportPacket();
    EXPECT_TRUE(packets[0].valid);
    return packets[0];
  }
};

TEST(ZoDrPlatformTokenTest, CopiesWithoutTerminator) {
  struct Case {
    int size;
    int expected;
  };
  // The sizes cover a buffer shorter than the token, one that fits it exactly, and one with room
  // to spare, where the count stays at 36.
  for (const Case& c : {Case{10, 10}, Case{36, 36}, Case{512, 36}}) {
    // The filler 'x' cannot occur in a token, so an 'x' inside the copied part means a skipped
    // byte, and the 'x' just after it shows that no terminator was written.
    std::vector<char> buffer(600, 'x');
    EXPECT_EQ(zoCreateToken(buffer.data(), c.size), c.expected) << c.size;
    EXPECT_EQ(buffer[c.expected], 'x') << "nothing written after the copied characters";
    const std::string copied(buffer.data(), c.expected);
    EXPECT_EQ(copied.find('x'), std::string::npos);
    // Only a complete token can match the pattern; the 10-character case holds just its beginning.
    if (c.expected == 36) {
      EXPECT_TRUE(std::regex_match(copied, kTokenPattern)) << copied;
    }
  }
  char buffer[8] = {};
  // A null buffer, a zero size and a negative size all give a count of 0 instead of a write.
  EXPECT_EQ(zoCreateToken(nullptr, 40), 0);
  EXPECT_EQ(zoCreateToken(buffer, 0), 0);
  EXPECT_EQ(zoCreateToken(buffer, -1), 0);

  // The zero-filled 64 bytes exceed the 36 copied, which leaves the terminator that EXPECT_STRNE
  // depends on.
  char first[64] = {};
  char second[64] = {};
  zoCreateToken(first, sizeof(first));
  zoCreateToken(second, sizeof(second));
  EXPECT_STRNE(first, second);
}

TEST_F(ZoDrApiTest, DauPacketCarriesCommonValuesThenItsOwnInKeyOrder) {
  zoReportDAU(7, 0, "");
  const DataReportPacket packet = OnlyPacket();
  EXPECT_FALSE(packet.reliable);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kCommandIdField), 49999u);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kModuleIdField), 1004u);
  EXPECT_EQ(packet.HeadNumber(2), 8u) << "platform \"8MAC\" read as a number";
  EXPECT_EQ(packet.HeadText(3), "8.5.10021");
  EXPECT_TRUE(std::regex_match(packet.HeadText(DataReportPacket::kTokenField), kTokenPattern));
  // The head holds whole seconds. The report sets no `report_time`, so the fake clock's start
  // divided by 1000 is expected.
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kReportTimeField),
            static_cast<uint64_t>(test::FakeClock::kStartUtcMs / 1000));

  Entries expected;
  // Built from the base's current common values, so the test does not have to repeat platform
  // values that depend on the machine.
  for (const auto& entry : CZoDataReportBase::GetInstance().GetCommonValues()) {
    expected.push_back(entry);
  }
  // Listed in key order, not in the order of the calls: zoReportDAU sets "event_id" before
  // "err_code". "err_info" is present because "" was passed, not null.
  const Entries own = {{"err_code", "0"}, {"err_info", ""}, {"event_id", "7"}, {"ext", ""}};
  expected.insert(expected.end(), own.begin(), own.end());
  EXPECT_EQ(packet.entries, expected);

  // The platform's refresh, made before the record started.
  const std::string device_id = ZoCSimulateIDFA::createSimulateIDFA();
  EXPECT_EQ(packet.Value("dev_id"), device_id);
  EXPECT_EQ(packet.Value("dev_uuid"), device_id);
  EXPECT_EQ(packet.Value("dev_type"), ZoCSystemUtil::getDeviceName());
  EXPECT_EQ(packet.Value("net_type"), "1");
  EXPECT_EQ(packet.Value("app_name"), platform::ApplicationName() + ":" + platform::BundleId());
  EXPECT_EQ(packet.Value("sys_version"), ZoCSystemUtil::getSystemVersion());
  EXPECT_EQ(packet.Value("event_comm"), "DAU");
  EXPECT_EQ(packet.Value("sdk_id"), "13");
  EXPECT_FALSE(packet.Value("platform").has_value()) << "goes into the head";
  EXPECT_FALSE(packet.Value("str_stream_url").has_value());

  // Checked against an independent decoder too: each entry is a key and a value.
  const std::string decoded = test::ProtocDecodeRaw(packet.body);
  EXPECT_NE(decoded.find("1 {\n  1: \"event_id\"\n  2: \"7\"\n}\n"), std::string::npos) << decoded;
}

TEST_F(ZoDrApiTest, DauWithoutErrorTextLeavesErrInfoOut) {
  zoReportDAU(12);
  const DataReportPacket packet = OnlyPacket();
  EXPECT_EQ(packet.Value("event_id"), "12");
  EXPECT_EQ(packet.Value("err_code"), "0");
  EXPECT_FALSE(packet.Value("err_info").has_value());

  // Without this the first report would still be on the channel and OnlyPacket would count two.
  channel_.channel().Clear();
  zoReportDAU(3, -5, "disk full");
  EXPECT_EQ(OnlyPacket().Value("err_info"), "disk full");
  EXPECT_EQ(OnlyPacket().Value("err_code"), "-5");
}

TEST_F(ZoDrApiTest, NetworkTypeFollowsReachability) {
  // Has to be set before the report, because "net_type" is taken during the platform refresh that
  // starts the event.
  reachability_.reachable = false;
  zoReportDAU(1);
  EXPECT_EQ(OnlyPacket().Value("net_type"), "0");
}

TEST_F(ZoDrApiTest, OnlineLogIsAReliableEventWithOnlyItsOwnValues) {
  // Given before the report so that it is the first id; the platform's own id, set when the event
  // starts, then does not replace the remembered one.
  zoSetCommonValue("dev_uuid", "device-1");
  zoReportOnlineLog("user_a", 1400012345, "room-7", 3, "connect failed", "errno 111", 2001,
                    1600000000123);
  const DataReportPacket packet = OnlyPacket();
  EXPECT_TRUE(packet.reliable);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kCommandIdField), 40003u);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kModuleIdField), 1004u);
  // "user_a" is sent as the stream URL but has no slash, so no stream name comes out of it.
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "");
  // The stream URL leads and the remaining entries follow in key order. No common value such as
  // "sdk_version" may appear, since the whole list is compared.
  const Entries expected = {
      {"str_stream_url", "user_a"},
      {"datatime", zof_dr_format_datatime(1600000000123)},
      {"dev_uuid", "device-1"},
      {"str_error_msg", "connect failed"},
      {"str_msg_more", "errno 111"},
      {"str_roomid", "room-7"},
      {"str_userid", "user_a"},
      {"u32_error_code", "3"},
      {"u32_sdkappid", "1400012345"},
      {"u32_subcode", "2001"},
      {"u64_timestamp", "1600000000123"},
  };
  EXPECT_EQ(packet.entries, expected);
  // 1600000000123 ms ends in 123 ms past the second, which the text must keep, along with the
  // +0800 offset.
  EXPECT_TRUE(packet.Value("datatime")->ends_with(".123+0800")) << *packet.Value("datatime");
}

TEST_F(ZoDrApiTest, OnlineLogDefaultsAndLimits) {
  const std::string long_user(200, 'u');
  // One call covers several limits: an overlong user id, null room and extra message, a negative
  // subcode and a timestamp of 0.
  zoReportOnlineLog(long_user.c_str(), 0, nullptr, 2, "m", nullptr, -10001, 0);
  const DataReportPacket packet = OnlyPacket();
  // A timestamp of 0 is replaced by the current time, which is the fake clock's start.
  EXPECT_EQ(packet.Value("u64_timestamp"), std::to_string(test::FakeClock::kStartUtcMs));
  EXPECT_EQ(packet.Value("str_userid"), std::string(127, 'u'));
  EXPECT_EQ(packet.Value("str_stream_url"), long_user);
  EXPECT_EQ(packet.Value("str_roomid"), "");
  EXPECT_EQ(packet.Value("str_msg_more"), "");
  // The key begins with "u32", yet the value is sent as signed decimal text and is not wrapped to
  // an unsigned number.
  EXPECT_EQ(packet.Value("u32_subcode"), "-10001");
}

TEST_F(ZoDrApiTest, FirstDevUuidIsRemembered) {
  // Holds only if no id is left over from an earlier test in the same process, as the remembered
  // id outlives a single test.
  EXPECT_EQ(zoRememberedDevUuid(), "");
  zoSetCommonValue("dev_uuid", "first");
  zoSetCommonValue("dev_uuid", "second");
  // The two stores differ on purpose: the base holds the latest value while the remembered id
  // stays at the first.
  EXPECT_EQ(CZoDataReportBase::GetInstance().GetCommonValues()["dev_uuid"], "second");
  EXPECT_EQ(zoRememberedDevUuid(), "first");

  // Starting this event sets "dev_uuid" a third time, from the platform, and the report must still
  // carry "first".
  zoReportOnlineLog("u", 1, "r", 2, "m", "", 0, 0);
  EXPECT_EQ(OnlyPacket().Value("dev_uuid"), "first");
}

TEST_F(ZoDrApiTest, EventStartingRemembersThePlatformDeviceId) {
  // No id is set by hand, so the remembered one can only come from the platform refresh at the
  // event's start.
  zoReportDAU(1);
  EXPECT_EQ(zoRememberedDevUuid(), ZoCSimulateIDFA::createSimulateIDFA());
}

TEST_F(ZoDrApiTest, RoomErrorNamesTheStreamAfterAppAndUser) {
  // An id is available here, so its absence from the packet below shows that the room report
  // leaves it out rather than having none to send.
  zoSetCommonValue("dev_uuid", "device-1");
  zoReportAVRoomEvent40003(1400, 42, "room-x", 1, 7, "enter failed", "timeout");
  DataReportPacket packet = OnlyPacket();
  EXPECT_FALSE(packet.reliable);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kCommandIdField), 40003u);
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "1400_42");
  EXPECT_EQ(packet.Value("str_userid"), "42");
  EXPECT_EQ(packet.Value("u32_sdkappid"), "1400");
  EXPECT_EQ(packet.Value("str_roomid"), "room-x");
  EXPECT_EQ(packet.Value("str_error_msg"), "enter failed");
  EXPECT_EQ(packet.Value("u32_subcode"), "7");
  EXPECT_FALSE(packet.Value("dev_uuid").has_value());

  channel_.channel().Clear();
  // This is the largest 64-bit unsigned value; it must be printed in full and not as a negative
  // number. The null room name becomes empty text.
  zoReportAVRoomEvent40003(1400, 18446744073709551615ull, nullptr, 1, 7, "e", "m");
  packet = OnlyPacket();
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "1400_18446744073709551615");
  EXPECT_EQ(packet.Value("str_roomid"), "");
}

TEST_F(ZoDrApiTest, RoomUrlComesFromTheServiceConfiguration) {
  // The file is written before the report, which looks up the setting when called. An ASSERT is
  // used because the later checks mean nothing without it. The URL has no trailing slash, so the
  // report has to add one.
  ASSERT_TRUE(test::WriteFile(platform::ServiceConfig::FilePath(),
                              R"({"datareport": {"room_url": "https://rooms.example.com/v1"}})"));
  zoReportAVRoomEvent40003(1400, 42, "room-x", 1, 7, "e", "m");
  const DataReportPacket packet = OnlyPacket();
  EXPECT_EQ(packet.Value("str_stream_url"), "https://rooms.example.com/v1/1400_42");
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "1400_42");
}

TEST_F(ZoDrApiTest, StreamErrorReport) {
  zoSetCommonValue("dev_uuid", "device-1");
  // The stream name is the last path segment without the query, here "stream_9".
  zoReportEvent40003("rtmp://push.example.com/live/stream_9?txSecret=abc", -3, 12, "user_b",
                     "push failed", "more");
  const DataReportPacket packet = OnlyPacket();
  EXPECT_FALSE(packet.reliable);
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "stream_9");
  EXPECT_EQ(packet.Value("u32_sdkappid"), "0");
  EXPECT_EQ(packet.Value("str_roomid"), "");
  EXPECT_EQ(packet.Value("str_userid"), "user_b");
  EXPECT_EQ(packet.Value("u32_error_code"), "-3");
  EXPECT_EQ(packet.Value("dev_uuid"), "device-1");
  EXPECT_EQ(packet.Value("u64_timestamp"), std::to_string(test::FakeClock::kStartUtcMs));
}

TEST_F(ZoDrApiTest, ExtraInformationShapesTheRecord) {
  ZoSExtInfo info;
  strcpy(info.command_id_comm, "custom");
  strcpy(info.url, "http://example.com/app/name_1");
  info.report_common = false;
  info.report_status = true;
  // Not 0, so it replaces the clock: the head must show 1234567 unchanged.
  info.report_time = 1234567;
  ReportEventHandle handle(31337, 77, info);
  handle.SetEventValue("k", "v");
  // Lies outside the 32-bit range, so a value narrowed along the way would show up in the entries.
  handle.SetEventIntValue("big", -9000000000);
  handle.ReportEvent();

  const DataReportPacket packet = OnlyPacket();
  EXPECT_FALSE(packet.reliable);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kCommandIdField), 31337u);
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kModuleIdField), 77u);
  EXPECT_EQ(packet.HeadText(DataReportPacket::kStreamNameField), "name_1");
  EXPECT_EQ(packet.HeadNumber(8), 2u) << "status report flag";
  EXPECT_EQ(packet.HeadNumber(DataReportPacket::kReportTimeField), 1234567u);
  EXPECT_EQ(packet.HeadText(DataReportPacket::kTokenField), handle.token());
  // "big" comes before "k" although it was set later. The no-common-values flag, the status flag
  // and the report time shape the packet without appearing as entries.
  const Entries expected = {
      {"str_stream_url", "http://example.com/app/name_1"}, {"big", "-9000000000"}, {"k", "v"}};
  EXPECT_EQ(packet.entries, expected);
  // The text goes into the process-wide common values even though this event does not send them.
  EXPECT_EQ(CZoDataReportBase::GetInstance().GetCommonValues()["event_comm"], "custom");
}

TEST_F(ZoDrApiTest, HandleWithGivenTokenKeepsAtMost1023Characters) {
  // 1100 characters exceed the limit, so the handle keeps the first 1023, and the packet must
  // carry that same shortened token.
  const std::string long_token(1100, 'T');
  ReportEventHandle handle(long_token.c_str(), 5, 1004, ZoSExtInfo());
  EXPECT_EQ(std::string(handle.token()), long_token.substr(0, 1023));
  handle.SetEventValue("a", "b");
  handle.ReportEvent();
  EXPECT_EQ(OnlyPacket().HeadText(DataReportPacket::kTokenField), long_token.substr(0, 1023));
}

TEST_F(ZoDrApiTest, StatusReportIntervalStartsAt5000) {
  // No report is made first, so this is the interval in force before any traffic.
  EXPECT_EQ(zoGetStatusReportInterval(), 5000u);
}

}  // namespace
}  // namespace zomirel
