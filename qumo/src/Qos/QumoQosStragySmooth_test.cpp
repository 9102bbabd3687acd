#include "qumo/src/Qos/QumoQosStragySmooth.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/Qos/QumoQos.h"
#include "qumo/src/Qos/RecordingQosListener.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_qos_stragy_smooth_test {

using test::RecordingQosListener;

constexpr char kStatusId[] = "qos-smooth-test";
constexpr uint32_t k720pDefault = 983040;  // floor(sqrt(1280 x 720)) x 1024

// 1280 x 720 in scene 1: the target is the proxy's default 983040, the base
// 491520, the high bitrate 655360, the encoder floor 0.5 x base = 245760 and
// the network limit 2 x target + 512000 = 2478080. Heartbeats come every
// second, so each one after the first runs one step.
class SmoothTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    net_type_.SetID(kStatusId);
    net_type_.SetStatusValue(QumoQosStragySmooth::kNetTypeKey, 1);
    listener_ = std::make_shared<RecordingQosListener>();
    qos_ = std::make_unique<QumoQos>(listener_, 1, 1280, 720);
    qos_->SetStatusId(kStatusId);
    report_.video_bitrate = 900000;
    report_.video_media_rate = 900000;
    report_.send_bitrate = 1000000;
  }
  void TearDown() override { net_type_.ClearID(); }

  QumoQosStragySmooth* smooth() { return static_cast<QumoQosStragySmooth*>(qos_->strategy()); }

  // One heartbeat one second after the previous one.
  void Beat(uint32_t loss, int64_t rtt, uint32_t remb = 0, int32_t residual = 0,
            int32_t expected = 200) {
    now_ += 1000;
    qos_->SetStrategyValue9(remb);
    qos_->SetStrategyValue10(0);
    qos_->onNetworkStatus(loss, residual, rtt, expected, now_, report_);
  }

  // The first heartbeat, which only arms the gate, then five clean steps at
  // 40 ms. After them the RTT baseline is 40 (five samples), the frame rate
  // has risen to the target 15 and the limit is marked reached.
  void WarmUp(uint32_t remb = 0) {
    Beat(0, 40, remb);
    for (int i = 0; i < 5; ++i) Beat(0, 40, remb);
  }
  // A fresh controller on a path that loses `loss` percent on its own, with
  // the server receiving 1 Mbit/s: eight heartbeats without a queue give it
  // that loss.
  void SettleOnLossyPath(uint32_t loss) {
    SetUp();
    WarmUp(1000000);
    for (int i = 0; i < 8; ++i) Beat(loss, 40, 1000000);
  }

  VideoQosPara Video(int32_t fps, uint32_t kbps, uint32_t fec, uint32_t arq, uint32_t rps,
                     uint32_t total, int32_t gop = 2) {
    return VideoQosPara{fps, kbps, fec, arq, rps, total, 2, 1280, 720, gop};
  }

  test::FakeClock clock_;
  test::LogCapture log_;
  ZoCStatusModule net_type_;
  std::shared_ptr<RecordingQosListener> listener_;
  std::unique_ptr<QumoQos> qos_;
  QosNetworkReport report_;
  int64_t now_ = 5000000;
};

TEST_F(SmoothTrace, CleanNetworkRaisesFrameRateAndLengthensGop) {
  EXPECT_EQ(listener_->IdrFps(), std::vector<uint32_t>{8});  // the reset reports it once
  WarmUp();
  for (int i = 0; i < 26; ++i) Beat(0, 40);  // steps 6..31, the last one 30 s after step 1
  Beat(0, 40);                               // step 32

  const auto video = listener_->Videos();
  const auto audio = listener_->Audios();
  ASSERT_EQ(video.size(), 32u);
  ASSERT_EQ(audio.size(), 32u);
  // Step 1: the budget is far above target x 1.1, so the target 983040 (960
  // kbps) is sent; no retransmission yet (nothing was set before); RPS on
  // gives mode 1 in scene 1; the frame rate starts at 12.
  EXPECT_EQ(video[0], Video(12, 960, 0, 0, 1, 960));
  // Step 2: rttAverage(2) is undefined (0) < 100, so the retransmission
  // budget is lastSet / 1.5 = 655360.
  EXPECT_EQ(video[1], Video(12, 960, 0, 655360, 1, 960));
  EXPECT_EQ(video[2], Video(12, 960, 0, 655360, 1, 960));
  // Step 4: four budgets of 983040 >= 1.25 x 655360 raise fps to 15 after the
  // decision, so the decision still carries 12.
  EXPECT_EQ(video[3], Video(12, 960, 0, 655360, 1, 960));
  // Step 5: five losses <= 2 with RPS and an RTT average <= 49: level 0 and
  // nearest-reference mode 3.
  EXPECT_EQ(video[4], Video(15, 960, 0, 655360, 3, 960));
  // Step 31 is exactly 30 s after the first step: still GOP 2; step 32: 4.
  EXPECT_EQ(video[30], Video(15, 960, 0, 655360, 3, 960, 2));
  EXPECT_EQ(video[31], Video(15, 960, 0, 655360, 3, 960, 4));

  // Steps 1 and 2: video has room and little loss, so audio_max 51200 with
  // FEC 25 and 20 ms frames; retransmission 51200 / 2.5 = 20480 sent doubled.
  const AudioQosPara light{20, 51200, 25, 4, 40960};
  // From step 3 five clean losses are not yet held, but R(5, 0, 0) takes the
  // last three when the window holds more than two: FEC 0.
  const AudioQosPara clean{20, 51200, 0, 4, 40960};
  EXPECT_EQ(audio[0], light);
  EXPECT_EQ(audio[1], light);
  EXPECT_EQ(audio[2], clean);
  EXPECT_EQ(audio[31], clean);
  EXPECT_EQ(smooth()->networkLimit(), 2478080u);
  EXPECT_EQ(smooth()->fecLevel(), 0);
  EXPECT_EQ(log_.CountPrefix(kZoLogInfo, "Qos: dec network_limit"), 0);
}

TEST_F(SmoothTrace, LossBurstRaisesFecAtOnceAndClearsAfterTwoCleanPeriods) {
  WarmUp();
  listener_->Clear();
  Beat(30, 40);  // step 6: 30 % after clean periods counts at once
  EXPECT_EQ(qos_->strategy()->loss(), 30u);
  // 30 > lossMean(5) 8 + 5 with media above 204800: a decrease. lossFraction
  // (2) = 0.15, rate 1 - 0.075 of the send rate: 925000.
  EXPECT_EQ(smooth()->networkLimit(), 925000u);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec network_limit [0] [1] [0] [0] [0] [0]"));
  EXPECT_TRUE(log_.Has(
      kZoLogInfo,
      "Qos: dec network_limit:[925000] rtt:[40] send_all:[1000000] rate:[0.925000] remb:[0]"));
  Beat(30, 40);  // step 7: signalled again, but within 2.5 s of the decrease
  EXPECT_EQ(smooth()->networkLimit(), 925000u);
  EXPECT_EQ(smooth()->fecLevel(), 5);
  Beat(0, 40);  // step 8: 200 expected and 0 % <= 25: the smoothed loss is 0
  EXPECT_EQ(qos_->strategy()->loss(), 0u);
  Beat(0, 40);  // step 9

  const auto video = listener_->Videos();
  const auto audio = listener_->Audios();
  ASSERT_EQ(video.size(), 4u);
  // Step 6: only one of the last two losses is high, no band matches, the
  // level stays 0. Reserve 30720 + arq / 2 327680 + audio 219648 = 578048;
  // (925000 - 578048) / 0.9 = 385502; media 0.94 x 385502 = 362371 (353).
  EXPECT_EQ(video[0], Video(15, 353, 0, 655360, 1, 353));
  // That budget is below 0.8 x high and 1.5 x floor: 8 fps from now on.
  // Step 7: R2(27, 35) gives level 4, both losses >= 29 give 5 (150 %);
  // retransmission lastSet / 1.5 = 241580; reserve 30720 + 120790 + audio
  // 138581; 634909 / 0.8 = 793636; media 793636 x 94 / 257.5 = 289715 (282),
  // total 2.5 x 289715 (707).
  EXPECT_EQ(video[1], Video(8, 282, 150, 241580, 1, 707));
  // Step 8: lossFraction(2) = 0.15; arq 289715 / 1.5 = 193143; reserve
  // 30720 + 96571 + 138581; 659128 / 0.9 = 732364; media 267346 (261), total
  // 668365 (652).
  EXPECT_EQ(video[2], Video(8, 261, 150, 193143, 1, 652));
  // Step 9: two losses <= 3 clear the level.
  EXPECT_EQ(video[3].fec, 0u);
  EXPECT_EQ(smooth()->fecLevel(), 0);

  // Step 6: lossMean(3) = 10 + 2 = 12 with one loss of 30 among the last
  // three: FEC 150 (<36 and all <= 38), 40 ms; 11 <= 12 < 21 gives q = 25600
  // (the encoder runs at audio_max, so 2q is sent).
  EXPECT_EQ(audio[0], (AudioQosPara{40, 51200, 150, 4, 51200}));
  // Step 7: the video is no longer capped: audio_min 40960; lossMean(3) = 22,
  // all <= 33: FEC 100; q = 40960 / 1.5 sent as is.
  EXPECT_EQ(audio[1], (AudioQosPara{40, 40960, 100, 4, 27306}));
  EXPECT_EQ(audio[2], (AudioQosPara{40, 40960, 100, 4, 27306}));
  // Step 9: lossMean(3) = 12, last three {30, 0, 0}: FEC 100, q = 20480.
  EXPECT_EQ(audio[3], (AudioQosPara{40, 40960, 100, 4, 20480}));
}

TEST_F(SmoothTrace, RttSpikeAboveBaselineCutsTheLimitToTheSendRate) {
  WarmUp();
  listener_->Clear();
  Beat(0, 300);  // step 6: baseline 83, average 3 = 156 < 233
  Beat(0, 300);  // step 7: baseline 114, average 3 = 243 < 264
  EXPECT_EQ(smooth()->networkLimit(), 2478080u);
  Beat(0, 300);  // step 8: baseline 137, average 3 = 300 > 287 and rtt 300 > 287
  // A decrease with no loss: rate 1, base = min(send 1000000, limit): the
  // limit becomes the send rate.
  EXPECT_EQ(smooth()->networkLimit(), 1000000u);
  EXPECT_EQ(smooth()->decCount(), 1u);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec network_limit [0] [0] [0] [1] [0] [0]"));
  EXPECT_TRUE(log_.Has(
      kZoLogInfo,
      "Qos: dec network_limit:[1000000] rtt:[300] send_all:[1000000] rate:[1.000000] remb:[0]"));
  EXPECT_FALSE(log_.Contains("Qos: restrict high rtt"));  // 300 is not below 137 + 150

  const auto video = listener_->Videos();
  ASSERT_EQ(video.size(), 3u);
  // Steps 6 and 7: clean losses with the limit reached and an RTT average
  // above 49 give level 1 (33 %) in mode 3; rtt 300 gives lastSet / 4.
  // Total 1.33 x 983040 = 1307443 (1276 kbps).
  EXPECT_EQ(video[0], Video(15, 960, 33, 245760, 3, 1276));
  EXPECT_EQ(video[1], Video(15, 960, 33, 245760, 3, 1276));
  // Step 8: reserve 10240 + audio 143872 leaves 845888; media = 845888 x 94
  // / 134.65 = 590519 (576 kbps), total 1.33 x 590519 = 785390 (766 kbps).
  EXPECT_EQ(video[2], Video(15, 576, 33, 245760, 3, 766));
  const auto audio = listener_->Audios();
  // Average RTT 113 and 144 stay below 150 with five clean losses: FEC 0;
  // at step 8 it is 167: FEC 25.
  EXPECT_EQ(audio[1], (AudioQosPara{20, 51200, 0, 4, 40960}));
  EXPECT_EQ(audio[2], (AudioQosPara{20, 51200, 25, 4, 40960}));
}

TEST_F(SmoothTrace, RembCoveringTheLimitHoldsItUntilTheEstimateDrops) {
  WarmUp(4000000);  // >= 1.25 x 2478080 = 3097600 from the second step on
  listener_->Clear();
  Beat(20, 40, 4000000);  // step 6: loss 20 > lossMean(5) 6 + 5: signal 2
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec network_limit [0] [1] [0] [0] [0] [0]"));
  EXPECT_EQ(smooth()->networkLimit(), 2478080u);  // the estimate covers the limit
  Beat(20, 40, 800000);                           // step 7: it no longer does
  // lossFraction(2) = 0.2, rate 0.9 of the send rate 1000000 = 900000; the
  // estimate's bound max(0.9 x 1000000, 800000 / 1.25) is no lower.
  EXPECT_EQ(smooth()->networkLimit(), 900000u);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: restrict high rtt [40]"));
  EXPECT_TRUE(log_.Has(
      kZoLogInfo,
      "Qos: dec network_limit:[900000] rtt:[40] send_all:[1000000] rate:[0.900000] remb:[800000]"));

  const auto video = listener_->Videos();
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0], Video(15, 960, 0, 655360, 1, 960));
  // Step 7: audio 165888 (FEC 75) plus 30720 and arq / 2 = 327680 reserved;
  // 375712 / (1 - 0.2 / 1.5) = 433513; media 0.94 x 433513 = 407502 (397).
  EXPECT_EQ(video[1], Video(15, 397, 0, 655360, 1, 397));
  EXPECT_EQ(listener_->Audios()[1], (AudioQosPara{40, 51200, 75, 4, 51200}));
}

TEST_F(SmoothTrace, FecLevelFromTwoHeavyLosses) {
  struct Case {
    uint32_t first, second;
    int64_t rtt;
    int32_t level;
  };
  // The first step falls in the start-up band (level 4 for >= 26); the
  // second is smoothed to (first + second) / 2 and lands in band 1: at least
  // 6, 7 when both are >= 46, one more when the RTT average reaches 51 (the
  // frame rate 12 is below the target, so nothing holds the bump).
  const Case cases[] = {{45, 44, 40, 6}, {47, 46, 40, 7}, {45, 44, 60, 7}};
  for (const auto& c : cases) {
    SetUp();
    Beat(0, c.rtt);
    Beat(c.first, c.rtt);
    EXPECT_EQ(smooth()->fecLevel(), 4);
    Beat(c.second, c.rtt);
    EXPECT_EQ(smooth()->fecLevel(), c.level) << c.first << "/" << c.second << " rtt " << c.rtt;
  }
}

TEST_F(SmoothTrace, DecreaseRightAfterAnIncreaseTakesBackOneStep) {
  qos_->setTargetBitrate(300000);  // limit 2 x 300000 + 512000 = 1112000
  report_.video_bitrate = 300000;
  report_.video_media_rate = 300000;
  report_.send_bitrate = 1200000;  // the path carries more than the limit
  Beat(0, 40);
  Beat(0, 40);
  Beat(0, 40);
  EXPECT_EQ(smooth()->networkLimit(), 1112000u);
  // Step 3: calm, and three send rates >= the limit: + step / 1.5, where the
  // step is min(600000, limit) / 25 = 24000 raised to 30720.
  Beat(0, 40);
  EXPECT_EQ(smooth()->networkLimit(), 1112000u + 20480);
  // A heavy loss one second later: the increase is taken back by one step,
  // not by the loss rate.
  Beat(40, 40);
  EXPECT_EQ(smooth()->networkLimit(), 1132480u - 30720);
  EXPECT_EQ(smooth()->decCount(), 1u);
}

TEST_F(SmoothTrace, LimitNeverFallsBelowSixTenthsOfBasePlusMargin) {
  qos_ = std::make_unique<QumoQos>(listener_, 2, 1280, 720);
  qos_->SetStatusId(kStatusId);
  report_.send_bitrate = 100000;
  // Scene 2: the floor is 0.6 x 491520 + 40960 = 335872, not the encoder
  // floor 0.7 x base.
  const uint32_t floor = 335872;
  Beat(0, 40);
  uint32_t lowest = smooth()->networkLimit();
  for (int i = 0; i < 25; ++i) {
    Beat(60, 40);  // a burst after clean periods signals a decrease
    Beat(0, 40);
    Beat(0, 40);
    lowest = std::min(lowest, smooth()->networkLimit());
  }
  EXPECT_EQ(lowest, floor);
  EXPECT_EQ(smooth()->networkLimit(), floor);
}

TEST_F(SmoothTrace, DisabledEstimateReopensWithDoublingWait) {
  // An estimate far above any limit, so that only the loss decides.
  const uint32_t remb = 4000000000u;
  struct Expect {
    uint32_t wait_s;
    float factor;
  };
  const Expect after[] = {{60, 1.75f}, {120, 2.25f}, {240, 2.75f}, {240, 2.75f}};
  Beat(0, 40, remb);
  uint32_t wait = 30;
  for (const auto& e : after) {
    // Five losses >= 60, at least 5 s after the network type was first seen:
    // switched off.
    for (int i = 0; i < 8; ++i) Beat(70, 40, remb);
    ASSERT_TRUE(smooth()->rembDisabled());
    int clean = 0;
    while (smooth()->rembDisabled() && clean < 300) {
      Beat(0, 40, remb);
      ++clean;
    }
    EXPECT_FALSE(smooth()->rembDisabled());
    EXPECT_GE(clean, static_cast<int>(wait));  // not before the wait has passed
    EXPECT_EQ(smooth()->rembReopenSeconds(), e.wait_s);
    EXPECT_FLOAT_EQ(smooth()->rembFactor(), e.factor);
    wait = e.wait_s;
  }
  EXPECT_EQ(log_.CountPrefix(kZoLogInfo, "Qos: open remb, limit rate["), 3);
}

TEST_F(SmoothTrace, SignalsUnderACoveringEstimateWidenItsMarginUpTo1Point5) {
  const uint32_t remb = 4000000000u;  // always covers the limit
  WarmUp(remb);
  EXPECT_FLOAT_EQ(smooth()->rembFactor(), 1.25f);
  for (int round = 0; round < 2; ++round) {
    // Three losses >= 5 with an unsettled RTT (signal 1), a loss well above
    // its mean (signal 2) and an RTT far above the 40 ms baseline (signal 4)
    // at the same step: the estimate must exceed the limit by 0.2 more.
    Beat(6, 40, remb);
    Beat(6, 200, remb);
    Beat(30, 600, remb);
    EXPECT_FLOAT_EQ(smooth()->rembFactor(), round == 0 ? 1.45f : 1.5f) << round;
    // Clean again long enough for the baseline to settle back at 40 ms and
    // for 10 s to pass since the last widening.
    for (int i = 0; i < 12; ++i) Beat(0, 40, remb);
  }
  EXPECT_EQ(smooth()->decCount(), 0u);  // the estimate covered the limit throughout
}

// A bottleneck's queue drops what the sender puts on the path beyond its
// rate; a lossy path drops a share of whatever is sent. The same loss figure
// calls for opposite answers: less sent, or more protection.
TEST_F(SmoothTrace, CongestionLossIsToldFromRandomLoss) {
  struct Case {
    const char* what;
    uint32_t background;  // the path's own loss before the event
    uint32_t loss;
    int64_t rtt;
    uint32_t remb;
    uint32_t send;
    bool congested;
  };
  // Warm-up at 40 ms: the path's own RTT. Each event comes twice.
  const Case cases[] = {
      {"queue overflowing", 0, 75, 340, 600000, 4000000, true},
      {"queue overflowing on a lossy path", 13, 70, 340, 600000, 3000000, true},
      {"queue standing without loss yet", 0, 0, 200, 1000000, 1100000, true},
      {"same loss, no queue", 13, 70, 40, 600000, 3000000, false},
      {"random loss, estimate short by it", 0, 20, 40, 800000, 1000000, false},
      {"one slow heartbeat in two", 0, 0, 140, 1000000, 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    report_.send_bitrate = 1000000;
    WarmUp(1000000);
    for (int i = 0; i < 8; ++i) Beat(c.background, 40, 1000000);
    const int32_t background_level = smooth()->fecLevel();
    listener_->Clear();
    report_.send_bitrate = c.send;
    Beat(c.loss, c.rtt, c.remb);
    // The slow heartbeat case: the second one is back at the path's RTT.
    Beat(c.loss, c.rtt == 140 ? 40 : c.rtt, c.remb);
    EXPECT_EQ(smooth()->congested(), c.congested);
    const auto video = listener_->Videos();
    ASSERT_FALSE(video.empty());
    if (c.congested) {
      // The limit goes below what the server received, protection stays
      // where the path's own loss had it and the video fits in the limit.
      EXPECT_LE(smooth()->networkLimit(), c.remb * 85 / 100);
      EXPECT_EQ(smooth()->fecLevel(), background_level);
      EXPECT_EQ(smooth()->randomLoss(), c.background);
      EXPECT_LT(video.back().total_bitrate * 1024u, smooth()->networkLimit());
      EXPECT_LE(video.back().arq_max_bitrate, smooth()->networkLimit() / 4);
      EXPECT_EQ(smooth()->linkRate(), c.remb);
    } else {
      EXPECT_GT(smooth()->networkLimit(), c.remb * 85 / 100);
      EXPECT_EQ(smooth()->linkRate(), 0u);
    }
  }
  // Against the same loss without a queue the Part's protection rises.
  SetUp();
  WarmUp(1000000);
  for (int i = 0; i < 4; ++i) Beat(13, 40, 1000000);
  report_.send_bitrate = 3000000;
  Beat(70, 40, 600000);
  Beat(70, 40, 600000);
  // Smoothed 41 then 55: band 2, both at least 37.
  EXPECT_EQ(smooth()->fecLevel(), 6);
}

// The server's estimate spans the heartbeats before the step: while the
// sender climbs, its report runs ahead of what that estimate saw sent, and
// a queue of a key frame's length beside it is no overflow.
TEST_F(SmoothTrace, AClimbingSenderIsJudgedAgainstWhatItSentAtTheStepBefore) {
  struct Case {
    const char* what;
    uint32_t before;  // sent at the step before
    bool congested;
  };
  const Case cases[] = {{"climbing from 1000000", 1000000, false},
                        {"sending 1500000 already", 1500000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettleOnLossyPath(10);
    report_.send_bitrate = c.before;
    Beat(10, 40, c.before * 9 / 10);
    ASSERT_FALSE(smooth()->congested());
    report_.send_bitrate = 1500000;
    // 80 ms over the path's RTT, the path's own loss, and the server short
    // of 0.9 of 0.9 x 1500000.
    Beat(10, 120, 1100000);
    EXPECT_EQ(smooth()->congested(), c.congested);
  }
}

TEST_F(SmoothTrace, CongestedHeartbeatStartsAStepAtOnce) {
  struct Case {
    uint32_t loss;
    int64_t rtt;
    uint32_t remb;
    uint32_t send;
    bool steps;
  };
  // 700 ms after a step, under the 875 ms interval.
  const Case cases[] = {
      {0, 40, 1000000, 1000000, false},   // the path as it was
      {20, 40, 800000, 1000000, false},   // loss without a queue
      {0, 340, 1000000, 1000000, false},  // a slow heartbeat, all sent received
      {0, 140, 600000, 1000000, false},   // a key frame's queue, the server short
      {0, 340, 600000, 1000000, true},    // a long queue, the server short: no drops yet
      {60, 340, 600000, 4000000, true},   // both: the queue overflows
  };
  for (const auto& c : cases) {
    SetUp();
    WarmUp(1000000);
    listener_->Clear();
    now_ -= 300;
    report_.send_bitrate = c.send;
    Beat(c.loss, c.rtt, c.remb);
    EXPECT_EQ(listener_->Videos().size(), c.steps ? 1u : 0u) << c.loss << "/" << c.rtt;
  }
  EXPECT_TRUE(smooth()->congested());
  EXPECT_EQ(smooth()->networkLimit(), 510000u);
}

// Until the first step the sender has no parity, and its resends go on top
// of the start rate; on a path that loses a share, and its heartbeats with
// it, the next reply may be seconds away. So the first heartbeat with
// figures steps at once there, held to what the sender already sends rather
// than adding parity on top of the start limit. A slight loss waits for the
// usual interval.
TEST_F(SmoothTrace, ALossInTheFirstHeartbeatStepsAtOnceWithinTheSendRate) {
  struct Case {
    uint32_t loss;
    bool steps;
  };
  const Case cases[] = {{3, false}, {5, true}, {10, true}, {20, true}, {30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    SetUp();
    report_.send_bitrate = 1500000;
    Beat(c.loss, 50);
    const auto video = listener_->Videos();
    ASSERT_EQ(video.size(), c.steps ? 1u : 0u);
    if (!c.steps) {
      EXPECT_EQ(smooth()->networkLimit(), 2 * k720pDefault + 512000);
      continue;
    }
    EXPECT_GT(video[0].fec, 0u);
    EXPECT_EQ(smooth()->networkLimit(), 1500000u);
    // What the parity adds for the loss comes out of that rate.
    EXPECT_LT(video[0].total_bitrate * 1024u, 1500000u * 5 / 4);
  }
}

// A call that starts faster than its link has a queue in its very first
// heartbeat: only a round trip taken before media shows it as one. Without
// it the queue passes for the path's RTT and the queue's drops for the
// path's own loss, which raises protection and adds to the overflow.
TEST_F(SmoothTrace, AnIdleRoundTripBeforeMediaShowsAQueueStandingFromTheStart) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle round trip given" : "no idle round trip");
    SetUp();
    if (idle) qos_->onIdleRtt(50);
    report_.send_bitrate = 2400000;
    for (int i = 0; i < 4; ++i) Beat(49, 300, 1900000);
    EXPECT_EQ(smooth()->congested(), idle);
    if (idle) {
      EXPECT_EQ(smooth()->fecLevel(), 0);
      EXPECT_EQ(smooth()->randomLoss(), 0u);
      EXPECT_LE(smooth()->networkLimit(), 1900000u * 85 / 100);
    } else {
      EXPECT_GT(smooth()->fecLevel(), 0);
    }
  }
  // An idle round trip above the path's own takes nothing from what the
  // path showed.
  SetUp();
  WarmUp(1000000);
  qos_->onIdleRtt(400);
  report_.send_bitrate = 4000000;
  Beat(75, 340, 600000);
  EXPECT_TRUE(smooth()->congested());
}

// The call's first heartbeat comes before the start rate has built a queue:
// its RTT is the path's and its loss the path's own (a fifth: it runs the
// first step at once, held to the send rate). A step that then finds a
// queue is congested even where that loss explains all it lost, and the cut
// keeps the protection for it.
TEST_F(SmoothTrace, TheFirstHeartbeatShowsThePathsOwnLossForACongestedStart) {
  struct Case {
    const char* what;
    int64_t rtt;  // of the first step; the path's own is 50
    bool congested;
  };
  const Case cases[] = {
      {"queue over the usual threshold", 200, true},
      {"shorter queue: nothing yet held the start rate to the link", 110, true},
      {"no queue", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    report_.send_bitrate = 2400000;
    Beat(20, 50);
    EXPECT_EQ(listener_->Videos().size(), 1u);
    EXPECT_EQ(smooth()->randomLoss(), 20u);
    Beat(20, c.rtt, 1900000);
    EXPECT_EQ(smooth()->congested(), c.congested);
    // A level for 20 % loss (band 9 of the first steps: 66 %), under the
    // cut as without a queue; without one, two steps whose RTT averages
    // 51 or more add a level.
    EXPECT_EQ(smooth()->fecLevel(), c.congested ? 3 : 4);
    if (c.congested) {
      EXPECT_LE(smooth()->networkLimit(), 1900000u * 85 / 100);
      const auto video = listener_->Videos();
      ASSERT_FALSE(video.empty());
      EXPECT_LT(video.back().total_bitrate * 1024u, smooth()->networkLimit());
    } else {
      EXPECT_EQ(smooth()->networkLimit(), 2400000u);
    }
  }
}

// On a path that loses in bursts the call's first heartbeat may show far
// more loss than the path's own, and a start that overfills its link then
// shows no shortfall against it: the server receives more than that loss
// leaves of what was sent. Until the first steps have held the sender to
// the path a long queue is its start rate's own and steps at once; a key
// frame's queue, or a long one once the steps hold the sender, waits for
// the usual interval.
TEST_F(SmoothTrace, ALongQueueBeforeTheFirstStepsHoldTheSenderStepsAtOnce) {
  struct Case {
    const char* what;
    int64_t rtt;       // 700 ms after the step; the path's own is 55
    int steps_before;  // steps already taken
    bool steps;
  };
  const Case cases[] = {
      {"a long queue after the first step", 315, 1, true},
      {"a key frame's queue after the first step", 155, 1, false},
      {"a long queue once two steps held the sender", 315, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    report_.send_bitrate = 2000000;
    // A burst in the first heartbeat: a quarter lost, no queue yet.
    Beat(24, 55);
    ASSERT_EQ(smooth()->randomLoss(), 24u);
    if (c.steps_before == 2) Beat(24, 55, 1900000);
    listener_->Clear();
    now_ -= 300;
    // The server got 2.1 of 2.8 Mbit/s sent: more than a quarter's loss
    // leaves, with the queue's drops not yet counted.
    report_.send_bitrate = 2800000;
    Beat(9, c.rtt, 2100000);
    EXPECT_EQ(listener_->Videos().size(), c.steps ? 1u : 0u);
    EXPECT_EQ(smooth()->congested(), c.steps);
    if (c.steps) {
      EXPECT_LE(smooth()->networkLimit(), 2100000u * 85 / 100);
    }
  }
}

// The sender puts more on the path than its limit: resends, parity rounded
// up per frame, the audio's own. A cut to the margin under what the server
// received, sent over by as much, leaves the queue standing; the cut takes
// that excess out. A report far over the limit spans a time another limit
// held, and the cut is the margin alone.
TEST_F(SmoothTrace, ACongestionCutTakesOutWhatTheSenderSendsOverItsLimit) {
  struct Case {
    const char* what;
    double sent_over;  // the report's send rate over the limit that held it
    uint32_t limit;    // after the cut, for 600000 received
  };
  const Case cases[] = {
      {"under the limit", 0.8, 510000},
      {"a fifth over", 1.2, 425000},
      {"twice the limit: another limit held", 2.0, 510000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WarmUp(1000000);
    const uint32_t held = smooth()->networkLimit();
    report_.send_bitrate = static_cast<uint32_t>(held * c.sent_over);
    Beat(60, 340, 600000);
    ASSERT_TRUE(smooth()->congested());
    EXPECT_NEAR(smooth()->networkLimit(), c.limit, 2);
  }
}

// Congested steps count the path's own loss, not the queue's drops, and the
// smoothing goes on from it: where the call starts congested on a path that
// loses a tenth, protection does not wait for a loss rebuilt from zero.
TEST_F(SmoothTrace, ACongestedStartKeepsTheProtectionOfThePathsOwnLoss) {
  qos_->onIdleRtt(50);
  Beat(10, 50);
  report_.send_bitrate = 2400000;
  std::vector<int32_t> levels;
  for (int i = 0; i < 2; ++i) {
    Beat(30, 300, 1500000);
    ASSERT_TRUE(smooth()->congested());
    levels.push_back(smooth()->fecLevel());
  }
  EXPECT_EQ(smooth()->randomLoss(), 10u);
  // Few packets per heartbeat: the smoothing weighs the history 3 to 1.
  report_.send_bitrate = 1200000;
  for (int i = 0; i < 6; ++i) {
    Beat(10, 50, 1100000, 0, 60);
    ASSERT_FALSE(smooth()->congested());
    levels.push_back(smooth()->fecLevel());
  }
  // At least 33 % all along (the RTT of the congested steps may bump it).
  for (size_t i = 0; i < levels.size(); ++i) EXPECT_GE(levels[i], 1) << "step " << i;
  EXPECT_EQ(smooth()->loss(), 10u);
}

// A call that starts above its link may have its first heartbeat behind
// the queue its start rate built: no heartbeat has yet shown the path's own
// loss. The share the service asked again stands in for it in the
// congested steps, so that protection and resends for a lossy path do not
// wait for the queue to drain; nothing asked keeps the old zero, and once a
// heartbeat without a queue has shown the path's own loss, that counts.
TEST_F(SmoothTrace, ACongestedStartTakesTheAskedShareForThePathsOwnLoss) {
  struct Case {
    const char* what;
    bool clean_first;  // a heartbeat without a queue (and without loss) first
    uint32_t asked;    // of 150 sent
    uint32_t kept;     // the loss the congested steps keep
    bool parity;
  };
  const Case cases[] = {
      {"nothing asked", false, 0, 0, false},
      {"asks as the heartbeat's loss", false, 15, 10, true},
      {"asks under the heartbeat's loss", false, 9, 6, true},
      {"the path's own loss known", true, 15, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    qos_->onIdleRtt(50);
    if (c.clean_first) {
      Beat(0, 50);
      ASSERT_EQ(smooth()->randomLoss(), 0u);
    }
    report_.send_bitrate = 3600000;
    for (int i = 0; i < 2; ++i) {
      qos_->onUpLinkAsks(150, c.asked, c.asked, 0);
      Beat(10, 250, 3000000, 0, 150);
      ASSERT_TRUE(smooth()->congested());
    }
    EXPECT_EQ(smooth()->loss(), c.kept);
    EXPECT_EQ(smooth()->fecLevel() > 0, c.parity);
    const auto video = listener_->Videos();
    ASSERT_FALSE(video.empty());
    // Inside the cut either way, resends held to a quarter of it.
    EXPECT_LE(smooth()->networkLimit(), 3000000u * 85 / 100);
    EXPECT_LT(video.back().total_bitrate * 1024u, smooth()->networkLimit());
    EXPECT_LE(video.back().arq_max_bitrate, smooth()->networkLimit() / 4);
  }
}

// Between two steps a heartbeat runs none, but its loss is the path's all
// the same where it found no queue; one that waited in a queue adds nothing.
TEST_F(SmoothTrace, RandomLossIsTheMeanOfTheHeartbeatsWithoutAQueue) {
  qos_->onIdleRtt(50);
  Beat(0, 50);
  const struct {
    uint32_t loss;
    int64_t rtt;
    int32_t expected;
  } beats[] = {{12, 50, 100}, {6, 60, 300}, {40, 200, 100}, {10, 80, 100}};
  for (const auto& b : beats) {
    now_ -= 500;
    Beat(b.loss, b.rtt, 0, 0, b.expected);
  }
  // (0 x 200 + 12 x 100 + 6 x 300 + 10 x 100) / 700: the 40 % behind a
  // 150 ms queue is left out.
  EXPECT_EQ(smooth()->randomLoss(), 6u);
  // Counts whose lost share would not fit 32 bits.
  SetUp();
  Beat(50, 50, 0, 0, 100000000);
  EXPECT_EQ(smooth()->randomLoss(), 50u);
}

TEST_F(SmoothTrace, AfterCongestionTheLimitClimbsBackThenGrowsPastTheOldLink) {
  WarmUp(1000000);
  report_.send_bitrate = 4000000;
  Beat(75, 340, 600000);
  ASSERT_EQ(smooth()->networkLimit(), 510000u);
  std::vector<uint32_t> limits;
  for (int i = 0; i < 12; ++i) {
    // The sender uses what it is given; the path keeps its RTT: the queue
    // drained and nothing more is dropped.
    report_.send_bitrate = smooth()->networkLimit() * 9 / 10;
    Beat(0, 40, report_.send_bitrate);
    limits.push_back(smooth()->networkLimit());
  }
  // Back towards the link the congestion showed (600000) by a twentieth of
  // it per step, past it while the path stays calm; three calm steps above
  // it and the link has grown: by a factor, and by its square at the next
  // calm step (not 1166100).
  const std::vector<uint32_t> expected = {540000, 570000, 600000, 630000, 660000, 690000,
                                          897000, 1515930};
  ASSERT_GE(limits.size(), expected.size());
  EXPECT_EQ(std::vector<uint32_t>(limits.begin(), limits.begin() + expected.size()), expected);
  // There the video has its whole target: nothing more is asked of the path.
  EXPECT_EQ(smooth()->linkRate(), 0u);
  EXPECT_EQ(limits.back(), 1515930u);
  EXPECT_GE(listener_->Videos().back().bitrate * 1024u, k720pDefault * 95 / 100);
  EXPECT_FALSE(smooth()->congested());
}

// On a path that drops a tenth of what is sent, the server receives 0.9 of
// it even below the link: a limit a twentieth above the received link rate
// is not yet the link grown, only the link as the sender fills it.
class SmoothLossyLink : public SmoothTrace {
 protected:
  // A lossy path (a tenth of what is sent) congested at `congested_remb`;
  // returns the cut.
  uint32_t Congest(uint32_t congested_remb) {
    report_.send_bitrate = 3000000;
    Beat(30, 340, congested_remb);
    EXPECT_TRUE(smooth()->congested());
    return smooth()->networkLimit();
  }
  void LossyWarmUp() {
    WarmUp(1000000);
    for (int i = 0; i < 8; ++i) Beat(10, 40, 900000);
    ASSERT_EQ(smooth()->randomLoss(), 10u);
  }
  // The queue the cut left drains at the link's rate with the sender at its
  // video floor, below what the cut allows.
  void Drain() {
    report_.send_bitrate = 480000;
    Beat(10, 120, 600000);
    ASSERT_FALSE(smooth()->congested());
  }
  // Steps with the sender at `use` of its limit and the server receiving
  // what the path's loss leaves of it; RTT `rtt` (the path's own is 40).
  std::vector<uint32_t> Steps(int n, double use, int64_t rtt = 40) {
    std::vector<uint32_t> limits;
    for (int i = 0; i < n; ++i) {
      report_.send_bitrate = static_cast<uint32_t>(smooth()->networkLimit() * use);
      Beat(10, rtt, report_.send_bitrate * 9 / 10);
      limits.push_back(smooth()->networkLimit());
    }
    return limits;
  }
};

TEST_F(SmoothLossyLink, TheLimitReturnsUnderTheLinkAndOnlyCreepsPastIt) {
  struct Case {
    const char* what;
    uint32_t congested_remb;  // what the congestion heartbeat said was received
    uint32_t cut;
    std::vector<uint32_t> limits;  // the calm steps after the queue drained
  };
  // The link passes 600000 of the 666666 sent; back to 0.9 of that, then
  // up by a hundredth of 600000 per step.
  const Case cases[] = {
      // The fifth calm step in a row with the sender at its limit (it
      // sends 0.9 of it, all it may over it is nothing) grows by the first
      // factor (624000 x 1.3): this call's first congestion measured only
      // the narrowed link, and before it the server received 1000000, which
      // the link passed then (half the way to that is further still).
      {"congestion at the link", 600000, 510000, {600000, 606000, 612000, 618000, 624000, 811200}},
      // Its span reached back to before the link narrowed: 0.85 x 966000
      // is already above the link, and the drained queue showed 600000. The
      // limit holds while the heartbeat before the step still found the
      // queue, then creeps from the cut, a hundredth of 966000 per step,
      // instead of going to 0.9 x 966000 / 0.9.
      {"congestion seen across the drop", 966000, 821100, {821100, 830760, 840420}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(LossyWarmUp());
    ASSERT_EQ(Congest(c.congested_remb), c.cut);
    ASSERT_NO_FATAL_FAILURE(Drain());
    EXPECT_EQ(Steps(static_cast<int>(c.limits.size()), 0.9), c.limits);
    EXPECT_FALSE(smooth()->congested());
  }
}

// The congestion heartbeat's estimate may span the time before the link
// narrowed, and the cut sized from it stand above the link. Until a
// heartbeat's report comes down to the cut, one that shows the server
// receiving under half of what was sent came while the queue drained at the
// link's rate: the cut is sized from it.
TEST_F(SmoothLossyLink, AHeartbeatWhileTheQueueDrainsSizesTheCutAgain) {
  struct Case {
    const char* what;
    uint32_t send;  // the report of the heartbeat half a second after the cut
    uint32_t remb;
    uint32_t limit;
    uint32_t link;
  };
  const Case cases[] = {
      {"the queue draining at the link", 1500000, 600000, 510000, 600000},  // 0.85 x 600000
      {"the server receiving what was sent", 1500000, 1300000, 821100, 966000},
      // Its span already holds the sender's own rate under the cut.
      {"the server receiving under the cut", 1000000, 600000, 821100, 966000},
      {"the report already under the cut", 480000, 300000, 821100, 966000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(LossyWarmUp());
    ASSERT_EQ(Congest(966000), 821100u);
    report_.send_bitrate = c.send;
    now_ -= 500;
    Beat(10, 40, c.remb);
    EXPECT_EQ(smooth()->networkLimit(), c.limit);
    EXPECT_EQ(smooth()->linkRate(), c.link);
  }
}

// A queue that stands through two heartbeats with the sender at its limit is
// its own, however short: the limit goes under what the server received
// then, which is what the link passes. One heartbeat's (a key frame's) only
// holds the limit.
TEST_F(SmoothLossyLink, AQueueStandingAtTheLinkSendsTheLimitBackUnderIt) {
  ASSERT_NO_FATAL_FAILURE(LossyWarmUp());
  Congest(600000);
  ASSERT_NO_FATAL_FAILURE(Drain());
  ASSERT_EQ(Steps(2, 1.0), (std::vector<uint32_t>{600000, 606000}));
  report_.send_bitrate = smooth()->networkLimit();
  Beat(10, 70, 560000);
  EXPECT_EQ(smooth()->networkLimit(), 606000u);
  Beat(10, 70, 570000);
  EXPECT_FALSE(smooth()->congested());
  EXPECT_EQ(smooth()->linkRate(), 570000u);
  // 0.9 x 570000 / 0.9: the sender sends what its limit allows.
  EXPECT_EQ(smooth()->networkLimit(), 570000u);
}

// A link that narrowed and widened again shows no queue however much the
// sender puts on it. Three steps in a row whose heartbeats found none, with
// the sender using its limit, and the limit grows by a factor, more at each
// further such step, but at most half the way to the most the link passed
// in this call; from there on only as past a link just found. A step that
// comes late because the heartbeats before it went unanswered counts for the
// steps its span would have held.
TEST_F(SmoothLossyLink, ALinkThatWidensAgainIsFoundInAFewStepsUpToItsEarlierRate) {
  struct Case {
    const char* what;
    int64_t third_rtt;      // the third calm step's heartbeat
    int64_t third_late_ms;  // how much later than a second after the second it comes
    std::vector<uint32_t> limits;
  };
  // Back under the narrowed link (600000), two creeping steps, then
  // x 1.3 and x 1.7.
  const Case cases[] = {
      // A heartbeat 15 ms over the path's RTT does not hold the creep but
      // starts the count again from the step after the next (which still
      // has it as its previous one).
      {"a short queue on the way", 55, 0, {600000, 606000, 612000, 618000, 624000, 630000, 819000}},
      // Two heartbeats unanswered: the third step stands for two, and
      // grows by the first factor (606000 x 1.3), the next by the second.
      {"a second's heartbeats lost", 40, 1000, {600000, 606000, 787800, 1339260}},
      // One: the step comes within the span of one.
      {"half a second's heartbeat lost", 40, 500, {600000, 606000, 612000, 795600}},
      {"no queue at all", 40, 0, {600000, 606000, 612000, 795600, 1352520}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(LossyWarmUp());
    Congest(2000000);  // the link passed 2000000 of the 2222222 sent
    ASSERT_EQ(Congest(600000), 510000u);
    ASSERT_NO_FATAL_FAILURE(Drain());
    std::vector<uint32_t> limits = Steps(2, 1.0);
    now_ += c.third_late_ms;
    for (const uint32_t l : Steps(1, 1.0, c.third_rtt)) limits.push_back(l);
    for (const uint32_t l : Steps(static_cast<int>(c.limits.size()) - 3, 1.0)) limits.push_back(l);
    EXPECT_EQ(limits, c.limits);
  }

  // Onwards (from the last case) each step goes at most half the way to
  // 2222222, the limit that has the sender fill the earlier link, until the
  // video has its whole target (about 1.99 Mbit/s with the audio and the
  // margins): nothing more is asked of the path then.
  const double earlier = 2000000 / 0.9;
  uint32_t prev = 1352520;
  for (const uint32_t l : Steps(2, 1.0)) {
    EXPECT_GT(l, prev);
    EXPECT_LE(l, (prev + earlier) / 2 + 1);
    prev = l;
  }
  EXPECT_EQ(Steps(1, 1.0), std::vector<uint32_t>{prev});
  EXPECT_EQ(smooth()->linkRate(), 0u);
  EXPECT_FALSE(smooth()->congested());
}

// Regrowing after the link widened, the sender's key frames put a queue into
// one heartbeat in a few. Once the server receives well above the narrow
// link that queue says nothing of it and the step counts as clear; at the
// narrow link it starts the count again.
TEST_F(SmoothLossyLink, AKeyFrameQueueStopsTheRegrowthOnlyAtTheNarrowLink) {
  struct Case {
    const char* what;
    int clear_steps;  // before the key frame
    std::vector<uint32_t> limits;  // from the key frame's step on
  };
  const Case cases[] = {
      // Received 0.9 x 1352520, over twice the narrow 600000: the key
      // frame's step is the fifth clear one in a row, which near the earlier
      // link's rate grows by the first factor (x 1.3); the next one takes
      // the video to its whole target, and nothing more is asked.
      {"well above the narrow link", 5, {1758276, 1990249, 1990249, 1990249}},
      // Received 0.9 x 612000: the key frame's step holds the limit, the
      // calm one after it rises by the increase for calm paths, and the
      // count started again: the clear step after it only creeps, by a
      // hundredth of 600000.
      {"at the narrow link", 3, {612000, 612000, 646133, 652133}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(LossyWarmUp());
    Congest(2000000);
    ASSERT_EQ(Congest(600000), 510000u);
    ASSERT_NO_FATAL_FAILURE(Drain());
    Steps(c.clear_steps, 1.0);
    std::vector<uint32_t> limits = Steps(1, 1.0, 80);
    for (const uint32_t l : Steps(3, 1.0)) limits.push_back(l);
    EXPECT_EQ(limits, c.limits);
  }
}

// A frame's parity repairs as many losses as it has parity packets: where
// the up path loses packets in runs, the level the loss rate gives is raised,
// and only there.
TEST_F(SmoothTrace, LossesInRunsRaiseTheParityLevel) {
  struct Case {
    const char* what;
    uint32_t loss;
    uint32_t asked, runs;  // per heartbeat tick
    int32_t level;
    bool once = false;  // asks at the first tick only
  };
  const Case cases[] = {
      {"independent loss", 13, 20, 18, 2},
      {"runs of 3.3", 13, 20, 6, 3},
      {"runs of 2", 13, 20, 10, 3},
      {"runs just under 2", 13, 19, 10, 2},
      {"too few runs to tell", 13, 21, 7, 2, true},
      {"runs on a path that loses little", 2, 20, 6, 0},
      {"runs at a loss whose level is above", 30, 60, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WarmUp(1000000);
    for (int i = 0; i < 8; ++i) {
      if (!c.once || i == 0) qos_->onUpLinkAsks(200, c.asked, c.runs, 0);
      Beat(c.loss, 40, 900000);
    }
    EXPECT_EQ(smooth()->fecLevel(), c.level);
  }
}

// On a path that loses in runs, one heartbeat's loss swings far around the
// path's own: two quiet ones in a row are common there and say nothing.
TEST_F(SmoothTrace, QuietHeartbeatsOnAPathThatLosesInRunsKeepItsParity) {
  struct Case {
    const char* what;
    uint32_t runs;  // of the 20 packets asked per tick
    int32_t level;
  };
  const Case cases[] = {{"runs of 3.3", 6, 3}, {"independent loss", 18, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    WarmUp(1000000);
    for (int i = 0; i < 8; ++i) {
      qos_->onUpLinkAsks(200, 20, c.runs, 0);
      Beat(13, 40, 900000);
    }
    ASSERT_GE(smooth()->randomLoss(), 5u);
    for (int i = 0; i < 2; ++i) {
      qos_->onUpLinkAsks(200, 4, c.runs / 5, 0);
      Beat(2, 40, 900000);
    }
    EXPECT_EQ(smooth()->fecLevel(), c.level);
  }
}

// Before any congestion the limit is the start's, far above the link: the
// parity a rising loss calls for would go on top of what already fills it.
TEST_F(SmoothTrace, ParityRisingBeforeTheLinkIsFoundComesOutOfTheVideo) {
  struct Case {
    const char* what;
    uint32_t remb;
  };
  const Case cases[] = {{"no estimate from the server", 0},
                        {"the server receiving less than was sent", 1300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    report_.send_bitrate = 1500000;
    WarmUp(c.remb);
    const uint32_t start_limit = smooth()->networkLimit();
    ASSERT_GT(start_limit, 1500000u * 13 / 10);
    // A loss that creeps up: no jump for the loss-jump decrease to act on.
    for (int i = 0; i < 5; ++i) Beat(4, 40, c.remb);
    ASSERT_EQ(smooth()->fecLevel(), 0);
    int32_t level = 0;
    for (int i = 0; i < 6 && level == 0; ++i) {
      Beat(8, 40, c.remb);
      level = smooth()->fecLevel();
      if (level == 0) {
        ASSERT_EQ(smooth()->networkLimit(), start_limit);
      }
    }
    ASSERT_GT(level, 0);
    const double kept = 1.0 - smooth()->randomLoss() / 100.0;
    const uint32_t carried = c.remb == 0 ? 1500000u : static_cast<uint32_t>(c.remb / kept);
    // Held there; the step's own increase may follow.
    EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec network_limit:[" + std::to_string(carried) +
                                         "] parity level rises to " + std::to_string(level) +
                                         ", send:[1500000] remb:[" + std::to_string(c.remb) + "]"));
    EXPECT_GE(smooth()->networkLimit(), carried);
    EXPECT_LE(smooth()->networkLimit(), carried + smooth()->step());
    const VideoQosPara video = listener_->Videos().back();
    EXPECT_GT(video.fec, 0u);
    EXPECT_LT(video.total_bitrate * 1024u, carried * 5 / 4);
  }
}

// A bottleneck that drops most of what is sent drops heartbeats too, and
// the next reply may be seconds away. Where the path's own loss rarely takes
// that many in a row, the limit goes to its least at once; a reply without a
// queue puts everything back, one that waited starts the step that sizes it.
TEST_F(SmoothTrace, OnALongPathHeartbeatsStillOnTheirWayAreNotTakenForLost) {
  // A 600 ms round trip: at each tick the latest heartbeats may yet be
  // answered, and a loss-free path cuts only once more are missing.
  for (int i = 0; i < 14; ++i) Beat(0, 600, 1000000);
  ASSERT_EQ(smooth()->randomLoss(), 0u);
  const uint32_t limit = smooth()->networkLimit();
  listener_->Clear();
  qos_->onHeartBeatsUnanswered(1);
  qos_->onHeartBeatsUnanswered(2);
  EXPECT_TRUE(listener_->Videos().empty());
  EXPECT_EQ(smooth()->networkLimit(), limit);
  qos_->onHeartBeatsUnanswered(3);
  ASSERT_EQ(listener_->Videos().size(), 1u);
  EXPECT_EQ(smooth()->networkLimit(), 65536u);
}

TEST_F(SmoothTrace, UnansweredHeartbeatsCutAtOnceAndTheNextReplyJudgesTheCut) {
  struct Case {
    const char* what;
    uint32_t background;  // the path's own loss
    uint32_t cut_at;      // heartbeats unanswered in a row
  };
  const Case cases[] = {{"loss-free path", 0, 1}, {"a tenth lost", 10, 3}, {"a fifth lost", 20, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettleOnLossyPath(c.background);
    ASSERT_EQ(smooth()->randomLoss(), c.background);
    const uint32_t limit = smooth()->networkLimit();
    const int32_t level = smooth()->fecLevel();
    const VideoQosPara before = listener_->Videos().back();
    listener_->Clear();
    for (uint32_t n = 1; n < c.cut_at; ++n) qos_->onHeartBeatsUnanswered(n);
    EXPECT_TRUE(listener_->Videos().empty());
    qos_->onHeartBeatsUnanswered(c.cut_at);
    ASSERT_EQ(listener_->Videos().size(), 1u);
    EXPECT_EQ(smooth()->networkLimit(), 65536u);
    EXPECT_EQ(listener_->Videos().back().bitrate, 240u);  // the encoder's floor
    EXPECT_LE(listener_->Videos().back().arq_max_bitrate, 65536u / 4);
    // Further silence cuts nothing more.
    qos_->onHeartBeatsUnanswered(c.cut_at + 1);
    EXPECT_EQ(listener_->Videos().size(), 1u);

    // Half a step interval later a reply without a queue: no step, but the
    // decisions as they were.
    now_ -= 500;
    Beat(c.background, 40, 1000000);
    ASSERT_EQ(listener_->Videos().size(), 2u);
    EXPECT_EQ(listener_->Videos().back(), before);
    EXPECT_EQ(smooth()->networkLimit(), limit);
    EXPECT_EQ(smooth()->fecLevel(), level);
  }

  // In scene 2 a budget under the floor takes the parity first; the cut
  // keeps the parity of the path's own loss all the same.
  qos_ = std::make_unique<QumoQos>(listener_, 2, 1280, 720);
  qos_->SetStatusId(kStatusId);
  WarmUp(1000000);
  for (int i = 0; i < 8; ++i) Beat(12, 40, 1000000);
  ASSERT_EQ(smooth()->fecLevel(), 2);
  qos_->onHeartBeatsUnanswered(4);
  EXPECT_EQ(smooth()->networkLimit(), 65536u);
  EXPECT_EQ(listener_->Videos().back().fec, 50u);

  // A reply that waited in an overflowing queue starts a step at once, which
  // cuts from what the server received, not from the least.
  SetUp();
  WarmUp(1000000);
  report_.send_bitrate = 4000000;
  qos_->onHeartBeatsUnanswered(1);
  listener_->Clear();
  now_ -= 300;
  Beat(75, 340, 600000);
  EXPECT_EQ(listener_->Videos().size(), 1u);
  EXPECT_TRUE(smooth()->congested());
  EXPECT_EQ(smooth()->networkLimit(), 510000u);

  // A reply without a queue (the cut drained it) from a server that
  // received far less than was sent before the cut: the link narrowed. The
  // cut is sized from what the server received rather than put back.
  // The same where that reply also reports the heavy loss of the overflow
  // before the cut: it did not wait in a queue, and what the server
  // received still sizes the cut (the step it would start judges only the
  // queue, and found none).
  struct Reply {
    uint32_t received;
    uint32_t loss;
  };
  for (const Reply reply : {Reply{400000, 10}, Reply{400000, 40}, Reply{2000000, 10}}) {
    SCOPED_TRACE(testing::Message() << reply.received << " at " << reply.loss << " %");
    const uint32_t received = reply.received;
    SettleOnLossyPath(10);
    report_.send_bitrate = 2400000;
    Beat(10, 40, 2000000);
    const uint32_t limit = smooth()->networkLimit();
    ASSERT_GT(limit, 1000000u);
    qos_->onHeartBeatsUnanswered(3);
    ASSERT_EQ(smooth()->networkLimit(), 65536u);
    now_ -= 500;
    Beat(reply.loss, 40, received);
    if (received == 2000000u) {
      EXPECT_EQ(smooth()->networkLimit(), limit);
    } else {
      EXPECT_EQ(smooth()->networkLimit(), 340000u);  // 0.85 x 400000
      EXPECT_EQ(smooth()->linkRate(), 400000u);
    }
  }
}

// A drop that silences the heartbeats: the reply after the cut waited in the
// queue the overflow left, and the report its step takes already shows the
// sender under the cut, sending less than the server received. The step
// judges what the server received against what was sent before the cut, and
// cuts to the narrowed link rather than putting the uncut limit back on it.
// The cut has been draining that queue since, so the reply may have waited
// less than a congestion's queue without the link being any wider.
TEST_F(SmoothTrace, AQueuedReplyAfterADropJudgesTheServerAgainstWhatWasSentBeforeTheCut) {
  for (const int64_t rtt : {150, 110}) {
    SCOPED_TRACE(testing::Message() << "reply RTT " << rtt);
    SettleOnLossyPath(10);
    report_.send_bitrate = 2400000;
    Beat(10, 40, 2000000);
    ASSERT_GT(smooth()->networkLimit(), 1000000u);
    qos_->onHeartBeatsUnanswered(3);
    ASSERT_EQ(smooth()->networkLimit(), 65536u);
    report_.send_bitrate = 500000;
    now_ -= 500;
    Beat(10, rtt, 600000);
    EXPECT_TRUE(smooth()->congested());
    EXPECT_EQ(smooth()->linkRate(), 600000u);
    EXPECT_EQ(smooth()->networkLimit(), 510000u);  // 0.85 x 600000
  }
}

// The service asks for what the media lost within a round trip, whatever
// becomes of the heartbeats: where it asks for far more than the path's own
// loss takes, the first heartbeat missing is the same overflow's. Asks at the
// path's own loss, or too few packets sent to tell, leave it to the count.
TEST_F(SmoothTrace, AsksFarAboveThePathsOwnLossCutAtTheFirstHeartbeatMissing) {
  struct Case {
    const char* what;
    uint32_t sent;
    uint32_t asked;
    bool cut;
  };
  // The path loses a fifth on its own: five misses in a row cut without asks.
  const Case cases[] = {
      {"three quarters asked", 120, 90, true},
      {"more asked than sent", 40, 60, true},
      {"the path's own loss asked", 120, 30, false},
      {"just under a quarter above it", 100, 44, false},
      {"too few sent to tell", 10, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettleOnLossyPath(20);
    ASSERT_EQ(smooth()->randomLoss(), 20u);
    listener_->Clear();
    qos_->onUpLinkAsks(c.sent, c.asked, 0, 0);
    qos_->onHeartBeatsUnanswered(1);
    EXPECT_EQ(listener_->Videos().size(), c.cut ? 1u : 0u);
    EXPECT_EQ(smooth()->networkLimit() == 65536u, c.cut);
  }
  // The share is the latest tick's: a flood that has passed cuts nothing.
  SettleOnLossyPath(20);
  listener_->Clear();
  qos_->onUpLinkAsks(120, 90, 0, 0);
  qos_->onUpLinkAsks(120, 24, 0, 0);
  qos_->onHeartBeatsUnanswered(1);
  EXPECT_TRUE(listener_->Videos().empty());

  // Until a heartbeat has found no queue the path's own loss is unknown, and
  // the share asked stands in for it: at a call that starts above its link,
  // one miss beside a tenth asked is no overflow; beside nothing asked it is.
  // Nor is it beside a third asked, the loss of a very lossy path's start:
  // with nothing else known, the asks are the path's own loss, not an excess
  // over it.
  for (const auto& [asked, cut] :
       {std::pair{14u, false}, std::pair{0u, true}, std::pair{33u, false}}) {
    SCOPED_TRACE(asked);
    SetUp();
    qos_->onIdleRtt(40);
    report_.send_bitrate = 3000000;
    for (int i = 0; i < 3; ++i) Beat(10, 220, 2800000, 0, 150);
    ASSERT_EQ(smooth()->randomLoss(), 0u);
    const uint32_t limit = smooth()->networkLimit();
    ASSERT_GT(limit, 65536u);
    qos_->onUpLinkAsks(120, asked, 0, 0);
    qos_->onHeartBeatsUnanswered(1);
    EXPECT_EQ(smooth()->networkLimit(), cut ? 65536u : limit);
  }
}

// A call that starts above its link overflows the queue before its first
// step, and the heartbeats that would say so wait behind it or drop with it.
// The asks show it within a round trip: a share that the path's own loss
// does not explain (as far as a heartbeat answered before the queue built
// tells it) takes the limit under what got through, once. The share such a
// path loses, asks after the first step (the steps judge from then on), or
// no send rate to scale leave the limit alone.
TEST_F(SmoothTrace, AsksOverflowingTheStartCutTheLimitBeforeTheFirstStep) {
  struct Case {
    const char* what;
    bool answered;  // a heartbeat answered before the queue built
    uint32_t own;   // the loss it gave
    uint32_t asked; // of 120 sent
    uint32_t send;
    uint32_t limit;  // 0: left as it was
  };
  const Case cases[] = {
      {"nothing known, three fifths asked", false, 0, 72, 2000000, 680000},
      {"nothing known, two fifths asked", false, 0, 48, 2000000, 0},
      {"4 % lost before the queue, two fifths asked", true, 4, 48, 2000000, 1020000},
      {"4 % lost before the queue, a quarter asked", true, 4, 30, 2000000, 0},
      {"a third lost before the queue, half asked", true, 33, 60, 2000000, 0},
      {"no send rate", false, 0, 90, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    qos_->onIdleRtt(40);
    if (c.answered) Beat(c.own, 40, 0, 0, 200);
    ASSERT_EQ(smooth()->randomLoss(), c.own);
    const uint32_t before = smooth()->networkLimit();
    listener_->Clear();
    qos_->onUpLinkAsks(120, c.asked, c.asked, c.send);
    EXPECT_EQ(smooth()->networkLimit(), c.limit != 0 ? c.limit : before);
    EXPECT_EQ(listener_->Videos().size(), c.limit != 0 ? 1u : 0u);
  }

  // Once: a later tick of the same overflow leaves the cut to the steps.
  SetUp();
  qos_->onUpLinkAsks(120, 72, 72, 2000000);
  ASSERT_EQ(smooth()->networkLimit(), 680000u);
  qos_->onUpLinkAsks(120, 96, 96, 1000000);
  EXPECT_EQ(smooth()->networkLimit(), 680000u);

  // After the first step the asks cut only beside a missing heartbeat.
  SetUp();
  Beat(0, 40);
  Beat(0, 40);
  const uint32_t stepped = smooth()->networkLimit();
  qos_->onUpLinkAsks(120, 90, 90, 2000000);
  EXPECT_EQ(smooth()->networkLimit(), stepped);
}

// The service asks only for gaps between packets it got. Asks short of an
// overflow show the media passing: heartbeats missing beside them are the
// path's own loss, however many in a row. Without asks (or too few packets
// sent to tell) the count alone decides, as on a path that passes nothing.
TEST_F(SmoothTrace, AsksShowingTheMediaPassingKeepTheLimitThroughMissingHeartbeats) {
  struct Case {
    const char* what;
    uint32_t background;  // the path's own loss
    uint32_t sent;
    uint32_t asked;
    uint32_t missing;
    bool cut;
  };
  const Case cases[] = {
      {"a fifth lost, asks under it", 20, 120, 8, 5, false},
      {"a fifth lost, asks as it", 20, 120, 24, 6, false},
      {"a fifth lost, nothing asked", 20, 120, 0, 5, true},
      {"a fifth lost, too few sent to tell", 20, 10, 2, 5, true},
      {"loss-free path, a tenth asked", 0, 120, 12, 1, false},
      {"loss-free path, a third asked", 0, 120, 40, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettleOnLossyPath(c.background);
    ASSERT_EQ(smooth()->randomLoss(), c.background);
    const uint32_t limit = smooth()->networkLimit();
    listener_->Clear();
    for (uint32_t n = 1; n <= c.missing; ++n) {
      qos_->onUpLinkAsks(c.sent, c.asked, c.asked, 0);
      qos_->onHeartBeatsUnanswered(n);
    }
    EXPECT_EQ(smooth()->networkLimit(), c.cut ? 65536u : limit);
    EXPECT_EQ(listener_->Videos().size(), c.cut ? 1u : 0u);
  }
}

// In scene 2 the video's floor is 0.7 of the base (344064 at 720p), and a
// budget under it takes the parity first. On a path that loses a tenth on
// its own, the video goes down to half the base before it loses its parity.
TEST_F(SmoothTrace, OnALossyPathSceneTwoKeepsParityBelowItsFloor) {
  qos_ = std::make_unique<QumoQos>(listener_, 2, 1280, 720);
  qos_->SetStatusId(kStatusId);
  WarmUp(1000000);
  for (int i = 0; i < 8; ++i) Beat(12, 40, 1000000);
  ASSERT_EQ(smooth()->randomLoss(), 12u);
  ASSERT_GT(smooth()->fecLevel(), 0);
  // A congestion cuts the limit to 595000: the budget no longer carries the
  // floor with parity.
  report_.send_bitrate = 3000000;
  Beat(30, 340, 700000);
  ASSERT_TRUE(smooth()->congested());
  ASSERT_EQ(smooth()->networkLimit(), 595000u);
  const VideoQosPara video = listener_->Videos().back();
  // The level the path's loss set (50 %) stays; the floor would have taken
  // it to 0 for 336 kbps.
  EXPECT_EQ(video.fec, 50u);
  EXPECT_LT(video.bitrate * 1024u, 344064u);
  EXPECT_GE(video.bitrate * 1024u, 245760u - 1024u);
}

TEST(QumoQosStragySmoothAudio, SendEstimateTable) {
  struct Case {
    uint32_t b, fec, frame, bps;
  };
  const Case cases[] = {{51200, 0, 40, 71680},         {51200, 25, 40, 89600},
                        {51200, 50, 40, 109568},       {51200, 75, 40, 127488},
                        {51200, 100, 40, 145408},      {51200, 150, 40, 181248},
                        {51200, 200, 40, 217088},      {51200, 300, 40, 288768},
                        {51200, 0, 20, 88064},         {51200, 25, 20, 113152},
                        {51200, 50, 20, 0},            {51200, 33, 40, 0},
                        {40961, 25, 40, 76801}};  // 1.25 x 40961 = 51201.25, truncated
  for (const auto& c : cases) {
    EXPECT_EQ(QumoQosStragySmooth::audioSendEstimate(c.b, c.fec, c.frame), c.bps)
        << c.b << " " << c.fec << " " << c.frame;
  }
}

TEST_F(SmoothTrace, MutingSendsAtOnceAndFreesTheAudioReserve) {
  WarmUp();
  listener_->Clear();
  qos_->muteLocalAudio(true);
  ASSERT_EQ(listener_->events.size(), 2u);
  EXPECT_EQ(listener_->events[0].kind, test::QosEvent::kAudio);
  EXPECT_EQ(listener_->events[0].audio, (AudioQosPara{40, 4096, 0, 4, 0}));
  EXPECT_EQ(listener_->events[1].kind, test::QosEvent::kVideo);
  EXPECT_EQ(smooth()->audioBudget(), 22528u);
  qos_->muteLocalAudio(true);  // no change, nothing sent
  EXPECT_EQ(listener_->events.size(), 2u);
  Beat(0, 40);
  EXPECT_EQ(listener_->Audios().back(), (AudioQosPara{40, 4096, 0, 4, 0}));
}

TEST_F(SmoothTrace, ConfiguredStreamsShareTheBudget) {
  qos_->setStreamBitrates({{2, 600}, {7, 400}});
  qos_->setSmallStreamBitrate(200000, 320, 180);  // capped at 240 x 512 = 122880
  Beat(0, 40);
  Beat(0, 40);  // step 1: nothing set yet, so the small stream gets its cap
  Beat(0, 40);  // step 2: the budget reached the base, the full 200000
  const auto small = listener_->Videos(3);
  ASSERT_EQ(small.size(), 2u);
  // Bitrate, FEC 0, retransmission (0 + 100) x bitrate / 800, fps 15, rps 0.
  EXPECT_EQ(small[0], (VideoQosPara{15, 120, 0, 15360, 0, 120, 3, 1280, 720, 2}));
  EXPECT_EQ(small[1], (VideoQosPara{15, 195, 0, 25000, 0, 195, 3, 1280, 720, 2}));
  // Step 2: budget 983040 and retransmission 655360 split 60 / 40.
  const auto big = listener_->Videos(2);
  const auto sub = listener_->Videos(7);
  ASSERT_EQ(big.size(), 2u);
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(big[1].bitrate, 589824u / 1024);
  EXPECT_EQ(big[1].arq_max_bitrate, 393216u);
  EXPECT_EQ(sub[1].bitrate, 393216u / 1024);
  EXPECT_EQ(sub[1].arq_max_bitrate, 262144u);
}

}  // namespace
}  // namespace zomirel
