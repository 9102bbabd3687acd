// Encode configuration and QoS decisions of the room core against the
// loopback service: ChangeAbility requests and QoS pushes over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "basic/module/ZoCStatusStore.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_impl_encode_test {

using test::LoopbackRoomPusher;
using test::LoopbackRoomRig;

// The command number by which the loopback service files ChangeAbility requests; Abilities()
// filters the recorded requests on it.
constexpr uint32_t kChangeAbility = 0x2007;

// Keeps the targets the core gives its QoS controller.
class TargetRecordingQos : public QumoQosControl {
 public:
  // The overrides with empty bodies only satisfy the interface. Frame rate, bit rate, resolution
  // and RPS are recorded, each overwriting the value before it, so a test sees the last target and
  // not the history.
  void SetStatusId(const std::string&) override {}
  void setEstimateMode(bool) override {}
  void setTargetFps(uint32_t fps) override { Set(&fps_, fps); }
  void setTargetBitrate(uint32_t bps) override { Set(&bitrate_, bps); }
  void setAudioEncBitrate(uint32_t, uint32_t) override {}
  void onMemberSizeChanged(uint32_t) override {}
  void SetStrategyValue9(uint32_t) override {}
  void SetStrategyValue10(uint32_t) override {}
  void onNetworkStatus(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t,
                       const std::array<uint32_t, 12>&) override {}
  // Both sides share one word, width in the upper 16 bits and height in the lower, so a check can
  // never pair the width of one call with the height of another. 640x368 becomes 640 * 65536 + 368
  // = 41943408. Each side must stay below 65536.
  void setTargetResolution(uint32_t w, uint32_t h) override { Set(&size_, (w << 16) | h); }
  void onRpsChanged(bool enabled) override { Set(&rps_, enabled ? 1 : 0); }

  uint32_t fps() { return Get(fps_); }
  uint32_t bitrate() { return Get(bitrate_); }
  uint32_t size() { return Get(size_); }

 private:
  // The core sets targets from its own work while the test body reads them from the test thread,
  // so both directions go through the mutex.
  void Set(uint32_t* field, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    *field = value;
  }
  uint32_t Get(const uint32_t& field) {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  std::mutex mutex_;
  uint32_t fps_ = 0;
  uint32_t bitrate_ = 0;
  uint32_t size_ = 0;
  uint32_t rps_ = 0;
};

// Rates are in kbit/s of 1024 bits: 800 here turns up as 819200 where the core works in bit/s. The
// default codec_mode of 2 is the one with which the RPS tests see RPS switched on; 1 keeps it off.
_QumoEncodeConfigParam Config(uint32_t br, uint32_t min_br, uint32_t codec_mode = 2) {
  _QumoEncodeConfigParam c;
  c.br = br;
  c.fps = 20;
  c.width = 1280;
  c.height = 720;
  c.codecMode = codec_mode;
  c.minBr = min_br;
  return c;
}

class EncodeConfigTest : public test::PushedRoomTest {
 protected:
  // Whatever setup the core asks for, it receives the fixture's one recorder. A controller created
  // anew for a later entry therefore writes into the same fields the test reads through qos_.
  void ConfigureServices(QumoNetworkServices& services) override {
    services.make_qos = [this](const QumoQosSetup&) { return qos_; };
  }
  bool Enter(uint32_t performance_mode = 0) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.performance_mode = performance_mode;
    return rig_->EnterRoomAndWait(params);
  }
  bool Work(std::function<void(QumoNetworkImpl&)> body) { return rig_->OnWork(std::move(body)); }
  // Counts distinct sequence numbers and not records, so a request that is sent again under its
  // old number still counts once.
  size_t Abilities() {
    std::set<uint32_t> seqs;
    for (const auto& r : rig_->access().RequestsOf(kChangeAbility)) seqs.insert(r.seq());
    return seqs.size();
  }
  // Returns an empty string when no line has the prefix, which makes a comparison fail readably
  // instead of calling back() on an empty vector.
  std::string LastLine(const std::string& prefix) {
    auto lines = rig_->listener()->LinesStartingWith(prefix);
    return lines.empty() ? "" : lines.back();
  }
  // Reads a status value kept per stream type: the key handed to the store combines the status
  // number with the type. Values that belong to no stream, such as 15001 and 15007, are read by
  // the bare number instead.
  static int64_t Status(int32_t key, uint32_t type) {
    return ZoCStatusStore::GetInstance().GetIntValue(QumoNetworkImpl::kStatusId,
                                                     ZoCStatusStore::MakeKey(key, type));
  }

  // One server decision of 600 kbit/s at 20 % FEC with 100000 bit/s of
  // retransmission for a big up stream: the listener always sees it as the
  // server made it; the up stream gets `up_fec` and `up_resend_limit`, and
  // status 15005 the FEC the up stream got.
  void ExpectBigUpStreamGets(uint32_t up_fec, uint32_t up_resend_limit) {
    // The caller must have entered the room already. An ASSERT that fails here leaves only this
    // helper and not the test that called it, so a caller should place nothing after the call that
    // depends on its success. The configuration has a floor of 0, which keeps the decision from
    // being raised.
    ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
      core.FlushVideoEncodeConfig(2, Config(800, 0));
      core.AddUpStream({2});
    }));
    // The stream is polled for and not expected at once, because AddUpStream may finish after the
    // body that called it has returned.
    ASSERT_TRUE(WaitUntil([this] {
      bool up = false;
      Work([&up](QumoNetworkImpl& core) { up = core.UpStream(2) != nullptr; });
      return up;
    }));
    ACC_S2C_Req_QoS_Push push;
    QosPushVideo video;
    video.uint32_stream_type = 2;
    // 600 * 1024 is 614400 bit/s on the wire; the listener line below shows it divided by 1024
    // again, as 600.
    video.uint32_bitrate = 600 * 1024;
    video.uint32_fps = 15;
    video.uint32_fec = 20;
    video.uint32_arq_max_bitrate = 100000;
    video.uint32_rps = 1;
    push.rpt_msg_video_qos = {video};
    ASSERT_TRUE(pusher_->PushQos(1, push));
    // In the line expected next, the sixth figure is the pushed rate with its FEC share on top, in
    // kbit/s: 600 plus 20 % is 720. It happens to equal the configured height of 720 further on.
    ASSERT_TRUE(rig_->listener()->WaitFor("onVideoQosChange(", 1, kWait));
    EXPECT_EQ(LastLine("onVideoQosChange("),
              "onVideoQosChange(15,600,20,100000,0,720,2,1280,720,0)");
    // The stream is examined in a Work body, on the thread where the core handles it. The ASSERT
    // inside ends only the lambda, and a null stream is caught there before it is dereferenced.
    ASSERT_TRUE(Work([up_fec, up_resend_limit](QumoNetworkImpl& core) {
      std::shared_ptr<QumoUpStream> up = core.UpStream(2);
      ASSERT_NE(up, nullptr);
      EXPECT_EQ(up->video_fec_ratio(), up_fec);
      EXPECT_EQ(up->sender()->video_resend_limit(), up_resend_limit);
    }));
    EXPECT_EQ(Status(15002, 2), 600);
    EXPECT_EQ(Status(15005, 2), static_cast<int64_t>(up_fec));
  }

  std::shared_ptr<TargetRecordingQos> qos_ = std::make_shared<TargetRecordingQos>();
};

// Of three flushes only the first takes effect. The second is identical and the third differs in
// nothing but setByAPI, which is not enough to count as a change, so one log line results and the
// stored flag stays false. A changed rate does go through and brings its flag along.
TEST_F(EncodeConfigTest, FlushesAreDeduplicatedAndAFloorAboveTheTargetIsDropped) {
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    core.FlushVideoEncodeConfig(2, Config(800, 300));
    core.FlushVideoEncodeConfig(2, Config(800, 300));
    _QumoEncodeConfigParam api = Config(800, 300);
    api.setByAPI = true;
    core.FlushVideoEncodeConfig(2, api);
  }));
  EXPECT_EQ(log_.Matching("QumoNetwork: set video encode config:stream:2").size(), 1u);
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    EXPECT_FALSE(core.encode_table().at(2).config.setByAPI);
    // The floor of 900 lies above the target of 700. The floor gives way and is stored as 0, while
    // the target stays at 700.
    _QumoEncodeConfigParam api = Config(700, 900);
    api.setByAPI = true;
    core.FlushVideoEncodeConfig(2, api);
  }));
  // A second Work body queues behind the flush, so anything the flush itself left to do has had
  // its turn before the table is read.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    const _QumoEncodeConfigParam& stored = core.encode_table().at(2).config;
    EXPECT_EQ(stored.minBr, 0u);
    EXPECT_EQ(stored.br, 700u);
    EXPECT_TRUE(stored.setByAPI);
  }));
}

// The four cases together show the rule: RPS is on when the codec mode is 2 and either the server
// controls the QoS or the quality is 2. Case {0, 3, 2} fails on the quality, and {1, 2, 1} fails
// on the codec mode although both other conditions hold.
TEST_F(EncodeConfigTest, BigStreamRpsRule) {
  ASSERT_TRUE(Enter());
  struct Case {
    uint32_t qos_control;
    uint32_t quality;
    uint32_t codec_mode;
    const char* expected;
  };
  // The quality changes first, then the big stream's configuration.
  for (const Case& c : {Case{1, 3, 2, "onVideoConfigChanged(2,1)"},
                        Case{0, 3, 2, "onVideoConfigChanged(2,0)"},
                        Case{0, 2, 2, "onVideoConfigChanged(2,1)"},
                        Case{1, 2, 1, "onVideoConfigChanged(2,0)"}}) {
    ASSERT_TRUE(Work([c](QumoNetworkImpl& core) {
      core.FlushVideoEncodeConfig(2, Config(800, 0, c.codec_mode));
      core.SetVideoQuality(c.qos_control, c.quality);
      core.EnableRps(2);
    }));
    // Only the last line is compared, since the flush and the quality change may each report on
    // their own before EnableRps does. The status checked below it is 103 for the first case,
    // quality 3 plus 100, and plain 2 for the third.
    EXPECT_EQ(LastLine("onVideoConfigChanged("), c.expected)
        << c.qos_control << " " << c.quality << " " << c.codec_mode;
    // The scene code: quality, plus 100 under the server's control.
    EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue(QumoNetworkImpl::kStatusId, 15001),
              c.quality + (c.qos_control != 0 ? 100 : 0));
  }
}

// Nothing is configured and nothing is sent, so the frame rate and size fall back to defaults
// while the bit rate stays 0.
TEST_F(EncodeConfigTest, TargetsDefaultTo15FpsAt640x368) {
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.UpdateQosTargets(); }));
  EXPECT_EQ(qos_->fps(), 15u);
  EXPECT_EQ(qos_->size(), (640u << 16) | 368u);
  EXPECT_EQ(qos_->bitrate(), 0u);
}

TEST_F(EncodeConfigTest, ChangeAbilityIsDebouncedAndWaitsForTheRoom) {
  // Before the room: the request waits for the entry.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.RequestChangeAbility(); }));
  // This outlasts the 500 ms debounce on purpose: the delay has run out, yet the request must
  // still be pending because there is no room to announce it in.
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { EXPECT_TRUE(core.ability_pending()); }));
  ASSERT_TRUE(Enter());
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(WaitUntil([this] { return Abilities() == 1; }));

  // Three calls 100 ms apart: one request, 500 ms after the last.
  for (int i = 0; i < 3; ++i) {
    // The calls fall at 0, 100 and 200 ms and the loop ends at 300 ms. If each call restarts the
    // delay, the request is due at 700 ms; a delay counted from the first call would already end
    // at 500 ms.
    ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.RequestChangeAbility(); }));
    rig_->AdvanceMs(100, 100);
  }
  // This brings the clock to 600 ms, past the point where a delay that is not restarted would have
  // fired but 100 ms short of the real one.
  rig_->AdvanceMs(300, 100);
  // An empty body serves as a barrier: once it has run, the work queued before it is done, so a
  // count that has not grown really means that nothing was sent.
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(Abilities(), 1u);
  rig_->AdvanceMs(100, 100);
  ASSERT_TRUE(WaitUntil([this] { return Abilities() == 2; }));

  // Without a big up stream every SpeciV says 0xFFFFFFFF; no audio maximum
  // is announced as 51200.
  const Ability ability =
      rig_->access().RequestsOf(kChangeAbility).back().body.msg_change_ability.msg_ability;
  ASSERT_EQ(ability.rpt_msg_alimit.size(), 1u);
  EXPECT_EQ(ability.rpt_msg_alimit[0].bits, 51200u);
  EXPECT_EQ(ability.msg_speci.qos_type, 300u);
}

TEST_F(EncodeConfigTest, AddingOrRemovingAnUpStreamRetargetsAndAnnouncesIt) {
  ASSERT_TRUE(Enter());
  // The flush inside the room is itself an announcement, the first of the three this test counts.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.FlushVideoEncodeConfig(2, Config(800, 0)); }));
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(WaitUntil([this] { return Abilities() == 1; }));
  // A configured type without an up stream has no target yet.
  EXPECT_EQ(qos_->bitrate(), 0u);

  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.AddUpStream({2, 1}); }));
  // The new stream is looked up in a body of its own, behind whatever AddUpStream queued. The
  // resend limit expected is 819200 * 3 / 10 = 245760 bit/s.
  ASSERT_TRUE(Work([this](QumoNetworkImpl& core) {
    std::shared_ptr<QumoUpStream> big = core.UpStream(2);
    ASSERT_NE(big, nullptr);
    // Resends get 0.3 of the configured 800 kbit/s until the first decision.
    EXPECT_EQ(big->sender()->video_resend_limit(), 800u * 1024u * 3u / 10u);
    EXPECT_EQ(qos_->bitrate(), 800u * 1024u);
  }));
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(WaitUntil([this] { return Abilities() == 2; }));

  // With the stream gone the target must return to 0 even though the configuration for type 2 is
  // still stored.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.RemoveUpStream(2); }));
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(qos_->bitrate(), 0u);
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(WaitUntil([this] { return Abilities() == 3; }));
  // Removing what is not there announces nothing.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) { core.RemoveUpStream(2); }));
  rig_->AdvanceMs(600, 100);
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(Abilities(), 3u);
}

// The ability is built directly on the core without entering a room, so it depends only on the
// stored configurations and the audio settings.
TEST_F(EncodeConfigTest, AbilityListsConfiguredStreamsWithUnknownBitsWithoutABigUpStream) {
  Ability ability;
  ASSERT_TRUE(Work([&ability](QumoNetworkImpl& core) {
    _QumoEncodeConfigParam big = Config(800, 200);
    big.setByAPI = true;
    core.FlushVideoEncodeConfig(2, big);
    core.FlushVideoEncodeConfig(3, Config(200, 0, 1));
    QumoAudioEncodeConfig audio;
    audio.br_max = 64000;
    core.SetAudioEncodeConfig(audio);
    core.BuildAbility(&ability);
  }));
  // The small stream has no up stream; the big one was set by the API.
  ASSERT_EQ(ability.msg_speci.rpt_msg_speciv.size(), 1u);
  const SpeciV& v = ability.msg_speci.rpt_msg_speciv[0];
  EXPECT_EQ(v.type, 2u);
  EXPECT_EQ(v.bits, 0xFFFFFFFFu);
  // The floor is announced in bit/s: 200 kbit/s becomes 204800. The audio maximum is given in
  // bit/s from the start, so its 64000 passes through unscaled.
  EXPECT_EQ(v.minBits, 200u * 1024u);
  EXPECT_EQ(ability.rpt_msg_alimit[0].bits, 64000u);
  EXPECT_EQ(ability.rpt_msg_alimit[0].codec, 3u);
  EXPECT_EQ(ability.rpt_msg_alimit[0].interval, 20u);
  EXPECT_EQ(ability.rpt_msg_alimit[0].sample, 48000u);
  EXPECT_EQ(ability.msg_speci.msg_specia.interval, 20u);
  EXPECT_EQ(ability.msg_speci.msg_specia.bits, 64000u);
  EXPECT_EQ(ability.msg_vlimit.rps, 1u);
  EXPECT_EQ(ability.msg_vlimit.enc, 3u);
  EXPECT_EQ(ability.msg_speci.msg_specia.codec, 3u);
  EXPECT_EQ(ability.msg_speci.scene, 1u);
}

// A push with figures no link produces: a zero video rate is refused; rates,
// FEC and frame rates beyond any sane bound are cut; each with a log line.
TEST_F(EncodeConfigTest, ServerQosPushOutOfRangeIsRefusedOrCut) {
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    core.FlushVideoEncodeConfig(2, Config(800, 0));
    core.AddUpStream({1});
  }));
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));

  ACC_S2C_Req_QoS_Push push;
  // The bit rate is left out on purpose, and the other fields are plausible, so that the missing
  // rate is the reason for the refusal.
  QosPushVideo zero;
  zero.uint32_stream_type = 2;
  zero.uint32_fps = 15;
  zero.uint32_rps = 1;
  push.rpt_msg_video_qos = {zero};
  ASSERT_TRUE(pusher_->PushQos(1, push));
  // The log line shows that the push arrived. The barrier after it lets the handling finish, and
  // only then does a count of 0 prove that the listener was not told.
  ASSERT_TRUE(WaitUntil([this] { return log_.Contains("recv qos push type[2] bitrate 0, refused"); }));
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(rig_->listener()->Count("onVideoQosChange("), 0u);

  QosPushVideo huge = zero;
  huge.uint32_bitrate = 0xFFFFFFFF;
  huge.uint32_fec = 5000;
  huge.uint32_fps = 100000;
  huge.uint32_arq_max_bitrate = 0xFFFFFFFF;
  push.rpt_msg_video_qos = {huge};
  push.msg_audio_qos.uint32_bitrate = 0xFFFFFFFF;
  push.msg_audio_qos.uint32_frame_len = 20;
  push.msg_audio_qos.uint32_fec = 1000;
  ASSERT_TRUE(pusher_->PushQos(2, push));
  // Since the refused push produced no line, the first one belongs to this push. The sixth figure
  // expected is the cut rate plus its cut FEC: 12288 kbit/s plus 200 % is 36864.
  ASSERT_TRUE(rig_->listener()->WaitFor("onVideoQosChange(", 1, kWait));
  // 12 Mbit/s at 200 % FEC and 120 frames a second at most.
  EXPECT_EQ(LastLine("onVideoQosChange("),
            "onVideoQosChange(120,12288,200,12582912,0,36864,2,1280,720,0)");
  // Audio rates are reported in bit/s, unlike the video rate, so the cut maximum appears as
  // 512000.
  EXPECT_EQ(LastLine("onAudioQosChange("), "onAudioQosChange(20,512000,200,0,0)");
  for (const char* line : {"type[2] bitrate 4294967295 out of range, cut to 12582912",
                           "type[2] fec 5000 out of range, cut to 200",
                           "type[2] fps 100000 out of range, cut to 120",
                           "type[1] bitrate 4294967295 out of range, cut to 512000",
                           "type[1] fec 1000 out of range, cut to 200"}) {
    EXPECT_TRUE(log_.Contains(line)) << line;
  }
}

TEST_F(EncodeConfigTest, ServerQosPushIsAppliedRaisedToTheFloorAndPublished) {
  ASSERT_TRUE(Enter());
  // The core's status values are kept only while it sends something.
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    // The floor of 500 kbit/s, or 512000 bit/s, is above all that the first push grants, FEC and
    // retransmission included.
    core.FlushVideoEncodeConfig(2, Config(800, 500));
    core.AddUpStream({1});
  }));
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));

  ACC_S2C_Req_QoS_Push push;
  push.msg_audio_qos.uint32_bitrate = 32768;
  push.msg_audio_qos.uint32_frame_len = 20;
  push.msg_audio_qos.uint32_fec = 10;
  QosPushVideo video;
  video.uint32_stream_type = 2;
  video.uint32_bitrate = 300 * 1024;
  video.uint32_fps = 15;
  video.uint32_fec = 20;
  video.uint32_arq_max_bitrate = 100000;
  video.uint32_rps = 1;
  QosPushVideo unknown = video;
  // Type 7 has no configuration and stands ahead of the valid entry, which shows that an unknown
  // type is skipped without giving up the rest of the push.
  unknown.uint32_stream_type = 7;
  push.rpt_msg_video_qos = {unknown, video};
  ASSERT_TRUE(pusher_->PushQos(1, push));
  // The floor of 512000 bit/s uses up the whole 468640, so FEC and retransmission both drop to 0.
  // The sixth figure still describes the decision as pushed: 300 plus 20 % is 360.
  ASSERT_TRUE(rig_->listener()->WaitFor("onVideoQosChange(", 1, kWait));
  // 300 kbit/s at 20 % FEC plus 100000 of retransmission: 468640 in all,
  // of which 500 kbit/s is the floor.
  EXPECT_EQ(LastLine("onVideoQosChange("),
            "onVideoQosChange(15,500,0,0,0,360,2,1280,720,0)");
  EXPECT_EQ(LastLine("onAudioQosChange("), "onAudioQosChange(20,32768,10,0,0)");
  // The same decision reaches the local audio encoder.
  const std::vector<AudioQosPara> to_encoder = rig_->audio_qos();
  ASSERT_EQ(to_encoder.size(), 1u);
  EXPECT_EQ(to_encoder[0].frame_len, 20u);
  EXPECT_EQ(to_encoder[0].enc_bitrate, 32768u);
  EXPECT_EQ(to_encoder[0].fec, 10u);
  EXPECT_TRUE(log_.Contains("recv qos push type[7], but have not set video encode info"));
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(Status(15002, 2), 500);
  EXPECT_EQ(Status(15005, 2), 0);
  EXPECT_EQ(Status(15009, 2), 1);
  EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue(QumoNetworkImpl::kStatusId, 15007), 32768);

  // A higher decision above the floor is kept with its FEC; the previous FEC
  // is published beside it.
  video.uint32_bitrate = 600 * 1024;
  video.uint32_arq_max_bitrate = 0;
  push.rpt_msg_video_qos = {video};
  ASSERT_TRUE(pusher_->PushQos(2, push));
  ASSERT_TRUE(rig_->listener()->WaitFor("onVideoQosChange(", 2, kWait));
  EXPECT_EQ(LastLine("onVideoQosChange("), "onVideoQosChange(15,600,20,0,0,720,2,1280,720,0)");
  ASSERT_TRUE(Work([](QumoNetworkImpl&) {}));
  EXPECT_EQ(Status(15009, 2), 1);
  // The previous FEC is the 0 left by the raise to the floor and not the 20 the server had asked
  // for in its first push.
  EXPECT_EQ(Status(15010, 2), 0);
  EXPECT_EQ(Status(15005, 2), 20);
}

TEST_F(EncodeConfigTest, WithoutPerformanceModeTheUpStreamGetsTheDecisionAsMade) {
  ASSERT_TRUE(Enter(0));
  ExpectBigUpStreamGets(20, 100000);
}

TEST_F(EncodeConfigTest, PerformanceModeFoldsTheFecShareIntoTheRetransmissionBudget) {
  // 20 % of 614400 bit/s is 122880, added to the 100000 already allowed.
  ASSERT_TRUE(Enter(1));
  ExpectBigUpStreamGets(0, 222880);
}

// The listener first reports RPS on under local control, so the later change to off can only come
// from the push.
TEST_F(EncodeConfigTest, WithLocalQosControlAPushOnlyChangesTheRpsMode) {
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    core.FlushVideoEncodeConfig(2, Config(800, 0));
    core.SetVideoQuality(0, 2);
  }));
  ASSERT_EQ(LastLine("onVideoConfigChanged("), "onVideoConfigChanged(2,1)");
  ACC_S2C_Req_QoS_Push push;
  push.msg_audio_qos.uint32_bitrate = 32768;
  push.msg_audio_qos.uint32_frame_len = 20;
  QosPushVideo video;
  video.uint32_stream_type = 2;
  // The rate is not zero, so the push is not refused as empty; it is local control that keeps its
  // rate from the listener.
  video.uint32_bitrate = 300 * 1024;
  video.uint32_rps = 0;
  push.rpt_msg_video_qos = {video};
  ASSERT_TRUE(pusher_->PushQos(1, push));
  ASSERT_TRUE(WaitUntil([this] { return LastLine("onVideoConfigChanged(") == "onVideoConfigChanged(2,0)"; }));
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    EXPECT_EQ(core.encode_table().at(2).serverRpsMode, 0u);
    EXPECT_FALSE(core.rps_enabled());
  }));
  EXPECT_EQ(rig_->listener()->Count("onVideoQosChange("), 0u);
  EXPECT_EQ(rig_->listener()->Count("onAudioQosChange("), 0u);
}

// The handler is called directly on the core because the room was never entered. The second call
// has no payload at all and must end with a log line as well.
TEST_F(EncodeConfigTest, QosPushBeforeTheTokenIsDropped) {
  ASSERT_TRUE(Work([](QumoNetworkImpl& core) {
    core.FlushVideoEncodeConfig(2, Config(800, 0));
    ACC_S2C_Req_QoS_Push push;
    QosPushVideo video;
    video.uint32_stream_type = 2;
    video.uint32_bitrate = 1024;
    push.rpt_msg_video_qos = {video};
    core.onReceiveQosPush(0, "OK", &push);
    core.onReceiveQosPush(0, "OK", nullptr);
  }));
  EXPECT_TRUE(log_.Contains("recv qos push, but statu["));
  EXPECT_TRUE(log_.Contains("recv qos push para null"));
  EXPECT_EQ(rig_->listener()->Count("onVideoQosChange("), 0u);
}

}  // namespace
}  // namespace zomirel
