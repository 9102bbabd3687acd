#include "qumo/src/Qos/QumoQos.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "qumo/src/Qos/QumoQosStragyLive.h"
#include "qumo/src/Qos/QumoQosStragyServer.h"
#include "qumo/src/Qos/QumoQosStragySmooth.h"
#include "qumo/src/Qos/RecordingQosListener.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_qos_test {

using test::RecordingQosListener;

// A strategy that only counts its steps, to watch the shared intake.
class CountingStragy : public QumoQosStragy {
 public:
  CountingStragy() : QumoQosStragy({}, 0, nullptr) {}
  uint32_t getUpdateInterval(uint32_t, int32_t, int64_t, int32_t, int64_t) override {
    return kUpdateIntervalMs;
  }
  void UpdateEstimate(int64_t now) override { steps.push_back(now); }
  void Beat(int64_t now, uint32_t loss = 0, int64_t rtt = 40, int32_t expected = 200,
            int32_t residual = 0) {
    onNetworkStatus(loss, residual, rtt, expected, now, QosNetworkReport{});
  }
  std::vector<int64_t> steps;
};

TEST(QumoQosStragy, FirstHeartbeatOnlyArmsTheGateAndStepsAre875MsApart) {
  CountingStragy s;
  s.Beat(10000);  // the last step is taken to be at 9563
  EXPECT_TRUE(s.steps.empty());
  s.Beat(10500);  // 937 ms after it
  EXPECT_EQ(s.steps, std::vector<int64_t>{10500});
  s.Beat(11374);  // 874 ms: too early
  s.Beat(11375);  // 875 ms
  EXPECT_EQ(s.steps, (std::vector<int64_t>{10500, 11375}));
}

TEST(QumoQosStragy, AnRttJumpOverAnEarlySampleIsHeldBack) {
  CountingStragy a;
  a.Beat(10000, 0, 100);  // held
  a.Beat(10500, 0, 300);  // 300 > 100 + 150: the held 100 is used
  EXPECT_EQ(a.rtt(), 100);
  CountingStragy b;
  b.Beat(10000, 0, 100);
  b.Beat(10500, 0, 240);  // within 150 ms of it
  EXPECT_EQ(b.rtt(), 240);
  CountingStragy c;
  c.Beat(10000, 0, 100);
  c.Beat(10500, 0, -1);  // no measurement: the RTT of the held heartbeat stays
  EXPECT_EQ(c.rtt(), 100);
}

TEST(QumoQosStragy, LossIsSmoothedByTheExpectedPacketCount) {
  struct Case {
    uint32_t first;  // raw loss of the first step (after clean periods)
    uint32_t loss;
    int32_t expected;
    uint32_t smoothed;
  };
  const Case cases[] = {
      {50, 10, 5, 50},    // fewer than 11 packets: unchanged
      {50, 40, 60, 47},   // 11..99: (3 x 50 + 40) / 4
      {50, 20, 120, 35},  // 100..149: (50 + 20) / 2
      {50, 20, 160, 20},  // 150 and more with at most 25 %: taken as is
      {50, 30, 200, 40},  // above 25 %: (50 + 30) / 2
      {0, 30, 12, 30},    // a burst after a clean period counts at once
  };
  for (const auto& c : cases) {
    CountingStragy s;
    s.Beat(10000);
    s.Beat(11000, 0, 40, 200);  // clean: smoothed 0
    s.Beat(12000, c.first, 40, 200);
    s.Beat(13000, c.loss, 40, c.expected);
    EXPECT_EQ(s.loss(), c.smoothed) << c.first << " then " << c.loss << " of " << c.expected;
  }
  // Two clean periods in a row clear it; one does not.
  CountingStragy s;
  s.Beat(10000);
  s.Beat(11000, 30, 40, 12);
  s.Beat(12000, 0, 40, 12);
  EXPECT_EQ(s.loss(), 22u);  // (3 x 30 + 0) / 4
  s.Beat(13000, 0, 40, 12);
  EXPECT_EQ(s.loss(), 0u);
}

TEST(QumoQosStragy, GopIsTwoSecondsFor30SecondsAfterResidualLoss) {
  CountingStragy s;
  s.Beat(10000);
  s.Beat(11000);  // the first step starts the 30 s
  EXPECT_EQ(s.videoGop(), 2);
  s.Beat(41000);
  EXPECT_EQ(s.videoGop(), 2);  // exactly 30 s later
  s.Beat(42000);
  EXPECT_EQ(s.videoGop(), 4);
  s.Beat(43000, 0, 40, 200, 3);  // the big stream still lost packets
  EXPECT_EQ(s.videoGop(), 2);
  s.Beat(73001);
  EXPECT_EQ(s.videoGop(), 4);
}

class QumoQosTest : public ::testing::Test {
 protected:
  test::FakeClock clock_;
  test::LogCapture log_;
  std::shared_ptr<RecordingQosListener> listener_ = std::make_shared<RecordingQosListener>();
};

TEST_F(QumoQosTest, SceneChoosesTheStrategy) {
  struct Case {
    uint32_t scene;
    uint32_t strategy_scene;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{100, 100}, Case{7, 7}}) {
    QumoQos qos(listener_, c.scene, 1280, 720);
    EXPECT_EQ(qos.strategy()->getScene(), c.strategy_scene) << c.scene;
    EXPECT_EQ(qos.strategy()->targetBitrate(), 983040u);
  }
  QumoQos qos(listener_, 1, 640, 360);
  log_.Clear();
  qos.selectQosStragy(1);
  EXPECT_EQ(log_.CountPrefix(kZoLogInfo, "Qos: selectQosStragy"), 0);
  qos.selectQosStragy(2);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: selectQosStragy->scenes: 2"));
}

TEST_F(QumoQosTest, LiveLimitCarriesToSmoothForThirtySeconds) {
  {
    QumoQos qos(listener_, 3, 1280, 720);
    qos.setTargetBitrate(700000);  // live: limit 2 x 700000
    qos.selectQosStragy(1);
    // The smooth strategy starts at 2 x 983040 + 512000 and takes the snapshot.
    EXPECT_EQ(static_cast<QumoQosStragySmooth*>(qos.strategy())->networkLimit(), 1400000u);
  }
  {
    QumoQos qos(listener_, 3, 1280, 720);
    qos.setTargetBitrate(700000);
    qos.selectQosStragy(100);  // the server strategy's snapshot is empty
    EXPECT_EQ(qos.savedState().network_limit, 1400000u);
    clock_.AdvanceMs(29999);
    qos.selectQosStragy(1);
    EXPECT_EQ(static_cast<QumoQosStragySmooth*>(qos.strategy())->networkLimit(), 1400000u);
  }
  {
    QumoQos qos(listener_, 3, 1280, 720);
    qos.setTargetBitrate(700000);
    qos.selectQosStragy(100);
    clock_.AdvanceMs(30000);  // 30 s old: ignored
    qos.selectQosStragy(1);
    EXPECT_EQ(static_cast<QumoQosStragySmooth*>(qos.strategy())->networkLimit(), 2478080u);
  }
}

TEST_F(QumoQosTest, ServerStrategyReportsIdrFpsAndDecidesNothing) {
  QumoQos qos(listener_, 100, 1280, 720);
  EXPECT_EQ(listener_->IdrFps(), std::vector<uint32_t>{8});
  qos.onMemberSizeChanged(3);
  EXPECT_EQ(listener_->IdrFps(), (std::vector<uint32_t>{8, 8}));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: onMemberSizeChanged [3]"));
  listener_->Clear();
  QosNetworkReport report;
  report.send_bitrate = 1000000;
  for (int i = 0; i < 10; ++i) qos.onNetworkStatus(20, 5, 80, 200, 100000 + i * 1000, report);
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_EQ(qos.strategy()->loss(), 20u);  // the intake still runs
  qos.setTargetBitrate(500000);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: setTargetBitrate  [500000]"));
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: test setTargetBitrate [500000]"));
  // A new strategy hears the member count the room core gave.
  qos.selectQosStragy(1);
  EXPECT_EQ(listener_->IdrFps(), (std::vector<uint32_t>{8, 8}));
}

TEST_F(QumoQosTest, ZeroBitratesAreRefusedAndChangeNothing) {
  QumoQos qos(listener_, 1, 1280, 720);
  auto* smooth = static_cast<QumoQosStragySmooth*>(qos.strategy());
  qos.setTargetBitrate(0);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: setTargetBitrate [0] error"));
  EXPECT_EQ(smooth->targetBitrate(), 983040u);
  EXPECT_EQ(smooth->networkLimit(), 2478080u);
  qos.setAudioEncBitrate(0, 64000);
  qos.setAudioEncBitrate(32000, 0);
  EXPECT_EQ(log_.Count(kZoLogInfo, "Qos: setAudioEncBitrate error"), 2);
  // The encoder range is still 40960..51200: a clean first step sends 51200.
  QosNetworkReport report;
  report.video_bitrate = 900000;
  qos.onNetworkStatus(0, 0, 40, 200, 100000, report);
  qos.onNetworkStatus(0, 0, 40, 200, 101000, report);
  ASSERT_EQ(listener_->Audios().size(), 1u);
  EXPECT_EQ(listener_->Audios()[0].enc_bitrate, 51200u);

  QumoQos live(listener_, 3, 1280, 720);
  auto* strategy = static_cast<QumoQosStragyLive*>(live.strategy());
  live.setTargetBitrate(0);
  EXPECT_EQ(strategy->targetBitrate(), 983040u);
  EXPECT_EQ(strategy->networkLimit(), 2u * 983040);
}

}  // namespace
}  // namespace zomirel
