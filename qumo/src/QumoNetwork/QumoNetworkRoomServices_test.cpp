// The room core on its real services: the composition of MakeRoomServices,
// the real QoS controller steering a call against the loopback service, and
// the heartbeat's whole content.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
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
#include "tests/service/FakeSpeedTestAccessPoint.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/NetworkListenerRecorder.h"
#include "service/NetworkSimulator.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MessageLoopSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_room_services_test {

using test::FakeClock;
using test::LogCapture;
using test::LoopbackAccessServer;
using test::LoopbackRoomRig;
using test::RecordingQosListener;

constexpr uint32_t kCmdHeartBeat = 0x2003;
constexpr uint32_t kServerPush = 0x210E;
constexpr uint32_t kRoomNum = 4321;
constexpr uint32_t kLocation = 77;
constexpr auto kWait = std::chrono::seconds(10);

// True once `done` holds; false after kWait.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The FEC of each video decision for the big stream, in order.
std::vector<uint32_t> BigStreamFecs(const test::NetworkListenerRecorder& listener) {
  std::vector<uint32_t> fecs;
  for (const std::string& line : listener.LinesStartingWith("onVideoQosChange(")) {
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
      fecs.push_back(static_cast<uint32_t>(std::stoul(fields[2])));
    }
  }
  return fecs;
}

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
              services.make_transcoding && services.make_mix_template &&
              services.make_video_jitter_buffer);
  EXPECT_NE(dynamic_cast<ZoCRTCVideoJitterBuffer*>(services.make_video_jitter_buffer(77, 2).get()),
            nullptr);
  // Received audio and the heartbeat's round-trip time go to the process's
  // audio engine.
  EXPECT_EQ(services.audio_engine, audio::AudioEngine::GetInstance());
  // The process's music manager puts its players' tracks into that engine.
  EXPECT_EQ(audio::AudioBGMManager::GetInstance()->EngineTracks(),
            std::static_pointer_cast<audio::AudioBGMEngineTracks>(audio::AudioEngine::GetInstance()));
  ASSERT_TRUE(services.set_audio_rtt);
  services.set_audio_rtt(120);
  // Its statistics are there for the status reports to copy.
  ASSERT_TRUE(services.audio_statistics);
  EXPECT_NE(services.audio_statistics(), nullptr);
  // A QoS decision on audio sets the process's encoder: 100 % FEC is one
  // parity packet for every media packet.
  ASSERT_TRUE(services.set_audio_qos);
  AudioQosPara audio_qos;
  audio_qos.frame_len = 20;
  audio_qos.enc_bitrate = 51200;
  audio_qos.fec = 100;
  services.set_audio_qos(audio_qos);
  std::shared_ptr<audio::LocalAudioStream> local = audio::AudioEngine::GetInstance()->GetLocalStream();
  ASSERT_TRUE(test::SyncLoop(*local->message_looper()));
  ASSERT_NE(local->fec_encoder(), nullptr);
  EXPECT_EQ(local->fec_encoder()->fec_count(), local->fec_encoder()->media_count());
  audio_qos.fec = 0;
  services.set_audio_qos(audio_qos);
  ASSERT_TRUE(test::SyncLoop(*local->message_looper()));
  EXPECT_EQ(local->fec_encoder(), nullptr);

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
  // A 1200 kbit/s 640x360 big stream, decided by the local strategy on the
  // heartbeat figures alone.
  void LocalStrategyFor(uint32_t fps) {
    _QumoEncodeConfigParam big;
    big.br = 1200;
    big.fps = fps;
    big.width = 640;
    big.height = 360;
    big.codecMode = 0;
    net().FlushVideoEncodeConfig(2, big);
    net().SetVideoQuality(0, 2);
  }

  FakeClock clock_;
  std::unique_ptr<LoopbackRoomRig> rig_;
};

TEST_F(RealServicesRoomTest, QosDecisionsReachTheListenerAndTheUpStream) {
  LocalStrategyFor(15);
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
  const std::vector<uint32_t> fecs = BigStreamFecs(*rig_->listener());
  ASSERT_FALSE(fecs.empty());
  const uint32_t decided_fec = fecs.back();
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

// The service measures the sender's up path as a media server does, and the
// real controller answers what it measures.
TEST_F(RealServicesRoomTest, AMeasuredUpPathLossTurnsTheRealControllersFecUp) {
  LocalStrategyFor(25);
  test::NetworkSimulatorConfig up, down;
  // Loss the controller answers with parity whatever the windows it sees.
  up.loss = 0.30;
  up.seed = 31;
  down.seed = 2031;
  rig_->access().relay().SetPaths(up, down);
  rig_->access().SetMeasuredHeartBeat(true);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  net().AddUpStream({1, 2});
  rig_->Settle();

  // Eight seconds of a 25 frames a second call, two audio packets a frame.
  std::shared_ptr<QumoNetworkImpl> core = net().impl();
  std::vector<int64_t> up_losses;
  for (uint32_t i = 0; i < 200; ++i) {
    ZoSVideoFrame frame;
    frame.streamType = 2;
    frame.frameKind = 1;
    frame.frameType = i % 50 == 0 ? 0 : 1;
    frame.gopIndex = i / 50;
    frame.gopFrameIndex = i % 50;
    frame.refFrameIndex = i % 50 == 0 ? 0 : i % 50 - 1;
    frame.pts = 1000 + 40 * i;
    const std::string bytes(i % 50 == 0 ? 12000 : 3000, static_cast<char>('a' + i % 26));
    frame.data = ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    net().pushVideo(frame);
    for (uint32_t k = 0; k < 2; ++k) {
      EncodedAudioPacket audio;
      audio.sequence_number = static_cast<uint16_t>(2 * i + k);
      audio.timestamp = 20 * (2 * i + k);
      const std::string payload(120, 'p');
      audio.payload =
          ZoCopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      core->onAudioEnc(audio);
    }
    rig_->AdvanceMs(40, 20);
    if (i % 25 == 24) {
      up_losses.push_back(ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, 12003));
    }
  }
  ASSERT_TRUE(rig_->Beat());

  // The service saw about 30 % of the sender's packets lost...
  const test::LoopbackMediaRelay::UpCount seen = rig_->access().relay().UpCountOf(
      rig_->access().RequestsOf(0x2001).at(0).head.req_head.uint64_tinyid);
  // About a thousand were sent; a loaded machine may let the sender skip
  // frames it found stale.
  ASSERT_GT(seen.expected, 300u) << "relay received " << rig_->access().relay().stats().received
                                 << ", refused " << rig_->access().relay().stats().refused
                                 << ", entries " << rig_->access().RequestsOf(0x2001).size();
  const double lost = 1.0 - static_cast<double>(seen.received) / static_cast<double>(seen.expected);
  EXPECT_NEAR(lost, 0.30, 0.06) << seen.received << " of " << seen.expected << ", " << seen.bytes;
  // ...the core took the heartbeat's measure of it, window by window...
  std::sort(up_losses.begin(), up_losses.end());
  const int64_t median_up_loss = up_losses[up_losses.size() / 2];
  EXPECT_GE(median_up_loss, 18);
  EXPECT_LE(median_up_loss, 42);
  // ...and the controller protected the big stream with parity.
  const std::vector<uint32_t> fecs = BigStreamFecs(*rig_->listener());
  ASSERT_FALSE(fecs.empty());
  EXPECT_GT(*std::max_element(fecs.begin(), fecs.end()), 0u);
}

// The facade as an application builds it: every side service is the one
// MakeRoomServices makes, configured from the service configuration, which
// names the loopback service, an HTTPS endpoint for the speed test and cloud
// mixing (with its certificate authority) and a loopback ping target.
class ApplicationRoomTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(https_.Start(home_.root()));
    ASSERT_TRUE(access_point_.Open());
    https_.Route("/speed", [this](const test::FakeHttpsRequest& r) {
      test::FakeHttpsResponse out;
      out.body = r.body.find("1003") != std::string::npos ? AccessList() : "{}";
      return out;
    });
    https_.Route("/v3/liveinterface/set_live_mix_transcoding", [](const test::FakeHttpsRequest&) {
      test::FakeHttpsResponse out;
      out.body = R"({"code":0,"message":"ok"})";
      return out;
    });
    LoopbackRoomRig::Options options;
    options.extra_config = R"("speedtest": {"url": ")" + https_.Url("/speed") +
                           R"("}, "mix": {"production_url": ")" + https_.Url("/v3/liveinterface/") +
                           R"(", "test_url": ")" + https_.Url("/v3/liveinterface/") +
                           R"("}, "https": {"ca_file": ")" + https_.ca_file() + R"("})";
    rig_ = std::make_unique<LoopbackRoomRig>(clock_, options);
    rig_->SetServicesHook([this](QumoNetworkServices& services) {
      QumoNetworkServices real = MakeRoomServices();
      services.make_qos = real.make_qos;
      // The tool is kept so that the rig's steps wait for its looper and
      // for the replies to its echoes.
      services.make_ping_tool = [this, make = real.make_ping_tool]() -> std::shared_ptr<PingTool> {
        std::shared_ptr<PingTool> tool = make();
        ping_tool_ = std::dynamic_pointer_cast<PingToolImpl>(tool);
        return tool;
      };
      services.make_speed_test = real.make_speed_test;
      services.make_transcoding = real.make_transcoding;
      services.make_mix_template = real.make_mix_template;
    });
    ASSERT_TRUE(rig_->Start());
    rig_->AddQuietPart([this](test::QuietWait::Round& round) {
      std::shared_ptr<PingToolImpl> tool = ping_tool_.lock();
      if (!tool) return;
      round.Looper("ping tool", tool->looper());
      round.Count("ping echoes", 0, tool->EchoesAwaited() > 0);
    });
    // Pings go to the loopback target only, on a server push, three 100 ms
    // apart; the gateway (off this machine) is never pinged.
    AccIpRsp list;
    list.bytes_sig = test::LoopbackSignalingService::kAccessSignature;
    list.rpt_servers = {rig_->access().Announced()};
    list.msg_ping_policy.uint32_policy = 2;
    list.msg_ping_policy.rpt_targets = {"127.0.0.1"};
    list.msg_ping_policy.uint32_param3 = 64;
    list.msg_ping_policy.uint32_param4 = 100;
    list.msg_ping_policy.uint32_param5 = 3;
    rig_->info().SetListReply(list);
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kRoomNum;
    reply.uint32_locationid = kLocation;
    rig_->access().SetEnterRoomReply(reply);
    ASSERT_TRUE(rig_->Init());
    pusher_ = std::make_unique<test::LoopbackRoomPusher>(rig_->access(), kRoomNum, kLocation);
  }
  void TearDown() override {
    pusher_.reset();
    rig_.reset();
    https_.Stop();
  }

  std::string AccessList() const {
    return R"({"RspHead":{"Cmd":1004,"SeqNo":1,"ActionStatus":"OK","ErrorInfo":"","ErrorCode":0},)"
           R"("RspBody":{"TinyId":81985529216486895,"PacketNum":3,"Interval":5,"Timeout":400,)"
           R"("PacketLen":120,"AccessList":[{"SpeedTestKey":"key1","Ip":"127.0.0.1","Port":)" +
           std::to_string(access_point_.port()) + R"(,"Type":1}]}})";
  }

  QumoNetwork& net() { return *rig_->network(); }

  FakeClock clock_;
  LogCapture log_;
  test::FakeHttpsServer https_;
  test::FakeSpeedTestAccessPoint access_point_;
  std::unique_ptr<LoopbackRoomRig> rig_;
  std::unique_ptr<test::LoopbackRoomPusher> pusher_;
  std::weak_ptr<PingToolImpl> ping_tool_;
};

TEST_F(ApplicationRoomTest, EachRealServiceAnswersThroughTheCore) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  // The controller of the room is the real one: the rig's fake was never made.
  EXPECT_TRUE(rig_->qos().empty());

  // A mix request leaves through the cloud-transcoding client.
  QumoTranscodingConfigInternal mix;
  mix.appId = 77;
  mix.bizId = 55;
  mix.videoWidth = 640;
  mix.videoHeight = 360;
  QumoMixUserInternal user;
  user.userId = LoopbackRoomRig::kUserId;
  user.width = 320;
  user.height = 180;
  mix.mixUsers = {user};
  net().setMixTranscodingConfig(&mix);
  ASSERT_TRUE(rig_->listener()->WaitFor("onTranscodingUpdated(", 1, kWait));
  EXPECT_EQ(rig_->listener()->LinesStartingWith("onTranscodingUpdated(").back().rfind(
                "onTranscodingUpdated(0,", 0),
            0u);
  bool mixed = false;
  for (const test::FakeHttpsRequest& r : https_.Requests()) {
    mixed = mixed || r.path == "/v3/liveinterface/set_live_mix_transcoding";
  }
  EXPECT_TRUE(mixed);

  // A speed test runs against the loopback access point the endpoint names.
  net().StartSpeedTest(LoopbackRoomRig::kAppId, LoopbackRoomRig::kUserId,
                       LoopbackRoomRig::kUserSig, rig_->listener());
  // The endpoint's answer comes in real time; only then does the test's
  // clock pace the probes.
  ASSERT_TRUE(WaitUntil([this] { return log_.Contains("start upload"); }));
  for (int step = 0; step < 200 && rig_->listener()->Count("onNetworkTestCallback(") == 0;
       ++step) {
    // Probes and their answers travel in real time; the test's clock moves
    // only once every probe sent has had its answer.
    ASSERT_TRUE(WaitUntil([this] { return access_point_.Answered() == access_point_.Probes().size(); }));
    rig_->AdvanceMs(10, 10);
  }
  ASSERT_EQ(rig_->listener()->Count("onNetworkTestCallback("), 1u);
  EXPECT_EQ(rig_->listener()->LinesStartingWith("onNetworkTestCallback(").back().rfind(
                "onNetworkTestCallback(127.0.0.1,", 0),
            0u);
  EXPECT_FALSE(access_point_.Probes().empty());

  // A server push starts the ping tool on the loopback target.
  if (!platform::IcmpSocket::Open()) GTEST_SKIP() << "no ICMP socket may be opened here";
  ASSERT_TRUE(pusher_->Push(kServerPush, 301, ACC_S2C_Req()));
  ASSERT_TRUE(WaitUntil([this] { return log_.Contains("start push ping"); }));
  // The tool paces its echoes and its report by the test's clock on a thread
  // of its own; each step waits for that thread and for every echo's reply.
  for (int step = 0; step < 100 && !log_.Contains("PingResult:( ping dest:127.0.0.1"); ++step) {
    rig_->AdvanceMs(100, 100);
  }
  ASSERT_TRUE(log_.Contains("PingResult:( ping dest:127.0.0.1")) << "no ping result";
  // Every echo of the loopback target came back.
  EXPECT_TRUE(log_.Contains(" loss:0)"));
}

}  // namespace qumo_network_room_services_test
}  // namespace zomirel
