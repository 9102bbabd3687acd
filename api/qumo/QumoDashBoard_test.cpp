/*
 * Drives the dashboard's debug panels over offscreen views and checks what they show, where they
 * sit and what outlives them. A typical test gives the dashboard a view and perhaps a log line,
 * picks a level with showDebugView (0 for no panels, 1 for statistics, 2 for the log as well),
 * then reads the panel's text views. Log and statistics text reaches a panel through the main
 * queue, so the queue has to be drained before that text is compared. The statistics tests feed a
 * process-wide status store by numeric key, and the last test goes through a whole engine instead
 * of a bare dashboard.
 */
#include "api/qumo/QumoDashBoard.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/qumo/testing/QumoEngineTestKit.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCStatusStore.h"
#include "platform/DispatchQueue.h"
#include "tests/support/MainQueueDrain.h"

namespace zomirel::api {
namespace qumo_dash_board_test {

using platform::TextPanel;
using platform::View;

std::shared_ptr<View> MakeVideoView(int width, int height) {
  return View::CreateOffscreen(View::Kind::kPbuffer, width, height);
}

// The CPU source is fixed, so the statistics text is the same on every machine: the pair 7 and 42
// comes out as "CPU: 7%|42%".
std::shared_ptr<QumoDashBoard> MakeDashBoard() {
  auto dashboard = QumoDashBoard::Create("1.2.3");
  dashboard->setCpuSource([] { return QumoDashBoard::CpuLoad{7, 42}; });
  return dashboard;
}

// What the panel's text views show once the main queue has run.
std::string ShownLog(const std::shared_ptr<QumoDashBoardLayoutView>& panel) {
  // The drain has to come before the read, or the comparison would see the text from before the
  // latest appends.
  platform::DispatchQueue::DrainMainQueue();
  // A missing panel or log view gives a marker text, so the comparison fails with a readable
  // message instead of following a null pointer.
  return panel && panel->logView() ? panel->logView()->text() : "<no log view>";
}

bool HasChild(const std::shared_ptr<View>& parent, const std::shared_ptr<QumoDashBoardLayoutView>& panel) {
  for (const auto& child : parent->subviews()) {
    if (child == panel->view()) return true;
  }
  return false;
}

// Panels are thrown away and built again here while the logs live on in the dashboard. A line
// appended while no panel exists must therefore turn up in the next one.
TEST(QumoDashBoardTest, HidingAndShowingKeepsEachPanelsLog) {
  auto dashboard = MakeDashBoard();
  dashboard->setUserId("alice");
  auto local_view = MakeVideoView(320, 240);
  auto bob_view = MakeVideoView(320, 240);
  dashboard->addLocalWithParentView(local_view);
  dashboard->addRemote("bob", bob_view, "1234");
  dashboard->showDebugView(2);
  dashboard->appendLocalLog("local one");
  dashboard->appendRemoteLog("bob", "bob one");
  // The local log opens with a line made from the version given to Create, although the test never
  // appended it. A member's log has no such line.
  ASSERT_EQ(ShownLog(dashboard->localDashboard()), "mirel sdk version: 1.2.3\nlocal one");
  ASSERT_EQ(ShownLog(dashboard->remoteDashboard("bob")), "bob one");

  dashboard->showDebugView(0);
  EXPECT_EQ(dashboard->localDashboard(), nullptr);
  EXPECT_EQ(dashboard->remoteDashboard("bob"), nullptr);
  EXPECT_TRUE(local_view->subviews().empty());
  EXPECT_TRUE(bob_view->subviews().empty());
  // No panel exists at this point, so the line can only go to the kept log; the check after the
  // next show looks for it.
  dashboard->appendRemoteLog("bob", "bob while hidden");

  dashboard->showDebugView(2);
  auto local_panel = dashboard->localDashboard();
  auto bob_panel = dashboard->remoteDashboard("bob");
  ASSERT_TRUE(local_panel && bob_panel);
  // The new panels must be attached to the same video views again, not just exist.
  EXPECT_TRUE(HasChild(local_view, local_panel));
  EXPECT_TRUE(HasChild(bob_view, bob_panel));
  EXPECT_EQ(ShownLog(local_panel), "mirel sdk version: 1.2.3\nlocal one");
  EXPECT_EQ(ShownLog(bob_panel), "bob one\nbob while hidden");

  // Level 1 shows statistics only; the log comes back with level 2.
  dashboard->showDebugView(1);
  EXPECT_EQ(dashboard->localDashboard()->logView(), nullptr);
  dashboard->showDebugView(2);
  EXPECT_EQ(ShownLog(dashboard->localDashboard()), "mirel sdk version: 1.2.3\nlocal one");
}

// The panel must end up with the same text as the stored log when the appends come from a thread
// other than the main one.
TEST(QumoDashBoardTest, AppendsFromAnotherThreadReachThePanelThroughTheMainQueue) {
  auto dashboard = MakeDashBoard();
  auto view = MakeVideoView(320, 240);
  dashboard->addRemote("bob", view, "1234");
  dashboard->showDebugView(2);
  // The thread captures by reference, so it has to be joined before the test reads the dashboard
  // or leaves the scope.
  std::thread engine_queue([&] {
    for (int i = 0; i < 200; ++i) dashboard->appendRemoteLog("bob", "line " + std::to_string(i));
  });
  engine_queue.join();
  auto panel = dashboard->remoteDashboard("bob");
  ASSERT_TRUE(panel);
  // Waiting for the last of the 200 lines shows that the final update has arrived; the comparison
  // after it then covers the lines before.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return panel->logView()->text().ends_with("line 199"); }));
  EXPECT_EQ(panel->logView()->text(), *dashboard->remoteLogMsg("bob"));
}

TEST(QumoDashBoardTest, LocalLogsAndPanelsFollowTheirViews) {
  auto dashboard = MakeDashBoard();
  // The level is set while there is no view at all. Adding the preview afterwards does not build
  // its panel, even though level 2 is already on; it takes another showDebugView.
  dashboard->showDebugView(2);
  auto view = MakeVideoView(320, 240);
  dashboard->addLocalWithParentView(view);
  EXPECT_EQ(dashboard->localDashboard(), nullptr) << "a new preview waits for the next show";
  dashboard->showDebugView(2);
  ASSERT_NE(dashboard->localDashboard(), nullptr);

  dashboard->delLocal();
  EXPECT_TRUE(view->subviews().empty());
  // Removal discards the log itself, so there is no value rather than an empty text. The next
  // append starts a new log, this time without the version line.
  EXPECT_EQ(dashboard->localLogMsg(), std::nullopt);
  dashboard->appendLocalLog("after");
  EXPECT_EQ(dashboard->localLogMsg(), "after");
}

// The second argument of delRemote is a stream type. Type 7, labelled "Sub" in the statistics,
// leaves panel and log alone, while type 2 takes both away.
TEST(QumoDashBoardTest, RemovingAMemberSparesItsPanelForTheSubStreamOnly) {
  auto dashboard = MakeDashBoard();
  auto view = MakeVideoView(320, 240);
  dashboard->addRemote("bob", view, "1234");
  dashboard->appendRemoteLog("bob", "hello");
  dashboard->showDebugView(1);
  auto panel = dashboard->remoteDashboard("bob");
  ASSERT_TRUE(panel);

  dashboard->delRemote("bob", 7);
  // Comparing with the pointer taken earlier shows that the panel was kept, not replaced by a new
  // one.
  EXPECT_EQ(dashboard->remoteDashboard("bob"), panel);
  EXPECT_EQ(dashboard->remoteLogMsg("bob"), "hello");

  dashboard->delRemote("bob", 2);
  EXPECT_EQ(dashboard->remoteDashboard("bob"), nullptr);
  EXPECT_TRUE(view->subviews().empty());
  EXPECT_EQ(dashboard->remoteLogMsg("bob"), std::nullopt);
}

TEST(QumoDashBoardTest, StopRemovesPanelsAndViewsButKeepsLogs) {
  auto dashboard = MakeDashBoard();
  auto view = MakeVideoView(320, 240);
  dashboard->addRemote("bob", view, "1234");
  dashboard->appendRemoteLog("bob", "hello");
  dashboard->showDebugView(2);
  dashboard->stop();
  EXPECT_TRUE(view->subviews().empty());
  // Showing again after stop builds nothing, because a panel needs a view and the member's view
  // went with stop. The log is still there to be read.
  dashboard->showDebugView(2);
  EXPECT_EQ(dashboard->remoteDashboard("bob"), nullptr) << "the view was forgotten";
  EXPECT_EQ(dashboard->remoteLogMsg("bob"), "hello");
}

// One row of the margin table. Rectangles are x, y, width and height, with y counted up from the
// bottom: a top margin of 10 in a view 100 high leaves y at 0 and the height at 90. The log
// rectangle is compared only when `log` is set.
struct MarginCase {
  QumoEdgeInsets margin;
  int width, height;
  bool log;
  TextPanel::Rect status;
  TextPanel::Rect log_rect;
};

TEST(QumoDashBoardTest, MarginsBelowOneAreFractionsOfTheView) {
  // Edges are rounded outward, not sizes: a quarter of 30 is 7.5, so the edges 7.5 and 22.5 become
  // 7 and 23, which is 16 wide. With a right margin of 1.0 the others count as points too, and the
  // right edge 200 - 1 stays at 199. In the log rows the statistics lie on top and the log ends 2
  // points below them, so 240 high gives 80 for statistics from y 160 and a log of 158.
  const MarginCase cases[] = {
      // Fractions: a tenth free on each side.
      {{0.1, 0.1, 0.1, 0.1}, 200, 100, false, {20, 10, 160, 80}, {}},
      // Points: 10 free at the top.
      {{10, 0, 0, 0}, 200, 100, false, {0, 0, 200, 90}, {}},
      // One value of 1.0 makes all four points.
      {{0.5, 0.5, 0.5, 1.0}, 200, 100, false, {0, 0, 199, 100}, {}},
      // Fractions are rounded outward to whole points.
      {{0.25, 0.25, 0.25, 0.25}, 30, 30, false, {7, 7, 16, 16}, {}},
      // A short panel gives the statistics a third of its height.
      {{}, 200, 240, true, {0, 160, 200, 80}, {0, 0, 200, 158}},
      // A tall one gives them 100.
      {{}, 200, 600, true, {0, 500, 200, 100}, {0, 0, 200, 498}},
      {{0, 0, 20, 0}, 200, 600, true, {0, 500, 200, 100}, {0, 20, 200, 478}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.margin.top << "," << c.margin.left << "," << c.margin.bottom << ","
                                      << c.margin.right << " on " << c.width << "x" << c.height);
    // Each row gets a new dashboard and view, so no margin or panel carries over from the row
    // before.
    auto dashboard = MakeDashBoard();
    dashboard->setUserId("alice");
    auto view = MakeVideoView(c.width, c.height);
    dashboard->addLocalWithParentView(view);
    // The margin is addressed by user id. It reaches the local panel because "alice" was set as
    // the dashboard's own user.
    dashboard->setDebugViewMargin("alice", c.margin);
    dashboard->showDebugView(c.log ? 2 : 1);
    auto panel = dashboard->localDashboard();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->statusView()->frame(), c.status);
    if (c.log) {
      EXPECT_EQ(panel->logView()->frame(), c.log_rect);
    }
  }
}

// A margin given while panels are up takes effect without another showDebugView. Half of 100
// leaves bob's statistics 50 high, and the local panel keeps its full 100.
TEST(QumoDashBoardTest, AMarginGivenWhileShownMovesThatPanelOnly) {
  auto dashboard = MakeDashBoard();
  dashboard->setUserId("alice");
  auto local_view = MakeVideoView(200, 100);
  auto bob_view = MakeVideoView(200, 100);
  dashboard->addLocalWithParentView(local_view);
  dashboard->addRemote("bob", bob_view, "1234");
  dashboard->showDebugView(1);
  dashboard->setDebugViewMargin("bob", {0.5, 0, 0, 0});
  EXPECT_EQ(dashboard->remoteDashboard("bob")->statusView()->frame(), (TextPanel::Rect{0, 0, 200, 50}));
  EXPECT_EQ(dashboard->localDashboard()->statusView()->frame(), (TextPanel::Rect{0, 0, 200, 100}));
}

// The margin is kept as a fraction and worked out again for the new size. At 150 high a tenth is
// 15, so the statistics end at 135; they take a third of the full 150, which is 50, and start at
// 85. The log fills the 83 below the gap of 2.
TEST(QumoDashBoardTest, APanelFollowsItsViewsSize) {
  auto dashboard = MakeDashBoard();
  auto view = MakeVideoView(200, 600);
  dashboard->addRemote("bob", view, "1234");
  dashboard->setDebugViewMargin("bob", {0.1, 0, 0, 0});
  dashboard->showDebugView(2);
  auto panel = dashboard->remoteDashboard("bob");
  ASSERT_TRUE(panel);
  view->SetSize(300, 150);
  EXPECT_EQ(panel->view()->width(), 300);
  EXPECT_EQ(panel->statusView()->frame(), (TextPanel::Rect{0, 85, 300, 50}));
  EXPECT_EQ(panel->logView()->frame(), (TextPanel::Rect{0, 0, 300, 83}));

  // A removed panel no longer follows.
  dashboard->showDebugView(0);
  // The test still holds the panel, so its width can be read after removal: it stays at 300
  // although the view is now 100 wide.
  view->SetSize(100, 100);
  EXPECT_EQ(panel->view()->width(), 300);
}

// Fixture for tests that put values into the status store. The store is shared by the whole
// process, so records are started before a test's values are set and stopped after it.
class QumoDashBoardStatusTest : public ::testing::Test {
 protected:
  static constexpr const char* kLocal = QumoDashBoard::kLocalStatusId;
  static constexpr const char* kRemote = "1234";
  void SetUp() override {
    store_.StartRecord(kLocal);
    store_.StartRecord(kRemote);
  }
  void TearDown() override {
    store_.StopRecord(kRemote);
    store_.StopRecord(kLocal);
  }
  // An ASSERT in a helper needs a void return type and leaves only the helper: the test is marked
  // as failed but runs on. The second key part is 0 for values that are not kept per stream type.
  void Int(const char* id, uint32_t key, int64_t value, uint32_t key2 = 0) {
    ASSERT_TRUE(store_.SetIntValue(id, ZoCStatusStore::MakeKey(key, key2), value));
  }
  void Double(const char* id, uint32_t key, double value, uint32_t key2) {
    ASSERT_TRUE(store_.SetDoubleValue(id, ZoCStatusStore::MakeKey(key, key2), value));
  }
  // The values are chosen so that their place in the text shows which key was read. The nine loss
  // figures read 1 to 9 in print order, which is not key order: 13010 comes after 13013.
  void SeedLocal() {
    Int(kLocal, 12002, 31);
    Int(kLocal, 12001, 500);
    Int(kLocal, 13011, 1, 2);
    Int(kLocal, 13012, 2, 2);
    Int(kLocal, 13013, 3, 2);
    Int(kLocal, 13010, 4, 2);
    Int(kLocal, 14011, 5);
    Int(kLocal, 14012, 6);
    Int(kLocal, 14013, 7);
    Int(kLocal, 14010, 8);
    Int(kLocal, 12003, 9);
    Int(kLocal, 4002, 400, 2);
    Int(kLocal, 13002, 1302, 2);
    Int(kLocal, 13002, 1303, 3);
    Int(kLocal, 14002, 64);
    // Width and height share one integer, the width in the upper 16 bits: 640 and 360 are stored
    // as 41943400 and printed as 640x360.
    Int(kLocal, 4003, (640 << 16) | 360, 2);
    // The fractions tell truncation from rounding: 15.9 must print as 15.
    Double(kLocal, 4001, 15.9, 2);
    Double(kLocal, 13014, 14.2, 2);
    Int(kLocal, 13004, 11, 2);
    Int(kLocal, 14006, 12);
    Int(kLocal, 13008, 13, 2);
    Int(kLocal, 14008, 14);
    Int(kLocal, 13007, 15, 2);
    Int(kLocal, 15009, 2, 2);
    Int(kLocal, 15002, 900, 2);
    Int(kLocal, 15010, 16, 2);
    Int(kLocal, 15005, 17, 2);
    ASSERT_TRUE(store_.SetStringValue(kLocal, ZoCStatusStore::MakeKey(10001, 0), "10.0.0.1:8000"));
  }
  // Per-stream values are stored under type 3, so they are found only once the member is set to
  // that type. The received rate is a sum: 100 from 18001 and 200 from 17001 print as 300kbps.
  void SeedRemote() {
    const uint32_t t = 3;
    Int(kRemote, 18001, 100);
    Int(kRemote, 17001, 200, t);
    Int(kRemote, 17010, 21, t);
    Int(kRemote, 17005, 22, t);
    Int(kRemote, 17011, 23, t);
    Int(kRemote, 18013, 24);
    Int(kRemote, 18007, 25);
    Int(kRemote, 18014, 26);
    Int(kRemote, 16002, 27);
    Int(kRemote, 17002, 28, t);
    Int(kRemote, 18002, 29);
    Int(kRemote, 5003, (320 << 16) | 180, t);
    Double(kRemote, 6002, 24.7, t);
    Double(kRemote, 17003, 23.1, t);
    Int(kRemote, 17007, 30, t);
    Int(kRemote, 17006, 31, t);
    Int(kRemote, 18009, 32);
    Int(kRemote, 18008, 33);
    Int(kRemote, 17009, 34, t);
    Int(kRemote, 17008, 35, t);
    Int(kRemote, 18012, 36);
    Int(kRemote, 18010, 37);
    Int(kRemote, 17012, 38, t);
    Int(kRemote, 17013, 39, t);
    Int(kRemote, 17014, 40, t);
    Int(kRemote, 2007, 41);
    Int(kRemote, 6104, 42, t);
    Int(kRemote, 6105, 43, t);
    Int(kRemote, 6106, 44, t);
    Int(kRemote, 2021, 45);
    Int(kRemote, 18042, 46);
    Int(kRemote, 18015, 47);
    Int(kRemote, 18023, 48);
    Int(kRemote, 18016, 49);
  }
  ZoCStatusStore& store_ = ZoCStatusStore::GetInstance();
};

TEST_F(QumoDashBoardStatusTest, PanelsShowTheStoredStatistics) {
  SeedLocal();
  SeedRemote();
  auto dashboard = MakeDashBoard();
  dashboard->setUserId("alice");
  auto local_view = MakeVideoView(320, 240);
  auto bob_view = MakeVideoView(320, 240);
  dashboard->addLocalWithParentView(local_view);
  // The third argument is the id under which the member's statistics are stored; "bob" only
  // appears in the heading.
  dashboard->addRemote("bob", bob_view, kRemote);
  // Type 3 selects the per-stream keys seeded above and gives the "S" after the name.
  dashboard->setRemote("bob", 3);
  dashboard->showDebugView(1);

  dashboard->updateStatus();
  platform::DispatchQueue::DrainMainQueue();
  const std::string local =
      "LOCAL:(alice)  RTT: 31ms\nSEND: 500kbps  LOSS: 1-2-3-4|5-6-7-8|9%\n"
      "BIT: 1302|1303|64kbps  RES: 640x360  FPS: 15-14\nFEC: 11%|12%  ARQ: 13|14kbps RPS: 15\n"
      "CPU: 7%|42%  QOS: DOWN|900kbps|16-17\nSVR: 10.0.0.1:8000";
  EXPECT_EQ(dashboard->localDashboard()->statusView()->text(), local);
  EXPECT_EQ(dashboard->remoteDashboard("bob")->statusView()->text(), "")
      << "a member without event lines gets no statistics";

  // One event line is enough for the member to get statistics at the next update.
  dashboard->appendRemoteLog("bob", "Start pulling remote video");
  // With RPS off the first bit rate is read from key 4002 instead of 13002, so 1302 turns into 400
  // while the other two stay.
  dashboard->setEnableRPS(false);
  dashboard->updateStatus();
  platform::DispatchQueue::DrainMainQueue();
  EXPECT_NE(dashboard->localDashboard()->statusView()->text().find("BIT: 400|1303|64kbps"), std::string::npos);
  EXPECT_EQ(dashboard->remoteDashboard("bob")->statusView()->text(),
            "REMOTE:(bob)S  RTT: 31ms\nRECV: 300kbps  LOSS: 21-22-23%|24-25-26%|27%\n"
            "BIT: 28|29kbps  RES: 320x180  FPS: 24-23\nFEC: 30-22-31%|32-25-33%    ARQ: 34-35|36-37\n"
            "CPU: 7%|42%   RPS: 38   LFR: 39   DERR: 40\nJIT: 41,42|43,44|45  p2pDelay:46  ADROP: 47\n"
            "QUALITY: 48   LEN: 49");
}

// The status texts are asked for directly here, so neither views nor the main queue are needed.
TEST_F(QumoDashBoardStatusTest, LabelsOfQosDirectionAndStreamType) {
  auto dashboard = MakeDashBoard();
  const std::pair<int64_t, const char*> qos[] = {{0, "QOS: HOLD|"}, {1, "QOS: UP|"}, {2, "QOS: DOWN|"}, {5, "QOS: ERR|"}};
  for (const auto& [value, label] : qos) {
    // Each round overwrites the same key. The value 5 stands for one outside the three known
    // directions and must read as ERR.
    Int(kLocal, 15009, value, 2);
    EXPECT_NE(dashboard->localStatusText().find(label), std::string::npos) << value;
  }
  const std::pair<uint32_t, const char*> labels[] = {
      {2, "REMOTE:(bob)B "}, {3, "REMOTE:(bob)S "}, {7, "REMOTE:(bob)Sub "}, {1, "REMOTE:(bob)A "}, {0, "REMOTE:(bob)u "}};
  for (const auto& [type, label] : labels) {
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with the label.
    EXPECT_EQ(dashboard->remoteStatusText(kRemote, type, "bob").rfind(label, 0), 0u) << type;
  }
  // Nothing stored reads as 0.
  EXPECT_NE(dashboard->remoteStatusText("nobody", 2, "bob").find("RECV: 0kbps"), std::string::npos);
}

TEST(QumoDashBoardTest, TheEngineDrawsItsDashboardLinesOnItsOwnDashBoard) {
  auto calls = std::make_shared<testkit::CallLog>();
  auto engine = QumoEngine::Create(testkit::RecordingServices(calls));
  auto dashboard = engine->dashBoard();
  ASSERT_NE(dashboard, nullptr);
  auto view = MakeVideoView(320, 240);
  dashboard->addRemote("bob", view, "1234");
  dashboard->showDebugView(2);
  // The user id is set on the engine before the log calls, by a task handed to asyncRun.
  engine->asyncRun([](QumoEngine& e) {
    auto params = std::make_shared<QumoParams>();
    params->userId = "alice";
    e.setParam(params);
  });
  engine->appendDashboardLogForUID("bob", 0, "Start pulling remote video");
  engine->appendLocalDashboardLog(0, "start enter room");
  // The logs are read only after the engine has worked off the calls above.
  testkit::Settle(*engine);
  const std::string bob = dashboard->remoteLogMsg("bob").value_or("<none>");
  EXPECT_NE(bob.find("] Start pulling remote video"), std::string::npos) << bob;
  const std::string local = dashboard->localLogMsg().value_or("<none>");
  // The engine puts a bracketed prefix before each of these two lines. Its content is not
  // compared, only the version line before it and the text after it.
  EXPECT_EQ(local.rfind(std::string("mirel sdk version: ") + zomirel_sdk_version() + "\n[", 0), 0u) << local;
  EXPECT_NE(local.find("] start enter room"), std::string::npos) << local;
  EXPECT_EQ(ShownLog(dashboard->remoteDashboard("bob")), bob);

  // The engine's end takes the panels off the views.
  engine->destroyClean();
  ASSERT_TRUE(testkit::ReleaseAndAwaitEnd(engine));
  // The test still holds the dashboard, so the panels must leave the view because the engine
  // ended, not because the dashboard was destroyed.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return view->subviews().empty(); }));
}

}  // namespace qumo_dash_board_test
}  // namespace zomirel::api
