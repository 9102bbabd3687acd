// The core's decisions that no reply of the service reaches on its own: how
// each signaling error is classified, how an entry result is reported, and
// that replies in the wrong state change nothing. Run on the core's work
// thread, against the loopback service.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "basic/module/ZoCStatus.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/UpStream/QumoUpStream.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/SecondRoomClient.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_impl_test {

using test::LoopbackInfoServer;
using test::LoopbackRoomRig;

constexpr auto kWait = std::chrono::seconds(10);

// Gives every test a fresh core that has passed Init but entered no room. The core's state is
// looked at through OnWork, and what the core told the application is read from the recording
// listener.
class QumoNetworkImplTest : public test::TestWithHome {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests may use rig_ without
    // checking it. TearDown still runs.
    rig_ = std::make_unique<LoopbackRoomRig>(clock_);
    ASSERT_TRUE(rig_->Start());
    ASSERT_TRUE(rig_->Init());
  }
  void TearDown() override {
    // Destroying the rig first means that what the core logs on its way down is also in the lines
    // printed below.
    rig_.reset();
    if (!HasFailure()) return;
    // What the core and its client said, to read a failure by.
    for (const auto& line : log_.Lines()) {
      if (line.text.find("QumoNetwork:") != std::string::npos ||
          line.text.find("Signal:") != std::string::npos) {
        std::printf("  log: %s\n", line.text.c_str());
      }
    }
  }

  uint32_t State() {
    // The lambda fills a local by reference, so this relies on OnWork returning after the lambda
    // has run. If it did not run, 99 is left, which cannot be mistaken for the idle state 0.
    uint32_t state = 99;
    rig_->OnWork([&state](QumoNetworkImpl& core) { state = core.state(); });
    return state;
  }
  // Listener lines that came after the first `from`.
  std::vector<std::string> LinesSince(size_t from) const {
    // One copy supplies both iterators; two calls to Lines() could yield iterators of different
    // vectors. The caller's `from` must not exceed the present number of lines, or the range would
    // start past the end.
    const auto lines = rig_->listener()->Lines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
  }

  // Members are destroyed in reverse order, so the clock and the log capture outlive the rig that
  // is built on the clock.
  test::FakeClock clock_;
  test::LogCapture log_;
  std::unique_ptr<LoopbackRoomRig> rig_;
};

TEST_F(QumoNetworkImplTest, SignalErrorsActByTheirClass) {
  // An empty line means that the listener must hear nothing, and retry tells whether the core must
  // be left in kStateRetrying.
  struct Case {
    std::vector<int32_t> codes;
    // "%d" stands for the code.
    std::string line;
    bool retry;
  };
  // One row per class: ignored, notified, failed down stream, failed up stream, silent retry,
  // refused entry. The last row holds codes of no other row, among them a positive one and close
  // neighbours of listed codes such as -102029; they fall back to a plain notification.
  const Case cases[] = {
      {{-102028, -102025, -102023, -102017, -102012, -101003, -3314, -3312, -3309}, "", false},
      {{-102022, -102021, -102020, -102011, -102010, -102008, -102006, -102001},
       "onNotify(0,0,%d,why)",
       false},
      {{-102019}, "onRequestDownStream(%d,why,0,7)", false},
      {{-102016, -102015, -102013}, "onAddUpStream(%d,why,7)", false},
      {{-102018, -102014, -102009, -102007, -102004, -102003, -102002, -102000, -101002, -101001,
        -100008, -100007, -100004, -100001, -101000, -100005, -100003, -100002, -100000},
       "",
       true},
      {{-102005}, "onEnterRoom(-3301,[%d]why)", false},
      {{-5555, -3315, -102029, -100009, 7}, "onNotify(0,0,%d,why)", false},
  };
  for (const Case& c : cases) {
    for (int32_t code : c.codes) {
      SCOPED_TRACE(code);
      const size_t before = rig_->listener()->Lines().size();
      uint32_t state = 99;
      // Handling, reading the state and cleaning up share one task on the work thread, so no timer
      // or reply can change the state between the error and the reading of it.
      rig_->OnWork([&](QumoNetworkImpl& core) {
        core.onHandleSignalError(code, "why");
        state = core.state();
        // Back to a clean start (and the retry cancelled) for the next code.
        core.CleanAllInfo();
      });
      std::string expected = c.line;
      // Rows without a placeholder are left alone. For -102019 the two characters of the
      // placeholder are replaced, giving "onRequestDownStream(-102019,why,0,7)".
      if (const size_t at = expected.find("%d"); at != std::string::npos) {
        expected.replace(at, 2, std::to_string(code));
      }
      // Comparing the whole list also catches a second, unexpected report, which a search for the
      // expected line would miss.
      EXPECT_EQ(LinesSince(before),
                expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
      EXPECT_EQ(state == QumoNetworkImpl::kStateRetrying, c.retry);
      EXPECT_TRUE(log_.Has(kZoLogError, "QumoNetwork: onHandleSignalError err:" +
                                            std::to_string(code) + ", msg:why"));
    }
  }
}

// The local video encoder's key-frame face, as the sink registry hands it out.
class CountingKeyFrameSink : public ZoIVideoRpsCtrlSink {
 public:
  void OnRequestIFrame() override { ++asked; }
  // Atomic because the test thread polls it while the request may arrive on another thread.
  std::atomic<int> asked{0};
};

// Two members of a room of the service as it is by default: a receiver's
// request for a key frame reaches the sender's encoder. A member that took
// the room it was given for none dropped the push, and a broken group of
// pictures held until the sender's next periodic key frame.
TEST_F(QumoNetworkImplTest, AKeyFrameRequestReachesTheSendersEncoderInTheServicesRoom) {
  auto encoder = std::make_shared<CountingKeyFrameSink>();
  // The registry is handed a weak_ptr<void>, which carries no type. Converting from the interface
  // pointer makes it hold the address of the interface, not of the concrete class. Being weak, it
  // does not keep the sink alive; these two locals do, until the test ends.
  std::shared_ptr<ZoIVideoRpsCtrlSink> sink = encoder;
  SinkManager& sinks = SinkManager::GetInstance();
  ASSERT_EQ(sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(sink), SinkManager::kLocalMemberId,
                      QumoUpStream::kKeyFrameStreamKey, 0),
            0);
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  test::SecondRoomClient bob;
  uint64_t alice_id = 0;
  uint64_t bob_id = 0;
  ASSERT_TRUE(bob.Enter(*rig_, &alice_id, &bob_id));
  uint32_t room = 0;
  rig_->OnWork([&room](QumoNetworkImpl& core) { room = core.room_num(); });
  EXPECT_NE(room, 0u);
  EXPECT_EQ(bob.net().impl()->RequestKeyFrame(alice_id, 2), 0);
  // Moves the clock in 20 ms steps for at most 1000 ms and stops once the encoder has been asked.
  // Running out of time is not reported here; the check of the count below fails instead.
  for (int64_t moved = 0; moved < 1000 && encoder->asked.load() == 0; moved += 20) {
    rig_->AdvanceMs(20, 20);
  }
  // The request goes twice, each copy a push of its own; the sender asks
  // its encoder for one key frame.
  for (int64_t moved = 0; moved < 200 && rig_->access().relay().stats().key_frame_pushes < 2;
       moved += 20) {
    rig_->AdvanceMs(20, 20);
  }
  // Another 200 ms give a surplus push or a second call of the encoder time to show up before the
  // exact counts are checked.
  rig_->AdvanceMs(200, 20);
  EXPECT_EQ(rig_->access().relay().stats().key_frame_pushes, 2u);
  EXPECT_EQ(encoder->asked.load(), 1);
  // A request after the receiver's throttle is a new one.
  rig_->AdvanceMs(1000, 20);
  EXPECT_EQ(bob.net().impl()->RequestKeyFrame(alice_id, 2), 0);
  for (int64_t moved = 0; moved < 1000 && encoder->asked.load() < 2; moved += 20) {
    rig_->AdvanceMs(20, 20);
  }
  rig_->AdvanceMs(200, 20);
  // Two requests of two copies each make four pushes, yet the encoder has been asked twice.
  EXPECT_EQ(rig_->access().relay().stats().key_frame_pushes, 4u);
  EXPECT_EQ(encoder->asked.load(), 2);
  // The registry is a singleton of the process, so the entry would otherwise remain for the tests
  // that run after this one.
  sinks.Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, QumoUpStream::kKeyFrameStreamKey);
}

TEST_F(QumoNetworkImplTest, TokenClassErrorsMakeTheRetryAgreeANewKey) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  struct Case {
    int32_t code;
    bool new_key;
  };
  // Collects the access list requests in order of arrival. With n of them counted beforehand,
  // index n is the first one made afterwards.
  auto lists = [this] {
    std::vector<LoopbackInfoServer::Request> found;
    for (const auto& request : rig_->info().Requests()) {
      if (request.head.uint32_sub_cmd == kCmdAccIpReq) found.push_back(request);
    }
    return found;
  };
  // Both codes lead to a retry, and they differ in whether a new key is agreed. The second case
  // runs in the same room after the first, so it also shows that the demand for a new key does not
  // outlast the retry it was made for.
  for (const Case& c : {Case{-100004, true}, Case{-102004, false}}) {
    SCOPED_TRACE(c.code);
    const size_t asked = lists().size();
    // The second round must not be satisfied by the recovery of the first, so the wait below asks
    // for one more than were already there.
    const size_t recovered = rig_->listener()->Count("onConnectionRecovery(");
    rig_->OnWork([&c](QumoNetworkImpl& core) { core.onHandleSignalError(c.code, "why"); });
    // Nothing before the 3000 ms are up.
    rig_->AdvanceMs(2900);
    EXPECT_EQ(lists().size(), asked);
    rig_->AdvanceMs(100);
    ASSERT_TRUE(rig_->listener()->WaitFor("onConnectionRecovery(", recovered + 1, kWait));
    const auto after = lists();
    // Fatal, because the next line indexes the element this guarantees.
    ASSERT_GT(after.size(), asked);
    EXPECT_EQ(after[asked].agreed_key, c.new_key);
  }
}

TEST_F(QumoNetworkImplTest, EntryResultsAreReportedByCode) {
  struct Case {
    int32_t code;
    std::string line;
  };
  // Zero and four of the codes pass unchanged. -3307 and -3306 both become -3308, and the rest
  // become -3301, with the original code put in brackets before the message. An incoming -3308 is
  // itself among the rest and comes out as -3301.
  const Case cases[] = {
      {0, "onEnterRoom(0,why)"},
      {-3316, "onEnterRoom(-3316,why)"},
      {-3318, "onEnterRoom(-3318,why)"},
      {-3320, "onEnterRoom(-3320,why)"},
      {-100013, "onEnterRoom(-100013,why)"},
      {-3307, "onEnterRoom(-3308,[-3307]why)"},
      {-3306, "onEnterRoom(-3308,[-3306]why)"},
      {-3308, "onEnterRoom(-3301,[-3308]why)"},
      {-3315, "onEnterRoom(-3301,[-3315]why)"},
      {-3321, "onEnterRoom(-3301,[-3321]why)"},
      {-102005, "onEnterRoom(-3301,[-102005]why)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t before = rig_->listener()->Lines().size();
    rig_->OnWork([&c](QumoNetworkImpl& core) { core.ReportEnterResult(c.code, "why"); });
    EXPECT_EQ(LinesSince(before), std::vector<std::string>{c.line});
  }
  // The ping tool hears of every result, and of each -3308 as a time-out.
  EXPECT_EQ(rig_->ping().Count("ReportPingResult"), std::size(cases));
  // The two are -3307 and -3306. The row that passes -3308 in is reported as -3301 and so does not
  // count as a time-out.
  EXPECT_EQ(rig_->ping().Count("SignalTimeOut"), 2u);
}

TEST_F(QumoNetworkImplTest, RepliesInTheWrongStateAreLoggedAndChangeNothing) {
  // The replies are well formed and successful, and the list names the real loopback access
  // server. The core's state is thus the one reason to turn them down, and accepting them would
  // show up as a request.
  TokenRecord token;
  token.uint64_tinyid = 77;
  token.bytes_key = std::string(16, 'k');
  token.bytes_token = "stray-token";
  token.uint32_key_len = 16;
  AccIpRsp list;
  list.rpt_servers = {rig_->access().Announced()};
  ACC_C2S_Rsp_EnterRoom entered;
  entered.uint32_roomnum = 5;
  ACC_C2S_Rsp_HeartBeat beat;
  beat.uint32_expect_pkg = 10;
  beat.uint32_real_pkg = 5;
  const Wn_Server info =
      test::LoopbackSignalingService::ServerOf(rig_->service().default_hosts()[0], 8000);

  auto stray = [&] {
    rig_->OnWork([&](QumoNetworkImpl& core) {
      core.onRequestToken(0, "OK", &token);
      core.onRequestACCIP(0, "OK", &list, info);
      core.onRequestEnterRoom(0, "OK", &entered, rig_->access().Announced());
      // A code that starts a retry when it is handled as a live error, so a late failure is
      // covered as well as late successes.
      core.onRequestToken(-100004, "late", nullptr);
    });
  };

  // Idle after Init.
  size_t calls = rig_->listener()->Lines().size();
  const size_t asked = rig_->info().Requests().size();
  stray();
  // Kept out of stray() because in the room, where stray() runs again, a heartbeat reply is
  // expected.
  rig_->OnWork([&](QumoNetworkImpl& core) { core.onRequestHeartBeat(0, "OK", 9, &beat); });
  EXPECT_EQ(State(), QumoNetworkImpl::kStateIdle);
  EXPECT_EQ(rig_->listener()->Lines().size(), calls);
  EXPECT_TRUE(rig_->audio_rtts().empty());
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: onRequestToken 0, status[0]"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: onRequestACCIP 0, status[0]"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: onRequestEnterRoom 0, status[0]"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: onRequestHeartBeat, but statu[0] error!!!"));
  // Waits out the 3000 ms retry delay, so a retry wrongly armed by the late -100004 would be seen
  // as a new request.
  rig_->AdvanceMs(3000);
  EXPECT_EQ(rig_->info().Requests().size(), asked);
  EXPECT_TRUE(rig_->access().Requests().empty());

  // In the room, with the configuration reply in.
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  ASSERT_TRUE(rig_->listener()->WaitFor("onRecvAudioServerConfig(", 1, kWait));
  // Counted anew once the configuration report is in; arriving later, it would look like an effect
  // of the stray replies.
  calls = rig_->listener()->Lines().size();
  stray();
  EXPECT_EQ(State(), QumoNetworkImpl::kStateInRoom);
  EXPECT_EQ(rig_->listener()->Lines().size(), calls);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: onRequestToken 0, status[6]"));
  // Heartbeat replies without a body or with an error leave the miss count
  // (the entry's own heartbeat has had its answer).
  ASSERT_TRUE(rig_->Settle());
  const size_t rtts = rig_->audio_rtts().size();
  // One reply has no body and the other has a body but an error code. Neither may yield a
  // round-trip time.
  rig_->OnWork([&](QumoNetworkImpl& core) {
    core.onRequestHeartBeat(0, "OK", 9, nullptr);
    core.onRequestHeartBeat(-1, "bad", 9, &beat);
  });
  EXPECT_EQ(rig_->audio_rtts().size(), rtts);
  EXPECT_TRUE(log_.Has(kZoLogError, "QumoNetwork: onRequestHeartBeat error para null"));
}

TEST_F(QumoNetworkImplTest, ListReplyBeforeTheTokenQueriesTheConfigurationButStaysPut) {
  // With the list requests unanswered, the entry stays in the token step, state 2, and the reply
  // can be handed in by hand.
  rig_->info().DropNext(kCmdAccIpReq, LoopbackInfoServer::kForever);
  rig_->network()->EnterRoom(LoopbackRoomRig::DefaultParams());
  rig_->Settle();
  ASSERT_EQ(State(), QumoNetworkImpl::kStateRequestingToken);
  AccIpRsp list;
  list.rpt_servers = {rig_->access().Announced()};
  list.uint32_flag12 = 1;
  const Wn_Server info =
      test::LoopbackSignalingService::ServerOf(rig_->service().default_hosts()[0], 8000);
  rig_->OnWork([&](QumoNetworkImpl& core) { core.onRequestACCIP(0, "OK", &list, info); });
  EXPECT_EQ(State(), QumoNetworkImpl::kStateRequestingToken);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: request ACC IP OK, but statu[2] error!!!"));
  EXPECT_EQ(rig_->listener()->Count("onRequestAccIP("), 0u);
  ASSERT_TRUE(rig_->Settle());
  // Counts over the whole life of the server, so the single query must come from the list reply
  // and not from Init or the start of the entry.
  size_t queries = 0;
  for (const auto& request : rig_->info().Requests()) {
    queries += request.head.uint32_sub_cmd == kCmdQueryConfigReq ? 1 : 0;
  }
  EXPECT_EQ(queries, 1u);
}

TEST_F(QumoNetworkImplTest, CleanStartAfterTheRoomSkipsTheTokenStep) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  // The first entry's steps must not be found by the log checks below.
  log_.Clear();
  rig_->OnWork([](QumoNetworkImpl& core) {
    core.CleanAllInfo();
    // State 3, not idle: cleaning up keeps the token obtained for the first entry, so the second
    // goes from 3 to 4 instead of from 0 to 2.
    EXPECT_EQ(core.state(), QumoNetworkImpl::kStateTokenReceived);
    core.EnterRoomInternal(LoopbackRoomRig::DefaultParams());
  });
  // Asks for the second report, as the first entry has already left one.
  ASSERT_TRUE(rig_->listener()->WaitFor("onEnterRoom(0,)", 2, kWait));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "QumoNetwork: StepNext statu[3 4] "));
  EXPECT_FALSE(log_.Has(kZoLogInfo, "QumoNetwork: StepNext statu[0 2] "));
}

TEST_F(QumoNetworkImplTest, SustainedCpuLoadSwitchesToLowPerformanceOnce) {
  ASSERT_TRUE(rig_->EnterRoomAndWait());
  auto cpu_factor = [this] {
    uint32_t factor = 99;
    rig_->OnWork(
        [&factor](QumoNetworkImpl& core) { factor = core.play_config().cpu_frame_factor; });
    return factor;
  };
  // These status values are shared by the process and not owned by the core, hence the reset to 0
  // at the end of the test.
  auto set_cpu = [](int64_t load) {
    ZoCStatus::setValue(load, QumoNetworkImpl::kStatusId, QumoNetworkImpl::kStatusCpu);
  };
  // Twelve loaded ticks and one normal one start the count again.
  set_cpu(90);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig_->Beat());
  set_cpu(10);
  ASSERT_TRUE(rig_->Beat());
  set_cpu(90);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig_->Beat());
  // By now 24 loaded ticks have passed, but just 12 in a row. The thirteenth in a row makes the
  // switch, taking the factor from 1 to 3; without the restart it would have come at the first
  // tick after the normal one.
  EXPECT_EQ(cpu_factor(), 1u);
  ASSERT_TRUE(rig_->Beat());
  EXPECT_EQ(cpu_factor(), 3u);
  set_cpu(0);
}

TEST_F(QumoNetworkImplTest, PerformanceModeOneSwitchesAtEntry) {
  QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
  params.performance_mode = 1;
  ASSERT_TRUE(rig_->EnterRoomAndWait(params));
  uint32_t factor = 99;
  rig_->OnWork([&factor](QumoNetworkImpl& core) { factor = core.play_config().cpu_frame_factor; });
  // No CPU load is set here. The mode alone gives factor 0, unlike the 3 that sustained load leads
  // to.
  EXPECT_EQ(factor, 0u);
  EXPECT_TRUE(log_.Contains("QumoNetwork: LowPerformance, support rps 1->0"));
}

TEST_F(QumoNetworkImplTest, BusinessInformationAndStreamIds) {
  // The second argument decides whether a dot is allowed. An empty id passes, while a space and
  // bytes outside ASCII are refused even with the dot allowed.
  EXPECT_TRUE(QumoNetworkImpl::IsValidStreamId("", false));
  EXPECT_TRUE(QumoNetworkImpl::IsValidStreamId("Ab-9_z", false));
  EXPECT_FALSE(QumoNetworkImpl::IsValidStreamId("a.b", false));
  EXPECT_TRUE(QumoNetworkImpl::IsValidStreamId("a.b", true));
  EXPECT_FALSE(QumoNetworkImpl::IsValidStreamId("a b", true));
  EXPECT_FALSE(QumoNetworkImpl::IsValidStreamId("\xc3\xa9", true));

  struct Case {
    uint32_t scene;
    std::string businfo;
    std::string record_id;
    std::string sent;
  };
  // Scenes 2 and 3 add pure_audio_push_mod 1, but a value the caller has set wins and the caller's
  // other keys are kept. A record id goes in under its own key. Text that is not JSON is sent as
  // it stands, so the record id "rec" of the last row is not sent in it. The comparison is by
  // text, so the order of keys counts.
  const Case cases[] = {
      {2, "", "", R"({"Str_uc_params":{"pure_audio_push_mod":1}})"},
      {3, R"({"Str_uc_params":{"x":"y"}})", "",
       R"({"Str_uc_params":{"pure_audio_push_mod":1,"x":"y"}})"},
      {2, R"({"Str_uc_params":{"pure_audio_push_mod":0}})", "",
       R"({"Str_uc_params":{"pure_audio_push_mod":0}})"},
      {0, "", "rec.1", R"({"Str_uc_params":{"userdefine_record_id":"rec.1"}})"},
      {0, "not json", "rec", "not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.businfo + " scene " + std::to_string(c.scene));
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.app_scene = c.scene;
    params.business_info = c.businfo;
    params.record_id = c.record_id;
    params.room_id = QumoParamsInternal::kRoomIdByName;
    params.str_room_id = "named-room";
    // Entries of earlier cases stay in the server's list; waiting for one more than this makes
    // back() the request of the current case.
    const size_t before = rig_->access().RequestsOf(0x2001).size();
    // Each entry after leaving the room before (which clears the room).
    rig_->OnWork([](QumoNetworkImpl& core) { core.CleanAllInfo(); });
    ASSERT_TRUE(rig_->EnterRoomAndWait(params));
    ASSERT_TRUE(rig_->access().WaitForRequestsOf(0x2001, before + 1, kWait));
    const auto request = rig_->access().RequestsOf(0x2001).back();
    EXPECT_EQ(request.body.msg_enter_room.str_businfo, c.sent);
    EXPECT_EQ(request.body.msg_enter_room.str_groupid, "named-room");
  }
  // A room named by its text goes to the information server as room 0.
  for (const auto& request : rig_->info().Requests()) {
    if (request.head.uint32_sub_cmd == kCmdAccIpReq) {
      EXPECT_EQ(request.acc_ip.uint32_groupid, 0u);
    }
  }
}

}  // namespace
}  // namespace zomirel
