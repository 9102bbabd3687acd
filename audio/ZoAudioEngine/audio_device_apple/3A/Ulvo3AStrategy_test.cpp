/*
 * Checks the levels that getResult gives for the capture and playout states, and how application
 * switches, the strategy's default and reset compete for the stored values. The recorded engine
 * events show which changes were reported.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AStrategy.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/audio_device_apple/testing/VirtualHardwareFixture.h"

namespace zomirel::audio {
namespace ulvo3a_strategy_test {

class Ulvo3AStrategyTest : public device_testing::VirtualHardwareTest {
 protected:
  // Fills in the two factors that the strategy reads; the others keep their defaults.
  Ulvo3AStrategyResult Result(bool capture, bool play) {
    Ulvo3AStrategyFactors factors;
    factors.isCaptureStarted = capture;
    factors.isPlayStarted = play;
    return strategy_.getResult(&factors);
  }
  Ulvo3AStrategy strategy_;
};

TEST_F(Ulvo3AStrategyTest, LevelsFollowTheDeviceState) {
  struct Case {
    const char* name;
    bool capture, play;
    Ulvo3ALevels async_levels;
  } cases[] = {
      {"capture and playout", true, true, {100, 100, 100}},
      {"capture only: no echo to cancel", true, false, {0, 100, 100}},
      {"capture stopped", false, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ulvo3AStrategyResult result = Result(c.capture, c.play);
    EXPECT_EQ(result.async_levels, c.async_levels);
    EXPECT_EQ(result.sync_levels, (Ulvo3ALevels{0, 0, 0}));
  }
  // Defaults are stored by ApplyDefault, which sends no event, so plain queries must leave the
  // record empty.
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(Ulvo3AStrategyTest, ApplicationSettingsWinUntilReset) {
  Result(true, true);  // the strategy's default is written at its priority
  strategy_.enableAEC(false);
  // The second call finds the value already off, so one event is expected from the two calls.
  strategy_.enableAEC(false);
  const auto disabled = events_->WithCode(10015);
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].message, "audio|Event|local|AudioEngine: disable soft AEC ");
  EXPECT_EQ(disabled[0].level, 0);
  // This query applies the default again at priority 1, and it must lose to the application's 2.
  EXPECT_EQ(Result(true, true).async_levels, (Ulvo3ALevels{0, 100, 100}));

  strategy_.enableAGC(false);
  strategy_.enableANS(false);
  EXPECT_EQ(Result(true, true).async_levels, (Ulvo3ALevels{0, 0, 0}));
  EXPECT_EQ(events_->WithCode(10017).size(), 1u);
  strategy_.enableAEC(true);
  EXPECT_EQ(events_->WithCode(10014).size(), 1u);

  strategy_.reset();
  EXPECT_EQ(Result(true, true).async_levels, (Ulvo3ALevels{100, 100, 100}));
  EXPECT_TRUE(events_->WithCode(10016).empty());  // reset reports nothing
}

}  // namespace ulvo3a_strategy_test
}  // namespace zomirel::audio
