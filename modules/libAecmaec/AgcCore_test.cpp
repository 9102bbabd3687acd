#include "modules/libAecmaec/AgcCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"
#include "modules/libAecmaec/LevelStats.h"

namespace zomirel {
namespace agc_core_test {

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};
using AgcPtr = std::unique_ptr<AgcInst, AgcDeleter>;

AgcPtr Make(int32_t modeFlags) {
  AgcInst* raw = nullptr;
  EXPECT_EQ(Agc_Create(&raw), 0);
  AgcPtr inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, 16000, 1, modeFlags, 1, 30.0f, 10.0f), 0);
  return inst;
}

std::vector<int16_t> Square(int16_t a) {
  std::vector<int16_t> f(320);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<int16_t>(i % 2 == 0 ? a : -a);
  return f;
}

// Runs one 20 ms frame through the core; returns its output.
std::vector<int16_t> RunFrame(AgcInst* inst, const std::vector<int16_t>& in) {
  AgcFrameInfo info{};
  info.inputLevelDb = -90.0f;
  info.externalLevelDb = 12345.0f;
  AgcFrameResult result{};
  std::vector<int16_t> out(in.size(), 0x5555);
  AgcCore_Process(inst, in.data(), static_cast<int32_t>(in.size()), out.data(), &info, &result);
  return out;
}

std::vector<int16_t> Scaled(const std::vector<int16_t>& in, float factor) {
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * factor);
  return out;
}

// Quiet frames (-50 dB) pass four times, then come out at 1/32 (feature
// flag 0x20 of the configured profile); a loud frame passes and re-arms the
// gate, which closes again four frames after the meter has fallen below
// -40 dB.
TEST(AgcCoreTest, NoiseGateAttenuatesAfterFourQuietFrames) {
  AgcPtr inst = Make(0x81);
  const std::vector<int16_t> quiet = Square(104), loud = Square(10000);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), quiet) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), Scaled(quiet, 0.03125f)) << k;
  EXPECT_EQ(RunFrame(inst.get(), loud), loud);
  int passed = 0;
  while (passed < 50 && RunFrame(inst.get(), quiet) == quiet) ++passed;
  EXPECT_GE(passed, 4 + 5) << "four frames plus the meter's fall from -10 dB to -40 dB";
  EXPECT_LE(passed, 4 + 7);
  EXPECT_EQ(RunFrame(inst.get(), quiet), Scaled(quiet, 0.03125f));
}

// Bit 0x01 alone runs the output curve: below its knee it is the identity,
// and a frame near full scale never comes out louder. With 0x200 the gate
// follows the curve.
TEST(AgcCoreTest, OutputCurveStage) {
  AgcPtr inst = Make(0x01);
  const std::vector<int16_t> quiet = Square(104), loud = Square(32000);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(RunFrame(inst.get(), quiet), quiet) << k;
  for (int k = 0; k < 10; ++k) {
    const std::vector<int16_t> out = RunFrame(inst.get(), loud);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i]), 32000) << k << " " << i;
  }
  AgcPtr gated = Make(0x201);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(RunFrame(gated.get(), quiet), quiet) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(RunFrame(gated.get(), quiet), Scaled(quiet, 0.03125f)) << k;
}

// The gate needs the output stage: bit 0x80 alone, or bit 0x01 alone,
// leaves the audio unchanged however long the quiet lasts.
TEST(AgcCoreTest, WithoutBothBitsQuietFramesPass) {
  for (int32_t mode : {0x80, 0x01, 0x00}) {
    AgcPtr inst = Make(mode);
    const std::vector<int16_t> quiet = Square(104);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(RunFrame(inst.get(), quiet), quiet) << mode << " " << k;
  }
}

// The fast meter falls 80 dB over 100 ms instead of 300 ms: after a loud
// frame a silent one reads three times as far down on average.
TEST(AgcCoreTest, FastMeterFallsThreeTimesFaster) {
  AgcPtr slow = Make(0x00), fast = Make(0x00);
  AgcCore_SetFastMeter(fast.get());
  EXPECT_EQ(fast->core.frameMeter.ownerValue, 0.5f);
  const std::vector<int16_t> loud = Square(16000), silent(320, 0);
  RunFrame(slow.get(), loud);
  RunFrame(fast.get(), loud);
  RunFrame(slow.get(), silent);
  RunFrame(fast.get(), silent);
  const float top = 20.0f * std::log10(16000.0f / 32768.0f);
  // Over a 20 ms frame the mean level lies half the frame's fall below the top.
  EXPECT_NEAR(top - slow->core.frameMeanDb, 80.0f * 10.0f / 300.0f, 0.1f);
  EXPECT_NEAR(top - fast->core.frameMeanDb, 80.0f * 10.0f / 100.0f, 0.1f);
}

// The curve and decision defaults come back; the gain and its state stay.
TEST(AgcCoreTest, CurveDefaultsRestoreWithoutTouchingTheGain) {
  AgcPtr inst = Make(0x00);
  for (int k = 0; k < 10; ++k) RunFrame(inst.get(), Square(300));
  AgcCore& c = inst->core;
  const float gain = c.gain;
  const int32_t ms = c.msSinceStart;
  c.outputCurve.attackMs = 99.0f;
  c.outputCurve.releaseMs = 1.0f;
  c.raiseDelayMs = 7;
  c.lowerStepDb = 9.0f;
  c.frameMeter.releaseMs = 100.0f;
  AgcCore_ConfigCurveDefaults(inst.get());
  EXPECT_EQ(c.outputCurve.attackMs, 1.25f);
  EXPECT_EQ(c.outputCurve.releaseMs, 70.0f);
  EXPECT_EQ(c.raiseDelayMs, 500);
  EXPECT_EQ(c.lowerStepDb, 1.15f);
  EXPECT_EQ(c.frameMeter.releaseMs, 300.0f);
  EXPECT_NEAR(c.frameMeter.decayDbPerSample, 80000.0f / (16000.0f * 300.0f), 1e-6f);
  EXPECT_EQ(c.gain, gain);
  EXPECT_EQ(c.msSinceStart, ms);
}

// Feeding the statistics alone gives the same speech level as the whole
// core on the same frames, and the getter reports it with its score.
TEST(AgcCoreTest, LevelStatsOnTheirOwnAndTheGetter) {
  AgcPtr whole = Make(0x00), alone = Make(0x00);
  float level = 1.0f, score = -1.0f, floor = 0.0f;
  int32_t flag = 9;
  AgcCore_GetSpeechLevel(alone.get(), &level, &score, &floor, &flag);
  EXPECT_EQ(level, kLevelStatsEmpty);
  for (int k = 0; k < 40; ++k) {
    const std::vector<int16_t> f = Square(static_cast<int16_t>(500 + 200 * (k % 7)));
    RunFrame(whole.get(), f);
    AgcCore_UpdateLevelStats(alone.get(), f.data(), static_cast<int32_t>(f.size()));
  }
  EXPECT_EQ(alone->core.speechLevelDb, whole->core.speechLevelDb);
  AgcCore_GetSpeechLevel(alone.get(), &level, &score, &floor, &flag);
  EXPECT_EQ(level, whole->core.speechLevelDb);
  EXPECT_LT(level, -20.0f);
  EXPECT_GT(level, -40.0f);
  EXPECT_EQ(score, Level_DbToScore(level));
  EXPECT_EQ(floor, -150.0f);
  EXPECT_EQ(flag, 0);
  AgcCore_GetSpeechLevel(alone.get(), nullptr, nullptr, nullptr, nullptr);
  const LevelStats before = alone->core.speechStats;
  AgcCore_UpdateLevelStats(alone.get(), nullptr, 320);
  AgcCore_UpdateLevelStats(alone.get(), Square(100).data(), 0);
  EXPECT_EQ(alone->core.speechStats.frameCount, before.frameCount);
}

}  // namespace
}  // namespace zomirel
