/*
 * Feeds synthetic noise, silence and tones through whole suppressor instances and reads the
 * estimator's fields straight from NsInst. Most cases send a signal through Frames with a running
 * offset and compare fields around a chosen frame, so the frame counts carry the meaning. The slow
 * floor is called directly with constant spectra instead, and the vector kernels get small inputs
 * worked out by hand.
 */
#include "modules/libAecmaec/NoiseEstimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace noise_estimate_test {

using voice_test::MakeNs;
using voice_test::NsPtr;

// Advances the caller's offset so that successive calls continue in the same signal, which must be
// long enough for all the frames asked for in total. A failed assertion returns from this helper
// only; the calling test goes on.
void Frames(NsInst* ns, const std::vector<int16_t>& in, size_t* offset, int count) {
  std::vector<int16_t> out(static_cast<size_t>(ns->frame_length));
  for (int f = 0; f < count; ++f) {
    ASSERT_EQ(Ns_Process(ns, in.data() + *offset, nullptr, out.data(), ns->frame_length, nullptr), 0);
    *offset += static_cast<size_t>(ns->frame_length);
  }
}

// On stationary white noise the estimate settles at the level's noise scale
// times the mean power per bin.
TEST(NoiseEstimateTest, StationaryNoiseConvergesToScaledMeanPower) {
  struct Case {
    int32_t level;
    float scale;
  };
  for (const Case& c : {Case{3, 1.4f}, Case{0, 0.8f}, Case{1, 1.0f}}) {
    NsPtr ns = MakeNs(16000, 20);
    ASSERT_NE(ns, nullptr);
    Ns_Set_Level(ns.get(), c.level);
    // 400 frames of 320 samples: the first 200 let the estimate settle, the other 200 are
    // averaged.
    const std::vector<int16_t> in = voice_test::WhiteNoise(320 * 400, 500, 11);
    size_t offset = 0;
    Frames(ns.get(), in, &offset, 200);
    const int32_t bins = ns->bin_count;
    std::vector<double> mean(static_cast<size_t>(bins), 0.0);
    double ratio_sum = 0.0;
    for (int f = 0; f < 200; ++f) {
      Frames(ns.get(), in, &offset, 1);
      for (int32_t k = 0; k < bins; ++k) mean[static_cast<size_t>(k)] += ns->near_power_spectrum[k] / 200.0;
      double noise = 0.0;
      // Five bins at each edge are left out here and in mean_power below, so both sums cover the
      // same bins and their ratio is the scale.
      for (int32_t k = 5; k < bins - 5; ++k) noise += ns->noise[k];
      ratio_sum += noise;
    }
    const double mean_power = std::accumulate(mean.begin() + 5, mean.end() - 5, 0.0);
    EXPECT_NEAR(ratio_sum / 200.0 / mean_power, c.scale, 0.05 * c.scale) << "level " << c.level;
    EXPECT_NEAR(ns->snr_db, 0.0, 0.5);
    // 500 of 32768 rms is -36.3 dBFS; the accessor's sum over all bins reads a little higher.
    EXPECT_NEAR(ns->noise_level_db, -36.3 + 10 * std::log10(320.0 / 512 * 2), 1.0);
  }
}

TEST(NoiseEstimateTest, StartupModeTwoHoldsNineSilentFrames) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  const std::vector<int16_t> silence(320 * 12, 0);
  size_t offset = 0;
  Frames(ns.get(), silence, &offset, 9);
  EXPECT_EQ(ns->smoothing_correction, 0.98f);  // only the start-up step so far
  Frames(ns.get(), silence, &offset, 1);
  // The tenth frame is the first to run the regular smoothing step: 0.7 * 0.98 + 0.3 * 0.7 =
  // 0.896.
  EXPECT_FLOAT_EQ(ns->smoothing_correction, 0.7f * 0.98f + 0.3f * 0.7f);
  EXPECT_EQ(ns->startup_counter, 6);
}

// Mode 1 leaves the start-up in two ways: after five held silent frames, or at once when a loud
// frame arrives. An unchanged correction of 0.98 is the sign that the hold is still on.
TEST(NoiseEstimateTest, StartupModeOneEndsOnTheFirstLoudFrame) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  Ns_Set_StartupMode(ns.get(), 1);
  const std::vector<int16_t> silence(320 * 8, 0);
  size_t offset = 0;
  Frames(ns.get(), silence, &offset, 5);
  EXPECT_EQ(ns->smoothing_correction, 0.98f);
  Frames(ns.get(), silence, &offset, 1);  // frame 6 leaves the start-up
  EXPECT_NE(ns->smoothing_correction, 0.98f);

  NsPtr loud = MakeNs(16000, 20);
  ASSERT_NE(loud, nullptr);
  Ns_Set_StartupMode(loud.get(), 1);
  const std::vector<int16_t> noise = voice_test::WhiteNoise(320, 300, 2);
  offset = 0;
  Frames(loud.get(), noise, &offset, 1);
  EXPECT_NE(loud->smoothing_correction, 0.98f);
  EXPECT_EQ(loud->startup_counter, 2);
}

TEST(NoiseEstimateTest, StartupModeZeroFreezesOnQuietFrames) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  Ns_Set_StartupMode(ns.get(), 0);
  std::vector<int16_t> in = voice_test::WhiteNoise(320 * 60, 300, 4);
  in.resize(320 * 80, 0);
  size_t offset = 0;
  // Frames 1 to 60 are noise and frame 61 is the first silent one. The snapshot is taken after it,
  // so whatever that frame still changes does not count against the freeze; the remaining 19
  // frames must then leave both arrays exactly equal.
  Frames(ns.get(), in, &offset, 61);
  const std::vector<float> noise(ns->noise, ns->noise + ns->bin_count);
  const std::vector<float> smoothed(ns->smoothed_power, ns->smoothed_power + ns->bin_count);
  Frames(ns.get(), in, &offset, 19);
  EXPECT_EQ(std::vector<float>(ns->noise, ns->noise + ns->bin_count), noise);
  EXPECT_EQ(std::vector<float>(ns->smoothed_power, ns->smoothed_power + ns->bin_count), smoothed);
  // Keeps the equality checks from passing on an estimate that was zero all along.
  EXPECT_GT(*std::max_element(noise.begin(), noise.end()), 0.0f);
}

TEST(NoiseEstimateTest, ABinFarAboveItsMinimumKeepsItsNoise) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  std::vector<int16_t> in = voice_test::WhiteNoise(320 * 160, 300, 6);
  const std::vector<int16_t> tone = voice_test::Tone(in.size(), 16000, 2000.0, 8000.0);
  // The tone joins at frame 100, after the noise alone has set the minima, so its bin stands far
  // above its minimum.
  for (size_t i = 320 * 100; i < in.size(); ++i) in[i] = static_cast<int16_t>(in[i] + tone[i]);
  size_t offset = 0;
  Frames(ns.get(), in, &offset, 110);
  const int32_t k = 64;  // 2 kHz
  // Precondition of the case: ten frames into the tone the bin must be over the presence limit,
  // otherwise the hold below would prove nothing.
  ASSERT_GT(ns->power_ratio[k], ns->presence_ratio_limit);
  const float held = ns->smoothed_noise[k];
  Frames(ns.get(), in, &offset, 20);
  EXPECT_EQ(ns->smoothed_noise[k], held);
  EXPECT_NE(ns->smoothed_noise[k + 40], 0.0f);
}

// With one frame per sub-window the index moves on with each frame and wraps at kNsSubWindows,
// while the frame count within the sub-window reads 1 each time.
TEST(NoiseEstimateTest, OneFrameWindowsCompleteASubWindowEveryFrame) {
  NsPtr ns = MakeNs(8000, 10);
  ASSERT_NE(ns, nullptr);
  ASSERT_EQ(Ns_Set_MinWindowFrames(ns.get(), 1), 0);
  const std::vector<int16_t> in = voice_test::WhiteNoise(80 * 40, 300, 8);
  size_t offset = 0;
  Frames(ns.get(), in, &offset, 20);  // past the start-up
  for (int f = 0; f < 10; ++f) {
    const int32_t before = ns->sub_index;
    Frames(ns.get(), in, &offset, 1);
    EXPECT_EQ(ns->sub_index, (before + 1) % kNsSubWindows);
    EXPECT_EQ(ns->sub_frame, 1);
  }
}

TEST(NoiseEstimateTest, SlowFloorFollowsDropsAndRisesOnlyAtBlockEnds) {
  NsPtr ns = MakeNs(8000, 10);
  ASSERT_NE(ns, nullptr);
  // Set by hand to get past the first ten frames, which follow the averaging rule tested at the
  // end of this case.
  ns->frame_counter = 100;  // block length 400
  const int32_t bins = ns->bin_count;
  std::vector<float> low(static_cast<size_t>(bins), 50.0f), high(static_cast<size_t>(bins), 1000.0f);
  NoiseFloor_Track(low.data(), ns->slow_floor, ns->block_minimum, &ns->floor_block_counter, bins, ns.get());
  // The drop moves the floor on the same call, but only by a tenth of the way: 0.9 * 100 + 0.1 *
  // 50 = 95. The block minimum takes the 50 directly.
  EXPECT_FLOAT_EQ(ns->slow_floor[3], 95.0f);
  EXPECT_FLOAT_EQ(ns->block_minimum[3], 50.0f);
  for (int f = 0; f < 399; ++f)
    NoiseFloor_Track(high.data(), ns->slow_floor, ns->block_minimum, &ns->floor_block_counter, bins, ns.get());
  // 399 loud calls raise only the counter; with the first call that makes 400, and the block is
  // still open.
  EXPECT_FLOAT_EQ(ns->slow_floor[3], 95.0f);
  EXPECT_EQ(ns->floor_block_counter, 400);
  NoiseFloor_Track(high.data(), ns->slow_floor, ns->block_minimum, &ns->floor_block_counter, bins, ns.get());
  // Call 401 closes the block. The floor moves towards the block's minimum of 50, not the current
  // 1000, giving 90.5, and the minimum starts again from the current power.
  EXPECT_FLOAT_EQ(ns->slow_floor[3], 0.9f * 95.0f + 0.1f * 50.0f);
  EXPECT_FLOAT_EQ(ns->block_minimum[3], 1000.0f);
  EXPECT_EQ(ns->floor_block_counter, 0);

  // The first ten frames average towards the power from both start values.
  NsPtr fresh = MakeNs(8000, 10);
  ASSERT_NE(fresh, nullptr);
  fresh->frame_counter = 1;
  NoiseFloor_Track(high.data(), fresh->slow_floor, fresh->block_minimum, &fresh->floor_block_counter, bins, fresh.get());
  // Here a louder spectrum lifts the floor on the first call, to 190, without waiting for a block
  // end.
  EXPECT_FLOAT_EQ(fresh->slow_floor[0], 0.1f * 1000.0f + 0.9f * 100.0f);
  EXPECT_FLOAT_EQ(fresh->block_minimum[0], 1000.0f);
}

TEST(NoiseEstimateTest, ResetRestoresTheStartUpState) {
  NsPtr ns = MakeNs(16000, 10);
  ASSERT_NE(ns, nullptr);
  const std::vector<int16_t> in = voice_test::WhiteNoise(160 * 50, 300, 9);
  size_t offset = 0;
  // Fifty frames of noise move the state away from its start values, so that the checks below test
  // the reset.
  Frames(ns.get(), in, &offset, 50);
  NoiseEstimate_Reset(ns.get());
  EXPECT_EQ(ns->smoothing_correction, 0.98f);
  EXPECT_EQ(ns->sub_frame, ns->sub_length);
  EXPECT_EQ(ns->sub_index, 0);
  EXPECT_EQ(ns->startup_counter, 0);
  // The minima start at a huge value so that real power always falls below it.
  EXPECT_EQ(ns->sub_minima[7][128], 1e32f);
  EXPECT_EQ(ns->power_ratio[128], 1.0f);
}

TEST(DspFloatVectorTest, Kernels) {
  const float x[] = {4.0f, -1.0f, 9.0f, 2.0f, 2.0f};
  EXPECT_FLOAT_EQ(Dsp_Mean(x, 5), 3.2f);
  EXPECT_EQ(Dsp_Median(x, 5), 2.0f);
  // For an even count the upper of the two middle elements is returned, not their average.
  EXPECT_EQ(Dsp_Median(x, 4), 4.0f);  // element 2 of {-1, 2, 4, 9}
  EXPECT_EQ(Dsp_Min(x, 5), -1.0f);
  EXPECT_EQ(Dsp_Max(x, 5), 9.0f);
  float out[5];
  Dsp_Smooth3(x, out, 5);
  // At the edges the missing neighbour adds nothing and the weights are not rescaled: 2 - 0.25 =
  // 1.75.
  EXPECT_FLOAT_EQ(out[0], 0.5f * 4 + 0.25f * -1);
  EXPECT_FLOAT_EQ(out[2], 0.25f * -1 + 0.5f * 9 + 0.25f * 2);
  EXPECT_FLOAT_EQ(out[4], 0.25f * 2 + 0.5f * 2);
  struct Case {
    float in;
    int16_t out;
  };
  // Conversion cuts towards zero, so -2.9 gives -2, saturates at both ends of the 16-bit range and
  // turns NaN into 0.
  for (const Case& c : {Case{-40000.0f, -32768}, Case{-32768.5f, -32768}, Case{-2.9f, -2}, Case{2.9f, 2},
                        Case{32767.9f, 32767}, Case{1e9f, 32767}, Case{NAN, 0}}) {
    EXPECT_EQ(Dsp_FloatToInt16(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zomirel
