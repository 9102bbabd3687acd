/*
 * Feeds the meter buffers that are silent but for one sample, so each expected level or energy
 * follows from a single known magnitude. Buffer lengths are chosen against the windows: at 48 kHz
 * mono, 2880 samples fill a level window and 100 buffers of 960 fill an energy window.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

namespace zomirel::audio {
namespace zo_c_volume_level_s16_test {

std::vector<int16_t> Peak(int16_t peak, int32_t n) {
  std::vector<int16_t> v(static_cast<size_t>(n), 0);
  // The peak sits in the middle, so n must be at least 1.
  v[static_cast<size_t>(n) / 2] = peak;
  return v;
}

TEST(ZoCVolumeLevelS16Test, LevelsOfMagnitudes) {
  const std::pair<uint16_t, uint32_t> cases[] = {{500, 5},   {5000, 45},  {8000, 55}, {12500, 65},
                                                 {32767, 100}, {0, 0},    {1000, 10}, {22000, 90}};
  for (const auto& [magnitude, level] : cases) EXPECT_EQ(ZoCVolumeLevelS16::LevelOf(magnitude), level) << magnitude;
}

TEST(ZoCVolumeLevelS16Test, LoudWindowFallsAwayWithATail) {
  ZoCVolumeLevelS16 meter;
  meter.SetFormat(48000, 1);
  const auto loud = Peak(32000, 2880);
  const std::vector<int16_t> quiet(2880, 0);
  meter.Process(loud.data(), 2880);
  std::vector<uint32_t> levels{meter.GetLevelAndReset()};
  for (int i = 0; i < 5; ++i) {
    meter.Process(quiet.data(), 2880);
    levels.push_back(meter.GetLevelAndReset());
  }
  // The peaks behind these levels are 32000, 8000, 2000, 500, 125 and 31, each a quarter of the
  // one before, rounded down.
  EXPECT_EQ(levels, (std::vector<uint32_t>{100, 55, 20, 5, 1, 0}));
}

TEST(ZoCVolumeLevelS16Test, HighestLevelIsReportedOnceAndWithoutFormatEveryCallClosesAWindow) {
  ZoCVolumeLevelS16 meter;
  const auto a = Peak(12500, 10), b = Peak(5000, 10);
  meter.Process(a.data(), 10);
  // The second window gives only 45, so the 65 of the first must survive it.
  meter.Process(b.data(), 10);
  EXPECT_EQ(meter.GetLevelAndReset(), 65u);
  EXPECT_EQ(meter.GetLevelAndReset(), 0u);

  const int16_t min[2] = {-32768, 3};
  EXPECT_EQ(GetMaxAbsValueS16(min, 2), 32767);
  EXPECT_EQ(GetMaxAbsValueS16(min, 0), 0);
  meter.Process(min, 2);
  EXPECT_EQ(meter.GetLevelAndReset(), 100u);
  // With a zero threshold this first read closes the window at once and returns the largest peak
  // of all three calls.
  EXPECT_EQ(meter.GetEnergy(), 32767);
}

// The energy window is 2000 ms: read every 20 ms, it holds the previous
// window's maximum until 100 frames have gone by.
TEST(ZoCVolumeLevelS16Test, EnergyWindowsOfTwoSeconds) {
  ZoCVolumeLevelS16 meter;
  meter.SetFormat(48000, 1);
  const auto first = Peak(7000, 960);
  for (int i = 0; i < 100; ++i) meter.Process(first.data(), 960);
  // This read also closes the first window; the loop below therefore starts from a count of zero
  // and reaches 96000 samples exactly at i = 100.
  EXPECT_EQ(meter.GetEnergy(), 7000);
  const auto second = Peak(3000, 960);
  for (int i = 1; i <= 100; ++i) {
    meter.Process(second.data(), 960);
    const uint16_t energy = meter.GetEnergy();
    EXPECT_EQ(energy, i < 100 ? 7000 : 3000) << i;
  }
  // Samples of both channels count: 44100 * 60 / 1000 = 2646 per channel, twice.
  EXPECT_EQ(SamplesInDuration(60, 44100, 2), 5292);
}

}  // namespace
}  // namespace zomirel::audio
