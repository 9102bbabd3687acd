#include "audio/ZoAudioEngine/core/AudioUtil/StreamSelector.h"

#include <gtest/gtest.h>

#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace stream_selector_test {

// Fills a stream's whole history: one loud packet as the reference peak,
// then 49 packets of `level`.
void FillHistory(StreamSelector& s, const std::string& id, uint16_t level) {
  s.UpdateStreamEnergy(id, 32767);
  for (int i = 0; i < 49; ++i) s.UpdateStreamEnergy(id, level);
}

TEST(StreamSelectorTest, EnergyToDecibels) {
  EXPECT_EQ(StreamSelector::EnergyToDb(0), -90);
  EXPECT_EQ(StreamSelector::EnergyToDb(1), -90);
  EXPECT_EQ(StreamSelector::EnergyToDb(1036), -30);
  EXPECT_EQ(StreamSelector::EnergyToDb(32767), 0);
  EXPECT_EQ(StreamSelector::EnergyToDb(65535), 5);
  EXPECT_NEAR(StreamSelector::EnergyToDbFloat(0), -90.309, 0.001);
}

TEST(StreamSelectorTest, WithoutAMaximumEverythingIsSelectedAndNothingRecorded) {
  StreamSelector s;
  s.AddStream("a");
  EXPECT_TRUE(s.UpdateStreamEnergy("a", 5000));
  EXPECT_TRUE(s.IsStreamSelected("a"));
  EXPECT_TRUE(s.IsStreamSelected(""));
  EXPECT_EQ(s.GetStreamInfo("a")->samples_since_check, 0u);
}

TEST(StreamSelectorTest, AtMostTwoOfThreeAndAChallengeOnTheFifthPacket) {
  StreamSelector s;
  s.SetMaxSelectedStreamCount(2);
  for (const char* id : {"a", "b", "c"}) s.AddStream(id);
  EXPECT_TRUE(s.UpdateStreamEnergy("a", 3000));
  EXPECT_TRUE(s.UpdateStreamEnergy("b", 3000));
  EXPECT_TRUE(s.UpdateStreamEnergy("", 3000));
  EXPECT_TRUE(s.UpdateStreamEnergy("never-added", 3000));
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(s.UpdateStreamEnergy("c", 30000)) << i;
    EXPECT_EQ(s.GetStreamInfo("c")->samples_since_check, static_cast<uint32_t>(i + 1));
  }
  EXPECT_FALSE(s.IsStreamSelected("c"));
  // a and b each hold one 3000 sample, within 2 dB of the peak: no slot
  // qualifies, so the first stream walked is taken as the weakest.
  EXPECT_TRUE(s.UpdateStreamEnergy("c", 30000));
  EXPECT_EQ(s.GetStreamInfo("c")->samples_since_check, 0u);
  EXPECT_TRUE(s.IsStreamSelected("c"));
  EXPECT_EQ(static_cast<int>(s.IsStreamSelected("a")) + static_cast<int>(s.IsStreamSelected("b")), 1);
}

TEST(StreamSelectorTest, SilentChallengerNeverWins) {
  StreamSelector s;
  s.SetMaxSelectedStreamCount(1);
  s.AddStream("a");
  s.AddStream("b");
  s.UpdateStreamEnergy("a", 2);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(s.UpdateStreamEnergy("b", 0));
}

// Around -30 dB the challenger needs 3 dB more than the weakest average.
TEST(StreamSelectorTest, TheMinus30DbBoundary) {
  struct Case {
    uint16_t weakest, challenger;
    bool wins;
  };
  // 1036 is about -30.002 dB: 3 dB above it is about 1463.4.
  // 1037 is about -29.993 dB: anything louder wins.
  const Case cases[] = {{1036, 1460, false}, {1036, 1470, true}, {1037, 1037, false}, {1037, 1038, true}};
  for (const auto& c : cases) {
    StreamSelector s;
    s.SetMaxSelectedStreamCount(1);
    s.AddStream("weak");
    s.AddStream("new");
    FillHistory(s, "weak", c.weakest);
    bool result = false;
    for (int i = 0; i < 5; ++i) result = s.UpdateStreamEnergy("new", c.challenger);
    EXPECT_EQ(result, c.wins) << c.weakest << " vs " << c.challenger;
    EXPECT_EQ(s.IsStreamSelected("new"), c.wins);
  }
}

TEST(StreamSelectorTest, PendingMaximumAppliesOnlyWithAnEmptyRegistry) {
  test::LogCapture log;
  StreamSelector s;
  EXPECT_TRUE(log.Has(kZoLogInfo, "StreamSelector : orignal max_selected_stream_count_ is 0"));
  s.AddStream("a");
  s.SetMaxSelectedStreamCount(2);
  EXPECT_EQ(s.max_selected_stream_count(), 0);
  s.AddStream("b");
  EXPECT_EQ(s.max_selected_stream_count(), 0);
  s.RemoveStream("a");
  EXPECT_EQ(s.max_selected_stream_count(), 0);
  s.RemoveStream("b");  // the last one: the pending value applies at once
  EXPECT_EQ(s.max_selected_stream_count(), 2);
  s.SetMaxSelectedStreamCount(2);
  EXPECT_EQ(log.Count(kZoLogInfo, "StreamSelector : set max_selected_stream_count_ to 2"), 1);
}

// A talker who stopped keeps a loud history; an end-of-stream packet turns
// it into silence so a new talker takes the place on its next challenge.
TEST(StreamSelectorTest, EndOfStreamAgesTheHistoryToSilence) {
  StreamSelector s;
  s.SetMaxSelectedStreamCount(1);
  s.AddStream("old");
  s.AddStream("new");
  FillHistory(s, "old", 20000);
  bool result = false;
  for (int i = 0; i < 5; ++i) result = s.UpdateStreamEnergy("new", 3000);
  EXPECT_FALSE(result);  // a softer talker loses to the active one
  s.OnEndOfStream("old");
  for (int i = 0; i < 5; ++i) result = s.UpdateStreamEnergy("new", 3000);
  EXPECT_TRUE(result);
  EXPECT_FALSE(s.IsStreamSelected("old"));
}

TEST(StreamSelectorTest, ASecondWithoutMediaAgesTheHistoryToSilence) {
  test::FakeClock clock;
  StreamSelector s;
  s.SetMaxSelectedStreamCount(1);
  s.AddStream("old");
  s.AddStream("new");
  FillHistory(s, "old", 20000);
  clock.AdvanceMs(900);
  bool result = false;
  for (int i = 0; i < 5; ++i) result = s.UpdateStreamEnergy("new", 3000);
  EXPECT_FALSE(result);  // 900 ms is a pause, not an end
  clock.AdvanceMs(200);
  for (int i = 0; i < 5; ++i) result = s.UpdateStreamEnergy("new", 3000);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace zomirel::audio
