/*
 * Checks the bytes that the status report messages encode to and what the replies decode to.
 * Encoded turns a record into bytes, which are compared either with bytes built by WireInt and
 * WireLen or with the text protoc prints for them, so the encoder is measured against a separate
 * reader. FullReport builds the filled report that the layout, capacity and envelope tests start
 * from, each with a fresh one. The reply tests run the other way, from hand-built bytes through
 * DecodeRecord to getters that return whether the field was present.
 */
#include "qumo/src/Signaling/StatusReportMessages.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "tests/support/ProtocDecode.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace status_report_messages_test {

using test::DecodeRecord;
using test::EncodeRecord;
using test::ProtocDecodeRaw;
using test::WireInt;
using test::WireLen;

// Passes the size with the pointer, so an encoding that contains zero bytes reaches protoc whole.
std::string Protoc(const std::string& bytes) { return ProtocDecodeRaw(bytes.data(), bytes.size()); }

// The field numbers of the top level of protoc's text, in wire order.
std::vector<int> TopLevelFields(const std::string& bytes) {
  std::vector<int> fields;
  std::istringstream lines(Protoc(bytes));
  std::string line;
  while (std::getline(lines, line)) {
    // protoc indents what is nested and closes a top-level message with a brace in column 0.
    // Skipping both leaves one line for each top-level field, a nested one as its opening "4 {".
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    // stoi stops at the first character that is no digit, so "24: 1" gives 24 and "4 {" gives 4.
    // It throws on a line that does not start with a number.
    fields.push_back(std::stoi(line));
  }
  return fields;
}

template <typename T>
std::string Encoded(const T& record) {
  const auto bytes = EncodeRecord(record);
  // A refused encoding is recorded as a failure and the test goes on. ASSERT_TRUE would not
  // compile here, as it needs a function returning void.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(StatusReportMessagesTest, UnsetMessagesWriteNothingAndAnUnsetReportOnlyItsVersion) {
  EXPECT_EQ("", Encoded(UserInfo()));
  EXPECT_EQ("", Encoded(DeviceInfo()));
  EXPECT_EQ("", Encoded(AudioStat()));
  EXPECT_EQ("", Encoded(VideoStat()));
  EXPECT_EQ("", Encoded(NetworkStat()));
  EXPECT_EQ("", Encoded(QosStat()));
  EXPECT_EQ("", Encoded(UpStreamInfo()));
  EXPECT_EQ("", Encoded(DownStreamInfo()));
  EXPECT_EQ("", Encoded(Event_Msg()));
  // With nothing set, the version still goes out as the text NULL, so a bare report is one field
  // long.
  EXPECT_EQ("1: \"NULL\"\n", Protoc(Encoded(StatusReport())));
}

TEST(StatusReportMessagesTest, DeviceInfoSkipsFieldNineAndWritesPresetsOnlyOnceSet) {
  DeviceInfo partial;
  partial.set_deviceName("mac");
  // The whole encoding is compared, so a preset written next to the name would fail here.
  EXPECT_EQ(WireLen(2, "mac"), Encoded(partial));

  DeviceInfo full;
  full.set_terminalType(9);
  full.set_deviceName("d");
  full.set_osVersion("o");
  // Zero is passed here and to set_background on purpose. If presence followed the value instead
  // of the setter call, the list below would come up short.
  full.set_netType(0);
  full.set_appCpu(5);
  full.set_systemCpu(6);
  full.set_appMemory(7);
  full.set_background(0);
  full.set_taskCost(10);
  full.set_captureCost(11);
  full.set_playCost(12);
  const std::string bytes = Encoded(full);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}), TopLevelFields(bytes));
  // Setting replaces the presets, zero included.
  EXPECT_EQ(0u, bytes.rfind(WireInt(1, 9), 0));
  // Field 4 lies inside the bytes and is searched for anywhere, while rfind from position 0 in the
  // check above accepts field 1 only as a prefix.
  EXPECT_NE(std::string::npos, bytes.find(WireInt(4, 0)));
}

TEST(StatusReportMessagesTest, StatisticsKeepTheirWireOrder) {
  AudioStat audio;
  // The calls pass 27, 24, 25, 26, yet the fields are expected in ascending order: the encoder
  // decides the order, not the caller.
  audio.set_captureDB(27);
  audio.set_playDB(24);
  audio.set_blockCount(25);
  audio.set_blockTime(26);
  EXPECT_EQ((std::vector<int>{24, 25, 26, 27}), TopLevelFields(Encoded(audio)));
  // These setters share one signature, so a loop over member pointers can call them. The four
  // fields set above stay set, and twelve more make the sixteen numbers expected next.
  for (auto set :
       {&AudioStat::set_bitrate, &AudioStat::set_totalBitrate, &AudioStat::set_fecRatio,
        &AudioStat::set_fecRecover, &AudioStat::set_arqRecover, &AudioStat::set_receivePackets,
        &AudioStat::set_originLost, &AudioStat::set_finalLost, &AudioStat::set_cacheMs,
        &AudioStat::set_value22, &AudioStat::set_captureEnergy, &AudioStat::set_playEnergy}) {
    (audio.*set)(1);
  }
  EXPECT_EQ((std::vector<int>{3, 4, 6, 7, 9, 11, 12, 13, 14, 22, 24, 25, 26, 27, 30, 31}),
            TopLevelFields(Encoded(audio)));

  NetworkStat network;
  network.set_ping_gateway(5);
  network.set_jitter(6);
  network.set_lost(3);
  network.set_rtt(2);
  network.set_bitrate(1);
  // This record writes 6 before 5. Protobuf readers accept fields in either order, so only a check
  // of the exact sequence notices a change here.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 6, 5}), TopLevelFields(Encoded(network)));

  VideoStat video;
  for (auto set : {&VideoStat::set_videoArqBitrate, &VideoStat::set_streamType,
                   &VideoStat::set_codecFps,        &VideoStat::set_captureFps,
                   &VideoStat::set_receiveFps,      &VideoStat::set_width,
                   &VideoStat::set_height,          &VideoStat::set_rpsInterval,
                   &VideoStat::set_codecBitrate,    &VideoStat::set_totalBitrate,
                   &VideoStat::set_fecTatio,        &VideoStat::set_fecRecover,
                   &VideoStat::set_arqRecover,      &VideoStat::set_receivePackets,
                   &VideoStat::set_originLost,      &VideoStat::set_finalLost,
                   &VideoStat::set_blockCnt,        &VideoStat::set_cacheMs,
                   &VideoStat::set_decodeFrame,     &VideoStat::set_blockTiime,
                   &VideoStat::set_videoQuality,    &VideoStat::set_videoFecBitrate}) {
    (video.*set)(1);
  }
  // Twenty-two setters have to give twenty-two numbers, so two setters sharing a field would
  // shorten the list.
  EXPECT_EQ((std::vector<int>{1,  2,  3,  4,  5,  6,  10, 11, 12, 13, 14,
                              16, 18, 19, 20, 21, 22, 24, 25, 28, 29, 30}),
            TopLevelFields(Encoded(video)));

  QosStat qos;
  qos.set_streamType(2);
  qos.set_audioFecRatio(1);
  qos.set_audioBitrate(1);
  qos.set_videoFecRatio(1);
  qos.set_videoBitrate(1);
  EXPECT_EQ((std::vector<int>{5, 6, 8, 9, 10}), TopLevelFields(Encoded(qos)));
}

TEST(StatusReportMessagesTest, EventTinyIdIsWrittenWhenSetEvenAsZero) {
  Event_Msg without;
  without.set_eventId(4001);
  without.set_identifier("u");
  EXPECT_EQ(WireInt(1, 4001) + WireLen(3, "u"), Encoded(without));

  // The copy keeps which fields are set along with their values, so this event differs from the
  // first in its tinyid alone.
  Event_Msg zero = without;
  zero.set_tinyid(0);
  EXPECT_EQ(WireInt(1, 4001) + WireInt(2, 0) + WireLen(3, "u"), Encoded(zero));

  Event_Msg all = zero;
  all.set_videoStreamType(2);
  all.set_param1(0);
  all.set_param2(7);
  all.set_eventJson("{}");
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), TopLevelFields(Encoded(all)));
}

// Fills fields 1 to 11 of a report, field 7 twice. The expected text, the room left for events and
// the envelope sizes in the tests below all depend on these values.
StatusReport FullReport() {
  StatusReport report;
  report.set_sdkVersion("8.5.10021");
  report.set_roomNum(1234);
  report.set_datetime(1700000000123ull);
  UserInfo me;
  me.set_identifier("me");
  me.set_tinyid(77);
  report.set_userInfo(me);
  DeviceInfo device;
  device.set_appCpu(3);
  report.set_deviceInfo(device);
  UpStreamInfo up;
  AudioStat audio;
  audio.set_bitrate(32);
  up.set_audioStat(audio);
  VideoStat big;
  big.set_streamType(2);
  up.add_videostat(big);
  report.set_upStreamInfo(up);
  // Two ids make the list order visible: 501 has to be written ahead of 502.
  for (uint64_t tiny : {501u, 502u}) {
    DownStreamInfo down;
    UserInfo who;
    who.set_tinyid(tiny);
    down.set_userInfo(who);
    report.add_downStreamInfo(down);
  }
  Event_Msg event;
  event.set_eventId(5002);
  report.add_eventMsg(event);
  report.set_accIP("127.0.0.1:8000");
  report.set_clientIP("10.0.0.2");
  report.set_strRoomNum("room");
  return report;
}

TEST(StatusReportMessagesTest, FullReportDecodesWithProtocInFieldAndListOrder) {
  const StatusReport report = FullReport();
  EXPECT_EQ(2u, report.downStreamInfo_size());
  EXPECT_EQ(1u, report.eventMsg_size());
  const std::string bytes = Encoded(report);
  // The capacity test below computes its limit with EncodedSize, so that has to match the written
  // bytes exactly.
  EXPECT_EQ(bytes.size(), StatusReport::EncodedSize(report));
  EXPECT_EQ(
      "1: \"8.5.10021\"\n"
      "2: 1234\n"
      "3: 1700000000123\n"
      "4 {\n  1: \"me\"\n  2: 77\n}\n"
      "5 {\n  5: 3\n}\n"
      "6 {\n  1 {\n    3: 32\n  }\n  2 {\n    1: 2\n  }\n}\n"
      "7 {\n  1 {\n    2: 501\n  }\n}\n"
      "7 {\n  1 {\n    2: 502\n  }\n}\n"
      "8 {\n  1: 5002\n}\n"
      "9: \"127.0.0.1:8000\"\n"
      "10: \"10.0.0.2\"\n"
      "11: \"room\"\n",
      Protoc(bytes));
  // A buffer one byte short refuses the report.
  EXPECT_FALSE(EncodeRecord(report, static_cast<uint32_t>(bytes.size() - 1)).has_value());
}

TEST(StatusReportMessagesTest, EventsAreTakenOnlyWhileTheReportStillFits) {
  StatusReport report = FullReport();
  const uint32_t capacity = StatusReport::EncodedSize(report) + 100;
  Event_Msg event;
  event.set_eventId(4001);
  event.set_eventJson(std::string(30, 'j'));
  int taken = 0;
  while (report.add_eventMsg_ifFits(event, capacity)) ++taken;
  // Each of these events costs 37 bytes: 3 for the id, 32 for the text with its tag and length,
  // and 2 for the tag and length of the enclosing field. Two take 74 of the 100 spare bytes; a
  // third would bring it to 111.
  EXPECT_EQ(2, taken);
  // FullReport already holds one event, so two more make three, and the refused one has left
  // nothing behind.
  EXPECT_EQ(3u, report.eventMsg_size());
  EXPECT_LE(StatusReport::EncodedSize(report), capacity);
  // A smaller event may still fit after a larger one was refused.
  Event_Msg small;
  // With only a small id the event costs 4 bytes, and 100 - 74 leaves 26.
  small.set_eventId(1);
  EXPECT_TRUE(report.add_eventMsg_ifFits(small, capacity));
}

TEST(StatusReportMessagesTest, ReplyGettersTellAbsentFieldsApart) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    bool has_timestamp, has_interval, has_block;
    uint32_t interval;
  };
  // 0x18 is the tag of field 3 as a varint with no value behind it; 0x1F is field 3 with wire type
  // 7, which protobuf does not define. In both rows the interval before the fault is whole, yet it
  // must read as absent once decoding has failed.
  const Case cases[] = {
      {"empty", "", true, false, false, false, 0},
      {"interval only", WireInt(2, 10), true, false, true, false, 10},
      {"interval zero", WireInt(2, 0), true, false, true, false, 0},
      {"all, unknown skipped", WireInt(1, 5) + WireLen(9, "x") + WireInt(2, 3) + WireInt(3, 4),
       true, true, true, true, 3},
      {"truncated", WireInt(2, 10) + test::Bytes({0x18}), false, false, false, false, 0},
      {"bad wire type", WireInt(2, 10) + test::Bytes({0x1F}), false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReportRes reply;
    EXPECT_EQ(c.ok, DecodeRecord(c.bytes, &reply));
    // No row uses 99 as its interval, so an untouched variable can be told from a decoded 0.
    uint32_t value = 99;
    EXPECT_EQ(c.has_timestamp, reply.get_timestamp(&value));
    EXPECT_EQ(c.has_block, reply.get_blockInterval(&value));
    // The two getters above write to the same variable when their field is present, so the marker
    // is put back first.
    value = 99;
    EXPECT_EQ(c.has_interval, reply.get_reportInterval(&value));
    // A getter for an absent field must leave the caller's variable alone: "interval zero" ends
    // with 0, "empty" with 99.
    EXPECT_EQ(c.has_interval ? c.interval : 99u, value);
  }
}

TEST(StatusReportMessagesTest, EnvelopesCarryTheReportAndReplyInField16) {
  ACC_C2S_Req request;
  request.command = 0x2011;
  request.uint32_sdkappid = 1400000001;
  request.msg_status_report = FullReport();
  const std::string body = Encoded(request);
  const std::string report = Encoded(request.msg_status_report);
  // The command is not part of the expected body. Around the report come 9 bytes: 6 for the app
  // id, 2 for the tag of field 16 and 1 for a length under 128.
  EXPECT_EQ(WireInt(1, 1400000001) + WireLen(16, report), body);
  EXPECT_LE(body.size(), report.size() + StatusReport::kBodyOverhead);

  ACC_C2S_Rsp reply;
  // The command has to be set before decoding, because it settles whether field 16 is taken as a
  // status reply.
  reply.command = 0x2012;
  ASSERT_TRUE(DecodeRecord(WireInt(1, 7) + WireLen(16, WireInt(2, 6)), &reply));
  uint32_t interval = 0;
  EXPECT_TRUE(reply.msg_status_report.get_reportInterval(&interval));
  EXPECT_EQ(6u, interval);
  // Field 16 of another reply is not read as a status reply.
  ACC_C2S_Rsp other;
  other.command = 0x2004;
  // Decoding still succeeds under the other command; the field is passed over, not treated as
  // malformed.
  ASSERT_TRUE(DecodeRecord(WireLen(16, WireInt(2, 6)), &other));
  EXPECT_FALSE(other.msg_status_report.get_reportInterval(&interval));
}

}  // namespace
}  // namespace zomirel
