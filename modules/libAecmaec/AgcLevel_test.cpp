/*
 * Checks the level helpers on real gain-control instances at 16 kHz, reading the results straight
 * from the instance's repair block. The cases cover the meter fall rate for both releases, the
 * mean and floor of constant mono and stereo frames, and the inputs that must yield -90.0 without
 * reaching the floor tracker.
 */
#include "modules/libAecmaec/AgcLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"

namespace zomirel {
namespace agc_level_test {

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};
using AgcPtr = std::unique_ptr<AgcInst, AgcDeleter>;

AgcPtr Make(int32_t channels) {
  AgcInst* raw = nullptr;
  EXPECT_EQ(Agc_Create(&raw), 0);
  // Ownership passes to the smart pointer before set-up goes on, so the instance is freed at the
  // end of each test.
  AgcPtr inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, 16000, channels, 0, 1, 30.0f, 10.0f), 0);
  return inst;
}

TEST(AgcLevelTest, MetersTakeTheInstanceFormatAndRelease) {
  AgcPtr inst = Make(2);
  AgcLevel_InitMeter100(inst.get());
  EXPECT_EQ(inst->repair.levels.meter.channels, 2);
  EXPECT_EQ(inst->repair.levels.meter.sampleRate, 16000);
  // 80 dB over the release time: 0.05 dB per sample at 100 ms, and about 0.0167 at 300 ms below.
  EXPECT_FLOAT_EQ(inst->repair.levels.meter.decayDbPerSample, 80000.0f / (16000.0f * 100.0f));
  AgcLevel_InitMeter300(inst.get());
  EXPECT_FLOAT_EQ(inst->repair.levels.meter.decayDbPerSample, 80000.0f / (16000.0f * 300.0f));
  EXPECT_FLOAT_EQ(inst->repair.floatMeter.releaseMs, 300.0f);
}

// A constant half-scale frame measures -6.02 dB and sets the floor from
// its loudest level; stereo counts one level per sample pair.
TEST(AgcLevelTest, MeasureFrameGivesTheMeanAndFeedsTheFloor) {
  for (int32_t channels : {1, 2}) {
    AgcPtr inst = Make(channels);
    AgcLevel_InitMeter300(inst.get());
    const std::vector<int16_t> half(320, 16384);
    EXPECT_NEAR(AgcLevel_MeasureFrame(inst.get(), half.data(), 320), -6.0206f, 1e-3f) << channels;
    EXPECT_NEAR(inst->repair.levels.floorDb, -6.0206f, 1e-3f);
    EXPECT_NEAR(inst->repair.levels.maxLevelDb, -6.0206f, 1e-3f);
    // Quieter frames lower the floor as soon as the peak meter has fallen
    // to them (80 dB per 300 ms); TrackFloor does so without the mean.
    const std::vector<int16_t> quiet(320, 1638);
    // 320 samples are 20 ms in mono and 10 ms in stereo, so the meter falls about 5.3 or 2.7 dB
    // per call, far less than the 20 dB step between the two signals.
    AgcLevel_TrackFloor(inst.get(), quiet.data(), 320);
    EXPECT_GT(inst->repair.levels.floorDb, -25.0f) << "the meter is still falling";
    for (int k = 0; k < 8; ++k) AgcLevel_TrackFloor(inst.get(), quiet.data(), 320);
    // Nine quiet calls let the meter fall about 24 dB even in stereo, enough to reach 20 *
    // log10(1638 / 32768).
    EXPECT_NEAR(inst->repair.levels.floorDb, -26.0227f, 1e-3f);
  }
}

TEST(AgcLevelTest, UnmeasurableFramesGiveMinus90) {
  // Longer than the largest length passed below, so the 2113-sample call is refused for its length
  // and not for lack of data.
  const std::vector<int16_t> frame(2200, 1000);
  AgcPtr unset = Make(1);
  EXPECT_EQ(AgcLevel_MeasureFrame(unset.get(), frame.data(), 160), -90.0f) << "meters not set up";
  AgcPtr inst = Make(1);
  AgcLevel_InitMeter300(inst.get());
  EXPECT_EQ(AgcLevel_MeasureFrame(inst.get(), frame.data(), 0), -90.0f);
  EXPECT_EQ(AgcLevel_MeasureFrame(inst.get(), nullptr, 160), -90.0f);
  EXPECT_EQ(AgcLevel_MeasureFrame(inst.get(), frame.data(), 2113), -90.0f);
  EXPECT_EQ(AgcLevel_MeasureFrame(nullptr, frame.data(), 160), -90.0f);
  inst->channels = 3;
  // Repeated because the meters hold copies of the channel count; changing the instance alone
  // would not reach them.
  AgcLevel_InitMeter300(inst.get());
  EXPECT_EQ(AgcLevel_MeasureFrame(inst.get(), frame.data(), 160), -90.0f);
  EXPECT_EQ(inst->repair.levels.floorCount, 0) << "nothing reached the floor tracker";
}

}  // namespace
}  // namespace zomirel
