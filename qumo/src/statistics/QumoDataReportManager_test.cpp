/*
 * Checks the report builders against a private store, key-point module and recorder, so no state
 * is shared with the process-wide ones. Tests write raw key numbers into the store and compare the
 * fields that come out, which pins down both the key mapping and the scaling. Others build twice
 * in a row to show which figures are used up, or follow events and users through the counted start
 * and stop. No audio statistics source is set, so the audio figures are exactly what a test has
 * stored.
 */
#include "qumo/src/statistics/QumoDataReportManager.h"

#include <gtest/gtest.h>

#include <string>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusStore.h"

namespace zomirel {
namespace qumo_data_report_manager_test {

constexpr const char* kOwn = QumoDataReportManager::kOwnStatusId;
// The text form of the id 1001 that tests pass to AddUser; the two must agree. The status key 1001
// used further down is unrelated.
constexpr const char* kPeer = "1001";

int32_t Key(uint32_t key, uint32_t type) { return ZoCStatusStore::MakeKey(key, type); }

// Starts the manager once before each test and stops it afterwards, so a test begins with a start
// count of 1. The manager is declared last because it borrows pointers to the other three members:
// they are constructed before it and destroyed after it.
class DataReportManagerTest : public ::testing::Test {
 protected:
  DataReportManagerTest() : manager_(Deps()) {
    store_.StartRecord(kOwn);
    store_.StartRecord(kPeer);
    manager_.start();
  }
  ~DataReportManagerTest() override { manager_.stop(); }

  // Also used for a second manager that shares the same store and recorder.
  QumoDataReportManager::Dependencies Deps() {
    QumoDataReportManager::Dependencies deps;
    deps.store = &store_;
    deps.key_points = &key_points_;
    deps.events = &events_;
    return deps;
  }

  // Empty text leaves eventJson unset instead of storing an empty string.
  Event_Msg MakeEvent(const std::string& identifier, uint32_t id, const std::string& text = "") {
    Event_Msg e;
    e.set_identifier(identifier);
    e.set_eventId(id);
    if (!text.empty()) e.set_eventJson(text);
    return e;
  }

  ZoCStatusStore store_;
  ZoCKeyPointReportModule key_points_;
  ZoCEventRecorder events_;
  QumoDataReportManager manager_;
};

// Each stored value differs from its neighbours, so a field filled from the wrong key would show
// up.
TEST_F(DataReportManagerTest, UpStreamInfoMapsOwnKeysAndOrdersVideoSubSmallBig) {
  store_.SetIntValue(kOwn, 14016, 32);
  store_.SetIntValue(kOwn, 14001, 40);
  store_.SetIntValue(kOwn, 14010, 7);
  store_.SetIntValue(kOwn, 14019, 55);
  store_.SetDoubleValue(kOwn, Key(1001, 2), 29.7);
  // A value that must not appear in the result: the small stream takes its capture rate from type
  // 2.
  store_.SetDoubleValue(kOwn, Key(1001, 3), 5.0);
  store_.SetDoubleValue(kOwn, Key(4001, 2), 24.9);
  store_.SetIntValue(kOwn, Key(4003, 2), (1280 << 16) | 720);
  store_.SetIntValue(kOwn, Key(13002, 2), 900);
  store_.SetIntValue(kOwn, Key(13017, 2), 100);
  store_.SetIntValue(kOwn, 12001, 1200);
  store_.SetIntValue(kOwn, 12002, 45);
  store_.SetIntValue(kOwn, 12003, 3);
  // Only the big stream has a QoS decision.
  store_.SetIntValue(kOwn, Key(15002, 2), 800);
  store_.SetIntValue(kOwn, Key(15005, 2), 20);
  store_.SetIntValue(kOwn, 15007, 2048);
  store_.SetIntValue(kOwn, 15008, 10);

  // 0x0F sets the audio bit and the three video bits.
  const UpStreamInfo info = manager_.BuildUpStreamInfo({{kOwn, 0x0F}});
  ASSERT_TRUE(info.has_audioStat());
  EXPECT_EQ(info.audioStat().bitrate(), 32000u);
  EXPECT_EQ(info.audioStat().totalBitrate(), 40000u);
  EXPECT_EQ(info.audioStat().originLost(), 7u);
  EXPECT_EQ(info.audioStat().captureEnergy(), 55u);
  // Only the remote branch of BuildAudioStat fills the cache figure.
  EXPECT_FALSE(info.audioStat().has_cacheMs());
  EXPECT_FALSE(info.audioStat().has_captureDB());

  ASSERT_EQ(info.videostat_size(), 3u);
  EXPECT_EQ(info.videostat()[0].streamType(), 7u);
  EXPECT_EQ(info.videostat()[1].streamType(), 3u);
  EXPECT_EQ(info.videostat()[2].streamType(), 2u);
  // The small stream reports the big stream's capture rate.
  EXPECT_EQ(info.videostat()[1].captureFps(), 29u);
  const VideoStat& big = info.videostat()[2];
  EXPECT_EQ(big.captureFps(), 29u);
  EXPECT_EQ(big.codecFps(), 24u);
  EXPECT_EQ(big.width(), 1280u);
  EXPECT_EQ(big.height(), 720u);
  EXPECT_EQ(big.codecBitrate(), 900000u);
  EXPECT_EQ(big.videoFecBitrate(), 100000u);
  // The quality was never stored, yet the field is present, because the up branch sets it without
  // looking at the value. Block counts are set for down streams only.
  EXPECT_TRUE(big.has_videoQuality());
  EXPECT_FALSE(big.has_blockCnt());

  // Three streams but one QoS entry: types 7 and 3 have no video bitrate stored and are skipped.
  ASSERT_EQ(info.qos_size(), 1u);
  EXPECT_EQ(info.qos()[0].streamType(), 2u);
  EXPECT_EQ(info.qos()[0].videoBitrate(), 800000u);
  EXPECT_EQ(info.qos()[0].videoFecRatio(), 20u);
  // 2048 * 1000 = 2048000, and shifting right by 10 gives 2000.
  EXPECT_EQ(info.qos()[0].audioBitrate(), 2000u);
  EXPECT_EQ(info.qos()[0].audioFecRatio(), 10u);

  ASSERT_TRUE(info.has_networkStat());
  EXPECT_EQ(info.networkStat().bitrate(), 1200000u);
  EXPECT_EQ(info.networkStat().rtt(), 45u);
  EXPECT_EQ(info.networkStat().lost(), 3u);
  EXPECT_FALSE(info.networkStat().has_jitter());
  // No ping was stored, and a zero one is left out rather than reported as 0.
  EXPECT_FALSE(info.networkStat().has_ping_gateway());
}

TEST_F(DataReportManagerTest, UpStreamInfoIsEmptyWithoutTheOwnEntry) {
  // Stored so that a network stat built by mistake would differ from the empty result.
  store_.SetIntValue(kOwn, 12001, 5);
  EXPECT_EQ(manager_.BuildUpStreamInfo({{kPeer, 0x0F}}), UpStreamInfo());
}

TEST_F(DataReportManagerTest, DownStreamFiguresAndPerPeriodResets) {
  manager_.AddUser("alice", 1001);
  store_.SetIntValue(kPeer, 18002, 24);
  store_.SetIntValue(kPeer, 2007, 180);
  store_.SetIntValue(kPeer, 18027, 3);
  store_.SetIntValue(kPeer, 18026, 250);
  store_.SetIntValue(kPeer, Key(5003, 2), (640 << 16) | 360);
  store_.SetIntValue(kPeer, Key(17015, 2), 2);
  store_.SetIntValue(kPeer, Key(17016, 2), 400);
  store_.SetIntValue(kPeer, 16002, 12);
  store_.SetIntValue(kPeer, 16003, 30);
  // The receive rate and the ping belong to the own user, although they are reported with the
  // peer.
  store_.SetIntValue(kOwn, 16001, 2000);
  store_.SetIntValue(kOwn, 12008, 9);

  // 0x09 is audio (0x08) plus the big video (0x01).
  const QumoDataReportManager::Batch batch{{kPeer, 0x09}};
  DownStreamInfo first = manager_.BuildDownStreamInfo(kPeer, batch);
  EXPECT_EQ(first.userInfo().identifier(), "alice");
  EXPECT_EQ(first.userInfo().tinyid(), 1001u);
  EXPECT_EQ(first.audioStat().bitrate(), 24000u);
  EXPECT_EQ(first.audioStat().cacheMs(), 180u);
  EXPECT_EQ(first.audioStat().blockCount(), 3u);
  EXPECT_EQ(first.audioStat().blockTime(), 250u);
  ASSERT_EQ(first.videostat_size(), 1u);
  EXPECT_EQ(first.videostat()[0].width(), 640u);
  EXPECT_EQ(first.videostat()[0].height(), 360u);
  EXPECT_EQ(first.videostat()[0].blockCnt(), 2u);
  EXPECT_EQ(first.videostat()[0].blockTiime(), 400u);
  EXPECT_EQ(first.networkStat().bitrate(), 2000000u);
  // Loss comes from the peer's entry, unlike the rate above it.
  EXPECT_EQ(first.networkStat().lost(), 12u);
  EXPECT_EQ(first.networkStat().jitter(), 30u);
  EXPECT_EQ(first.networkStat().ping_gateway(), 9u);

  // Nothing new happened: the block figures and the gateway ping are gone.
  DownStreamInfo second = manager_.BuildDownStreamInfo(kPeer, batch);
  // The block fields are still set, now with 0, whereas the ping field below disappears
  // altogether.
  EXPECT_EQ(second.audioStat().blockCount(), 0u);
  EXPECT_EQ(second.audioStat().blockTime(), 0u);
  EXPECT_EQ(second.videostat()[0].blockCnt(), 0u);
  EXPECT_EQ(second.videostat()[0].blockTiime(), 0u);
  EXPECT_FALSE(second.networkStat().has_ping_gateway());
  // The cache length describes a current state, not a count per period, so reading it does not
  // clear it.
  EXPECT_EQ(second.audioStat().cacheMs(), 180u);
  manager_.RemoveUser(1001);
}

// The peer is never added as a user, so only its name and id are missing; the statistics depend on
// the store alone.
TEST_F(DataReportManagerTest, UnknownUserHasEmptyUserInfoButItsStatistics) {
  store_.SetIntValue(kPeer, 18002, 16);
  const std::vector<DownStreamInfo> infos = manager_.BuildDownStreamInfos({{kPeer, 0x08}});
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].userInfo(), UserInfo());
  EXPECT_EQ(infos[0].audioStat().bitrate(), 16000u);
  EXPECT_TRUE(infos[0].has_networkStat());
}

TEST_F(DataReportManagerTest, UserWithoutStreamsCarriesOnlyUserAndNetwork) {
  manager_.AddUser("bob", 1001);
  // Bits of 0 name the user without asking for a stream.
  const std::vector<DownStreamInfo> infos = manager_.BuildDownStreamInfos({{kPeer, 0}});
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].userInfo().identifier(), "bob");
  EXPECT_FALSE(infos[0].has_audioStat());
  EXPECT_EQ(infos[0].videostat_size(), 0u);
  EXPECT_TRUE(infos[0].has_networkStat());
  manager_.RemoveUser(1001);
}

// The count goes 2, 1, 0, and the user is forgotten only at 0.
TEST_F(DataReportManagerTest, UserAddedTwiceAndRemovedOnceStaysKnown) {
  manager_.AddUser("carol", 1001);
  manager_.AddUser("carol", 1001);
  manager_.RemoveUser(1001);
  EXPECT_TRUE(manager_.KnowsUserForTesting(1001));
  manager_.RemoveUser(1001);
  EXPECT_FALSE(manager_.KnowsUserForTesting(1001));
}

TEST_F(DataReportManagerTest, EventQueueHoldsAtMostItsLimitAndOnlyWhileStarted) {
  // Pushes ids 0 to 500. The push of 499 drops id 0 and that of 500 drops id 1, which leaves 499
  // events starting at id 2.
  for (uint32_t i = 0; i < 501; ++i) manager_.OnEvent(MakeEvent(kOwn, i));
  EXPECT_LT(manager_.EventCountForTesting(), QumoDataReportManager::kMaxEvents);

  StatusReport report;
  // The bits are 0, as events are chosen by the key alone.
  manager_.TakeEvents(&report, {{kOwn, 0}}, "me", 77);
  ASSERT_GT(report.eventMsg_size(), 0u);
  // The oldest ones were pushed out.
  EXPECT_GT(report.eventMsg()[0].eventId(), 1u);

  // This manager was never started, so its start count of 0 makes it refuse the event.
  QumoDataReportManager idle(Deps());
  idle.OnEvent(MakeEvent(kOwn, 1));
  EXPECT_EQ(idle.EventCountForTesting(), 0u);
}

TEST_F(DataReportManagerTest, EventsAreRenamedAndThoseOfUnnamedUsersStayQueued) {
  manager_.AddUser("dave", 1001);
  manager_.OnEvent(MakeEvent(kOwn, 6001));
  // Sits between two events that will be taken, to show that one left behind does not block those
  // after it.
  manager_.OnEvent(MakeEvent("2002", 7001));
  manager_.OnEvent(MakeEvent(kPeer, 7002));
  Event_Msg anonymous;
  anonymous.set_eventId(7003);
  manager_.OnEvent(anonymous);

  StatusReport report;
  manager_.TakeEvents(&report, {{kOwn, 0}, {kPeer, 0}}, "me", 77);
  ASSERT_EQ(report.eventMsg_size(), 2u);
  EXPECT_EQ(report.eventMsg()[0].identifier(), "me");
  EXPECT_EQ(report.eventMsg()[0].tinyid(), 77u);
  EXPECT_EQ(report.eventMsg()[0].eventId(), 6001u);
  EXPECT_EQ(report.eventMsg()[1].identifier(), "dave");
  EXPECT_EQ(report.eventMsg()[1].tinyid(), 1001u);
  // What remains is the event of "2002", which the batch does not name, and the one without an
  // identifier.
  EXPECT_EQ(manager_.EventCountForTesting(), 2u);
  manager_.RemoveUser(1001);
}

TEST_F(DataReportManagerTest, EventsAreTakenOnlyWhileTheReportFits) {
  const std::string text(600, 'x');
  // Six texts of 600 bytes make 3600, more than the 2048-byte frame can hold, so some must wait.
  for (uint32_t i = 0; i < 6; ++i) manager_.OnEvent(MakeEvent(kOwn, i, text));

  StatusReport report;
  // Goes through the full report, so that the header and audio fields take their share of the
  // space as well.
  manager_.BuildMainReport(&report, {{kOwn, 0x08}}, 5, "5", "me", 77);
  const size_t taken = report.eventMsg_size();
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, 6u);
  EXPECT_LE(StatusReport::EncodedSize(report), QumoDataReportManager::kReportCapacity);
  EXPECT_EQ(manager_.EventCountForTesting(), 6u - taken);

  // The rest go out with the next reports, in their order.
  StatusReport next;
  manager_.BuildMainReport(&next, {{kOwn, 0x08}}, 5, "5", "me", 77);
  ASSERT_GT(next.eventMsg_size(), 0u);
  // The ids run from 0 in queue order, so the first one left equals the number already sent: after
  // three events, the next is 3.
  EXPECT_EQ(next.eventMsg()[0].eventId(), static_cast<uint32_t>(taken));
}

TEST_F(DataReportManagerTest, MainReportCarriesDeviceAddressesAndLastPeriodsTaskCost) {
  manager_.SetRoomInfo(12, "host", "6.1", 1400, "1.2.3");
  store_.SetIntValue(kOwn, 11003, 300);
  store_.SetIntValue(kOwn, 11006, 2);
  store_.SetStringValue(kOwn, 10001, "10.0.0.1:8000");
  // Three costs of 15, 40 and 25 from the own user and the peer; only the largest, 40, should be
  // kept.
  store_.SetIntValue(kOwn, Key(8001, 2), 15);
  store_.SetIntValue(kOwn, 8005, 40);
  store_.SetIntValue(kPeer, Key(8004, 7), 25);

  StatusReport first;
  manager_.BuildMainReport(&first, {{kOwn, 0}, {kPeer, 0}}, 9, "room9", "me", 77);
  EXPECT_EQ(first.sdkVersion(), "1.2.3");
  EXPECT_EQ(first.roomNum(), 9u);
  EXPECT_EQ(first.strRoomNum(), "room9");
  EXPECT_EQ(first.userInfo().identifier(), "me");
  EXPECT_EQ(first.deviceInfo().terminalType(), 12u);
  EXPECT_EQ(first.deviceInfo().deviceName(), "host");
  EXPECT_EQ(first.deviceInfo().appMemory(), 300000u);
  EXPECT_EQ(first.deviceInfo().netType(), 2u);
  // No play cost was stored, and zero leaves the field out.
  EXPECT_FALSE(first.deviceInfo().has_playCost());
  EXPECT_EQ(first.accIP(), "10.0.0.1:8000");
  EXPECT_FALSE(first.has_clientIP());
  // The device info is read before this report's costs are gathered, so the first report still
  // shows 0.
  EXPECT_EQ(first.deviceInfo().taskCost(), 0u);
  // The period's largest cost, read and reset.
  EXPECT_EQ(store_.GetIntValue(kOwn, 11007), 40);
  EXPECT_EQ(store_.GetIntValue(kOwn, 8005), 0);
  // The peer's cost is cleared too, though it was not the largest.
  EXPECT_EQ(store_.GetIntValue(kPeer, Key(8004, 7)), 0);

  StatusReport second;
  manager_.BuildMainReport(&second, {{kOwn, 0}}, 9, "room9", "me", 77);
  // The 40 gathered while the first report was built arrives one report later.
  EXPECT_EQ(second.deviceInfo().taskCost(), 40u);
  // No new costs came in, so the second build stores 0 over the 40.
  EXPECT_EQ(store_.GetIntValue(kOwn, 11007), 0);
}

TEST_F(DataReportManagerTest, DownStreamReportHasNoUpStreamsNorEvents) {
  // Queued for the very user that the report names, so it would be taken if this report handled
  // events.
  manager_.OnEvent(MakeEvent(kPeer, 1));
  StatusReport report;
  manager_.BuildDownStreamReport(&report, {{kPeer, 0x08}}, 9, "9", "me", 77);
  EXPECT_FALSE(report.has_upStreamInfo());
  EXPECT_EQ(report.eventMsg_size(), 0u);
  EXPECT_EQ(report.downStreamInfo_size(), 1u);
  // The event is still waiting for a main report.
  EXPECT_EQ(manager_.EventCountForTesting(), 1u);
}

TEST_F(DataReportManagerTest, StartIsCountedAndTheLastStopClearsEverything) {
  // Together with the fixture's start the count is now 2, so the first stop below must not clear
  // anything.
  manager_.start();
  manager_.AddUser("erin", 1001);
  manager_.OnEvent(MakeEvent(kOwn, 1));
  manager_.stop();
  EXPECT_EQ(manager_.StartCountForTesting(), 1);
  EXPECT_TRUE(manager_.KnowsUserForTesting(1001));
  EXPECT_EQ(manager_.EventCountForTesting(), 1u);

  // Events reach the manager through the recorder while it is started.
  events_.AddEvent(kOwn, 6001, 102, 1, "", 0);
  // The count rises by one although the manager was started twice, so the repeated registration
  // does not deliver an event twice.
  EXPECT_EQ(manager_.EventCountForTesting(), 2u);

  // The last stop forgets the user even though RemoveUser was never called.
  manager_.stop();
  EXPECT_EQ(manager_.StartCountForTesting(), 0);
  EXPECT_FALSE(manager_.KnowsUserForTesting(1001));
  EXPECT_EQ(manager_.EventCountForTesting(), 0u);
  events_.AddEvent(kOwn, 6001, 102, 1, "", 0);
  // After the last stop an event from the recorder no longer reaches the list.
  EXPECT_EQ(manager_.EventCountForTesting(), 0u);
  manager_.start();  // for the fixture's stop
}

}  // namespace
}  // namespace zomirel
