/*
 * Checks the strict status report reader against what the client's encoder writes, and the reply
 * in the other direction. EveryFieldSet builds one large report that two tests share: one decodes
 * it on its own, the other inside the request envelope that carries it. The last test builds bytes
 * by hand that the client would not write and expects the reader to refuse them.
 */
#include "service/StatusReportMirrorCodec.h"

#include <gtest/gtest.h>

#include <string>

#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"
#include "service/SignalMirrorCodec.h"
#include "tests/support/WireBytes.h"

namespace zomirel::test {
namespace status_report_mirror_codec_test {

// Every field of every message set, each to a value of its own, so that a
// field number the two sides disagree on cannot go unnoticed.
StatusReport EveryFieldSet() {
  // Each call of v() hands out the next number, so the order of the calls fixes the values: the
  // nine device numbers get 1 to 9, the audio numbers 10 to 25 and the video numbers 26 to 47. A
  // swapped pair of fields then shows up as two wrong values.
  uint32_t next = 1;
  auto v = [&next] { return next++; };
  UserInfo user;
  user.set_identifier("me");
  // 1 << 40 does not fit in 32 bits, so this fails if the id is narrowed on either side.
  user.set_tinyid(1ull << 40);
  DeviceInfo device;
  // A braced list in a range-for needs all its elements to have one type, so only setters with the
  // same parameter type can share the loop. The two text setters are called separately below.
  for (auto set :
       {&DeviceInfo::set_terminalType, &DeviceInfo::set_netType, &DeviceInfo::set_appCpu,
        &DeviceInfo::set_systemCpu, &DeviceInfo::set_appMemory, &DeviceInfo::set_background,
        &DeviceInfo::set_taskCost, &DeviceInfo::set_captureCost, &DeviceInfo::set_playCost}) {
    (device.*set)(v());
  }
  device.set_deviceName("device");
  device.set_osVersion("os");
  AudioStat audio;
  // A field added to AudioStat has to be added here as well as to DecAudioStat, otherwise its
  // number goes unchecked.
  for (auto set :
       {&AudioStat::set_bitrate, &AudioStat::set_totalBitrate, &AudioStat::set_fecRatio,
        &AudioStat::set_fecRecover, &AudioStat::set_arqRecover, &AudioStat::set_receivePackets,
        &AudioStat::set_originLost, &AudioStat::set_finalLost, &AudioStat::set_cacheMs,
        &AudioStat::set_value22, &AudioStat::set_captureDB, &AudioStat::set_playDB,
        &AudioStat::set_blockCount, &AudioStat::set_blockTime, &AudioStat::set_captureEnergy,
        &AudioStat::set_playEnergy}) {
    (audio.*set)(v());
  }
  VideoStat video;
  for (auto set : {&VideoStat::set_streamType,      &VideoStat::set_codecFps,
                   &VideoStat::set_captureFps,      &VideoStat::set_receiveFps,
                   &VideoStat::set_width,           &VideoStat::set_height,
                   &VideoStat::set_rpsInterval,     &VideoStat::set_codecBitrate,
                   &VideoStat::set_totalBitrate,    &VideoStat::set_fecTatio,
                   &VideoStat::set_fecRecover,      &VideoStat::set_arqRecover,
                   &VideoStat::set_receivePackets,  &VideoStat::set_originLost,
                   &VideoStat::set_finalLost,       &VideoStat::set_blockCnt,
                   &VideoStat::set_cacheMs,         &VideoStat::set_decodeFrame,
                   &VideoStat::set_blockTiime,      &VideoStat::set_videoQuality,
                   &VideoStat::set_videoFecBitrate, &VideoStat::set_videoArqBitrate}) {
    (video.*set)(v());
  }
  NetworkStat network;
  for (auto set : {&NetworkStat::set_bitrate, &NetworkStat::set_rtt, &NetworkStat::set_lost,
                   &NetworkStat::set_jitter, &NetworkStat::set_ping_gateway}) {
    (network.*set)(v());
  }
  // By now the counter has passed the network values 48 to 52, so these five get 53 to 57.
  QosStat qos;
  for (auto set :
       {&QosStat::set_videoBitrate, &QosStat::set_videoFecRatio, &QosStat::set_audioBitrate,
        &QosStat::set_audioFecRatio, &QosStat::set_streamType}) {
    (qos.*set)(v());
  }
  UpStreamInfo up;
  up.set_audioStat(audio);
  up.add_videostat(video);
  // An entry with no fields set has no content on the wire but must still be read back as a second
  // entry. The empty down stream and event added further below check the same for their lists.
  up.add_videostat(VideoStat());
  up.set_networkStat(network);
  up.add_qos(qos);
  DownStreamInfo down;
  down.set_userInfo(user);
  // The same audio, video and network records go into both directions, which checks that each
  // direction finds them under its own field numbers.
  down.set_audioStat(audio);
  down.add_videostat(video);
  down.set_networkStat(network);
  Event_Msg event;
  event.set_identifier("who");
  // Set to zero on purpose: a field that was set must come back as set, even when its value equals
  // the default.
  event.set_tinyid(0);
  event.set_videoStreamType(v());
  event.set_eventId(v());
  event.set_param1(v());
  event.set_param2(v());
  event.set_eventJson("{\"k\":1}");

  StatusReport report;
  report.set_sdkVersion("8.5.10021");
  report.set_roomNum(v());
  report.set_datetime(1700000000123ull);
  report.set_userInfo(user);
  report.set_deviceInfo(device);
  report.set_upStreamInfo(up);
  report.add_downStreamInfo(down);
  report.add_downStreamInfo(DownStreamInfo());
  report.add_eventMsg(event);
  report.add_eventMsg(Event_Msg());
  report.set_accIP("1.2.3.4:8000");
  report.set_clientIP("5.6.7.8");
  report.set_strRoomNum("room");
  return report;
}

TEST(StatusReportMirrorCodecTest, ServiceReadsBackEveryFieldTheClientWrote) {
  // The blank report checks that nothing is invented for fields that were never set, and the full
  // one that nothing is lost.
  for (const StatusReport& sent : {StatusReport(), EveryFieldSet()}) {
    const auto bytes = EncodeRecord(sent);
    ASSERT_TRUE(bytes);
    StatusReport read;
    ASSERT_TRUE(MirrorDecodeStatusReport(*bytes, &read)) << Hex(*bytes);
    EXPECT_EQ(sent, read);
  }
}

// Sends the report as the content of request 0x2011 and reads the reply from 0x2012, so the
// envelope codecs must hand the nested message on to the right decoder.
TEST(StatusReportMirrorCodecTest, StatusReportTravelsInTheEnvelopesBothWays) {
  ACC_C2S_Req request;
  request.command = 0x2011;
  request.uint32_sdkappid = 7;
  request.msg_status_report = EveryFieldSet();
  const auto body = EncodeRecord(request);
  ASSERT_TRUE(body);
  ACC_C2S_Req read;
  read.command = 0x2011;
  ASSERT_TRUE(MirrorDecodeRequest(*body, &read));
  // Compares just the nested report, since the envelope's other fields are covered by the signal
  // codec's own tests.
  EXPECT_EQ(request.msg_status_report, read.msg_status_report);

  ACC_C2S_Rsp reply;
  reply.command = 0x2012;
  reply.msg_status_report.set_reportInterval(6);
  // Zero but set, in contrast to the block interval, which is left unset. The reply has to keep
  // the two cases apart.
  reply.msg_status_report.set_timestamp(0);
  ACC_C2S_Rsp heard;
  heard.command = 0x2012;
  ASSERT_TRUE(DecodeRecord(MirrorEncodeReply(reply), &heard));
  EXPECT_EQ(reply.msg_status_report, heard.msg_status_report);
  uint32_t value = 0;
  // An encoder that wrote every field, using 0 for the unset ones, would make this getter return
  // true.
  EXPECT_FALSE(heard.msg_status_report.get_blockInterval(&value));
}

TEST(StatusReportMirrorCodecTest, ServiceRefusesFieldsTheMessagesDoNotHave) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The nesting of the calls follows the field path. The second case wraps field 5 in field 1
  // (audio) of field 6 (up stream), so the refusal has to travel up through three decoders. The
  // last value, 1 << 33, is a valid varint but too large for the 32-bit room number.
  const Case cases[] = {
      {"device info field 9", WireLen(5, WireInt(9, 1))},
      {"audio stat field 5", WireLen(6, WireLen(1, WireInt(5, 1)))},
      {"address text as a number", WireInt(9, 1)},
      {"room number beyond 32 bits", WireInt(2, 1ull << 33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport report;
    EXPECT_FALSE(MirrorDecodeStatusReport(c.bytes, &report));
  }
}

}  // namespace
}  // namespace zomirel::test
