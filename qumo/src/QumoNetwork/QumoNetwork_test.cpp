#include "qumo/src/QumoNetwork/QumoNetwork.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "basic/module/ZoCStatus.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "qumo/src/DownStream/QumoARQRecover.h"
#include "qumo/src/DownStream/QumoAudioARQRequestSink.h"
#include "qumo/src/Signaling/TokenRecord.h"
#include "qumo/src/Transport/UdpPacket.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "qumo/src/UpStream/ZoIVideoRpsCtrlSink.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/RecordingVideoJitterBuffer.h"
#include "tests/service/SecondRoomClient.h"
#include "service/MediaPacket.h"
#include "service/NetworkSimulator.h"
#include "service/SignalMirrorCodec.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_test {

using test::FakeClock;
using test::LogCapture;
using test::LoopbackAccessServer;
using test::LoopbackInfoServer;
using test::LoopbackRoomRig;
using test::RunOnLooper;

constexpr uint32_t kCmdEnterRoom = 0x2001;
constexpr uint32_t kCmdHeartBeat = 0x2003;
constexpr uint32_t kCmdQuitRoom = 0x200D;
constexpr auto kWait = std::chrono::seconds(10);

int64_t Status(int key) { return ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, key); }

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

TokenRecord DecodeToken(const ZoCopyOnWriteBuffer& buffer) {
  std::vector<uint8_t> bytes(buffer.cdata(), buffer.cdata() + buffer.size());
  PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
  TokenRecord record;
  EXPECT_TRUE(TokenRecord::Decode(&record, &in));
  return record;
}


class QumoNetworkTest : public test::TestWithHome {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    // What the core and its client said, to read a failure by.
    for (const auto& line : log_.Lines()) {
      if (line.text.find("QumoNetwork:") != std::string::npos ||
          line.text.find("Signal:") != std::string::npos) {
        std::printf("  log: %s\n", line.text.c_str());
      }
    }
  }
  // Lines whose text starts with `prefix`, in order.
  std::vector<std::string> LogLines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : log_.Lines()) {
      if (line.text.rfind(prefix, 0) == 0) found.push_back(line.text);
    }
    return found;
  }
  // Waits (in real time, bounded) for `count` log lines containing `needle`.
  bool WaitForLog(const std::string& needle, size_t count = 1,
                  std::chrono::steady_clock::duration limit = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_.Matching(needle).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  uint32_t State(LoopbackRoomRig& rig) {
    uint32_t state = 99;
    rig.OnWork([&state](QumoNetworkImpl& core) { state = core.state(); });
    return state;
  }
  // Moves on in 100 ms steps until `prefix` has been reported `count` times
  // or `limit_ms` passed; the time it took, or -1.
  int64_t AdvanceUntil(LoopbackRoomRig& rig, const std::string& prefix, size_t count,
                       int64_t limit_ms) {
    const int64_t start = rig.NowMs();
    while (rig.listener()->Count(prefix) < count) {
      if (rig.NowMs() - start >= limit_ms) return -1;
      // Settled: what the servers answered to this step reached the core.
      rig.AdvanceMs(100);
    }
    return rig.NowMs() - start;
  }

  // Declared before every rig, so that it outlives their loopers.
  FakeClock clock_;
  LogCapture log_;
};

TEST_F(QumoNetworkTest, EntryRunsEveryStateAndHandsOutTheIssuedToken) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());

  EXPECT_EQ(LogLines("QumoNetwork: StepNext"),
            (std::vector<std::string>{
                "QumoNetwork: StepNext statu[0 2] ", "QumoNetwork: StepNext statu[2 3] ",
                "QumoNetwork: StepNext statu[3 4] ", "QumoNetwork: StepNext statu[4 5] ",
                "QumoNetwork: StepNext statu[5 6] "}));
  EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);

  // The entry's own reports, in order (the configuration reply adds its
  // records beside them).
  std::vector<std::string> lines;
  for (const std::string& line : rig.listener()->Lines()) {
    if (line.rfind("onRequestToken(", 0) == 0 || line.rfind("onRequestAccIP(", 0) == 0 ||
        line.rfind("onEnterRoom(", 0) == 0) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "onRequestAccIP(0,,1)");
  EXPECT_EQ(lines[2], "onEnterRoom(0,)");
  for (const auto& call : rig.listener()->Calls()) EXPECT_EQ(call.thread, "QumoWorkThread");

  // The token record handed out is the one the information server issued.
  ASSERT_EQ(rig.listener()->Tokens().size(), 1u);
  const TokenRecord token = DecodeToken(rig.listener()->Tokens()[0]);
  EXPECT_EQ(lines[0], "onRequestToken(0,," + std::to_string(token.uint64_tinyid) + ",token)");
  EXPECT_EQ(token.uint32_sdkappid, LoopbackRoomRig::kAppId);
  EXPECT_EQ(token.str_identifier, LoopbackRoomRig::kUserId);
  const auto issued = rig.info().FindToken(token.bytes_token);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->key, token.bytes_key);
  EXPECT_EQ(issued->tiny_id, token.uint64_tinyid);

  // The room channel speaks with the issued key: the access server opens
  // the enter-room request and the heartbeats with it.
  ASSERT_TRUE(rig.Beat());
  for (const auto& request : rig.access().Requests()) {
    EXPECT_TRUE(request.decrypted) << std::hex << request.command();
  }

  // Neither the token, its key nor any signature reached a log line.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.text.find(token.bytes_token), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(Hex(token.bytes_key)), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(LoopbackRoomRig::kUserSig), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(test::LoopbackSignalingService::kAccessSignature), std::string::npos)
        << line.text;
  }
}

TEST_F(QumoNetworkTest, StoredTokenIsReusedOnlyByItsApplicationAndUser) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  const ZoCopyOnWriteBuffer stored = rig.listener()->Tokens().back();
  const TokenRecord token = DecodeToken(stored);

  struct Case {
    uint32_t app_id;
    std::string user;
    bool reused;
  };
  for (const Case& c : {Case{LoopbackRoomRig::kAppId, LoopbackRoomRig::kUserId, true},
                        Case{LoopbackRoomRig::kAppId, "bob", false},
                        Case{LoopbackRoomRig::kAppId + 1, LoopbackRoomRig::kUserId, false}}) {
    SCOPED_TRACE(c.user + " of " + std::to_string(c.app_id));
    // Init again runs Uninit first; the entry starts over.
    ASSERT_TRUE(rig.Init(stored, c.app_id, c.user));
    const size_t before = rig.info().Requests().size();
    const size_t tokens_before = rig.listener()->Tokens().size();
    ASSERT_TRUE(rig.EnterRoomAndWait());
    // The first list request of this entry (the query of the last one may
    // still have been on its way).
    std::vector<LoopbackInfoServer::Request> lists;
    const auto requests = rig.info().Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].head.uint32_sub_cmd == kCmdAccIpReq) lists.push_back(requests[i]);
    }
    ASSERT_FALSE(lists.empty());
    const LoopbackInfoServer::Request& first = lists.front();
    EXPECT_EQ(first.agreed_key, !c.reused);
    EXPECT_EQ(first.head.bytes_token, c.reused ? token.bytes_token : "");
    ASSERT_GT(rig.listener()->Tokens().size(), tokens_before);
    const TokenRecord handed = DecodeToken(rig.listener()->Tokens()[tokens_before]);
    EXPECT_EQ(handed.bytes_token == token.bytes_token, c.reused);
  }
}

TEST_F(QumoNetworkTest, RoomChannelEncryptsUnlessTheListSaysNocrypt) {
  for (uint32_t nocrypt : {0u, 1u}) {
    SCOPED_TRACE(nocrypt);
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    AccIpRsp list;
    list.bytes_sig = test::LoopbackSignalingService::kAccessSignature;
    list.rpt_servers = {rig.access().Announced()};
    list.uint32_nocrypt = nocrypt;
    rig.info().SetListReply(list);
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.EnterRoomAndWait());
    ASSERT_TRUE(rig.Beat());
    const auto requests = rig.access().Requests();
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) {
      EXPECT_TRUE(request.body_read);
      EXPECT_EQ(request.decrypted, nocrypt == 0) << std::hex << request.command();
    }
  }
}

TEST_F(QumoNetworkTest, CoreThreadsLiveWithTheCoreAndLateTasksDoNothing) {
  const char* names[] = {"QumoWorkThread", "QumoNetThread", "QumoUpThread"};
  for (const char* name : names) ASSERT_EQ(test::ThreadsNamed(name), 0) << name;
  {
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    // A thread names itself once it runs.
    for (const char* name : names) {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (test::ThreadsNamed(name) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(test::ThreadsNamed(name), 1) << name;
    }
    ASSERT_TRUE(rig.Init());

    // Released with its entry still queued: nothing reaches the listener
    // and nothing reaches the servers afterwards.
    rig.network()->EnterRoom(LoopbackRoomRig::DefaultParams());
    rig.network()->setHeartBeatTimeoutSec(2);
    rig.ReleaseNetwork();
    for (const char* name : names) EXPECT_EQ(test::ThreadsNamed(name), 0) << name;
    const size_t calls = rig.listener()->Lines().size();
    const size_t info_requests = rig.info().Requests().size();
    clock_.AdvanceMs(30000);
    ASSERT_TRUE(rig.Settle());
    EXPECT_EQ(rig.listener()->Lines().size(), calls);
    EXPECT_EQ(rig.info().Requests().size(), info_requests);
    EXPECT_EQ(rig.access().Requests().size(), 0u);
  }
  {
    // Every public operation runs on the work thread, from any caller.
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Init());
    std::thread caller([&rig] { rig.network()->setHeartBeatTimeoutSec(3); });
    caller.join();
    uint32_t limit = 0;
    rig.OnWork([&limit](QumoNetworkImpl& core) { limit = core.miss_limit(); });
    EXPECT_EQ(limit, 6u);
    ASSERT_TRUE(rig.EnterRoomAndWait());
    for (const auto& call : rig.listener()->Calls()) EXPECT_EQ(call.thread, "QumoWorkThread");
  }
}

TEST_F(QumoNetworkTest, ReleasingTheFacadeInTheRoomStopsItsHeartBeatAtOnce) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  ASSERT_TRUE(rig.Beat());
  // No Uninit: the heartbeat timer is still waiting on a clock that does
  // not move, and the release must not wait for it.
  std::thread release([&rig] { rig.ReleaseNetwork(); });
  release.join();
  EXPECT_EQ(test::ThreadsNamed("QumoWorkThread"), 0);
  const size_t beats = rig.access().RequestsOf(kCmdHeartBeat).size();
  clock_.AdvanceMs(5000);
  ASSERT_TRUE(rig.Settle());
  EXPECT_EQ(rig.access().RequestsOf(kCmdHeartBeat).size(), beats);
}

TEST_F(QumoNetworkTest, ConfigurationStartsFromTheRoleDefaultsAndAppliesTheReply) {
  struct Case {
    uint32_t role;
    const char* line;
  };
  for (const Case& c : {Case{20,
                             "QumoNetwork: default config: audio_min_cache[300], max_cache[2500], "
                             "cache_frame_count high[8], low[6]"},
                        Case{21,
                             "QumoNetwork: default config: audio_min_cache[700], max_cache[3500], "
                             "cache_frame_count high[8], low[6]"}}) {
    SCOPED_TRACE(c.role);
    log_.Clear();
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    QueryConfigRsp reply;
    reply.msg_cache.audio_min_cache = 400;
    reply.msg_cache.max_cache = 1800;
    reply.msg_cache.cache_frame_count_high = 9;
    reply.msg_cache.cache_frame_count_low = 7;
    reply.msg_cache.audio_block = 300;
    reply.msg_cache.video_block = 900;
    reply.msg_cache.expired_duration = 1500;
    reply.msg_video.video_max_capture_fps = 25;
    reply.msg_audio.aec_level = 3;
    reply.msg_log_upload.uint32_auto_upload = 1;
    reply.msg_log_upload.uint32_max_upload_times = 5;
    reply.msg_log_upload.uint32_max_log_size = 2048;
    rig.info().SetQueryConfigReply(reply);
    ASSERT_TRUE(rig.Init());
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.role = c.role;
    ASSERT_TRUE(rig.EnterRoomAndWait(params));
    EXPECT_TRUE(log_.Has(kZoLogInfo, c.line));

    // The query went to port 9000 of the server that gave the list, with
    // the role, and its reply reached the listener in order.
    ASSERT_TRUE(rig.listener()->WaitFor("onRecvAudioServerConfig(", 1, kWait));
    std::vector<LoopbackInfoServer::Request> queries;
    std::string list_host;
    for (const auto& request : rig.info().Requests()) {
      if (request.head.uint32_sub_cmd == kCmdQueryConfigReq) queries.push_back(request);
      if (request.head.uint32_sub_cmd == kCmdAccIpReq && list_host.empty())
        list_host = request.host;
    }
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].port, LoopbackInfoServer::kQueryConfigPort);
    EXPECT_EQ(queries[0].host, list_host);
    EXPECT_EQ(queries[0].query_config.uint32_role, c.role);
    EXPECT_EQ(rig.listener()->LinesStartingWith("onVideoBlockThresholdChanged(").front(),
              "onVideoBlockThresholdChanged(900)");
    ASSERT_EQ(rig.listener()->VideoConfigs().size(), 1u);
    EXPECT_EQ(rig.listener()->VideoConfigs()[0].video_max_capture_fps, 25u);
    EXPECT_EQ(rig.listener()->AudioConfigs()[0].aec_level, 3u);
    EXPECT_EQ(Status(QumoNetworkImpl::kStatusVideoBlock), 900);
    QumoAudioPlayConfig applied;
    rig.OnWork([&applied](QumoNetworkImpl& core) { applied = core.play_config(); });
    EXPECT_EQ(applied.audio_min_cache, 400u);
    EXPECT_EQ(applied.max_cache, 1800u);
    EXPECT_EQ(applied.cache_frame_count_high, 9u);
    EXPECT_EQ(applied.cache_frame_count_low, 7u);
    EXPECT_EQ(applied.audio_block, 300u);
    EXPECT_EQ(applied.video_block, 900u);
    EXPECT_EQ(applied.expired_duration, 1500u);
    RunOnLooper(*rig.uploader().looper(), nullptr);
    EXPECT_TRUE(log_.Contains("off_upload[1], max_upload_count[5], max_log_size[2048]"));
  }
}

TEST_F(QumoNetworkTest, ReplyWithoutVideoBlockKeepsTheDefault) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  QueryConfigRsp reply;
  reply.msg_cache.video_block = 0;
  rig.info().SetQueryConfigReply(reply);
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  ASSERT_TRUE(rig.listener()->WaitFor("onVideoBlockThresholdChanged(", 1, kWait));
  EXPECT_EQ(rig.listener()->LinesStartingWith("onVideoBlockThresholdChanged(").front(),
            "onVideoBlockThresholdChanged(600)");
}

TEST_F(QumoNetworkTest, FailedOrSilentConfigurationInstallsTheFallbackPolicyOnly) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "refused");
    log_.Clear();
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    if (silent) {
      rig.info().DropNext(kCmdQueryConfigReq, LoopbackInfoServer::kForever);
    } else {
      rig.info().FailNext(kCmdQueryConfigReq, -7, "no configuration", 0);
    }
    ASSERT_TRUE(rig.Init());
    ASSERT_TRUE(rig.EnterRoomAndWait());
    const std::string result = silent ? "QumoNetwork: onRequestQueryConfig result[-4001]"
                                      : "QumoNetwork: onRequestQueryConfig result[-7]";
    if (silent) {
      // Three tries 500 ms apart, then the time-out.
      for (int i = 0; i < 30 && log_.Matching(result).empty(); ++i) rig.AdvanceMs(100);
    }
    ASSERT_TRUE(WaitForLog(result));
    // The line comes first, then the work thread hands the fallback to the
    // uploader's thread: let the work thread finish before syncing that one.
    ASSERT_TRUE(rig.OnWork([](QumoNetworkImpl&) {}));
    ASSERT_TRUE(RunOnLooper(*rig.uploader().looper(), nullptr));
    EXPECT_TRUE(log_.Contains("off_upload[0], max_upload_count[10], max_log_size[10485760]"));
    EXPECT_EQ(rig.listener()->Count("onRecvVideoServerConfig("), 0u);
    EXPECT_EQ(rig.listener()->Count("onVideoBlockThresholdChanged("), 0u);
    QumoAudioPlayConfig kept;
    rig.OnWork([&kept](QumoNetworkImpl& core) { kept = core.play_config(); });
    EXPECT_EQ(kept.audio_min_cache, 300u);
    EXPECT_EQ(kept.video_block, 600u);
    EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);
  }
}

TEST_F(QumoNetworkTest, HeartBeatEveryHalfSecondCarriesTimeSyncAndNetworkRecord) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  const int64_t entered = rig.NowMs();
  const int64_t entered_utc = clock_.UtcMs();
  rig.AdvanceMs(400);
  // One at the entry, ahead of any media; the tick's come after it.
  EXPECT_EQ(rig.access().RequestsOf(kCmdHeartBeat).size(), 1u);
  ASSERT_TRUE(rig.Beat(true, 100));
  ASSERT_TRUE(rig.Beat());
  ASSERT_TRUE(rig.Beat());

  const auto beats = rig.access().RequestsOf(kCmdHeartBeat);
  ASSERT_EQ(beats.size(), 4u);
  for (size_t i = 0; i < beats.size(); ++i) {
    const ACC_C2S_Req_HeartBeat& beat = beats[i].body.msg_heart_beat;
    // Sent on the 500 ms tick, with the client's own tick as send time.
    EXPECT_EQ(beats[i].arrival_ms, entered + 500 * static_cast<int64_t>(i));
    EXPECT_EQ(beat.msg_time_sync.uint64_send_ts, static_cast<uint64_t>(beats[i].arrival_ms));
    if (i > 0) {
      // Echoes the server's time of the reply before.
      EXPECT_GE(beat.msg_time_sync.uint64_echo_ts,
                static_cast<uint64_t>(entered_utc + 500 * static_cast<int64_t>(i - 1)));
    }
    EXPECT_EQ(beat.msg_network.uint32_rtt, 0u);
  }
  EXPECT_EQ(rig.audio_rtts().size(), 4u);
  EXPECT_EQ(Status(QumoNetworkImpl::kStatusRtt), 0);
  ASSERT_EQ(rig.qos().size(), 1u);
  EXPECT_EQ(rig.qos()[0]->status_id(), QumoNetworkImpl::kStatusId);
  EXPECT_EQ(rig.qos()[0]->setup().scene, 100u);
  // Nothing published: every reply expected no media of ours, so each RTT
  // went to the controller as the idle path's, and no network status did.
  EXPECT_EQ(rig.qos()[0]->idle_rtts().size(), 4u);
  EXPECT_TRUE(rig.qos()[0]->statuses().empty());
}

// Each tick tells the controller how many heartbeats in a row have had no
// reply yet, every one of them sent a tick or more before; a reply ends it.
TEST_F(QumoNetworkTest, TicksCountTheHeartBeatsLeftUnanswered) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  ASSERT_TRUE(rig.Beat());
  ASSERT_TRUE(rig.Beat());
  ASSERT_EQ(rig.qos().size(), 1u);
  EXPECT_TRUE(rig.qos()[0]->unanswered().empty());
  rig.access().DropNext(kCmdHeartBeat, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Beat(false));
  // The fourth tick sends a heartbeat that is answered.
  ASSERT_TRUE(rig.Beat());
  ASSERT_TRUE(rig.Beat());
  EXPECT_EQ(rig.qos()[0]->unanswered(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(QumoNetworkTest, UpstreamLossFromTheHeartBeatReply) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  ASSERT_EQ(rig.qos().size(), 1u);
  const auto qos = rig.qos()[0];

  struct Case {
    uint32_t expected;
    uint32_t real;
    int64_t loss;  // -1: no loss computed
  };
  const Case cases[] = {
      {200, 150, 25}, {0, 5, -1}, {100, 120, -1}, {3, 2, 33}, {100, 100, 0}, {7, 0, 100},
  };
  // The entry's own heartbeat has been answered.
  ASSERT_TRUE(rig.Settle());
  size_t beat = rig.audio_rtts().size();
  int64_t stored = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expected << "/" << c.real);
    ACC_C2S_Rsp_HeartBeat reply;
    reply.uint32_expect_pkg = c.expected;
    reply.uint32_real_pkg = c.real;
    rig.access().SetHeartBeatReply(reply);
    const size_t statuses = qos->statuses().size();
    ASSERT_TRUE(rig.Beat());
    ++beat;
    if (c.loss < 0) {
      // The RTT still counts; the loss and the QoS input stay as they were.
      EXPECT_EQ(qos->statuses().size(), statuses);
      EXPECT_EQ(rig.audio_rtts().size(), beat);
      if (stored >= 0) {
        EXPECT_EQ(Status(QumoNetworkImpl::kStatusUpLoss), stored);
      }
    } else {
      stored = c.loss;
      EXPECT_EQ(Status(QumoNetworkImpl::kStatusUpLoss), c.loss);
      ASSERT_EQ(qos->statuses().size(), statuses + 1);
      EXPECT_EQ(qos->statuses().back().loss, static_cast<uint32_t>(c.loss));
      EXPECT_EQ(qos->statuses().back().expected, c.expected);
    }
    EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);
  }
}

TEST_F(QumoNetworkTest, NetworkQualityFromLossAndReplyAge) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  EXPECT_EQ(Status(QumoNetworkImpl::kStatusNetQuality), 1);

  // With fresh replies and no RTT the level follows the loss.
  const std::pair<uint32_t, int64_t> by_loss[] = {{60, 5}, {35, 4}, {25, 3}, {15, 2}, {5, 1}};
  for (const auto& [loss, level] : by_loss) {
    SCOPED_TRACE(loss);
    ACC_C2S_Rsp_HeartBeat reply;
    reply.uint32_expect_pkg = 100;
    reply.uint32_real_pkg = 100 - loss;
    rig.access().SetHeartBeatReply(reply);
    ASSERT_TRUE(rig.Beat());
    // The level is taken at the next tick, from the stored loss.
    ASSERT_TRUE(rig.Beat());
    EXPECT_EQ(Status(QumoNetworkImpl::kStatusNetQuality), level);
  }

  // Without replies the age of the last one rises a level every 500 ms.
  ACC_C2S_Rsp_HeartBeat clean;
  clean.uint32_expect_pkg = 100;
  clean.uint32_real_pkg = 100;
  rig.access().SetHeartBeatReply(clean);
  ASSERT_TRUE(rig.Beat());
  ASSERT_TRUE(rig.Beat());
  EXPECT_EQ(Status(QumoNetworkImpl::kStatusNetQuality), 1);
  rig.access().DropNext(kCmdHeartBeat, LoopbackAccessServer::kForever);
  for (int64_t level : {1, 2, 3, 4, 5, 5}) {
    ASSERT_TRUE(rig.Beat(false));
    EXPECT_EQ(Status(QumoNetworkImpl::kStatusNetQuality), level);
  }
}

TEST_F(QumoNetworkTest, HeartBeatTimeoutLosesTheConnectionAndReentersWithReasonFour) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  rig.access().DropNext(kCmdHeartBeat, LoopbackAccessServer::kForever);
  ASSERT_TRUE(rig.EnterRoomAndWait());

  // The sixteenth tick that finds the last reply older than 1000 ms: 9 s.
  rig.AdvanceMs(8900);
  EXPECT_EQ(rig.listener()->Count("onConnectionLost("), 0u);
  // Every tick before the time-out still sent its heartbeat.
  EXPECT_TRUE(rig.access().WaitForRequestsOf(kCmdHeartBeat, 17, kWait));
  rig.AdvanceMs(100);
  EXPECT_EQ(rig.listener()->Count("onConnectionLost("), 1u);
  EXPECT_EQ(Status(QumoNetworkImpl::kStatusNetQuality), 6);
  EXPECT_EQ(rig.ping().Count("SignalTimeOut"), 1u);
  EXPECT_EQ(State(rig), QumoNetworkImpl::kStateRetrying);

  // The service answers again; the retry comes 3000 ms later.
  rig.access().DropNext(kCmdHeartBeat, 0);
  const size_t entries = rig.access().RequestsOf(kCmdEnterRoom).size();
  rig.AdvanceMs(2900);
  EXPECT_EQ(rig.listener()->Count("onTryToReconnect("), 0u);
  rig.AdvanceMs(100);
  EXPECT_EQ(rig.listener()->Count("onTryToReconnect("), 1u);
  ASSERT_TRUE(rig.listener()->WaitFor("onConnectionRecovery(", 1, kWait));
  const auto reentries = rig.access().RequestsOf(kCmdEnterRoom);
  ASSERT_GT(reentries.size(), entries);
  EXPECT_EQ(reentries.back().body.msg_enter_room.uint32_enter_reason, 4u);
  // Recovery is no second entry report.
  EXPECT_EQ(rig.listener()->Count("onEnterRoom("), 1u);
  EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);
  ASSERT_TRUE(rig.Beat());
}

TEST_F(QumoNetworkTest, HeartBeatTimeoutSecondsSetTheMissLimit) {
  struct Case {
    uint32_t seconds;
    int64_t lost_after_ms;
  };
  // 2 s: four stale ticks, the first at 1500 ms. 1 and 10 change nothing.
  for (const Case& c : {Case{2, 3000}, Case{1, 9000}, Case{10, 9000}}) {
    SCOPED_TRACE(c.seconds);
    LoopbackRoomRig rig(clock_);
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(rig.Init());
    rig.network()->setHeartBeatTimeoutSec(c.seconds);
    rig.access().DropNext(kCmdHeartBeat, LoopbackAccessServer::kForever);
    ASSERT_TRUE(rig.EnterRoomAndWait());
    EXPECT_TRUE(
        log_.Has(kZoLogInfo, "QumoNetwork: setHeartBeatTimeoutSec:" + std::to_string(c.seconds)));
    const int64_t start = rig.NowMs();
    while (rig.listener()->Count("onConnectionLost(") == 0 && rig.NowMs() - start < 12000) {
      rig.AdvanceMs(100);
    }
    EXPECT_EQ(rig.NowMs() - start, c.lost_after_ms);
  }
}

TEST_F(QumoNetworkTest, ServerRefusalsOfTheEntryAreReportedByCode) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  struct Case {
    int32_t code;
    const char* reported;
    bool token_dropped;
  };
  const Case cases[] = {
      {-3317, "onEnterRoom(-3317,refused)", false},
      {-100013, "onEnterRoom(-100013,refused)", true},
      // Every code from -100000 down drops the stored token.
      {-102005, "onEnterRoom(-3301,[-102005]refused)", true},
      {-102004, "onEnterRoom(-3301,[-102004]refused)", true},
      {-99999, "onEnterRoom(-3301,[-99999]refused)", false},
      {-100019, "onEnterRoom(-3301,[-100019]refused)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    rig.access().FailNext(kCmdEnterRoom, c.code, "refused");
    const size_t reports = rig.listener()->Count("onEnterRoom(");
    const size_t drops = rig.listener()->Count("onRequestToken(" + std::to_string(c.code));
    rig.network()->EnterRoom(LoopbackRoomRig::DefaultParams());
    ASSERT_TRUE(rig.listener()->WaitFor("onEnterRoom(", reports + 1, kWait));
    EXPECT_EQ(rig.listener()->LinesStartingWith("onEnterRoom(").back(), c.reported);
    EXPECT_EQ(
        rig.listener()->Count("onRequestToken(" + std::to_string(c.code) + ",refused,0,empty"),
        drops + (c.token_dropped ? 1 : 0));
    // Reported, not retried.
    const size_t sent = rig.access().RequestsOf(kCmdEnterRoom).size();
    rig.AdvanceMs(5000);
    EXPECT_EQ(rig.access().RequestsOf(kCmdEnterRoom).size(), sent);
    EXPECT_EQ(rig.listener()->Count("onTryToReconnect("), 0u);
  }
  // A custom stream id with a dot never reaches the service.
  QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
  params.stream_id = "main.stream";
  const size_t reports = rig.listener()->Count("onEnterRoom(");
  rig.network()->EnterRoom(params);
  ASSERT_TRUE(rig.listener()->WaitFor("onEnterRoom(", reports + 1, kWait));
  EXPECT_EQ(rig.listener()->LinesStartingWith("onEnterRoom(").back(),
            "onEnterRoom(-3301,[-3301]custom stream id is invalid)");
}

TEST_F(QumoNetworkTest, FirstEntryStopsRetryingAfterTwentySeconds) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  rig.info().DropNext(kCmdAccIpReq, LoopbackInfoServer::kForever);
  rig.network()->EnterRoom(LoopbackRoomRig::DefaultParams());
  const int64_t took = AdvanceUntil(rig, "onEnterRoom(", 1, 60000);
  ASSERT_GT(took, 20000);
  EXPECT_EQ(rig.listener()->LinesStartingWith("onEnterRoom(").back(),
            "onEnterRoom(-3308,[-3307]Request Timeout)");
  EXPECT_GE(rig.listener()->Count("onTryToReconnect("), 1u);
  EXPECT_GE(rig.ping().Count("SignalTimeOut"), 1u);
  const size_t asked = rig.info().Requests().size();
  rig.AdvanceMs(10000);
  EXPECT_EQ(rig.info().Requests().size(), asked);
}

TEST_F(QumoNetworkTest, SilentAccessServerEndsTheFirstEntryWithItsOwnRequestsUnchanged) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  rig.access().DropNext(kCmdEnterRoom, LoopbackAccessServer::kForever);
  rig.network()->EnterRoom(LoopbackRoomRig::DefaultParams());
  ASSERT_GT(AdvanceUntil(rig, "onEnterRoom(", 1, 60000), 20000);
  EXPECT_EQ(rig.listener()->LinesStartingWith("onEnterRoom(").back(),
            "onEnterRoom(-3301,[-3308]Request Timeout)");
  // Every copy of one request is the same datagram: no IV is used twice
  // for different bytes.
  std::map<uint32_t, std::vector<std::string>> copies;
  for (const auto& request : rig.access().RequestsOf(kCmdEnterRoom)) {
    copies[request.seq()].push_back(request.wire);
  }
  ASSERT_GE(copies.size(), 2u);
  for (const auto& [seq, wires] : copies) {
    EXPECT_GE(wires.size(), 2u);
    for (const std::string& wire : wires) EXPECT_EQ(wire, wires.front()) << seq;
  }
}

TEST_F(QumoNetworkTest, GarbageDatagramsChangeNothingAndAreLoggedSparingly) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  const sockaddr_storage client = rig.access().RequestsOf(kCmdEnterRoom).back().from;
  const std::string garbage[] = {std::string("\x55garbage"), std::string("\x28\x00\x01", 3),
                                 std::string(1400, '\x7d'), std::string("\x00", 1)};
  for (const std::string& datagram : garbage) rig.access().service().SendRaw(0, client, datagram);
  const std::string line = "QumoNetwork: recv unknown udp packet";
  ASSERT_TRUE(WaitForLog(line));
  // Heartbeats keep going on the same room.
  ASSERT_TRUE(rig.Beat());
  EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);
  for (const std::string& datagram : garbage) rig.access().service().SendRaw(0, client, datagram);
  ASSERT_TRUE(rig.Beat());
  EXPECT_EQ(log_.Count(kZoLogError, line), 1);
  rig.AdvanceMs(5000);
  rig.access().service().SendRaw(0, client, garbage[0]);
  ASSERT_TRUE(WaitForLog(line, 2));
  EXPECT_EQ(State(rig), QumoNetworkImpl::kStateInRoom);
  EXPECT_EQ(rig.listener()->Count("onConnectionLost("), 0u);
}

TEST_F(QumoNetworkTest, QuitRequestIsSentFromTheWorkThreadBeforeTheCallReturns) {
  LoopbackRoomRig rig(clock_);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(rig.EnterRoomAndWait());
  rig.network()->requestQuitRoom(2);
  ASSERT_TRUE(rig.access().WaitForRequestsOf(kCmdQuitRoom, 1, kWait));
  EXPECT_EQ(rig.access().RequestsOf(kCmdQuitRoom)[0].body.msg_quit_room.uint32_reason, 2u);
  // Before an access server is known nothing goes out, and the call still
  // returns.
  LoopbackRoomRig idle(clock_);
  ASSERT_TRUE(idle.Start());
  ASSERT_TRUE(idle.Init());
  idle.network()->requestQuitRoom(2);
  EXPECT_TRUE(log_.Contains("Signal: requestQuitRoom m_ACCServers empty"));
  EXPECT_EQ(idle.access().Requests().size(), 0u);
}

}  // namespace
}  // namespace zomirel

namespace zomirel {
namespace qumo_network_test {

using test::LoopbackService;
using test::MediaPacketFields;

constexpr uint32_t kCmdVideoSeat = 0x2005;
constexpr uint32_t kCmdVideoData = 0x2009;
constexpr uint32_t kCmdIFrame = 0x200B;
constexpr uint32_t kCmdArq = 0x200F;
constexpr uint32_t kCmdSetVideoReceive = 0x2015;
constexpr uint32_t kPushIFrame = 0x2104;
constexpr uint32_t kPushArq = 0x2106;
// "QumoDownStreamThread" as the system keeps thread names: 15 characters.
const std::string kDownThread = std::string("QumoDownStreamThread").substr(0, 15);

// The number of down-stream threads once it is `count` (a new thread names
// itself), or what it is after a bounded wait.
int DownThreadsReaching(int count) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (test::ThreadsNamed(kDownThread) != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return test::ThreadsNamed(kDownThread);
}

using RecordingJitterBuffer = test::RecordingVideoJitterBuffer;

class RecordingAudioEngine : public AudioEngine {
 public:
  void PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(user_id, p);
  }
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, EncodedAudioPacket>> packets_;
};

// The local video encoder's control face, as the sink registry hands it out.
class RecordingRpsSink : public ZoIVideoRpsCtrlSink {
 public:
  void OnRequestIFrame() override { ++key_frames; }
  void OnRpsAck(uint32_t gop, uint8_t index, uint16_t mask, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.push_back({gop, index, mask});
  }
  std::atomic<int> key_frames{0};
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> acks;
};

// One media datagram the client sent, as the access server read it.
struct SentMedia {
  uint64_t tiny_id = 0;
  uint32_t sequence = 0;
  uint32_t packet_number = 0;
  uint16_t packet_type = 0;
  uint32_t stream_type = 0;
  std::string plain;
};

std::string Marker(const std::string& text) { return "<" + text + ">"; }

ZoSVideoFrame VideoFrame(uint32_t type, uint32_t frame_type, const std::string& name) {
  ZoSVideoFrame frame;
  frame.streamType = type;
  frame.frameKind = 1;
  frame.frameType = frame_type;
  frame.pts = 1000;
  frame.data = test::ToBuffer(Marker(name) + std::string(200, 'v'));
  return frame;
}

EncodedAudioPacket AudioPacket(uint16_t seq, uint32_t timestamp, const std::string& name) {
  EncodedAudioPacket packet;
  packet.sequence_number = seq;
  packet.timestamp = timestamp;
  packet.payload = test::ToBuffer(Marker(name) + std::string(40, 'a'));
  return packet;
}

AVUserInfo Member(uint64_t tiny_id, uint32_t state, const std::string& user_id = "") {
  AVUserInfo user;
  user.tinyId = tiny_id;
  user.userId = user_id.empty() ? "user" + std::to_string(tiny_id) : user_id;
  user.videoState = state;
  return user;
}

class QumoNetworkMediaTest : public QumoNetworkTest {
 protected:
  static constexpr uint32_t kRoomNum = 4321;
  static constexpr uint32_t kLocation = 77;
  static constexpr uint64_t kBob = 5001;
  static constexpr uint64_t kCarol = 5002;

  void SetUp() override {
    rig_ = std::make_unique<LoopbackRoomRig>(clock_);
    rig_->SetServicesHook([this](QumoNetworkServices& services) {
      services.audio_engine = audio_;
      services.make_video_jitter_buffer = [this](uint64_t tiny_id, uint32_t type) {
        auto buffer = std::make_shared<RecordingJitterBuffer>();
        std::lock_guard<std::mutex> lock(buffers_mutex_);
        buffers_.push_back({StreamKey{tiny_id, type}, buffer});
        return buffer;
      };
    });
    ASSERT_TRUE(rig_->Start());
    ACC_C2S_Rsp_EnterRoom reply;
    reply.uint32_roomnum = kRoomNum;
    reply.uint32_locationid = kLocation;
    rig_->access().SetEnterRoomReply(reply);
    ASSERT_TRUE(rig_->Init());
  }
  void TearDown() override {
    QumoNetworkTest::TearDown();
    rig_.reset();
  }

  LoopbackRoomRig& rig() { return *rig_; }
  // Until the work thread has run what was posted to it.
  bool Sync() {
    return rig_->OnWork([](QumoNetworkImpl&) {});
  }
  QumoNetwork& net() { return *rig_->network(); }
  std::shared_ptr<QumoNetworkImpl> core() { return rig_->network()->impl(); }

  bool Enter(uint32_t role = QumoNetworkImpl::kRoleAnchor) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.role = role;
    return rig_->EnterRoomAndWait(params);
  }
  // The client's room channel and its tiny id, from its enter-room request.
  sockaddr_storage Client() { return rig_->access().RequestsOf(kCmdEnterRoom).at(0).from; }
  uint64_t OwnTinyId() {
    return rig_->access().RequestsOf(kCmdEnterRoom).at(0).head.req_head.uint64_tinyid;
  }
  void Members(std::vector<AVUserInfo> users) {
    ASSERT_TRUE(rig_->OnWork([users](QumoNetworkImpl& core) { core.UpdateAVUserList(users); }));
  }

  // A media packet from the access server (or, with `from_other`, from
  // another socket) to the client.
  bool SendToClient(const MediaPacketFields& fields) {
    return rig_->access().service().SendMedia(0, Client(), test::ToString(test::MakeUdtV2(fields)));
  }
  static MediaPacketFields Packet(uint64_t tiny_id, uint8_t type, uint32_t seq = 1) {
    MediaPacketFields f;
    f.sequence = seq;
    f.packet_type = 1010;
    f.tiny_id = tiny_id;
    f.stream_type = type;
    f.frame_time_ms = 1000 + seq;
    f.body = std::string(30, 'm');
    return f;
  }
  // Waits (bounded) until the core's down-stream map satisfies `done`.
  bool WaitForStreams(const std::function<bool(const QumoNetworkImpl::DownStreamMap&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done(core()->DownStreams())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static bool Has(const QumoNetworkImpl::DownStreamMap& map, uint64_t id, uint32_t type) {
    return map.count(StreamKey{id, type}) != 0;
  }

  std::vector<SentMedia> Sent() {
    std::vector<SentMedia> sent;
    for (const LoopbackService::Datagram& d : rig_->access().service().Received()) {
      if (d.kind != kUdpPacketUdtV3 || !d.decrypted) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(d.plain.data());
      UdtDatagramHead head;
      if (!UdtPkgParser::ReadUdtHead(bytes, d.plain.size(), &head)) continue;
      ContrlPkgHead control;
      if (!UdtPkgParser::ReadContrlPkgHead(head.body, head.body_length, true, &control)) continue;
      sent.push_back(SentMedia{head.tiny_id, head.sequence, head.packet_number, head.packet_type,
                               control.stream_type, d.plain});
    }
    return sent;
  }
  // The marked names in the media the client sent, in the order sent.
  std::vector<std::string> SentNames() {
    std::vector<std::string> names;
    for (const SentMedia& media : Sent()) {
      // The marker is in the payload; head bytes (the sequence) are arbitrary.
      const size_t open = media.plain.find('<', UdtPackHelper::kBodyOffset);
      const size_t close = media.plain.find('>', open);
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string name = media.plain.substr(open + 1, close - open - 1);
      if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
  }
  bool WaitForSentNames(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (SentNames().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A push from the access server to the client.
  bool Push(uint32_t command, uint32_t seq, const ACC_S2C_Req& body) {
    ACCHead head;
    head.uint32_type = ACCHead::kTypePush;
    head.push_head.uint32_seq = seq;
    head.push_head.uint32_cmd = command;
    head.push_head.uint64_tinyid = OwnTinyId();
    head.push_head.uint32_roomnum = kRoomNum;
    head.push_head.uint32_locationid = kLocation;
    ACC_S2C_Req copy = body;
    copy.command = command;
    return rig_->access().service().SendFrame(0, Client(), test::MirrorEncodeHead(head),
                                              test::MirrorEncodePush(copy));
  }
  // The client's answers to pushes of `command`, decoded.
  std::vector<ACC_S2C_Rsp> PushAnswers(uint32_t command) {
    std::vector<ACC_S2C_Rsp> answers;
    for (const auto& request : rig_->access().Requests()) {
      if (!request.head_read || request.head.uint32_type != ACCHead::kTypePushAnswer ||
          request.head.push_rsp_head.uint32_cmd != command + 1) {
        continue;
      }
      uint64_t body_length = 0;
      uint32_t body_offset = 0;
      const auto* bytes = reinterpret_cast<const uint8_t*>(request.plain.data());
      if (ParseUdpPacket(bytes, request.plain.size(), &body_length, &body_offset, nullptr,
                         nullptr) != kUdpPacketSignalFrame) {
        continue;
      }
      ACC_S2C_Rsp answer;
      answer.command = command + 1;
      EXPECT_TRUE(test::MirrorDecodePushAnswer(
          request.plain.substr(body_offset, static_cast<size_t>(body_length)), &answer));
      answers.push_back(answer);
    }
    return answers;
  }
  bool WaitForPushAnswers(uint32_t command, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (PushAnswers(command).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::shared_ptr<RecordingJitterBuffer> BufferOf(uint64_t tiny_id, uint32_t type) {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
      if (it->first == StreamKey{tiny_id, type}) return it->second;
    }
    return nullptr;
  }
  // Requests of `command`, a repeated copy counted once.
  size_t Distinct(uint32_t command) {
    std::set<uint32_t> seqs;
    for (const auto& request : rig_->access().RequestsOf(command)) seqs.insert(request.seq());
    return seqs.size();
  }
  // Moves on in heartbeats, each answered, `count` times.
  bool Beats(int count) {
    for (int i = 0; i < count; ++i) {
      if (!rig_->Beat()) return false;
    }
    return true;
  }

  std::shared_ptr<RecordingAudioEngine> audio_ = std::make_shared<RecordingAudioEngine>();
  std::mutex buffers_mutex_;
  std::vector<std::pair<StreamKey, std::shared_ptr<RecordingJitterBuffer>>> buffers_;
  std::unique_ptr<LoopbackRoomRig> rig_;
};

// ---- up streams ----

TEST_F(QumoNetworkMediaTest, FramesBeforeEntryWaitAndLeaveNewestBigKeyFrameFirst) {
  net().AddUpStream({1, 2});
  // Kept before entry: a key frame and audio older than the newest key
  // frame go; what follows it stays, in order.
  net().pushVideo(VideoFrame(2, 0, "key-old"));
  core()->onAudioEnc(AudioPacket(1, 100, "audio-old"));
  net().pushVideo(VideoFrame(2, 0, "key-new"));
  core()->onAudioEnc(AudioPacket(2, 120, "audio-after"));
  net().pushVideo(VideoFrame(2, 1, "delta-after"));
  EXPECT_TRUE(Sent().empty());
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(WaitForSentNames(3));
  net().pushVideo(VideoFrame(2, 1, "in-room"));
  ASSERT_TRUE(WaitForSentNames(4));
  EXPECT_EQ(SentNames(),
            (std::vector<std::string>{"key-new", "audio-after", "delta-after", "in-room"}));
  for (const SentMedia& media : Sent()) EXPECT_EQ(media.tiny_id, OwnTinyId());
  EXPECT_EQ(rig().listener()->Count("onSendFirstLocalVideoFrame(2)"), 1u);
  EXPECT_EQ(rig().listener()->Count("onSendFirstLocalAudioFrame()"), 1u);
}

TEST_F(QumoNetworkMediaTest, AudioHeldThroughALongWaitIsBoundedToTheLastTwoSeconds) {
  net().AddUpStream({1});
  // Ten seconds of 20 ms audio while the room cannot be reached.
  for (uint16_t i = 0; i < 500; ++i) {
    core()->onAudioEnc(AudioPacket(i, 20u * i, "a" + std::to_string(i)));
  }
  ASSERT_TRUE(Enter());
  ASSERT_TRUE(WaitForSentNames(1));
  ASSERT_TRUE(rig().Settle());
  const std::vector<std::string> names = SentNames();
  // The up stream's own backlog limit may drop some of a burst; what it
  // sends starts two seconds back and holds nothing older.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "a399");
  for (const std::string& name : names) EXPECT_GE(std::stoi(name.substr(1)), 399) << name;
}

TEST_F(QumoNetworkMediaTest, AudienceSendsNothingAndReportsNoFirstFrame) {
  ASSERT_TRUE(Enter(QumoNetworkImpl::kRoleAudience));
  net().AddUpStream({1, 2});
  ASSERT_TRUE(Sync());
  net().pushVideo(VideoFrame(2, 0, "key"));
  core()->onAudioEnc(AudioPacket(1, 20, "audio"));
  EXPECT_EQ(net().sendSEIMsg(test::ToBuffer("sei"), 1), 0);
  ASSERT_TRUE(rig().Settle());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(rig().listener()->Count("onSendFirstLocal"), 0u);
  // Nor does the audience tell the server about its own streams.
  rig().AdvanceMs(1000);
  EXPECT_TRUE(rig().access().RequestsOf(kCmdSetVideoReceive).empty());
}

TEST_F(QumoNetworkMediaTest, RepeatedAddMakesOneStreamAndReportsEachAdd) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({2, 2});
  ASSERT_TRUE(rig().listener()->WaitFor("onAddUpStream(0,,2)", 2));
  EXPECT_EQ(log_.Matching("QumoNetwork: repeat add upstream:2").size(), 1u);
  EXPECT_EQ(log_.Matching("QumoNetwork: AddUpStreamInternal stream:").size(), 1u);
  // An unknown type gets no stream.
  net().AddUpStream({9});
  ASSERT_TRUE(rig().listener()->WaitFor("onAddUpStream(0,,9)"));
  EXPECT_EQ(log_.Matching("QumoNetwork: AddUpStreamInternal stream:").size(), 1u);
  std::vector<uint32_t> added;
  ASSERT_TRUE(rig().OnWork([&added](QumoNetworkImpl& core) { added = core.added_types(); }));
  EXPECT_EQ(added, (std::vector<uint32_t>{2, 9}));
}

TEST_F(QumoNetworkMediaTest, SubStreamWaitsForItsSeatAndReleasesIt) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({7});
  ASSERT_TRUE(rig().listener()->WaitFor("onAddUpStream(0,STREAM_TYPE_SUB_VIDEO Apply Success,7)"));
  const auto seats = rig().access().RequestsOf(kCmdVideoSeat);
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].body.msg_video_seat.uint32_type, 3u);
  net().pushVideo(VideoFrame(7, 0, "screen"));
  ASSERT_TRUE(WaitForSentNames(1));
  EXPECT_EQ(Sent().front().stream_type, 7u);

  net().RemoveUpStream(7);
  ASSERT_TRUE(rig().listener()->WaitFor("onRemoveUpStream(0,,7)"));
  // Releasing again, with no sub stream left, still releases the seat.
  net().RemoveUpStream(7);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdVideoSeat, 3));
  const auto all = rig().access().RequestsOf(kCmdVideoSeat);
  EXPECT_EQ(all[1].body.msg_video_seat.uint32_type, 4u);
  EXPECT_EQ(all[2].body.msg_video_seat.uint32_type, 4u);
  EXPECT_EQ(rig().listener()->Count("onRemoveUpStream("), 1u);
}

TEST_F(QumoNetworkMediaTest, RefusedSeatReportsTheSubStreamFailure) {
  struct Case {
    int32_t code;
    std::string msg;
    std::string expected;
  };
  const Case cases[] = {
      {-102016, "no seat", "onAddUpStream(-102016,no seat,7)"},
      {-5, "busy", "onAddUpStream(-102015,busy[-5]sub stream apply failed busy,7)"},
  };
  ASSERT_TRUE(Enter());
  for (const Case& c : cases) {
    rig().access().FailNext(kCmdVideoSeat, c.code, c.msg);
    net().AddUpStream({7});
    EXPECT_TRUE(rig().listener()->WaitFor(c.expected)) << c.expected;
  }
  EXPECT_EQ(rig().listener()->Count("onAddUpStream(0,"), 0u);
}

TEST_F(QumoNetworkMediaTest, SeatRequestThatTimesOutReportsTheComposedText) {
  ASSERT_TRUE(Enter());
  rig().access().DropNext(kCmdVideoSeat, LoopbackAccessServer::kForever);
  net().AddUpStream({7});
  ASSERT_GE(AdvanceUntil(rig(), "onAddUpStream(", 1, 30000), 0);
  EXPECT_EQ(rig().listener()->LinesStartingWith("onAddUpStream(").back(),
            "onAddUpStream(-102015,Request Timeout[-3309]sub stream apply failed Request "
            "Timeout,7)");
}

TEST_F(QumoNetworkMediaTest, MutingBigVideoRemovesBigAndSmallUnlessBlackFramesFlow) {
  auto sink = std::make_shared<RecordingRpsSink>();
  std::shared_ptr<ZoIVideoRpsCtrlSink> as_sink = sink;
  ASSERT_EQ(SinkManager::GetInstance().Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(as_sink),
                                           SinkManager::kLocalMemberId, 2, 0),
            0);
  ASSERT_TRUE(Enter());
  net().AddUpStream({2, 3});
  net().MuteUpStream(2, true);
  ASSERT_TRUE(rig().listener()->WaitFor("onRemoveUpStream(0,,3)"));
  EXPECT_EQ(rig().listener()->LinesStartingWith("onRemoveUpStream("),
            (std::vector<std::string>{"onRemoveUpStream(0,,2)", "onRemoveUpStream(0,,3)"}));

  // Unmuted with the small stream enabled: both come back and the encoder
  // is asked for a key frame.
  net().enableSmallStream(true);
  net().MuteUpStream(2, false);
  ASSERT_TRUE(rig().listener()->WaitFor("onAddUpStream(0,,3)", 2));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(sink->key_frames.load(), 1);
  EXPECT_TRUE(core()->UpStream(2) && core()->UpStream(3));

  // With black frames the big stream stays; only the small one goes.
  net().enableBlackStream(true);
  net().MuteUpStream(2, true);
  ASSERT_TRUE(rig().listener()->WaitFor("onRemoveUpStream(0,,3)", 2));
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(core()->UpStream(2));
  EXPECT_EQ(rig().listener()->Count("onRemoveUpStream(0,,2)"), 1u);
  SinkManager::GetInstance().Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 2);
}

// A frame still being split may take any number the removed stream had
// left, so the stream added again numbers outside all of them.
TEST_F(QumoNetworkMediaTest, ReaddedStreamNumbersOutsideTheRestOfTheRemovedOnesStretch) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({1});
  ASSERT_TRUE(Sync());
  for (uint16_t i = 0; i < 3; ++i)
    core()->onAudioEnc(AudioPacket(i, 20u * i, "x" + std::to_string(i)));
  ASSERT_TRUE(WaitForSentNames(3));
  const uint32_t last = Sent().back().sequence;
  std::shared_ptr<QumoUpStream> removed = core()->UpStream(1);
  ASSERT_TRUE(removed);
  const uint64_t left = removed->GetPacketSeqLeft();
  ASSERT_GT(left, QumoNetworkImpl::kCounterCarry);
  net().RemoveUpStream(1);
  net().AddUpStream({1});
  ASSERT_TRUE(Sync());
  core()->onAudioEnc(AudioPacket(3, 60, "after"));
  ASSERT_TRUE(WaitForSentNames(4));
  const uint32_t next = Sent().back().sequence;
  EXPECT_GE(static_cast<uint32_t>(next - (last + 1)), left);
}

TEST_F(QumoNetworkMediaTest, OwnStateChangesWithinTheDebounceSendOneRequest) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({1, 2});
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(1000);
  const size_t before = rig().access().RequestsOf(kCmdSetVideoReceive).size();
  net().MuteUpStream(1, true);
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(100);
  net().MuteUpStream(1, false);
  net().MuteUpStream(1, true);
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(200);
  EXPECT_EQ(rig().access().RequestsOf(kCmdSetVideoReceive).size(), before);
  rig().AdvanceMs(100);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdSetVideoReceive, before + 1));
  rig().AdvanceMs(1000);
  // Copies the send queue repeats carry the same sequence number.
  auto requests = rig().access().RequestsOf(kCmdSetVideoReceive);
  std::set<uint32_t> seqs;
  for (size_t i = before; i < requests.size(); ++i) seqs.insert(requests[i].seq());
  EXPECT_EQ(seqs.size(), 1u);
  const auto list = requests.back().body.msg_set_video_receive.rpt_msg_video_receive;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].uint64_tinyid, OwnTinyId());
  // Audio and big video published, audio muted.
  EXPECT_EQ(list[0].uint32_recv_flags, 0x08u | 0x01u | 0x40u);
}

TEST_F(QumoNetworkMediaTest, FramesSentUpComeBackWholeThroughTheDownStreams) {
  // What the service does for the other members of a room, done here for
  // this client itself under another member's id: each media datagram it
  // sends comes back with Bob's tiny id and the packet type of a relayed
  // packet (media 1010, parity 1012).
  rig().access().service().SetMediaHandler(
      [](const LoopbackService::Datagram& datagram, LoopbackService::Reply& reply) {
        if (datagram.kind != kUdpPacketUdtV3 || !datagram.decrypted) return;
        std::string packet = datagram.plain;
        const uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(packet[7]) << 8 |
                                                    static_cast<uint8_t>(packet[8]));
        if (type == UdtPackHelper::kTypeCopy) return;
        const uint16_t relayed = type == UdtPackHelper::kTypeFec ? 1012 : 1010;
        packet[7] = static_cast<char>(relayed >> 8);
        packet[8] = static_cast<char>(relayed & 0xFF);
        for (int i = 0; i < 8; ++i) packet[9 + i] = static_cast<char>(kBob >> (56 - 8 * i));
        reply.SendMedia(packet);
      });
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x09)});
  net().RequestDownStream(kBob, 2, 1);
  net().RequestDownStream(kBob, 1, 1);
  net().AddUpStream({1, 2});
  ASSERT_TRUE(Sync());

  std::vector<ZoSVideoFrame> frames;
  for (int i = 0; i < 4; ++i) {
    ZoSVideoFrame frame = VideoFrame(2, i == 0 ? 0 : 1, "f" + std::to_string(i));
    // Several packets per frame, parity packets among them.
    frame.data =
        test::ToBuffer(Marker("f" + std::to_string(i)) + std::string(4000 + 700 * i, 'a' + i));
    frame.gopIndex = 1;
    frame.gopFrameIndex = static_cast<uint64_t>(i);
    frame.refFrameIndex = i == 0 ? 0 : static_cast<uint64_t>(i - 1);
    frame.pts = 100000 + 40 * i;
    frames.push_back(frame);
  }
  for (const ZoSVideoFrame& frame : frames) net().pushVideo(frame);
  for (uint16_t i = 0; i < 5; ++i)
    core()->onAudioEnc(AudioPacket(i, 20u * i, "s" + std::to_string(i)));
  ASSERT_TRUE(rig().listener()->WaitFor("onRequestDownStream(0,,5001,2)"));
  ASSERT_TRUE(rig().listener()->WaitFor("onRecvFirstAudio(5001)"));

  // The down stream's frame cache is drained every 20 ms of the test's clock.
  std::shared_ptr<RecordingJitterBuffer> buffer;
  for (int step = 0; step < 300; ++step) {
    buffer = BufferOf(kBob, 2);
    if (buffer && buffer->Frames().size() >= frames.size() && audio_->Count() >= 5) break;
    rig().AdvanceMs(20, 20);
  }
  ASSERT_TRUE(buffer);
  const std::vector<ZoSVideoFrame> got = buffer->Frames();
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(test::ToString(got[i].data), test::ToString(frames[i].data)) << i;
  }
  EXPECT_EQ(audio_->Count(), 5u);
  EXPECT_EQ(rig().listener()->Count("onRecvFirstVideo(5001,2)"), 1u);
}

// An audio engine that keeps what it gets by packet number and, as the audio
// jitter buffer's retransmission list does, knows the numbers missing
// between the first and the newest.
class NumberedAudioEngine : public AudioEngine {
 public:
  void PushRemoteAudioPacket(const std::string&, const EncodedAudioPacket& p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace(p.sequence_number, p);
    ++kinds_[p.frame_type];
  }
  void ResetRemoteAudioStatus(const std::string&) override {}
  void SetRemoteAudioBlockThreshold(const std::string&, uint32_t) override {}
  void SetRemoteAudioCacheParams(const std::string&, const RemoteAudioCacheParams&) override {}
  void SetRemoteAudioNetEQParams(const std::string&, const RemoteAudioNetEQParams&) override {}
  void GetRemoteAudioJitterInfo(const std::string&, RemoteAudioJitterInfo*) override {}
  void SetRemoteAudioDelayParam(const std::string&, uint32_t) override {}

  std::vector<uint32_t> Missing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> missing;
    if (packets_.empty()) return missing;
    for (uint32_t n = packets_.begin()->first; n < packets_.rbegin()->first; ++n) {
      if (packets_.count(static_cast<uint16_t>(n)) == 0) missing.push_back(n);
    }
    return missing;
  }
  std::set<std::string> Payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> payloads;
    for (const auto& [n, p] : packets_) payloads.insert(test::ToString(p.payload));
    return payloads;
  }
  // Packets handed on as of one kind (media, retransmitted, parity).
  size_t CountOf(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = kinds_.find(kind);
    return it == kinds_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, EncodedAudioPacket> packets_;
  std::map<uint32_t, size_t> kinds_;
};

// The rig's client, Alice, and a second client, Bob, in the same room of the
// same service, whose own relay passes each one's media to the other over
// the paths of its network simulator.
class QumoNetworkTwoClientsTest : public QumoNetworkMediaTest {
 protected:
  static constexpr uint32_t kAudioRetransmitted = 3;

  struct Exchange {
    std::vector<std::string> frames_sent;
    std::vector<std::string> frames_got;
    std::vector<std::string> audio_sent;
    std::set<std::string> audio_got;
    // The most any closed statistics window of Bob's video down stream saw.
    uint32_t video_fec_rebuilt = 0;
    uint32_t video_arq_repaired = 0;
    size_t audio_retransmitted = 0;
  };

  void TearDown() override {
    bob_.reset();
    QumoNetworkMediaTest::TearDown();
  }

  // Both enter; each knows the other from the member list, Bob asks for
  // Alice's audio and big video, Alice publishes both.
  void EnterBoth() {
    bob_ = std::make_unique<test::SecondRoomClient>([this](QumoNetworkServices& services) {
      services.audio_engine = bob_audio_;
      services.make_video_jitter_buffer = [this](uint64_t, uint32_t) {
        auto buffer = std::make_shared<RecordingJitterBuffer>();
        std::lock_guard<std::mutex> lock(bob_mutex_);
        bob_buffer_ = buffer;
        return buffer;
      };
    });
    ASSERT_TRUE(Enter());
    ASSERT_TRUE(bob_->Enter(rig(), &alice_id_, &bob_id_));
    Members({Member(bob_id_, 0x09, "bob")});
    ASSERT_TRUE(RunOnLooper(*bob_->net().impl()->work_looper(), [&] {
      bob_->net().impl()->UpdateAVUserList({Member(alice_id_, 0x09, "alice")});
    }));
    bob_->net().RequestDownStream(alice_id_, 2, 1);
    bob_->net().RequestDownStream(alice_id_, 1, 1);
    net().AddUpStream({1, 2});
    ASSERT_TRUE(Sync());
  }

  // Alice sends `count` video frames (a key frame first, 40 ms apart) and
  // two audio packets a frame, then as many again that are not counted, so
  // that a loss among the counted ones is always followed by a later
  // packet; the clock then moves on in 20 ms steps (at most `limit_ms`)
  // until Bob holds every counted frame and packet. Bob's audio side asks
  // for missing audio at each step.
  Exchange Run(int count, int64_t limit_ms) {
    Exchange x;
    const auto audio_sink = [&]() -> std::shared_ptr<void> {
      std::weak_ptr<SinkManager::ISink> sink;
      uint64_t extra = 0;
      if (!SinkManager::GetInstance().QuerySink(SINK_AUDIO_SEND_ARQ_REQUEST,
                                                std::to_string(alice_id_), 1, &sink, &extra))
        return nullptr;
      auto locked = sink.lock();
      return locked ? locked->Lock() : nullptr;
    };
    const auto step = [&] {
      // Settled: both clients, the relay and its paths ran what was due.
      rig().AdvanceMs(20, 20);
      const std::vector<uint32_t> missing = bob_audio_->Missing();
      if (!missing.empty()) {
        if (auto target = audio_sink())
          static_cast<QumoAudioARQRequestSink*>(target.get())->OnSendAudioARQRequest(missing);
      }
      for (const auto& [key, entry] : bob_->net().impl()->DownStreams()) {
        if (key.uint32_stream_type != 2 || !entry.stream) continue;
        uint32_t fec = 0, arq = 0;
        entry.stream->GetVideoStatisticInfo(nullptr, nullptr, nullptr, nullptr, &fec, &arq,
                                            nullptr, nullptr);
        x.video_fec_rebuilt = std::max(x.video_fec_rebuilt, fec);
        x.video_arq_repaired = std::max(x.video_arq_repaired, arq);
      }
    };
    for (int i = 0; i < 2 * count; ++i) {
      const std::string name = "g" + std::to_string(i);
      ZoSVideoFrame frame = VideoFrame(2, i == 0 ? 0 : 1, name);
      frame.data = test::ToBuffer(Marker(name) + std::string(3000 + 500 * (i % 4), 'k' + i % 8));
      frame.gopIndex = 1;
      frame.gopFrameIndex = static_cast<uint64_t>(i);
      frame.refFrameIndex = i == 0 ? 0 : static_cast<uint64_t>(i - 1);
      frame.pts = 100000 + 40 * i;
      if (i < count) x.frames_sent.push_back(test::ToString(frame.data));
      net().pushVideo(frame);
      for (int k = 0; k < 2; ++k) {
        const uint16_t n = static_cast<uint16_t>(2 * i + k);
        EncodedAudioPacket audio = AudioPacket(n, 20u * n, "a" + std::to_string(n));
        if (i < count) x.audio_sent.push_back(test::ToString(audio.payload));
        core()->onAudioEnc(audio);
      }
      step();
      step();
    }
    const auto done = [&] {
      std::shared_ptr<RecordingJitterBuffer> buffer;
      {
        std::lock_guard<std::mutex> lock(bob_mutex_);
        buffer = bob_buffer_;
      }
      x.frames_got.clear();
      if (buffer) {
        for (const ZoSVideoFrame& f : buffer->Frames()) x.frames_got.push_back(test::ToString(f.data));
      }
      x.audio_got = bob_audio_->Payloads();
      if (x.frames_got.size() < x.frames_sent.size()) return false;
      for (const std::string& a : x.audio_sent) {
        if (x.audio_got.count(a) == 0) return false;
      }
      return true;
    };
    for (int64_t moved = 0; moved < limit_ms && !done(); moved += 20) step();
    // One more closed window of the statistics for what came last.
    for (int k = 0; k < 110; ++k) step();
    x.audio_retransmitted = bob_audio_->CountOf(kAudioRetransmitted);
    done();
    return x;
  }

  static void ExpectWhole(const Exchange& x) {
    ASSERT_GE(x.frames_got.size(), x.frames_sent.size());
    for (size_t i = 0; i < x.frames_sent.size(); ++i) EXPECT_EQ(x.frames_got[i], x.frames_sent[i]) << i;
    for (const std::string& a : x.audio_sent) EXPECT_EQ(1u, x.audio_got.count(a)) << a;
  }

  std::shared_ptr<NumberedAudioEngine> bob_audio_ = std::make_shared<NumberedAudioEngine>();
  std::mutex bob_mutex_;
  std::shared_ptr<RecordingJitterBuffer> bob_buffer_;
  std::unique_ptr<test::SecondRoomClient> bob_;
  uint64_t alice_id_ = 0;
  uint64_t bob_id_ = 0;
};

TEST_F(QumoNetworkTwoClientsTest, TwoClientsInOneRoomReceiveEachOthersMediaWhole) {
  ASSERT_NO_FATAL_FAILURE(EnterBoth());
  const Exchange x = Run(3, 6000);
  ExpectWhole(x);
  ASSERT_TRUE(bob_->listener().WaitFor("onRequestDownStream(0,," + std::to_string(alice_id_) + ",2)"));
  // A change of Alice's state merged after her first audio packet (her
  // video starting, say) asks for her audio again, and its next packet is
  // reported as the first once more: how often depends on which comes first.
  EXPECT_GE(bob_->listener().Count("onRecvFirstAudio(" + std::to_string(alice_id_) + ")"), 1u);
  // Nothing was lost, so nothing was repaired.
  EXPECT_EQ(0u, x.video_arq_repaired);
  EXPECT_EQ(0u, x.audio_retransmitted);
  EXPECT_EQ(0u, rig().access().relay().stats().arq_requests);
  // Alice received nothing of her own.
  EXPECT_TRUE(core()->DownStreams().empty());
}

// Each seed is a loss pattern of its own (the down path's seed is the up
// path's plus 2000).
class QumoNetworkTwoClientsLossTest : public QumoNetworkTwoClientsTest,
                                      public ::testing::WithParamInterface<uint32_t> {};

TEST_P(QumoNetworkTwoClientsLossTest, WithATenthOfEveryPathLostFecAndRetransmissionMakeTheMediaWhole) {
  test::NetworkSimulatorConfig up, down;
  up.loss = down.loss = 0.10;
  up.seed = GetParam();
  down.seed = GetParam() + 2000;
  rig().access().relay().SetPaths(up, down);
  ASSERT_NO_FATAL_FAILURE(EnterBoth());
  // Parity for the video, as the service's QoS would ask for it.
  const auto video = core()->UpStream(2);
  ASSERT_TRUE(video);
  video->SetVideoFecRatio(30);
  const Exchange x = Run(40, 10000);
  ExpectWhole(x);
  EXPECT_GT(x.video_fec_rebuilt, 0u);
  EXPECT_GT(x.video_arq_repaired, 0u);
  EXPECT_GT(x.audio_retransmitted, 0u);
  const auto relay = rig().access().relay().stats();
  EXPECT_GT(relay.arq_requests, 0u);
  EXPECT_GT(relay.resent_from_store + relay.asked_of_sender, 0u);
}

// 29: losses in the middle of both streams. The others lose the first audio
// packets, which no earlier packet shows missing: 1 the first on its way to
// Bob, 16 the first on its way to the service, 17 that one and the second
// on its way to Bob.
INSTANTIATE_TEST_SUITE_P(Seeds, QumoNetworkTwoClientsLossTest, ::testing::Values(29u, 1u, 16u, 17u));

// ---- down streams ----

TEST_F(QumoNetworkMediaTest, EachMemberHasOneLooperThatStopsWithItsLastStream) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x09), Member(kCarol, 0x09)});
  net().RequestDownStream(kBob, 1, 1);
  net().RequestDownStream(kBob, 2, 1);
  net().RequestDownStream(kCarol, 1, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(core()->DownStreams().size(), 3u);
  EXPECT_EQ(core()->DownStreamLooperCount(), 2u);
  EXPECT_EQ(DownThreadsReaching(2), 2);

  net().CancelDownStream(kBob, 1, 0);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(test::ThreadsNamed(kDownThread), 2);
  net().CancelDownStream(kBob, 2, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(core()->DownStreamLooperCount(), 1u);
  EXPECT_EQ(test::ThreadsNamed(kDownThread), 1);
  EXPECT_EQ(
      rig().listener()->LinesStartingWith("onCancelDownStream("),
      (std::vector<std::string>{"onCancelDownStream(0,,5001,1)", "onCancelDownStream(0,,5001,2)"}));
  // A cancel of a member not in the list still reports and changes nothing.
  net().CancelDownStream(999, 1, 1);
  ASSERT_TRUE(rig().listener()->WaitFor("onCancelDownStream(0,,999,1)"));
}

TEST_F(QumoNetworkMediaTest, BigAndSmallVideoOfOneMemberAreNeverReceivedTogether) {
  struct Case {
    uint32_t published;
    uint32_t asked;
    uint32_t made;
  };
  // Big asked of a member with only small video gets small, and back.
  const Case cases[] = {{0x03, 2, 2}, {0x03, 3, 3}, {0x02, 2, 3}, {0x01, 3, 2}, {0x00, 3, 3}};
  ASSERT_TRUE(Enter());
  for (const Case& c : cases) {
    Members({Member(kBob, c.published)});
    net().RequestDownStream(kBob, c.asked, 1);
    ASSERT_TRUE(Sync());
    const auto map = core()->DownStreams();
    const uint32_t other = c.made == 2 ? 3 : 2;
    EXPECT_TRUE(Has(map, kBob, c.made)) << c.published << " " << c.asked;
    EXPECT_FALSE(Has(map, kBob, other)) << c.published << " " << c.asked;
    ASSERT_TRUE(Has(map, kBob, c.made));
    EXPECT_NE(map.at(StreamKey{kBob, c.made}).request_ms, 0u);
  }
}

TEST_F(QumoNetworkMediaTest, FifthStreamOnGetsThreeTimesTheFrameMarks) {
  ASSERT_TRUE(Enter());
  std::vector<AVUserInfo> members;
  for (uint64_t id = 1; id <= 6; ++id) members.push_back(Member(kBob + id, 0x01));
  Members(members);
  auto tripled = [this] { return log_.Matching("switch_factor_by_number[3]").size(); };
  for (uint64_t id = 1; id <= 4; ++id) net().RequestDownStream(kBob + id, 2, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(tripled(), 0u);
  net().RequestDownStream(kBob + 5, 2, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(tripled(), 1u);
  // Below five again, the next one is back to one; the fifth again triples.
  net().CancelDownStream(kBob + 5, 2, 1);
  net().CancelDownStream(kBob + 4, 2, 1);
  net().RequestDownStream(kBob + 4, 2, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(tripled(), 1u);
  net().RequestDownStream(kBob + 6, 2, 1);
  ASSERT_TRUE(Sync());
  EXPECT_EQ(tripled(), 2u);
}

TEST_F(QumoNetworkMediaTest, ListRequestGoesOnPastAnUnknownMember) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x09), Member(kCarol, 0x09)});
  const size_t before = rig().access().RequestsOf(kCmdSetVideoReceive).size();
  net().RequestDownStreams(
      {StreamKey{999, 1}, StreamKey{kBob, 1}, StreamKey{0, 1}, StreamKey{kCarol, 2}}, 1);
  ASSERT_TRUE(Sync());
  const auto map = core()->DownStreams();
  EXPECT_TRUE(Has(map, kBob, 1));
  EXPECT_TRUE(Has(map, kCarol, 2));
  EXPECT_EQ(map.size(), 2u);
  rig().AdvanceMs(100);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdSetVideoReceive, before + 1));
  const auto list = rig()
                        .access()
                        .RequestsOf(kCmdSetVideoReceive)
                        .back()
                        .body.msg_set_video_receive.rpt_msg_video_receive;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uint32_recv_flags, 0x08u);
  EXPECT_EQ(list[1].uint32_recv_flags, 0x01u);
}

// ---- receive dispatch ----

TEST_F(QumoNetworkMediaTest, FirstPacketOfAStreamIsReportedByKind) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x09), Member(kCarol, 0x01)});
  net().RequestDownStream(kCarol, 2, 1);
  ASSERT_TRUE(Sync());
  for (uint32_t seq = 1; seq <= 2; ++seq) {
    ASSERT_TRUE(SendToClient(Packet(kBob, 1, seq)));
    ASSERT_TRUE(SendToClient(Packet(kBob, 2, seq)));
    ASSERT_TRUE(SendToClient(Packet(kCarol, 2, seq)));
  }
  ASSERT_TRUE(rig().listener()->WaitFor("onRecvFirstAudio(5001)"));
  ASSERT_TRUE(rig().listener()->WaitFor("onRequestDownStream(0,,5002,2)"));
  ASSERT_TRUE(WaitForStreams([](const auto& map) { return map.size() == 3; }));
  // Both streams of Bob came unasked: only the audio one is told.
  ASSERT_TRUE(rig().Settle());
  EXPECT_EQ(rig().listener()->Count("onRecvFirstAudio("), 1u);
  EXPECT_EQ(rig().listener()->Count("onRequestDownStream("), 1u);
  const auto carol = rig().listener()->Calls();
  EXPECT_EQ(core()->DownStreams().at(StreamKey{kBob, 2}).request_ms, 0u);

  // Asked again, the stream's next packet counts as its first.
  net().RequestDownStream(kCarol, 2, 1);
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(SendToClient(Packet(kCarol, 2, 3)));
  ASSERT_TRUE(rig().listener()->WaitFor("onRequestDownStream(0,,5002,2)", 2));
  // The packets reached the audio engine through Bob's audio stream.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (audio_->Count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(audio_->Count(), 2u);
}

TEST_F(QumoNetworkMediaTest, MediaThatIsNotOursIsDroppedWithBoundedWarnings) {
  ASSERT_TRUE(Enter());
  const uint64_t own = OwnTinyId();
  ASSERT_TRUE(SendToClient(Packet(kBob, 0, 1)));
  ASSERT_TRUE(SendToClient(Packet(kBob, 0, 2)));
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(SendToClient(Packet(own, 1, seq)));
    ASSERT_TRUE(SendToClient(Packet(0, 2, seq)));
  }
  ASSERT_TRUE(SendToClient(Packet(kBob, 5, 1)));
  // A good packet, but from another address than the room's access server.
  sockaddr_storage elsewhere = rig().access().Address();
  reinterpret_cast<sockaddr_in*>(&elsewhere)->sin_port ^= htons(1);
  core()->OnRecvUDT(test::MakeUdtV2(Packet(kBob, 1, 9)), elsewhere, kBob, 1, rig().NowMs());

  ASSERT_TRUE(WaitForLog("not the access server, dropped", 1));
  ASSERT_TRUE(WaitForLog("recv UDT unknown stream type:5001-5", 1));
  EXPECT_EQ(log_.Matching("QumoNetwork: recv unkown UDT stream:[5001-0]").size(), 2u);
  EXPECT_EQ(log_.Matching("QumoNetwork: recv UDT tinyid self or 0:").size(), 1u);
  EXPECT_TRUE(core()->DownStreams().empty());
  EXPECT_EQ(rig().listener()->Count("onRecvFirstAudio("), 0u);

  // The own-id warning comes again once five seconds have passed.
  rig().AdvanceMs(5000, 500);
  ASSERT_TRUE(SendToClient(Packet(0, 1, 4)));
  ASSERT_TRUE(WaitForLog("recv UDT tinyid self or 0:", 2));
}

TEST_F(QumoNetworkMediaTest, SendersCannotMakeStreamsWithoutBound) {
  ASSERT_TRUE(Enter());
  const uint64_t senders = QumoNetworkImpl::kMaxDownStreams + 6;
  for (uint64_t id = 1; id <= senders; ++id) ASSERT_TRUE(SendToClient(Packet(kBob + id, 1)));
  // Each stream starts a thread: seventy take a while on a loaded machine.
  ASSERT_TRUE(WaitForLog("refused", 1, std::chrono::seconds(60)));
  ASSERT_TRUE(rig().Settle());
  EXPECT_EQ(core()->DownStreams().size(), QumoNetworkImpl::kMaxDownStreams);
  EXPECT_EQ(DownThreadsReaching(static_cast<int>(QumoNetworkImpl::kMaxDownStreams)),
            static_cast<int>(QumoNetworkImpl::kMaxDownStreams));
}

// ---- feedback ----

TEST_F(QumoNetworkMediaTest, DownStreamNeedsBecomeOneRequestEach) {
  ASSERT_TRUE(Enter());
  core()->OnSendVideoARQRequest(QumoNetworkImpl::StreamKeyText(kBob, 2), {5, 6, 7});
  core()->OnSendAudioARQRequest(QumoNetworkImpl::StreamKeyText(kCarol, 1), {9});
  core()->OnSendRPSAckInfo(QumoNetworkImpl::StreamKeyText(kBob, 7), 3, 4, 1, 0x8001);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdArq, 2));
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdIFrame, 1));
  const auto arq = rig().access().RequestsOf(kCmdArq);
  ASSERT_EQ(arq[0].body.msg_arq.rpt_msg_arq.size(), 1u);
  EXPECT_EQ(arq[0].body.msg_arq.rpt_msg_arq[0], (ArqReq{kBob, 2, {5, 6, 7}}));
  ASSERT_EQ(arq[1].body.msg_arq.rpt_msg_arq.size(), 1u);
  EXPECT_EQ(arq[1].body.msg_arq.rpt_msg_arq[0], (ArqReq{kCarol, 1, {9}}));
  const ACC_C2S_Req_IFrame ack = rig().access().RequestsOf(kCmdIFrame)[0].body.msg_iframe;
  EXPECT_EQ(ack.uint32_type, ACC_C2S_Req_IFrame::kTypeRpsAck);
  ASSERT_EQ(ack.rpt_msg_rps_ack.size(), 1u);
  EXPECT_EQ(ack.rpt_msg_rps_ack[0], (RpsAck{kBob, 7, 3, 4, 1, 0x8001}));

  // SEI and the first key frame reach the listener, SEI on the work thread.
  core()->OnReceiveSEIMessage(QumoNetworkImpl::StreamKeyText(kBob, 2), test::ToBuffer("one"));
  core()->OnReceiveSEIMessage(QumoNetworkImpl::StreamKeyText(kBob, 2), test::ToBuffer("two"));
  core()->OnRecvFirstIFrame(QumoNetworkImpl::StreamKeyText(kBob, 3));
  ASSERT_TRUE(rig().listener()->WaitFor("onRecvSEIMsg(", 2));
  std::vector<std::string> sei;
  for (const auto& call : rig().listener()->Calls()) {
    if (call.line.rfind("onRecvSEIMsg(", 0) != 0) continue;
    sei.push_back(call.line);
    EXPECT_EQ(call.thread, "QumoWorkThread");
  }
  EXPECT_EQ(sei,
            (std::vector<std::string>{"onRecvSEIMsg(5001,2,one)", "onRecvSEIMsg(5001,2,two)"}));
  EXPECT_EQ(rig().listener()->Count("onRecvFirstVideo(5001,3)"), 1u);
}

// One throttle per second for every stream; what falls inside it is not
// dropped but goes out, in one request, when it ends. Each request is sent
// twice, so that one lost copy costs nothing.
TEST_F(QumoNetworkMediaTest, KeyFrameRequestsInsideTheThrottleGoOutTogetherAtItsEnd) {
  static_assert(QumoNetworkImpl::kKeyFrameRequestCopies == 2);
  ASSERT_TRUE(Enter());
  EXPECT_EQ(net().RequestKeyFrame(kBob, 2), 0);
  rig().AdvanceMs(500);
  EXPECT_EQ(net().RequestKeyFrame(kCarol, 7), -1);
  core()->OnSendVideoKeyFrameRequest(QumoNetworkImpl::StreamKeyText(kCarol, 2));
  EXPECT_EQ(net().RequestKeyFrame(kCarol, 7), -1);  // asked twice, sent once
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(490);
  ASSERT_TRUE(rig().Settle());
  EXPECT_EQ(rig().access().RequestsOf(kCmdIFrame).size(), 2u);
  rig().AdvanceMs(10);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdIFrame, 4));
  ASSERT_TRUE(rig().Settle());
  const auto requests = rig().access().RequestsOf(kCmdIFrame);
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].body.msg_iframe.uint32_type, ACC_C2S_Req_IFrame::kTypeKeyFrame);
    EXPECT_EQ(requests[i].body.msg_iframe.rpt_msg_iframe, (std::vector<StreamKey>{{kBob, 2}}));
    EXPECT_EQ(requests[2 + i].body.msg_iframe.rpt_msg_iframe,
              (std::vector<StreamKey>{{kCarol, 7}, {kCarol, 2}}));
  }
  // The deferred request started the next throttle.
  EXPECT_EQ(net().RequestKeyFrame(kBob, 2), -1);
}

// A key-frame request whose copies all went astray is sent again once its
// answer is overdue, and a resend that is answered ends it; one never
// answered goes out a bounded number of times more, not at every wait.
TEST_F(QumoNetworkMediaTest, AKeyFrameRequestLeftUnansweredIsSentAgain) {
  constexpr int kCopies = QumoNetworkImpl::kKeyFrameRequestCopies;
  constexpr uint32_t kMaxWait = QumoNetworkImpl::kKeyFrameAnswerMaxWaitMs;
  ASSERT_TRUE(Enter());
  rig().access().DropNext(kCmdIFrame, kCopies);
  EXPECT_EQ(net().RequestKeyFrame(kBob, 2), 0);
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(QumoNetworkImpl::kKeyFrameAnswerMinWaitMs - 1);
  ASSERT_TRUE(rig().Settle());
  EXPECT_EQ(rig().access().RequestsOf(kCmdIFrame).size(), size_t{kCopies});
  rig().AdvanceMs(kMaxWait);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdIFrame, 2 * kCopies));
  for (int i = 0; i < 3; ++i) {
    rig().AdvanceMs(kMaxWait);
    ASSERT_TRUE(rig().Settle());
  }
  auto requests = rig().access().RequestsOf(kCmdIFrame);
  ASSERT_EQ(requests.size(), size_t{2 * kCopies});
  for (const auto& request : requests) {
    EXPECT_EQ(request.body.msg_iframe.rpt_msg_iframe, (std::vector<StreamKey>{{kBob, 2}}));
  }

  rig().access().DropNext(kCmdIFrame, LoopbackAccessServer::kForever);
  EXPECT_EQ(net().RequestKeyFrame(kCarol, 7), 0);
  ASSERT_TRUE(Sync());
  for (uint32_t i = 0; i < QumoNetworkImpl::kKeyFrameRequestResends + 3; ++i) {
    rig().AdvanceMs(kMaxWait);
    ASSERT_TRUE(rig().Settle());
  }
  requests = rig().access().RequestsOf(kCmdIFrame);
  ASSERT_EQ(requests.size(),
            size_t{2 * kCopies + (1 + QumoNetworkImpl::kKeyFrameRequestResends) * kCopies});
  EXPECT_EQ(requests.back().body.msg_iframe.rpt_msg_iframe, (std::vector<StreamKey>{{kCarol, 7}}));
}

TEST_F(QumoNetworkMediaTest, RetransmissionPushIsAnsweredWithWhatIsNoLongerHeld) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({2});
  ASSERT_TRUE(Sync());
  net().pushVideo(VideoFrame(2, 0, "held"));
  ASSERT_TRUE(WaitForSentNames(1));
  const uint32_t held = Sent().front().packet_number;
  const uint64_t own = OwnTinyId();

  ACC_S2C_Req push;
  push.msg_arq_push.rpt_msg_arq = {ArqReq{own, 2, {held, held + 1000}}, ArqReq{kBob, 2, {1}}};
  ASSERT_TRUE(Push(kPushArq, 41, push));
  ASSERT_TRUE(WaitForPushAnswers(kPushArq, 1));
  auto answer = PushAnswers(kPushArq)[0].msg_arq_push.rpt_msg_arq;
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].uint64_tinyid, own);
  EXPECT_EQ(answer[0].uint32_stream_type, 2u);
  EXPECT_EQ(answer[0].rpt_msg_seq, (std::vector<ArqSeq>{{held + 1000, 0}}));

  // All resent, or nothing of ours: still answered, with an empty list.
  push.msg_arq_push.rpt_msg_arq = {ArqReq{own, 2, {held}}};
  ASSERT_TRUE(Push(kPushArq, 42, push));
  push.msg_arq_push.rpt_msg_arq = {ArqReq{kBob, 2, {held}}};
  ASSERT_TRUE(Push(kPushArq, 43, push));
  ASSERT_TRUE(WaitForPushAnswers(kPushArq, 3));
  for (size_t i : {1u, 2u}) EXPECT_TRUE(PushAnswers(kPushArq)[i].msg_arq_push.rpt_msg_arq.empty());
}

// Each tick tells the controller how many video media packets went out since
// the tick before and how many of ours the service asked for again in that
// time, a packet asked twice counted once. A stream's first tick only starts
// its count.
TEST_F(QumoNetworkMediaTest, TicksTellTheControllerHowMuchOfTheVideoSentWasAskedFor) {
  ASSERT_TRUE(Enter());
  net().AddUpStream({2});
  ASSERT_TRUE(Sync());
  net().pushVideo(VideoFrame(2, 0, "before"));
  ASSERT_TRUE(WaitForSentNames(1));
  ASSERT_TRUE(rig().Beat());
  for (const char* name : {"a", "b", "c", "d"}) net().pushVideo(VideoFrame(2, 1, name));
  ASSERT_TRUE(WaitForSentNames(5));
  const std::vector<SentMedia> sent = Sent();
  const uint64_t own = OwnTinyId();
  ACC_S2C_Req push;
  push.msg_arq_push.rpt_msg_arq = {
      ArqReq{own, 2, {sent[0].packet_number, sent[1].packet_number, sent[2].packet_number}}};
  ASSERT_TRUE(Push(kPushArq, 51, push));
  push.msg_arq_push.rpt_msg_arq = {ArqReq{own, 2, {sent[2].packet_number}}};
  ASSERT_TRUE(Push(kPushArq, 52, push));
  ASSERT_TRUE(WaitForPushAnswers(kPushArq, 2));
  ASSERT_TRUE(rig().Beat());
  ASSERT_TRUE(rig().Beat());
  ASSERT_EQ(rig().qos().size(), 1u);
  const auto asks = rig().qos()[0]->asks();
  ASSERT_GE(asks.size(), 3u);
  // The frame before the first tick is in no span; the ask for it counts in
  // the span it came in. The three asked are one run where their numbers
  // follow each other (parity may come between them).
  uint32_t runs = 1;
  for (size_t i = 1; i < 3; ++i) {
    if (sent[i].packet_number != sent[i - 1].packet_number + 1) ++runs;
  }
  EXPECT_EQ(asks[asks.size() - 3], (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(asks[asks.size() - 2], (std::array<uint32_t, 3>{4, 3, runs}));
  EXPECT_EQ(asks.back(), (std::array<uint32_t, 3>{0, 0, 0}));
  // With each tick's asks, what the call sends: the four frames just sent.
  const std::vector<uint32_t> rates = rig().qos()[0]->ask_send_rates();
  ASSERT_EQ(rates.size(), asks.size());
  EXPECT_GT(rates[rates.size() - 2], 0u);
}

TEST_F(QumoNetworkMediaTest, RetransmissionReplyTakesOnlyResentNumbersOffTheLostList) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x01)});
  net().RequestDownStream(kBob, 2, 1);
  ASSERT_TRUE(Sync());
  for (uint32_t number : {1u, 2u, 5u}) {
    MediaPacketFields f = Packet(kBob, 2, number);
    f.stream_value = number;
    ASSERT_TRUE(SendToClient(f));
  }
  auto requested = [this] {
    std::vector<std::vector<uint32_t>> lists;
    for (const auto& request : rig().access().RequestsOf(kCmdArq)) {
      for (const ArqReq& entry : request.body.msg_arq.rpt_msg_arq) {
        if (entry.uint64_tinyid == kBob) lists.push_back(entry.rpt_uint32_seq);
      }
    }
    return lists;
  };
  // The down stream's timers run on the test's clock: step it until the
  // next request goes out, letting Bob's looper take its timer at each step
  // (the reply below is applied there too).
  std::shared_ptr<IOLooper> bob_looper = core()->down_looper(kBob);
  ASSERT_NE(bob_looper, nullptr);
  auto next_request = [&] {
    const size_t seen = requested().size();
    for (int step = 0; step < 300 && requested().size() == seen; ++step) {
      rig().AdvanceMs(10, 10);
      if (!test::SyncLooper(*bob_looper)) break;
    }
    return requested().size() > seen ? requested().back() : std::vector<uint32_t>{};
  };
  EXPECT_EQ(next_request(), (std::vector<uint32_t>{3, 4}));

  // The service resent 3 (status 0) but not 4: only 3 leaves the list.
  ACC_C2S_Rsp_ARQ reply;
  reply.rpt_msg_arq = {ArqRsp{kBob, 2, {ArqSeq{3, 0}, ArqSeq{4, 7}}}};
  const size_t before_reply = requested().size();
  ASSERT_TRUE(
      rig().OnWork([&reply](QumoNetworkImpl& core) { core.onRequestARQ(0, "OK", &reply); }));
  ASSERT_TRUE(test::SyncLooper(*bob_looper));
  ASSERT_TRUE(rig().Settle());
  const auto has = [](const std::vector<uint32_t>& list, uint32_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  // Its resent copy did not come before the report (it left the service
  // first): 3 is asked for again at once, before a round trip has passed,
  // and as a number asked before, in a second request too.
  const auto at_reply = requested();
  ASSERT_EQ(at_reply.size(), before_reply + 2);
  EXPECT_EQ(at_reply[before_reply], std::vector<uint32_t>{3});
  EXPECT_EQ(at_reply.back(), std::vector<uint32_t>{3});
  // Both go on being asked while the copies stay missing.
  bool asked_again = false, four_again = false;
  for (int k = 0; k < 5 && !(asked_again && four_again); ++k) {
    const auto list = next_request();
    asked_again = asked_again || has(list, 3);
    four_again = four_again || has(list, 4);
  }
  EXPECT_TRUE(asked_again);
  EXPECT_TRUE(four_again);
  // Statuses that are all non-zero change nothing.
  reply.rpt_msg_arq = {ArqRsp{kBob, 2, {ArqSeq{4, 1}}}};
  ASSERT_TRUE(
      rig().OnWork([&reply](QumoNetworkImpl& core) { core.onRequestARQ(0, "OK", &reply); }));
  ASSERT_TRUE(test::SyncLooper(*bob_looper));
  four_again = false;
  for (int k = 0; k < 3 && !four_again; ++k) four_again = has(next_request(), 4);
  EXPECT_TRUE(four_again);
}

TEST_F(QumoNetworkMediaTest, KeyFramePushReachesTheEncoderOfItsOwnStreams) {
  auto big = std::make_shared<RecordingRpsSink>();
  auto sub = std::make_shared<RecordingRpsSink>();
  std::shared_ptr<ZoIVideoRpsCtrlSink> big_sink = big;
  std::shared_ptr<ZoIVideoRpsCtrlSink> sub_sink = sub;
  SinkManager& sinks = SinkManager::GetInstance();
  ASSERT_EQ(sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(big_sink),
                      SinkManager::kLocalMemberId, 2, 0),
            0);
  ASSERT_EQ(sinks.Reg(SINK_VIDEO_RPS_CTRL, std::weak_ptr<void>(sub_sink),
                      SinkManager::kLocalMemberId, 7, 0),
            0);
  ASSERT_TRUE(Enter());
  const uint64_t own = OwnTinyId();
  ACC_S2C_Req push;
  push.msg_iframe_push.uint32_type = 1;
  push.msg_iframe_push.rpt_msg_iframe = {{own, 2}, {own, 3}, {kBob, 7}, {own, 7}};
  ASSERT_TRUE(Push(kPushIFrame, 51, push));
  ASSERT_TRUE(WaitForLog("but tinyid[5001] != self tinyid", 1));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(big->key_frames.load(), 1);
  EXPECT_EQ(sub->key_frames.load(), 1);

  // Acknowledged reference frames go to the encoder of their stream.
  push = ACC_S2C_Req();
  push.msg_iframe_push.uint32_type = 2;
  push.msg_iframe_push.rpt_msg_rps_ack = {RpsAck{own, 2, 9, 3, 1, 0x00F0},
                                          RpsAck{kBob, 2, 1, 1, 1, 1}};
  ASSERT_TRUE(Push(kPushIFrame, 52, push));
  ASSERT_TRUE(WaitForLog("recv RPS ack push, but tinyid[5001]", 1));
  ASSERT_TRUE(Sync());
  {
    std::lock_guard<std::mutex> lock(big->mutex);
    EXPECT_EQ(big->acks, (std::vector<std::vector<uint32_t>>{{9, 3, 0x00F0}}));
  }
  sinks.Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 2);
  sinks.Unreg(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId, 7);
}

// ---- receive settings and supervision ----

TEST_F(QumoNetworkMediaTest, RequestsWithinTheDelaySendOneUpdate) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x0B), Member(kCarol, 0x0D)});
  rig().AdvanceMs(1000);
  const size_t data = rig().access().RequestsOf(kCmdVideoData).size();
  const size_t receive = rig().access().RequestsOf(kCmdSetVideoReceive).size();
  net().RequestDownStream(kBob, 1, 1);
  net().RequestDownStream(kBob, 2, 1);
  net().RequestDownStream(kCarol, 7, 1);
  ASSERT_TRUE(Sync());
  rig().AdvanceMs(90, 90);
  EXPECT_EQ(rig().access().RequestsOf(kCmdSetVideoReceive).size(), receive);
  rig().AdvanceMs(10, 10);
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdSetVideoReceive, receive + 1));
  ASSERT_TRUE(rig().access().WaitForRequestsOf(kCmdVideoData, data + 1));
  rig().AdvanceMs(400);
  EXPECT_EQ(rig().access().RequestsOf(kCmdVideoData).size(), data + 1);
  EXPECT_EQ(rig().access().RequestsOf(kCmdVideoData).back().body.msg_video_data.uint32_req_assist,
            true);
  const auto list = rig()
                        .access()
                        .RequestsOf(kCmdSetVideoReceive)
                        .back()
                        .body.msg_set_video_receive.rpt_msg_video_receive;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uint64_tinyid, kBob);
  EXPECT_EQ(list[0].uint32_recv_flags, 0x09u);
  EXPECT_EQ(list[1].uint32_recv_flags, 0x04u);
}

TEST_F(QumoNetworkMediaTest, UnaskedStreamsAreRemovedWhenSilentOrStillFlowing) {
  ASSERT_TRUE(Enter());
  Members({Member(kCarol, 0x08)});
  ASSERT_TRUE(SendToClient(Packet(kBob, 1)));
  ASSERT_TRUE(WaitForStreams([](const auto& map) { return map.size() == 1; }));
  // Carol's audio keeps coming although nobody asked for it.
  uint32_t seq = 1;
  int beats = 0;
  while (log_.Matching("still recving data").empty()) {
    ASSERT_LT(beats, 40);
    ASSERT_TRUE(SendToClient(Packet(kCarol, 1, seq++)));
    // Taken before the beat: one still on its way after the removal would
    // bring the stream back.
    const uint64_t now = static_cast<uint64_t>(rig().NowMs());
    ASSERT_TRUE(WaitForStreams([now](const auto& map) {
      auto carol = map.find(StreamKey{5002, 1});
      return carol != map.end() && carol->second.last_packet_ms == now;
    }));
    ASSERT_TRUE(rig().Beat());
    ++beats;
  }
  // First packet at beat 0; removed once more than 5 s had passed.
  EXPECT_GE(beats, 11);
  EXPECT_LE(beats, 12);
  EXPECT_EQ(
      log_.Matching("remove downStream 5002-1: No video requested, but still recving data").size(),
      1u);
  // The server hears of it, too.
  EXPECT_EQ(log_.Matching("QumoNetwork: retry request video data").size(), 1u);
  // Bob's one packet: removed 10 s after it, member or not.
  while (Has(core()->DownStreams(), kBob, 1)) {
    ASSERT_LT(beats, 40);
    ASSERT_TRUE(rig().Beat());
    ++beats;
  }
  EXPECT_GE(beats, 20);
  EXPECT_EQ(log_.Matching("remove downStream 5001-1: No video has been requested").size(), 1u);
  // The stream leaves the map under the lock; its member's looper is stopped
  // after the lock is released, so its thread may still be ending here.
  EXPECT_EQ(DownThreadsReaching(0), 0);
}

TEST_F(QumoNetworkMediaTest, SilentRequestedStreamIsAskedForAgainAndReportedOnceAfter45s) {
  ASSERT_TRUE(Enter());
  Members({Member(kBob, 0x01), Member(kCarol, 0x11)});
  net().RequestDownStream(kCarol, 2, 1);
  ASSERT_TRUE(Sync());
  // Carol has muted her video: her silence is expected.
  ASSERT_TRUE(Beats(12));
  EXPECT_EQ(Distinct(kCmdSetVideoReceive), 1u);

  net().RequestDownStream(kBob, 2, 1);
  ASSERT_TRUE(Sync());
  std::vector<int64_t> retries;
  int64_t reported_at = -1;
  const int64_t start = rig().NowMs();
  while (rig().NowMs() - start < 47000) {
    ASSERT_TRUE(rig().Beat());
    if (reported_at < 0 && rig().listener()->Count("onRequestDownStream(") != 0) {
      reported_at = rig().NowMs() - start;
    }
    if (!log_.Matching("retry request video data").empty() &&
        log_.Matching("retry request video data").size() > retries.size()) {
      retries.push_back(rig().NowMs() - start);
    }
  }
  // At most one retry per two seconds, from the first tick on (nothing has
  // come yet).
  ASSERT_GE(retries.size(), 20u);
  EXPECT_LE(retries[0], 500);
  for (size_t i = 1; i < retries.size(); ++i) EXPECT_GE(retries[i] - retries[i - 1], 2000);
  EXPECT_EQ(rig().listener()->LinesStartingWith("onRequestDownStream("),
            (std::vector<std::string>{"onRequestDownStream(-3310,Request failed,5001,2)"}));
  EXPECT_GE(reported_at, 45000);
  EXPECT_LE(reported_at, 45500);
  // The stream stays asked for; the failure is not told again.
  ASSERT_TRUE(Beats(92));
  EXPECT_EQ(rig().listener()->Count("onRequestDownStream("), 1u);
  EXPECT_TRUE(Has(core()->DownStreams(), kBob, 2));
  // When it does arrive, it is granted.
  ASSERT_TRUE(SendToClient(Packet(kBob, 2)));
  ASSERT_TRUE(rig().listener()->WaitFor("onRequestDownStream(0,,5001,2)"));
}

}  // namespace
}  // namespace zomirel
