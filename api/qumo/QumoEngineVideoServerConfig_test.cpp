/*
 * Pushes server video settings into an engine through its network callback and reads the effects
 * from the recorded module calls, the log and the beauty manager. The fixture fixes what the
 * application asked for; the tests then vary the pushed cap or the beauty value, and Push settles
 * the engine before anything is checked. An expected frame rate is the smaller of the asked-for
 * rate and the cap, where 0 means no cap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/common/ZoBeautyManager.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/testing/QumoEngineTestKit.h"
#include "qumo/src/QumoNetwork/QumoVideoServerConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel::api {
namespace qumo_engine_video_server_config_test {

using testkit::LocalMediaRig;
using testkit::Settle;

// The frame rate written in a flush line, or -1 when there is none.
int FlushedFps(const std::string& flush) {
  // The leading space is part of the key, so a longer name ending in fps does not match. The value
  // starts 5 characters on, and stoi stops at the first character after the digits.
  const auto at = flush.find(" fps:");
  return at == std::string::npos ? -1 : std::stoi(flush.substr(at + 5));
}

class QumoEngineVideoServerConfigTest : public test::TestWithHome {
 protected:
  // The application asked for 15 fps on the camera and 15 on the small
  // stream.
  void SetUp() override {
    auto small = std::make_shared<QumoVideoEncParam>();
    small->videoResolution = QumoVideoResolution_320_180;
    small->videoFps = 15;
    small->videoBitrate = 120;
    rig_.OnQueue([&](QumoEngine& e) {
      e.config().videoFps = 15;
      e.doSetSmallVideoEncParam(*small, true, ZoSize{});
    });
    // Drops whatever the setup itself recorded.
    rig_.calls->Clear();
  }
  void Push(uint32_t fps, uint32_t lowComplexity) {
    QumoVideoServerConfig config;
    config.android_hw_vui = 7;
    config.video_max_capture_fps = fps;
    config.ios_using_low_complexity_beauty = lowComplexity;
    // The callback copies the struct before it queues the work, so a local that dies with this
    // call is enough.
    rig_.engine->onRecvVideoServerConfig(&config);
    Settle(*rig_.engine);
  }

  LocalMediaRig rig_;
};

TEST_F(QumoEngineVideoServerConfigTest, TheCapLowersTheCameraOnlyBelowSixtyAndBothStreamsAreFlushedUnderIt) {
  struct Case {
    uint32_t fps;
    std::vector<std::string> camera;  // frame-rate calls of the camera module
    int big;                          // the flushed rates
    int small;
  };
  // The camera is called only for caps from 1 to 59, with min(15, cap): 10 gives 10, while 59
  // still makes the call but leaves 15. The small stream follows the cap too.
  const Case cases[] = {
      {10, {"capture2.setVideoFPS:10"}, 10, 10},
      // No cap: the camera keeps its rate, the configurations are sent again.
      {0, {}, 15, 15},
      {60, {}, 15, 15},
      {1, {"capture2.setVideoFPS:1"}, 1, 1},
      {59, {"capture2.setVideoFPS:15"}, 15, 15},
  };
  for (const Case& c : cases) {
    rig_.calls->Clear();
    test::LogCapture log;
    Push(c.fps, 0);
    EXPECT_EQ(rig_.Calls("capture2.setVideoFPS"), c.camera) << c.fps;
    const auto big = rig_.Calls("net.FlushVideoEncodeConfig:2");
    const auto small = rig_.Calls("net.FlushVideoEncodeConfig:3");
    // Stops the test before big[0] could be read from an empty list.
    ASSERT_EQ(big.size(), 1u) << c.fps;
    ASSERT_EQ(small.size(), 1u) << c.fps;
    EXPECT_EQ(FlushedFps(big[0]), c.big) << big[0];
    EXPECT_EQ(FlushedFps(small[0]), c.small) << small[0];
    EXPECT_TRUE(log.Contains("onRecvVideoServerConfig fps:" + std::to_string(c.fps) + " lowComplexityBeauty:0"));
  }
}

TEST_F(QumoEngineVideoServerConfigTest, ACapOfSixtyStillBoundsLaterSettingsAndZeroLiftsIt) {
  Push(60, 0);
  rig_.OnQueue([](QumoEngine& e) {
    e.config().videoFps = 60;
    EXPECT_EQ(e.getBigStreamVideoFPS(), 60);
    e.config().videoFps = 30;
    EXPECT_EQ(e.getBigStreamVideoFPS(), 30);
  });
  // The application's 30 stays in the configuration and the cap is applied on reading: min(30, 24)
  // is 24, and a cap of 0 brings back 30 without it being set again.
  Push(24, 0);
  rig_.OnQueue([](QumoEngine& e) { EXPECT_EQ(e.getBigStreamVideoFPS(), 24); });
  Push(0, 0);
  rig_.OnQueue([](QumoEngine& e) { EXPECT_EQ(e.getBigStreamVideoFPS(), 30); });
}

TEST_F(QumoEngineVideoServerConfigTest, OnlyOneSwitchesTheBeautyFilterToLowComplexity) {
  auto beauty = std::make_shared<ZoBeautyManager>();
  rig_.camera->beauty = beauty;
  // The second 1 switches the low-complexity form on again, so 0 has to turn it off and cannot
  // pass by leaving it off.
  for (const auto& [value, low] : std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, false}, {1, true}, {0, false}}) {
    Push(0, value);
    EXPECT_EQ(beauty->useLowComplexityBeauty(), low) << value;
  }
}

}  // namespace qumo_engine_video_server_config_test
}  // namespace zomirel::api
