#include "modules/libAecmaec/AgcProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"

namespace zomirel {
namespace agc_profile_test {

TEST(AgcProfileTest, ClampOnlyProfileReportsBetweenUnityAndThirtyDecibels) {
  AgcGainProfile p{};
  const float params[4] = {-1, -1, -1, -1};
  ASSERT_EQ(AgcProfile_Set(&p, kAgcProfileClampOnly, params, 30.0f, 0.0f), 0);
  EXPECT_EQ(p.flags, 32);
  EXPECT_NEAR(p.maxGain, 31.6228f, 1e-3);
  EXPECT_FLOAT_EQ(p.minGain, 1.0f);
  struct Case {
    float in;
    float clamped;
    int32_t reported;
  } cases[] = {{0.5f, 1.0f, 65535}, {100.0f, p.maxGain, 2072398}, {2.0f, 2.0f, 131070}};
  for (const Case& c : cases) {
    float g = c.in;
    int32_t out = 0;
    AgcProfile_OutputGain(&p, &out, nullptr, 0, &g);
    EXPECT_EQ(out, c.reported) << c.in;
    EXPECT_FLOAT_EQ(g, c.clamped);
    EXPECT_EQ(p.lastOutputGain, static_cast<float>(c.reported));
  }
  float nan_gain = std::nanf("");
  int32_t out = 0;
  AgcProfile_OutputGain(&p, &out, nullptr, 0, &nan_gain);
  EXPECT_EQ(out, 65535);
}

TEST(AgcProfileTest, LimitsAndOtherProfiles) {
  AgcGainProfile p{};
  ASSERT_EQ(AgcProfile_Set(&p, -5, nullptr, 50.0f, -40.0f), 0);
  EXPECT_NEAR(p.maxGain, std::pow(10.0f, 36.0f / 20), 1e-3);  // capped at 36 dB
  EXPECT_NEAR(p.minGain, 0.1f, 1e-6);                           // floored at -20 dB
  ASSERT_EQ(AgcProfile_Set(&p, -5, nullptr, -30.0f, 0.0f), 0);
  EXPECT_FLOAT_EQ(p.minGain, p.maxGain);  // the minimum never exceeds the maximum
  EXPECT_EQ(AgcProfile_Set(nullptr, -5, nullptr, 30.0f, 0.0f), -1);
  EXPECT_EQ(AgcProfile_BoostFactorNarrow(&p, 2, 1, 3), 1.0f);
  EXPECT_EQ(AgcProfile_BoostFactorWide(&p, 2, 1, 3), 1.0f);
  int32_t up = 9, taken = 9;
  EXPECT_EQ(AgcProfile_Step(&p, 1, &up, &taken, -20, -10), 0.0f);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(taken, 0);
}

TEST(AgcProfileTest, DbToGainRanges) {
  EXPECT_NEAR(AgcProfile_DbToGain(1.0f), 0.0562f, 1e-4);
  EXPECT_NEAR(AgcProfile_DbToGain(2.0f), 0.501f, 1e-3);
  EXPECT_NEAR(AgcProfile_DbToGain(-2.0f), 1.259f, 1e-3);
  EXPECT_NEAR(AgcProfile_DbToGain(0.0f), 1.0f, 1e-6);
  EXPECT_NEAR(AgcProfile_DbToGain(-1.0f), 17.78f, 0.01);
}

// Feature flags and gain ranges by preset and by the two deciding
// parameters (0 and 3); the attenuating range and the auxiliary range are
// set whatever the preset.
TEST(AgcProfileTest, PresetTable) {
  struct Case {
    int32_t preset;
    float p0, p3;
    uint16_t flags;
    bool attenuating;
  } cases[] = {
      {-30, -1, 1, 15, false}, {-30, 0, -1, 88, true}, {-30, -1, -1, 72, false},
      {-20, -1, 1, 15, false}, {-20, 0, -1, 89, true}, {-20, -1, -1, 8, false},
      {-5, 0, 1, 0x20, false}, {-1, -1, -1, 48, true}, {10, -1, 1, 15, false},
      {10, 0, -1, 13, false},  {10, -1, -1, 8, false}, {0, 0, 1, 0, false},
      {7, -1, -1, 0, false},
  };
  for (const Case& c : cases) {
    AgcGainProfile p{};
    const float params[4] = {c.p0, -1, -1, c.p3};
    ASSERT_EQ(AgcProfile_Set(&p, c.preset, params, 30.0f, 0.0f), 0);
    EXPECT_EQ(p.flags, c.flags) << c.preset << " " << c.p0 << " " << c.p3;
    EXPECT_FLOAT_EQ(p.minGain, c.attenuating ? 0.013f : 1.0f) << c.preset;
    EXPECT_NEAR(p.maxGain, c.attenuating ? 1.0f : 31.6228f, 1e-4) << c.preset;
    EXPECT_FLOAT_EQ(p.flag8MinGain, 0.013f);
    EXPECT_FLOAT_EQ(p.flag8MaxGain, 1.0f);
    EXPECT_EQ(p.auxMinDb, 0.0f);
    EXPECT_EQ(p.auxMaxDb, 30.0f);
    EXPECT_EQ(p.auxStartDb, 10.0f);
  }
  AgcGainProfile p{};
  ASSERT_EQ(AgcProfile_Set(&p, -30, nullptr, 30.0f, 0.0f), 0);
  EXPECT_EQ(p.flags, 72) << "missing parameters count as -1";
}

// 1.0 without the laws or for a step factor of exactly 1.0; otherwise at
// least 1.0, a raise lengthened by at most r (0.5 narrow, 1.0 wide) of
// itself in dB and nothing once 36 dB of gain are used, a lowering
// shortened by at most half.
TEST(AgcProfileTest, StepFactorBounds) {
  AgcGainProfile clamp_only{};
  ASSERT_EQ(AgcProfile_Set(&clamp_only, -5, nullptr, 30.0f, 0.0f), 0);
  AgcGainProfile laws{};
  const float params[4] = {-1, -1, -1, 1};
  ASSERT_EQ(AgcProfile_Set(&laws, 10, params, 30.0f, 0.0f), 0);  // 15
  for (float f : {0.5f, 0.9f, 1.0f, 1.2f, 2.0f}) {
    EXPECT_EQ(AgcProfile_BoostFactorNarrow(&clamp_only, 1.0f, 2.0f, f), 1.0f) << f;
    EXPECT_EQ(AgcProfile_BoostFactorWide(&clamp_only, 1.0f, 2.0f, f), 1.0f) << f;
  }
  EXPECT_EQ(AgcProfile_BoostFactorNarrow(&laws, 1.0f, 2.0f, 1.0f), 1.0f);
  EXPECT_EQ(AgcProfile_BoostFactorWide(&laws, 3.0f, 2.0f, 1.0f), 1.0f);
  const float raise = std::pow(10.0f, 1.6f / 20.0f);
  const float lower = std::pow(10.0f, -3.5f / 20.0f);
  for (float gain : {1.0f, 2.0f, 8.0f}) {
    for (float aux : {1.0f, 3.16f}) {
      const float n = AgcProfile_BoostFactorNarrow(&laws, aux, gain, raise);
      const float w = AgcProfile_BoostFactorWide(&laws, aux, gain, raise);
      EXPECT_GT(n, 1.0f) << gain << " " << aux;
      EXPECT_LE(20 * std::log10(n), 0.5f * 1.6f + 1e-4f);
      EXPECT_GT(w, n) << "wide rates lengthen more";
      EXPECT_LE(20 * std::log10(w), 1.6f + 1e-4f);
      const float l = AgcProfile_BoostFactorNarrow(&laws, aux, gain, lower);
      EXPECT_GT(l, 1.0f);
      EXPECT_LT(lower * l, 1.0f) << "a lowering stays a lowering";
      EXPECT_LE(20 * std::log10(lower * l), -3.5f / 2 + 1e-4f);
    }
  }
  // Less headroom, less lengthening; none at 36 dB.
  EXPECT_GT(AgcProfile_BoostFactorNarrow(&laws, 1.0f, 1.0f, raise),
            AgcProfile_BoostFactorNarrow(&laws, 1.0f, 10.0f, raise));
  EXPECT_EQ(AgcProfile_BoostFactorNarrow(&laws, 2.0f, 31.6228f, raise), 1.0f);
  EXPECT_EQ(AgcProfile_BoostFactorWide(&laws, 2.0f, 31.6228f, lower), 1.0f);
}

// The auxiliary counters: speech that is too quiet raises by 4 x 0.33 dB
// once 400 ms have been counted, too loud lowers by 5 x 0.33 dB after
// 240 ms; inside the 6 dB window, for non-speech and below -65 dB nothing
// moves. Without flags 2, 4 and 0x10 both flags are cleared and the step
// is 0.
TEST(AgcProfileTest, AuxiliaryStepCounters) {
  AgcGainProfile none{};
  ASSERT_EQ(AgcProfile_Set(&none, -5, nullptr, 30.0f, 0.0f), 0);
  AgcProfile_Reset(&none);
  int32_t up = 7, down = 7;
  for (int k = 0; k < 50; ++k) ASSERT_EQ(AgcProfile_Step(&none, 1, &up, &down, -50.0f, -18.0f), 0.0f);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);

  AgcGainProfile p{};
  ASSERT_EQ(AgcProfile_Set(&p, -1, nullptr, 30.0f, 0.0f), 0);  // 48: 0x20 | 0x10
  AgcProfile_Reset(&p);
  auto frames_until_step = [&](int32_t request, float level, float* step) {
    for (int k = 1; k <= 100; ++k) {
      *step = AgcProfile_Step(&p, request, &up, &down, level, -18.0f);
      if (*step != 0.0f) return k;
    }
    return 0;
  };
  float step = 0.0f;
  EXPECT_EQ(frames_until_step(1, -40.0f, &step), 21);
  EXPECT_NEAR(step, 1.32f, 1e-5);
  EXPECT_EQ(up, 1);
  EXPECT_EQ(down, 0);
  EXPECT_EQ(frames_until_step(1, -10.0f, &step), 13);
  EXPECT_NEAR(step, -1.65f, 1e-5);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 1);
  for (float level : {-20.0f, -23.9f, -70.0f}) EXPECT_EQ(frames_until_step(1, level, &step), 0) << level;
  EXPECT_EQ(frames_until_step(0, -40.0f, &step), 0);
  // A too-loud stretch interrupted by non-speech starts counting again.
  for (int k = 0; k < 10; ++k) AgcProfile_Step(&p, 1, &up, &down, -10.0f, -18.0f);
  for (int k = 0; k < 10; ++k) AgcProfile_Step(&p, 0, &up, &down, -10.0f, -18.0f);
  EXPECT_EQ(frames_until_step(1, -10.0f, &step), 13);
}

TEST(AgcProfileTest, TuningBySpeechShare) {
  struct Case {
    float ratio;
    int32_t raise, lower;
    float step;
  } cases[] = {{1.0f, 400, 240, 0.33f},  {0.6f, 400, 240, 0.33f}, {0.59f, 600, 240, 0.25f},
               {0.3f, 600, 240, 0.25f},  {0.29f, 1000, 160, 0.2f}, {0.0f, 1000, 160, 0.2f}};
  AgcGainProfile p{};
  ASSERT_EQ(AgcProfile_Set(&p, -1, nullptr, 30.0f, 0.0f), 0);
  for (const Case& c : cases) {
    AgcProfile_TuneByRatio(&p, c.ratio);
    EXPECT_EQ(p.tuning.raiseDelayMs, c.raise) << c.ratio;
    EXPECT_EQ(p.tuning.lowerDelayMs, c.lower) << c.ratio;
    EXPECT_FLOAT_EQ(p.tuning.stepDb, c.step) << c.ratio;
  }
}

// The attenuating gain: loud frames pull it down by at most 0.12 a frame to
// the gain that holds their peaks at -6 dBFS (capped at 0.82 in the loudest
// band); pauses move it by at most 0.06 and hold it near the lowest gain
// accepted; ordinary speech levels let it return to 0.95 and then 1.0; it
// never leaves [0.013, 1.0].
TEST(AgcProfileTest, AttenuatingGainLimitsAndCaps) {
  AgcGainProfile p{};
  const float params[4] = {-1, -1, -1, -1};
  ASSERT_EQ(AgcProfile_Set(&p, 10, params, 30.0f, 0.0f), 0);  // 8
  AgcProfile_Reset(&p);
  float last = p.flag8Gain;
  auto run = [&](int frames, float mean, float max, float limit) {
    for (int k = 0; k < frames; ++k) {
      const float g = AgcProfile_BandGain(&p, mean, max);
      EXPECT_LE(std::fabs(g - last), limit + 1e-6f) << mean << " " << k;
      EXPECT_GE(g, 0.013f);
      EXPECT_LE(g, 1.0f);
      last = g;
    }
  };
  run(40, -10.0f, -2.0f, 0.12f);
  EXPECT_NEAR(last, std::pow(10.0f, -4.0f / 20.0f), 1e-3);
  run(40, -14.0f, -10.0f, 0.12f);
  EXPECT_NEAR(last, 0.82f, 1e-3) << "the cap of the loudest band";
  // The floor remembers the lowest gain (0.63), recovering by 0.001 a frame.
  const float floor = p.flag8Floor;
  EXPECT_GE(floor, std::pow(10.0f, -4.0f / 20.0f) - 1e-4f);
  EXPECT_LE(floor, std::pow(10.0f, -4.0f / 20.0f) + 40 * 0.001f + 1e-4f);
  run(100, -70.0f, -60.0f, 0.06f);
  EXPECT_GE(last, floor - 1e-4f);
  EXPECT_LE(last, floor + 100 * 0.001f + 1e-4f) << "pauses keep the attenuation";
  run(60, -30.0f, -22.0f, 0.12f);
  EXPECT_NEAR(last, 0.95f, 1e-3);
  run(30, -45.0f, -35.0f, 0.12f);
  EXPECT_NEAR(last, 1.0f, 1e-6);
  run(60, -10.0f, 60.0f, 0.12f);
  EXPECT_NEAR(last, 0.013f, 1e-6) << "held at the bottom of its range";
}

// What is reported with each combination of flags; without 0x20 and 4 the
// clamped main gain is still reported, so the gain applied is never left
// at zero.
TEST(AgcProfileTest, OutputGainByFlags) {
  struct Case {
    int32_t preset;
    float p0, p3;
    float aux_db;
    int32_t gain_q;
    int32_t flag8_q;
  } cases[] = {
      {-5, -1, -1, 6.0f, 131070, -7},                                                      // 0x20
      {-1, -1, -1, 6.0f, static_cast<int32_t>(65535.0f * 0.5f * 1.9952623f), -7},          // 0x30, range 0.013..1
      {10, 0, -1, 6.0f, 4321, 65535},                                                      // 13: 4 | 8 | 1
      {-20, -1, -1, 6.0f, 131070, 65535},                                                  // 8
      {0, -1, -1, 6.0f, 131070, -7},                                                       // none
  };
  for (const Case& c : cases) {
    AgcGainProfile p{};
    const float params[4] = {c.p0, -1, -1, c.p3};
    ASSERT_EQ(AgcProfile_Set(&p, c.preset, params, 30.0f, 0.0f), 0);
    AgcProfile_Reset(&p);
    p.auxGainDb = c.aux_db;
    float gain = c.preset == -1 ? 0.5f : 2.0f;
    int32_t q = -7, q8 = -7;
    AgcProfile_OutputGain(&p, &q, &q8, 4321, &gain);
    EXPECT_NEAR(q, c.gain_q, 1) << c.preset;
    EXPECT_EQ(q8, c.flag8_q) << c.preset;
    float far = 1e30f;
    AgcProfile_OutputGain(&p, &q, &q8, 4321, &far);
    EXPECT_EQ(far, p.maxGain) << "the main gain stays in range when not reported " << c.preset;
  }
}

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};

// Preset -1 through the whole gain control: the main gain attenuates only,
// the auxiliary gain starts at 10 dB and follows the speech level, so the
// applied gain never leaves [0.013, 31.6228]; quiet speech is raised over
// time, loud speech brings the applied gain down to at most unity.
TEST(AgcProfileTest, AuxiliaryGainThroughTheGainControl) {
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
  Agc_Init(raw);
  ASSERT_EQ(Agc_Config(raw, 16000, 1, 0, 1, 30.0f, 10.0f), 0);
  raw->presetId = -1;
  AgcCore_Config(raw);
  ASSERT_EQ(raw->core.profile.flags, 48);
  auto speech = [](int k, double amplitude) {
    std::vector<int16_t> f(320);
    for (int32_t i = 0; i < 320; ++i) {
      const double t = (k * 320 + i) / 16000.0;
      const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
      f[i] = static_cast<int16_t>(amplitude * env * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t)));
    }
    return f;
  };
  std::vector<float> applied;
  for (int k = 0; k < 500; ++k) {
    std::vector<int16_t> f = speech(k, 300.0);
    ASSERT_EQ(Agc_Process(raw, f.data(), 320, f.data()), 0);
    applied.push_back(raw->limiter.gain[0]);
  }
  EXPECT_NEAR(applied[0], 3.16227f, 1e-4) << "unity main gain times the 10 dB start";
  for (float g : applied) {
    ASSERT_GE(g, 0.013f);
    ASSERT_LE(g, 31.6228f);
  }
  EXPECT_GT(applied.back(), applied[0] * 1.5f) << "quiet speech is raised";
  EXPECT_LE(raw->core.gain, 1.0f);
  for (int k = 500; k < 1500; ++k) {
    std::vector<int16_t> f = speech(k, 16000.0);
    ASSERT_EQ(Agc_Process(raw, f.data(), 320, f.data()), 0);
    ASSERT_LE(raw->limiter.gain[0], 31.6228f);
  }
  EXPECT_LE(raw->limiter.gain[0], 1.0f) << "loud speech: auxiliary gain back to 0 dB";
  EXPECT_EQ(raw->core.profile.auxGainDb, 0.0f);
}

// Preset 10 with parameter 0 set (flags 13): the applied gain is the
// auxiliary gain alone and the attenuating gain is reported beside it.
TEST(AgcProfileTest, AuxiliaryOnlyWithAttenuatingReport) {
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
  Agc_Init(raw);
  ASSERT_EQ(Agc_Config(raw, 16000, 1, 0, 1, 30.0f, 10.0f), 0);
  raw->presetId = 10;
  raw->overrides[0] = 0.0f;
  AgcCore_Config(raw);
  ASSERT_EQ(raw->core.profile.flags, 13);
  std::vector<int16_t> loud(320);
  for (int32_t i = 0; i < 320; ++i) loud[i] = static_cast<int16_t>(20000 * std::sin(0.1 * i));
  AgcFrameInfo info{};
  info.inputLevelDb = -90.0f;
  info.externalLevelDb = 12345.0f;
  float last8 = 1.0f;
  for (int k = 0; k < 60; ++k) {
    AgcFrameResult result{};
    std::vector<int16_t> out(320);
    AgcCore_Process(raw, loud.data(), 320, out.data(), &info, &result);
    const float aux = std::pow(10.0f, raw->core.profile.auxGainDb / 20.0f);
    EXPECT_EQ(result.gainQ, static_cast<int32_t>(aux * 65535.0f)) << k;
    const float g8 = result.flag8GainQ / 65535.0f;
    EXPECT_LE(std::fabs(g8 - last8), 0.12f + 1e-4f) << k;
    last8 = g8;
  }
  EXPECT_LT(last8, 0.82f + 1e-4f);
}

}  // namespace
}  // namespace zomirel
