// The room core on its real services: the composition of MakeRoomServices,
// the real QoS controller steering a call against the loopback service, and
// the heartbeat's whole content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/module/ZoCStatus.h"
#include "basic/thread/ZoCIOLooper.h"
#include "platform/IcmpSocket.h"
#include "qumo/src/Com/LiveTranscodingAdapterImpl.h"
#include "qumo/src/Com/MixTemplateMgrImpl.h"
#include "qumo/src/Qos/RecordingQosListener.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoQosAdapter.h"
#include "qumo/src/SpeedTest/PingToolImpl.h"
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_room_services_test {

using test::FakeClock;
using test::LogCapture;
using test::LoopbackAccessServer;
using test::LoopbackRoomRig;
using test::RecordingQosListener;

constexpr uint32_t kCmdHeartBeat = 0x2003;

// A controller of the local strategy for a 640x368 big stream.
QumoQosSetup SetupFor(const std::shared_ptr<RecordingQosListener>& listener) {
  QumoQosSetup setup;
  setup.scene = 2;
  setup.width = 640;
  setup.height = 368;
  setup.listener = listener;
  return setup;
}

// The services read the service configuration of a home of their own.
class RoomServicesTest : public test::TestWithHome {};

TEST_F(RoomServicesTest, MakeRoomServicesMakesTheRealOnes) {
  QumoNetworkServices services = MakeRoomServices();
  ASSERT_TRUE(services.make_qos && services.make_ping_tool && services.make_speed_test &&
              services.make_transcoding && services.make_mix_template);

  auto listener = std::make_shared<RecordingQosListener>();
  const QumoQosSetup setup = SetupFor(listener);
  std::shared_ptr<QumoQosControl> qos = services.make_qos(setup);
  EXPECT_NE(dynamic_cast<QumoQosAdapter*>(qos.get()), nullptr);

  EXPECT_NE(dynamic_cast<MixTemplateMgrImpl*>(services.make_mix_template().get()), nullptr);
  EXPECT_NE(dynamic_cast<LiveTranscodingAdapterImpl*>(services.make_transcoding().get()),
            nullptr);

  auto looper = std::make_shared<IOLooper>("QumoNetThread", true);
  looper->Start();
  {
    std::shared_ptr<QumoSpeedTest> speed = services.make_speed_test(looper);
    EXPECT_NE(dynamic_cast<QumoSpeedTestImpl*>(speed.get()), nullptr);
    if (speed) speed->Stop();
  }
  looper->Stop();

  // Without ICMP the tool is left out, once, and the call goes on without it.
  std::shared_ptr<PingTool> ping = services.make_ping_tool();
  if (platform::IcmpSocket::Open()) {
    EXPECT_NE(dynamic_cast<PingToolImpl*>(ping.get()), nullptr);
  } else {
    EXPECT_EQ(ping, nullptr);
  }
  if (ping) ping->Stop();
}

TEST_F(RoomServicesTest, QosFiguresNoLinkProducesAreCut) {
  std::array<uint32_t, 12> figures{};
  figures.fill(0xFFFFFFFF);
  const QosNetworkReport cut = QumoQosAdapter::ToReport(figures);
  EXPECT_EQ(cut.encode_fps, QumoQosAdapter::kMaxFps);
  for (uint32_t rate : {cut.video_bitrate, cut.audio_bitrate, cut.video_media_rate,
                        cut.video_fec_rate, cut.video_resend_rate, cut.audio_media_rate,
                        cut.audio_fec_rate, cut.audio_resend_rate, cut.send_bitrate,
                        cut.encrypt_bitrate}) {
    EXPECT_EQ(rate, QumoQosAdapter::kMaxRateBps);
  }
  const std::array<uint32_t, 12> plain = {15, 0, 800000, 32000, 700000, 90000, 10000,
                                          30000, 2000, 0, 900000, 910000};
  const QosNetworkReport kept = QumoQosAdapter::ToReport(plain);
  EXPECT_EQ(kept.encode_fps, 15u);
  EXPECT_EQ(kept.video_bitrate, 800000u);
  EXPECT_EQ(kept.send_bitrate, 900000u);
  EXPECT_EQ(kept.encrypt_bitrate, 910000u);

  LogCapture log;
  auto listener = std::make_shared<RecordingQosListener>();
  const QumoQosSetup setup = SetupFor(listener);
  QumoQosAdapter adapter(setup);
  adapter.onNetworkStatus(250, 180, 3600000, 100, 1000, plain);
  EXPECT_TRUE(log.Contains("qos input loss 250 out of range, cut to 100"));
  EXPECT_TRUE(log.Contains("qos input big-stream loss 180 out of range, cut to 100"));
  EXPECT_TRUE(log.Contains("qos input rtt 3600000 out of range, cut to 60000"));
}

// A core built with the real controller, against the loopback service.
class RealServicesRoomTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<LoopbackRoomRig>(clock_);
    rig_->SetServicesHook([](QumoNetworkServices& services) {
      services.make_qos = MakeRoomServices().make_qos;
    });
    ASSERT_TRUE(rig_->Start());
    ASSERT_TRUE(rig_->Init());
  }
  void TearDown() override { rig_.reset(); }

  QumoNetwork& net() { return *rig_->network(); }

  FakeClock clock_;
  std::unique_ptr<LoopbackRoomRig> rig_;
};

TEST_F(RealServicesRoomTest, QosDecisionsReachTheListenerAndTheUpStream) {
  _QumoEncodeConfigParam big;
  big.br = 1200;
  big.fps = 15;
  big.width = 640;
  big.height = 360;
  big.codecMode = 0;
  net().FlushVideoEncodeConfig(2, big);
  // The local strategy decides on the heartbeat figures alone.
  net().SetVideoQuality(0, 2);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2});
  rig_->Settle();

  ACC_C2S_Rsp_HeartBeat reply;
  reply.uint32_expect_pkg = 100;
  reply.uint32_real_pkg = 70;
  rig_->access().SetHeartBeatReply(reply);
  const size_t before = rig_->listener()->Count("onVideoQosChange(");
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig_->Beat());
  EXPECT_GT(rig_->listener()->Count("onVideoQosChange("), before);

  // The latest decision for the big stream set its up stream's FEC.
  uint32_t decided_fec = 0;
  bool big_decided = false;
  for (const std::string& line : rig_->listener()->LinesStartingWith("onVideoQosChange(")) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(line.find('(') + 1)) {
      if (c == ',' || c == ')') {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    if (fields.size() == 10 && fields[6] == "2") {
      decided_fec = static_cast<uint32_t>(std::stoul(fields[2]));
      big_decided = true;
    }
  }
  ASSERT_TRUE(big_decided);
  uint32_t fec = 0xFFFFFFFF;
  ASSERT_TRUE(rig_->OnWork([&fec](QumoNetworkImpl& core) {
    if (auto stream = core.UpStream(2)) fec = stream->video_fec_ratio();
  }));
  EXPECT_EQ(fec, decided_fec);
}

TEST_F(RealServicesRoomTest, HeartBeatCarriesTheLiveStreams) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2});
  rig_->Settle();
  ASSERT_TRUE(rig_->Beat());
  const std::vector<LoopbackAccessServer::Request> beats =
      rig_->access().RequestsOf(kCmdHeartBeat);
  ASSERT_FALSE(beats.empty());
  const ACC_C2S_Req_HeartBeat& beat = beats.back().body.msg_heart_beat;
  ASSERT_EQ(beat.rpt_msg_video.size(), 1u);
  EXPECT_EQ(beat.rpt_msg_video[0].uint32_stream_type, 2u);
  // No encoder status: the software kind.
  EXPECT_EQ(beat.rpt_msg_video[0].msg_encode.uint32_enc_mode, 2u);

  // The server's audio statistics land in the status values.
  ACC_C2S_Rsp_HeartBeat reply;
  reply.uint32_expect_pkg = 100;
  reply.uint32_real_pkg = 90;
  reply.msg_audio_stat.expect = 50;
  reply.msg_audio_stat.real = 45;
  reply.msg_audio_stat.fec = 3;
  reply.msg_audio_stat.arq = 2;
  reply.msg_audio_stat.final_loss = 1;
  rig_->access().SetHeartBeatReply(reply);
  ASSERT_TRUE(rig_->Beat());
  auto status = [](int key) { return ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, key); };
  EXPECT_EQ(status(QumoNetworkImpl::kStatusAudioLost), 5);
  EXPECT_EQ(status(QumoNetworkImpl::kStatusAudioExpected), 50);
  EXPECT_EQ(status(QumoNetworkImpl::kStatusAudioFinalLoss), 1);
  EXPECT_EQ(status(QumoNetworkImpl::kStatusAudioFec), 3);
  EXPECT_EQ(status(QumoNetworkImpl::kStatusAudioArq), 2);
}

}  // namespace qumo_network_room_services_test
}  // namespace zomirel
