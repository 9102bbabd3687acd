#include "qumo/src/Qos/QumoQosStragyLive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "basic/utils/zog_logger.h"
#include "qumo/src/Qos/QumoQos.h"
#include "qumo/src/Qos/RecordingQosListener.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_qos_stragy_live_test {

using test::RecordingQosListener;

// 1280 x 720 in scene 3: target 983040, base 491520, limit 2 x target.
class LiveTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_shared<RecordingQosListener>();
    qos_ = std::make_unique<QumoQos>(listener_, 3, 1280, 720);
    report_.video_bitrate = 900000;
    report_.send_bitrate = 1000000;
  }
  QumoQosStragyLive* live() { return static_cast<QumoQosStragyLive*>(qos_->strategy()); }
  void Beat(uint32_t loss, int64_t rtt) {
    now_ += 1000;
    qos_->onNetworkStatus(loss, 0, rtt, 200, now_, report_);
  }

  test::FakeClock clock_;
  test::LogCapture log_;
  std::shared_ptr<RecordingQosListener> listener_;
  std::unique_ptr<QumoQos> qos_;
  QosNetworkReport report_;
  int64_t now_ = 5000000;
};

TEST_F(LiveTrace, AudioUsesFixedRatesWhateverTheConfiguredRange) {
  qos_->setAudioEncBitrate(20000, 30000);  // not used in this scene
  EXPECT_EQ(live()->networkLimit(), 1966080u);
  Beat(0, 40);
  Beat(0, 40);  // step 1: nothing set yet: 40960 with 40 ms; RTT average of
                // 8 not yet defined (0 < 250): retransmission 10240
  Beat(0, 40);  // step 2: the budget 983040 reached target - step: 51200, 20 ms
  const auto audio = listener_->Audios();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0], (AudioQosPara{40, 40960, 50, 4, 10240}));
  EXPECT_EQ(audio[1], (AudioQosPara{20, 51200, 50, 4, 20480}));
  EXPECT_EQ(live()->audioBudget(), 137216u + 20480);
  // Step 1 budget: min(avail, 983040 x 1.07) x 0.94 = 988740, capped at the
  // target; no FEC yet (one loss held); at level 0 with nothing set the
  // retransmission budget is base / 4 = 122880.
  const auto video = listener_->Videos();
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0], (VideoQosPara{15, 960, 0, 122880, 0, 960, 2, 1280, 720, 2}));
  // Step 2: two clean losses give level 1 (33 %); total 1.33 x set bitrate.
  EXPECT_EQ(video[1].fec, 33u);
  EXPECT_EQ(video[1].total_bitrate, 1307443u / 1024);
}

TEST_F(LiveTrace, FecStopsAtLevelFourAndDecreasesAreSpacedAndFloored) {
  Beat(0, 40);
  for (uint32_t loss : {0, 0, 0, 5, 0}) Beat(loss, 40);  // baseline 40, losses unsettled
  EXPECT_EQ(live()->fecLevel(), 1);
  const uint32_t before = live()->networkLimit();
  Beat(30, 300);  // a loss jump and an RTT jump together
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec network_limit [0] [0] [1] [0]"));
  EXPECT_LT(live()->networkLimit(), before);
  const uint32_t after_cut = live()->networkLimit();
  Beat(30, 300);  // two losses >= 20: level 4 (100 %), the FEC rose: signal
  EXPECT_EQ(live()->fecLevel(), 4);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: dec restrict [" + std::to_string(after_cut) + "]"));
  EXPECT_EQ(live()->networkLimit(), after_cut);

  // Lasting heavy loss with a jittery RTT keeps signalling; the limit falls
  // to twice the base bitrate and stays there, the level stays 4.
  uint32_t lowest = after_cut;
  for (int i = 0; i < 40; ++i) {
    Beat(40, i % 2 ? 40 : 400);
    lowest = std::min(lowest, live()->networkLimit());
    EXPECT_LE(live()->fecLevel(), 4);
  }
  EXPECT_EQ(lowest, 2u * 491520);
  EXPECT_EQ(live()->networkLimit(), 2u * 491520);
  EXPECT_EQ(listener_->Videos().back().fec, 100u);
}

TEST_F(LiveTrace, SmallStreamRaisesTheLimitOnlyInTheFirstTenSteps) {
  qos_->setSmallStreamBitrate(200000, 320, 180);
  EXPECT_EQ(live()->networkLimit(), 1966080u + 200000);
  EXPECT_TRUE(log_.Has(kZoLogInfo, "Qos: setSmallStreamBitrate [200000] [320] [180]"));
  Beat(0, 40);
  for (int i = 0; i < 10; ++i) Beat(0, 40);
  ASSERT_EQ(live()->stepCount(), 10u);
  const uint32_t limit = live()->networkLimit();
  qos_->setSmallStreamBitrate(300000, 320, 180);
  EXPECT_EQ(live()->networkLimit(), limit);
  // Below the base the small stream is held to half the default of its size.
  const auto small = listener_->Videos(3);
  ASSERT_FALSE(small.empty());
  EXPECT_EQ(small.front().bitrate, 122880u / 1024);
}

}  // namespace
}  // namespace zomirel
