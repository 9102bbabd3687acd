// The room core's status report against the loopback service, which decodes
// every report the client sends.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "qumo/src/QumoNetwork/QumoNetwork.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "tests/service/LoopbackRoomPusher.h"
#include "tests/service/LoopbackRoomRig.h"
#include "tests/service/PushedRoomTest.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_network_impl_status_test {

using test::LoopbackRoomPusher;
using test::LoopbackRoomRig;


class StatusReportTest : public test::PushedRoomTest {
 protected:
  bool Enter(uint32_t receive_mode = 2) {
    QumoParamsInternal params = LoopbackRoomRig::DefaultParams();
    params.receive_mode = receive_mode;
    return rig_->EnterRoomAndWait(params);
  }
  // For each status report (retries counted once), how many heartbeats
  // arrived before it, less the one the entry sends: the tick that sent it,
  // since each tick sends its heartbeat first.
  std::vector<int> ReportTicks() {
    std::vector<int> ticks;
    std::set<uint32_t> beats;
    std::set<uint32_t> reports;
    for (const auto& request : rig_->access().Requests()) {
      if (request.command() == 0x2003) beats.insert(request.seq());
      if (request.command() == LoopbackRoomPusher::kStatusReport &&
          reports.insert(request.seq()).second) {
        ticks.push_back(static_cast<int>(beats.size()) - 1);
      }
    }
    return ticks;
  }
  // `count` ticks, then one more so that what the last one sent has arrived.
  void Beats(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(rig_->Beat());
  }
  size_t Reports() { return pusher_->StatusReports().size(); }
  // The reports of the latest cycle (all sent in one tick) are those after
  // the first `before`.
  std::vector<StatusReport> ReportsFrom(size_t before) {
    auto all = pusher_->StatusReports();
    return std::vector<StatusReport>(all.begin() + static_cast<long>(before), all.end());
  }

};

TEST_F(StatusReportTest, EveryFourthTickAndTheServersIntervalInSeconds) {
  rig_->access().DropNext(LoopbackRoomPusher::kStatusReport, test::LoopbackAccessServer::kForever);
  ASSERT_TRUE(Enter());
  Beats(5);
  ASSERT_EQ(ReportTicks(), (std::vector<int>{4}));
  const StatusReport main = pusher_->StatusReports().at(0);
  EXPECT_EQ(main.userInfo().identifier(), LoopbackRoomRig::kUserId);
  EXPECT_EQ(main.roomNum(), kRoomNum);
  EXPECT_EQ(main.strRoomNum(), std::to_string(LoopbackRoomRig::kRoomId));
  EXPECT_TRUE(main.has_deviceInfo());
  EXPECT_TRUE(main.has_upStreamInfo());
  EXPECT_EQ(main.downStreamInfo_size(), 0u);

  auto answer_last = [this](uint32_t seconds) {
    ACC_C2S_Rsp answer;
    answer.msg_status_report.set_reportInterval(seconds);
    auto requests = rig_->access().RequestsOf(LoopbackRoomPusher::kStatusReport);
    ASSERT_TRUE(pusher_->Answer(requests.back(), answer));
  };
  // A reply with 0 changes nothing.
  answer_last(0);
  Beats(4);
  ASSERT_EQ(ReportTicks(), (std::vector<int>{4, 8}));
  // One with 5 s makes it every 10th tick.
  answer_last(5);
  ASSERT_TRUE(WaitUntil([this] {
    uint32_t interval = 0;
    rig_->OnWork([&](QumoNetworkImpl& core) { interval = core.report_interval(); });
    return interval == 10;
  }));
  Beats(21);
  EXPECT_EQ(ReportTicks(), (std::vector<int>{4, 8, 18, 28}));
}

TEST_F(StatusReportTest, TwentyUsersGoOutInBatchesOfEightEightAndOne) {
  ASSERT_TRUE(Enter(2));
  std::vector<UserAccount> users;
  for (uint64_t id = 101; id <= 120; ++id) {
    UserAccount a;
    a.uint64_tinyid = id;
    a.str_userid = "u" + std::to_string(id);
    a.uint32_state = 0x08;
    users.push_back(a);
  }
  ASSERT_TRUE(pusher_->PushUserList(1, users));
  ASSERT_TRUE(WaitUntil([this] { return core()->DownStreams().size() == 20; }));

  const size_t before = Reports();
  Beats(5);
  std::vector<StatusReport> cycle = ReportsFrom(before);
  cycle.resize(std::min<size_t>(cycle.size(), 4));
  ASSERT_EQ(cycle.size(), 4u);
  EXPECT_TRUE(cycle[0].has_upStreamInfo());
  EXPECT_EQ(cycle[0].downStreamInfo_size(), 0u);
  EXPECT_EQ(cycle[1].downStreamInfo_size(), 8u);
  EXPECT_EQ(cycle[2].downStreamInfo_size(), 8u);
  EXPECT_EQ(cycle[3].downStreamInfo_size(), 1u);
  // Key order of the tiny-id text; members past the 17th wait.
  EXPECT_EQ(cycle[1].downStreamInfo()[0].userInfo().identifier(), "u101");
  EXPECT_EQ(cycle[3].downStreamInfo()[0].userInfo().identifier(), "u117");
  EXPECT_FALSE(cycle[1].has_upStreamInfo());
  EXPECT_EQ(cycle[1].eventMsg_size(), 0u);
  for (const StatusReport& report : cycle) {
    EXPECT_EQ(report.userInfo().identifier(), LoopbackRoomRig::kUserId);
  }
  EXPECT_TRUE(cycle[1].downStreamInfo()[0].has_audioStat());
}

TEST_F(StatusReportTest, MainReportCarriesTheOwnEventsOnce) {
  ASSERT_TRUE(Enter());
  rig_->network()->SetVideoQuality(0, 3);
  Beats(5);
  const std::vector<StatusReport> reports = pusher_->StatusReports();
  ASSERT_EQ(reports.size(), 1u);
  const Event_Msg* scene = nullptr;
  for (const Event_Msg& e : reports[0].eventMsg()) {
    if (e.eventId() == 6001) scene = &e;
  }
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->identifier(), LoopbackRoomRig::kUserId);
  EXPECT_EQ(scene->param1(), 3u);

  Beats(4);
  const std::vector<StatusReport> later = pusher_->StatusReports();
  ASSERT_EQ(later.size(), 2u);
  for (const Event_Msg& e : later[1].eventMsg()) EXPECT_NE(e.eventId(), 6001u);
}

TEST(DownLoss, IsAPercentageAndNeverNegative) {
  struct Case {
    int32_t need;
    int32_t recv;
    uint32_t loss;
  };
  for (const Case& c : {Case{100, 90, 10}, Case{3, 2, 33}, Case{0, 5, 0}, Case{-4, 0, 0},
                        Case{10, 0, 100}, Case{10, 12, 0}}) {
    EXPECT_EQ(QumoNetworkImpl::DownLossPercent(c.need, c.recv), c.loss) << c.need << " " << c.recv;
  }
}

}  // namespace
}  // namespace zomirel
