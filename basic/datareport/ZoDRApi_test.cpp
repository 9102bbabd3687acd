/*
 * Checks the object-style data-report calls by the packets they produce, which the fixture
 * collects and Packets() returns. ZoExtInfo's record needs no fixture and is tested by itself. The
 * other tests call ZoDRApi and then compare head fields and values of the packets, or what the
 * user defaults hold.
 */
#include "basic/datareport/ZoDRApi.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "basic/datareport/zo_dr_base.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "platform/UserDefaults.h"
#include "tests/support/DataReportFixture.h"

namespace zomirel {
namespace zo_dr_api_facade_test {

using test::DataReportPacket;

class ZoDRApiTest : public test::DataReportTestBase {};

TEST(ZoExtInfoTest, NewInfoAndItsRecord) {
  ZoExtInfo info;
  EXPECT_EQ(info.url, "");
  EXPECT_EQ(info.command_id_comm, "");
  EXPECT_TRUE(info.report_common);
  EXPECT_FALSE(info.report_status);
  EXPECT_EQ(info.report_datatime, 0);

  // 300 bytes for a field that keeps 255; the change from a to b would show a cut at the wrong
  // place.
  info.command_id_comm = std::string(255, 'a') + std::string(45, 'b');
  info.url = std::string(3000, 'u');
  info.report_common = false;
  info.report_status = true;
  info.report_datatime = 99;
  const ZoSExtInfo record = info.ToRecord();
  EXPECT_EQ(std::string(record.command_id_comm), std::string(255, 'a'));
  EXPECT_EQ(std::string(record.url), std::string(2047, 'u'));
  EXPECT_FALSE(record.report_common);
  EXPECT_TRUE(record.report_status);
  EXPECT_EQ(record.report_time, 99u);
}

TEST_F(ZoDRApiTest, InitReportEventPassesTheFirst255BytesOfTheComm) {
  ZoExtInfo info;
  info.command_id_comm = std::string(255, 'c') + std::string(45, 'd');
  info.url = "rtmp://example.com/live/s1";
  const std::string token = ZoDRApi::CreateToken();
  EXPECT_EQ(token.size(), 36u);
  ZoDRApi::InitReportEvent(token, 8001, 1004, info);
  ZoDRApi::SetEventValue(token, 8001, "a", "1");
  // 2 to the 40th does not fit 32 bits, so a narrowed value would be noticed in the text below.
  ZoDRApi::SetEventIntValue(token, 8001, "b", 1LL << 40);
  ZoDRApi::ReportEvent(token, 8001);

  EXPECT_EQ(CZoDataReportBase::GetInstance().GetCommonValues()["event_comm"],
            std::string(255, 'c'));
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(packets[0].reliable);
  // The stream name is the last path part of the url given to InitReportEvent.
  EXPECT_EQ(packets[0].HeadText(DataReportPacket::kStreamNameField), "s1");
  EXPECT_EQ(packets[0].HeadText(DataReportPacket::kTokenField), token);
  EXPECT_EQ(packets[0].Value("a"), "1");
  EXPECT_EQ(packets[0].Value("b"), "1099511627776");
}

TEST_F(ZoDRApiTest, RoomErrorNeedsAnAppIdAndARoomName) {
  // Each of the first two calls lacks one of the two needed things, so both halves of the check
  // are covered.
  ZoDRApi::ReportAVRoomEvent40003(0, 42, "room", 1, 2, "d", "m");
  ZoDRApi::ReportAVRoomEvent40003(1400, 42, std::nullopt, 1, 2, "d", "m");
  EXPECT_TRUE(Packets().empty());

  ZoDRApi::ReportAVRoomEvent40003(1400, 42, "room", 1, 2, "d", "m");
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  // App id and user id joined by an underscore make the stream name.
  EXPECT_EQ(packets[0].HeadText(DataReportPacket::kStreamNameField), "1400_42");
  EXPECT_EQ(packets[0].Value("str_roomid"), "room");
}

TEST_F(ZoDRApiTest, StreamErrorAndDauForms) {
  ZoDRApi::ReportEvent40003("rtmp://h/app/st", 5, 6, "desc", "more");
  ZoDRApi::zoReportDAU(21);
  ZoDRApi::zoReportDAU(22, 4, "why");
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  // ReportEvent40003 has no user parameter and passes an empty text for it.
  EXPECT_EQ(packets[0].Value("str_userid"), "");
  EXPECT_EQ(packets[0].Value("str_error_msg"), "desc");
  EXPECT_EQ(packets[0].HeadText(DataReportPacket::kStreamNameField), "st");
  // The object form passes an empty error text, which is sent.
  EXPECT_EQ(packets[1].Value("err_info"), "");
  EXPECT_EQ(packets[1].Value("event_id"), "21");
  EXPECT_EQ(packets[2].Value("err_info"), "why");
  EXPECT_EQ(packets[2].Value("err_code"), "4");
}

TEST_F(ZoDRApiTest, AppVersionAndDeviceModel) {
  // A common value, set with no event open, must turn up in the DAU packet sent afterwards.
  ZoDRApi::SetAppVersion("3.2.1");
  ZoDRApi::zoReportDAU(1);
  const auto packets = Packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].Value("app_version"), "3.2.1");
  EXPECT_EQ(ZoDRApi::DeviceModelName(), ZoCSystemUtil::getDeviceName());
  EXPECT_EQ(ZoDRApi::GetStatusReportInterval(), 5000u);
}

TEST_F(ZoDRApiTest, CrashReportInformationKeepsOtherEntries) {
  platform::UserDefaults& defaults = platform::UserDefaults::Standard();
  // Another SDK's entry is stored first, to show that initCrashReport adds to the map and does not
  // replace it.
  ASSERT_TRUE(defaults.SetStringMap(ZoDRApi::kCrashReportInfoKey, {{"OtherSDK", "1.0"}}));
  // Has to be the first call in the process, since the once flag inside cannot be put back.
  ZoDRApi::initCrashReport();
  const std::map<std::string, std::string> expected = {
      {"OtherSDK", "1.0"}, {ZoDRApi::kCrashReportSdkEntry, "8.5.10021"}};
  EXPECT_EQ(defaults.GetStringMap(ZoDRApi::kCrashReportInfoKey), expected);

  // Once per process: a later call leaves the stored information alone.
  ASSERT_TRUE(defaults.Remove(ZoDRApi::kCrashReportInfoKey));
  ZoDRApi::initCrashReport();
  EXPECT_FALSE(defaults.Has(ZoDRApi::kCrashReportInfoKey));
}

}  // namespace
}  // namespace zomirel
