// The signaling client's send queue against a loopback access server: the
// re-send schedules per command, the serial queue, the bound of the pending
// list, replacement of pending requests, and the time-out reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qumo/src/Signaling/QumoSignaling.h"
#include "tests/service/SignalingClientRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_signaling_send_queue_test {

using test::FakeClock;
using test::LogCapture;
using test::LoopbackAccessServer;
using test::SignalingClientRig;

// Given to DropNext, this leaves a command unanswered for the rest of the test, so its request
// runs through the whole re-send schedule.
constexpr int kForever = LoopbackAccessServer::kForever;

// Counts how many planned sends should have happened by `now`, the present moment included: for
// {0, 500, 1000} and 500 the answer is 2.
size_t Due(const std::vector<int64_t>& times, int64_t now) {
  return static_cast<size_t>(
      std::count_if(times.begin(), times.end(), [now](int64_t at) { return at <= now; }));
}

// Turns arrival times into offsets from t0. Comparing the result with a schedule checks the number
// of copies and the moment of each at once.
std::vector<int64_t> Arrivals(const LoopbackAccessServer& server, uint32_t command, int64_t t0) {
  std::vector<int64_t> arrivals;
  for (const auto& request : server.RequestsOf(command))
    arrivals.push_back(request.arrival_ms - t0);
  return arrivals;
}

// Works on its own copy and keeps duplicates, so a report that came twice still makes a comparison
// fail.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Drives a real client against loopback servers on a fake clock. Re-send times are exact because
// time moves only when a test advances it, and tests wait for network arrivals before moving on.
class QumoSignalingSendQueueTest : public ::testing::Test {
 protected:
  // A client in a room with one access server.
  void Enter(SignalingClientRig::Options options = {}) {
    rig_ = std::make_unique<SignalingClientRig>(clock_, options);
    ASSERT_TRUE(rig_->Start());
    ASSERT_TRUE(rig_->EnterRoomAndWait());
  }
  // The rig goes first because it works with the clock, which must outlive it.
  void TearDown() override { rig_.reset(); }

  // Moves time on to `end` ms after `t0`, and before each step waits until
  // `server` has seen every `command` that `schedule` puts before it.
  void AdvanceAlong(LoopbackAccessServer& server,
                    const std::vector<std::pair<uint32_t, std::vector<int64_t>>>& schedules,
                    int64_t t0, int64_t end) {
    // Sending and receiving happen on other threads. Without this wait the clock could move on
    // before a due packet arrived, and the packet would be recorded too late.
    auto arrived = [&] {
      for (const auto& [command, times] : schedules) {
        EXPECT_TRUE(server.WaitForRequestsOf(command, Due(times, rig_->NowMs() - t0)))
            << std::hex << command << std::dec << " at " << rig_->NowMs() - t0;
      }
    };
    // Copies due at 0 must be in before the first step.
    arrived();
    // `end` counts from t0, so time already spent is taken off: with end 600 and 100 ms gone, the
    // clock moves 500. Steps of 100 ms suit schedules whose times are multiples of 100.
    rig_->AdvanceMs(end - (rig_->NowMs() - t0), 100, arrived);
  }

  test::ScopedTestHome home_;
  FakeClock clock_;
  // Declared after the clock and the home directory, so it is also destroyed before them.
  std::unique_ptr<SignalingClientRig> rig_;
};

// Two unanswered requests run side by side, which shows that the schedule of one does not disturb
// the other: six copies of the seat request, sixteen of the relay request.
TEST_F(QumoSignalingSendQueueTest, VideoSeatAndCdnRelayKeepTheirOwnSchedules) {
  Enter();
  LoopbackAccessServer& server = rig_->access(0);
  // Dropping is set up before the requests go out; a single reply would end the re-sends.
  server.DropNext(0x2005, kForever);
  server.DropNext(0x2021, kForever);
  const int64_t t0 = rig_->NowMs();
  rig_->OnWork([](QumoSignaling& client) {
    EXPECT_EQ(0, client.requestVideoSeat(3));
    EXPECT_EQ(0, client.requestStartPublishCDN(RelayParam{}));
  });
  // Four gaps of 500 ms, then one of 1000. The client waits another 2000 ms after the last copy,
  // which puts the time-out at 5000.
  const std::vector<int64_t> seat = {0, 500, 1000, 1500, 2000, 3000};
  std::vector<int64_t> relay;
  // Thirteen copies 100 ms apart, then three more at gaps of 200. One last wait of 200 ms after
  // 1800 gives the time-out at 2000.
  for (int64_t at = 0; at <= 1200; at += 100) relay.push_back(at);
  relay.insert(relay.end(), {1400, 1600, 1800});

  std::map<std::string, int64_t> reported;
  // Notes when each kind of report is first seen, keyed by the text before the bracket:
  // "VideoSeat(-3309,...)" becomes "VideoSeat". Later reports of the same name do not move the
  // time.
  auto note_reports = [&] {
    for (const std::string& call : rig_->recorder().Calls()) {
      const std::string name = call.substr(0, call.find('('));
      if (reported.count(name) == 0) reported[name] = rig_->NowMs() - t0;
    }
  };
  // Entering the room has already left calls in the recorder; the comparison below skips that
  // many.
  const size_t entry_calls = rig_->recorder().Calls().size();
  auto arrived = [&] {
    const int64_t now = rig_->NowMs() - t0;
    EXPECT_TRUE(server.WaitForRequestsOf(0x2005, Due(seat, now))) << now;
    EXPECT_TRUE(server.WaitForRequestsOf(0x2021, Due(relay, now))) << now;
    note_reports();
  };
  arrived();
  // Running a second past the later time-out would expose a surplus copy or a second report.
  rig_->AdvanceMs(6000, 100, arrived);

  EXPECT_EQ(seat, Arrivals(server, 0x2005, t0));
  EXPECT_EQ(relay, Arrivals(server, 0x2021, t0));
  const auto calls = rig_->recorder().Calls();
  // The order counts here: the relay request gives up three seconds before the seat request.
  EXPECT_EQ((std::vector<std::string>{"StartPublishCDN(-3321,Request Timeout)",
                                      "VideoSeat(-3309,Request Timeout,3)"}),
            std::vector<std::string>(calls.begin() + static_cast<long>(entry_calls), calls.end()));
  EXPECT_EQ(2000, reported["StartPublishCDN"]);
  EXPECT_EQ(5000, reported["VideoSeat"]);
}

// Publishing and mix requests wait in the serial queue, where the second is not sent until the
// first is answered or has timed out. Both ways of releasing the second are tried.
TEST_F(QumoSignalingSendQueueTest, SerialisedCommandsGoOneAtATime) {
  struct Case {
    const char* name;
    bool answer_first;
    std::vector<int64_t> publishing;
    int64_t mix_at;
    const char* publishing_result;
  };
  // Eleven copies, the first send and ten re-sends. The tick at 11000 finds no retries left,
  // reports the time-out and lets the mix request go.
  std::vector<int64_t> every_second;
  for (int64_t at = 0; at <= 10000; at += 1000) every_second.push_back(at);
  const std::vector<Case> cases = {
      // The next command waits for the tick after the reply.
      {"answered", true, {0}, 1000, "StartPublishing(0,OK)"},
      // Or for the tick after the last re-send: 10 x 1000 ms.
      {"unanswered", false, every_second, 11000, "StartPublishing(-3333,Request Timeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Enter();
    LoopbackAccessServer& server = rig_->access(0);
    if (!c.answer_first) server.DropNext(0x2029, kForever);
    const int64_t t0 = rig_->NowMs();
    rig_->OnWork([](QumoSignaling& client) {
      // Both are asked for in one work task, so the second is queued before a tick or a reply can
      // come between them.
      EXPECT_EQ(0, client.requestStartPublishing(Wn_StartPublishingReq{}));
      EXPECT_EQ(0, client.requestStartMCUMix(Wn_StartMcuMixReq{}));
      // Serialised requests are kept in a list of their own and do not count towards the bound of
      // the pending list.
      EXPECT_EQ(2u, client.serialCount());
      EXPECT_EQ(0u, client.pendingCount());
    });
    if (c.answer_first) {
      // The reply must be in before time moves, or the tick at 1000 would send the publishing
      // request again instead of starting the next one.
      ASSERT_TRUE(rig_->recorder().WaitFor("StartPublishing(0,OK)"));
    }
    AdvanceAlong(server, {{0x2029, c.publishing}, {0x2025, {c.mix_at}}}, t0, c.mix_at);
    // The mix request leaves on the very last step, so its reply still has to be waited for.
    ASSERT_TRUE(rig_->recorder().WaitFor("StartMCUMix("));
    EXPECT_EQ(c.publishing, Arrivals(server, 0x2029, t0));
    EXPECT_EQ(std::vector<int64_t>{c.mix_at}, Arrivals(server, 0x2025, t0));
    EXPECT_EQ(std::vector<std::string>{c.publishing_result},
              rig_->recorder().CallsStartingWith("StartPublishing("));
    EXPECT_EQ(std::vector<std::string>{"StartMCUMix(0,OK)"},
              rig_->recorder().CallsStartingWith("StartMCUMix("));
    // Ends this case's client and servers before Enter builds the next ones; assigning over the
    // pointer would create the new rig while the old one still ran.
    rig_.reset();
  }
}

// The bound is 129, so the 130th request pushes out number 0. That one has been sent once by then,
// but it is neither sent again nor reported.
TEST_F(QumoSignalingSendQueueTest, The130thPendingRequestDropsTheOldestUnreported) {
  Enter();
  LoopbackAccessServer& server = rig_->access(0);
  server.DropNext(0x201B, kForever);
  rig_->OnWork([](QumoSignaling& client) {
    // The index serves as context, which makes every report traceable to its request. One work
    // task adds them all, so no timer can remove an entry before the count is checked.
    for (int i = 0; i < 130; ++i) client.requestSendCustomJsonCMD("{}", std::to_string(i));
    EXPECT_EQ(QumoSignaling::kMaxPendingTasks, client.pendingCount());
  });
  ASSERT_TRUE(server.WaitForRequestsOf(0x201B, 130));
  // Taken before time advances, while the server holds just the first copies; the first to arrive
  // is number 0.
  const uint32_t oldest = server.RequestsOf(0x201B)[0].seq();
  rig_->AdvanceMs(2000);
  ASSERT_TRUE(rig_->recorder().WaitFor("SendCustomJsonCMD(", 129));

  std::vector<std::string> expected;
  // Starts at 1 because number 0 was dropped without a report. The empty field is the result text,
  // which a time-out leaves blank.
  for (int i = 1; i < 130; ++i)
    expected.push_back("SendCustomJsonCMD(-3332,," + std::to_string(i) + ")");
  EXPECT_EQ(Sorted(expected), Sorted(rig_->recorder().CallsStartingWith("SendCustomJsonCMD(")));
  size_t copies_of_oldest = 0;
  // Adds 1 for each request with the oldest sequence. A total of 1 means the first send was never
  // repeated.
  for (const auto& request : server.RequestsOf(0x201B)) copies_of_oldest += request.seq() == oldest;
  EXPECT_EQ(1u, copies_of_oldest);
}

// Both requests go out once, but the second takes the place of the first in the pending list, so
// only the second is re-sent and reported.
TEST_F(QumoSignalingSendQueueTest, ANewerChangeAbilityReplacesThePendingOne) {
  Enter();
  LoopbackAccessServer& server = rig_->access(0);
  server.DropNext(0x2007, kForever);
  rig_->OnWork([](QumoSignaling& client) {
    Ability ability;
    client.requestChangeAbility(ability, 1);
    client.requestChangeAbility(ability, 2);
    // Without the replacement two would be pending here.
    EXPECT_EQ(1u, client.pendingCount());
  });
  const int64_t t0 = rig_->NowMs();
  ASSERT_TRUE(server.WaitForRequestsOf(0x2007, 2));
  // Read before the clock moves, so these are the two first sends, the older in front. Their
  // sequences tell the copies apart later.
  const auto first_two = server.RequestsOf(0x2007);
  // Both first sends, then the newer one's ten re-sends 500 ms apart.
  std::vector<int64_t> schedule = {0, 0};
  for (int64_t at = 500; at <= 5000; at += 500) schedule.push_back(at);
  AdvanceAlong(server, {{0x2007, schedule}}, t0, 5500);
  ASSERT_TRUE(rig_->recorder().WaitFor("ChangeAbility("));
  // One more second would reveal a late re-send or a report for the replaced request.
  rig_->AdvanceMs(1000);
  EXPECT_EQ(schedule, Arrivals(server, 0x2007, t0));

  size_t first = 0;
  size_t second = 0;
  for (const auto& request : server.RequestsOf(0x2007)) {
    first += request.seq() == first_two[0].seq();
    second += request.seq() == first_two[1].seq();
  }
  EXPECT_EQ(1u, first);
  // One first send and ten re-sends.
  EXPECT_EQ(11u, second);
  EXPECT_EQ(std::vector<std::string>{"ChangeAbility(-3311,Request Timeout,null)"},
            rig_->recorder().CallsStartingWith("ChangeAbility("));
}

// A request with no usable address is not queued for re-sending. It is reported with the time-out
// code of its command without the clock having to move.
TEST_F(QumoSignalingSendQueueTest, AnUnusableDestinationTimesOutAtOnceWithoutSending) {
  rig_ = std::make_unique<SignalingClientRig>(clock_, SignalingClientRig::Options{});
  ASSERT_TRUE(rig_->Start());
  LogCapture log;
  // No room entered: there is no current access server to send to.
  rig_->OnWork([](QumoSignaling& client) {
    client.requestVideoSeat(2);
    Wn_Server nowhere;
    client.requestQueryConfig(nowhere, 20);
  });
  // The reports arrive asynchronously, and the query was asked for last, so its report is the one
  // to wait for.
  ASSERT_TRUE(rig_->recorder().WaitFor("QueryConfig("));
  EXPECT_EQ((std::vector<std::string>{"VideoSeat(-3309,Request Timeout,2)",
                                      "QueryConfig(-4001,Request Timeout,null)"}),
            rig_->recorder().Calls());
  const auto errors = log.Matching("Signal: onSendTaskToServer ERROR: seq:");
  ASSERT_EQ(2u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].text.find(", cmd:0x2005, ip:0.0.0.0 port:0 type:0"));
  // The query has its port set to 9000 even here, so a port without an address does not make a
  // destination usable.
  EXPECT_NE(std::string::npos, errors[1].text.find(", cmd:0x3003, ip:0.0.0.0 port:9000 type:0"));
  EXPECT_TRUE(rig_->access(0).Requests().empty());
  // The information server is checked too, since 0x3003 would go through the information channels.
  EXPECT_TRUE(rig_->info().Requests().empty());
}

// Lets seventeen commands run dry at once and checks the code and text of each report. A new
// tracked command needs an entry in the drop list, a call and an expected line here.
TEST_F(QumoSignalingSendQueueTest, EveryTrackedCommandTimesOutWithItsCodeAndText) {
  Enter();
  LoopbackAccessServer& server = rig_->access(0);
  for (uint32_t command :
       {0x2005u, 0x2007u, 0x200Du, 0x2011u, 0x2013u, 0x2015u, 0x2017u, 0x2019u, 0x201Bu, 0x201Du,
        0x2021u, 0x2023u, 0x2025u, 0x2027u, 0x2029u, 0x202Bu, 0x210Cu}) {
    server.DropNext(command, kForever);
  }
  LogCapture log;
  const size_t entry_calls = rig_->recorder().Calls().size();
  rig_->OnWork([](QumoSignaling& client) {
    client.requestVideoSeat(4);
    client.requestChangeAbility(Ability{}, 1);
    client.requestQuitRoom(2, 500, 1);
    client.requestStatusReport(StatusReport{});
    client.requestCloseVideo();
    client.requestSetVideoReceive(VideoReceive{}, 2, 500);
    client.requestConnectOtherRoom(OtherRoomParam{"room-2", "bob", "bob-sign"});
    client.requestDisconnectOtherRoom();
    client.requestSendCustomJsonCMD("{\"a\":1}", "json-context");
    client.requestChangeRole(EnterRoomParam::kRoleAudience);
    client.requestStartPublishCDN(RelayParam{});
    client.requestStopPublishCDN(RelayParam{});
    client.requestStartMCUMix(Wn_StartMcuMixReq{});
    client.requestStopMCUMix(Wn_StopMcuMixReq{});
    client.requestStartPublishing(Wn_StartPublishingReq{});
    client.requestStopPublishing(Wn_StopPublishingReq{});
    // The call takes a non-const reference, so a variable is needed.
    uint32_t last_seq = 7;
    client.requestVideoFullList(last_seq);
  });
  // Four serialised commands of 11 s each, one after the other.
  rig_->AdvanceMs(44000);
  // Stop-publishing is last in the serial queue, so its report comes after the other serialised
  // ones.
  ASSERT_TRUE(rig_->recorder().WaitFor("StopPublishing("));
  const auto calls = rig_->recorder().Calls();
  // Sixteen reports for seventeen requests. Codes are not unique: -3327 stands for both
  // disconnecting and changing role, and -3321 for starting and stopping the relay, so the call
  // name matters as well.
  EXPECT_EQ(Sorted({
                "VideoSeat(-3309,Request Timeout,4)",
                "ChangeAbility(-3311,Request Timeout,null)",
                "QuitRoom(-3325,Request Timeout)",
                "StatusReport(-3312,Request Timeout,null)",
                "CloseVideo(-3313,Request Timeout)",
                "SetVideoReceive(-3314,Request Timeout)",
                "ConnectOtherRoom(bob,-3326,Request Timeout)",
                "DisconnectOtherRoom(-3327,Request Timeout)",
                "SendCustomJsonCMD(-3332,,json-context)",
                "ChangeRole(-3327,Request Timeout)",
                "StartPublishCDN(-3321,Request Timeout)",
                "StopPublishCDN(-3321,Request Timeout)",
                "StartMCUMix(-3322,Request Timeout)",
                "StopMCUMix(-3322,Request Timeout)",
                "StartPublishing(-3333,Request Timeout)",
                "StopPublishing(-3335,Request Timeout)",
            }),
            Sorted(std::vector<std::string>(calls.begin() + static_cast<long>(entry_calls),
                                            calls.end())));
  // The full-list request only logs.
  EXPECT_TRUE(log.Has(4, "Signal: handleTimeout cmd 0x210c Timeout. Error"));
  EXPECT_TRUE(log.Has(4, "Signal: Request Video Seat Timeout. Error"));
  EXPECT_TRUE(log.Has(4, "signal: Request start publishing Timeout. Error"));
  // The serialised ones went out in the order they were asked for.
  std::vector<uint32_t> serial_order;
  // Folds the re-sends of a command into one entry by skipping a repeat of the last one. If two
  // commands overlapped, one would appear again later and the comparison would fail.
  for (const auto& request : server.Requests()) {
    const uint32_t command = request.command();
    if (command >= 0x2025 && command <= 0x202B &&
        (serial_order.empty() || serial_order.back() != command)) {
      serial_order.push_back(command);
    }
  }
  EXPECT_EQ((std::vector<uint32_t>{0x2025, 0x2027, 0x2029, 0x202B}), serial_order);
}

// The access-server list carries a retry table from the service. It replaces the built-in
// intervals, by a rule for one command or by a default for commands without a rule.
TEST_F(QumoSignalingSendQueueTest, TheServiceRetryTableReplacesTheIntervals) {
  rig_ = std::make_unique<SignalingClientRig>(clock_, SignalingClientRig::Options{});
  ASSERT_TRUE(rig_->Start());
  LoopbackAccessServer& server = rig_->access(0);
  // Must be in place before the room entry, because the client gets the table with the list it
  // asks for then.
  AccIpRsp list;
  list.bytes_sig = SignalingClientRig::kAccessSignature;
  list.rpt_servers = {server.Announced()};
  list.msg_retry.uint32_default_interval = 300;
  RetryRuleEntry seat_rule;
  seat_rule.uint32_cmd = 0x2005;
  seat_rule.rpt_intervals = {200, 400, 800};
  list.msg_retry.rpt_rules = {seat_rule};
  rig_->info().SetListReply(list);

  // Enter room has no rule of its own: the default 300 ms overrides its
  // 500/1000 ms steps. Its third copy is answered.
  server.DropNext(0x2001, 2);
  // 1 means a new key agreement was started, not that a stored token was reused.
  EXPECT_EQ(1, rig_->EnterRoom());
  ASSERT_TRUE(server.WaitForRequestsOf(0x2001, 1));
  // The task that sent it also arms its timer: let it finish first.
  rig_->Settle();
  const int64_t t0 = rig_->NowMs();
  AdvanceAlong(server, {{0x2001, {0, 300, 600}}}, t0, 600);
  ASSERT_TRUE(rig_->recorder().WaitFor("EnterRoom(0,OK,rec)"));
  EXPECT_EQ((std::vector<int64_t>{0, 300, 600}), Arrivals(server, 0x2001, t0));

  // A list of intervals sets the count and each wait: L0, L0, L1, L2.
  server.DropNext(0x2005, kForever);
  const int64_t t1 = rig_->NowMs();
  rig_->OnWork([](QumoSignaling& client) { client.requestVideoSeat(3); });
  // The waits are 200, 200, 400 and 800 ms: copies at 0, 200, 400 and 800, and the time-out at
  // 1600. Stopping at 1500 lands inside the last wait.
  AdvanceAlong(server, {{0x2005, {0, 200, 400, 800}}}, t1, 1500);
  // The last copy is out, but its wait of 800 ms has not ended, so nothing may be reported yet.
  EXPECT_TRUE(rig_->recorder().CallsStartingWith("VideoSeat(").empty());
  rig_->AdvanceMs(100);
  // Now at 1600 ms, when the last wait is over.
  EXPECT_EQ(std::vector<std::string>{"VideoSeat(-3309,Request Timeout,3)"},
            rig_->recorder().CallsStartingWith("VideoSeat("));
  EXPECT_EQ((std::vector<int64_t>{0, 200, 400, 800}), Arrivals(server, 0x2005, t1));
}

// Timers hold the client weakly. One that fires after the client is gone must neither send nor
// report, for the pending list and for the serial queue alike.
TEST_F(QumoSignalingSendQueueTest, TimersOfAClientThatIsGoneEndWithoutEffect) {
  Enter();
  LoopbackAccessServer& server = rig_->access(0);
  server.DropNext(0x2005, kForever);
  server.DropNext(0x2029, kForever);
  rig_->OnWork([](QumoSignaling& client) {
    client.requestVideoSeat(3);
    client.requestStartPublishing(Wn_StartPublishingReq{});
  });
  // Asked for second, so its arrival is taken to mean that both first copies are out before the
  // counts are read.
  ASSERT_TRUE(server.WaitForRequestsOf(0x2029, 1));
  const auto calls = rig_->recorder().Calls();
  const size_t sent = server.Requests().size();
  // Drops the client while both requests still have timers running; the server and the recorder
  // stay to show any effect.
  rig_->ReleaseClient();
  // Longer than either request would have lasted: 5000 ms for the seat and 11000 for publishing.
  rig_->AdvanceMs(12000, 500);
  EXPECT_EQ(calls, rig_->recorder().Calls());
  EXPECT_EQ(sent, server.Requests().size());
}

}  // namespace
}  // namespace zomirel
