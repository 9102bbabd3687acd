#include "modules/libAecmaec/AgcShaping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"

namespace zomirel {
namespace agc_shaping_test {

std::unique_ptr<AgcShaping> Make(int32_t channels, int32_t rate) {
  auto s = std::make_unique<AgcShaping>();
  *s = AgcShaping{};
  AgcCore_ResetShaping(s.get());
  s->channels = channels;
  s->sampleRate = rate;
  AgcCore_ConfigShaping(s.get());
  return s;
}

// Background noise: white Gaussian of the given RMS, optionally through a
// one-pole low-pass (coefficient pole), one value per frame duplicated
// across channels.
struct Background {
  std::mt19937 rng{7};
  float rms;
  float pole;
  float state = 0.0f;
  std::vector<int16_t> Frame(int32_t frames, int32_t channels) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    const float norm = std::sqrt(1.0f - pole * pole);
    std::vector<int16_t> f(frames * channels);
    for (int32_t i = 0; i < frames; ++i) {
      state = pole * state + norm * n(rng);
      const float v = std::clamp(state * rms, -32768.0f, 32767.0f);
      for (int32_t c = 0; c < channels; ++c) f[i * channels + c] = static_cast<int16_t>(v);
    }
    return f;
  }
};

double Rms(const std::vector<int16_t>& x) {
  double e = 0.0;
  for (int16_t v : x) e += static_cast<double>(v) * v;
  return std::sqrt(e / x.size());
}

// Share of the energy in the first difference: near 2 for white noise,
// small for low-passed noise.
double DiffRatio(const std::vector<int16_t>& x) {
  double e = 0.0, d = 0.0;
  for (size_t i = 1; i < x.size(); ++i) {
    e += static_cast<double>(x[i]) * x[i];
    const double dv = static_cast<double>(x[i]) - x[i - 1];
    d += dv * dv;
  }
  return d / e;
}

std::vector<int16_t> Shape(AgcShaping* s, const std::vector<int16_t>& in, int32_t update) {
  std::vector<int16_t> out(in.size(), 0x5555);
  AgcCore_ShapeOutput(s, in.data(), static_cast<int32_t>(in.size()), out.data(), update);
  return out;
}

// Without update every frame passes as it came; frames near the tracked
// floor are stored (stereo pairs as one value), louder ones are not.
TEST(AgcShapingTest, QuietFramesPassAndAreStored) {
  auto s = Make(1, 16000);
  EXPECT_NEAR(s->comfortScale, 3276.8f, 0.01f);
  Background bg{.rms = 100.0f, .pole = 0.0f};
  for (int k = 0; k < 30; ++k) {
    const std::vector<int16_t> in = bg.Frame(320, 1);
    EXPECT_EQ(Shape(s.get(), in, 0), in) << k;
  }
  EXPECT_GE(s->historyCount, 25 * 320) << "a steady background counts as quiet";
  EXPECT_EQ(s->historyCount % 320, 0);
  const int32_t stored = s->historyCount;
  std::vector<int16_t> loud(320);
  for (int32_t i = 0; i < 320; ++i) loud[i] = static_cast<int16_t>(i % 2 == 0 ? 20000 : -20000);
  EXPECT_EQ(Shape(s.get(), loud, 0), loud);
  EXPECT_EQ(s->historyCount, stored);

  std::vector<int16_t> same = bg.Frame(320, 1);
  const std::vector<int16_t> copy = same;
  AgcCore_ShapeOutput(s.get(), same.data(), 320, same.data(), 0);
  EXPECT_EQ(same, copy);

  auto stereo = Make(2, 48000);
  for (int k = 0; k < 5; ++k) Shape(stereo.get(), bg.Frame(960, 2), 0);
  EXPECT_EQ(stereo->historyCount % 960, 0);
  EXPECT_GE(stereo->historyCount, 960);
  // The ring keeps the newest 105,600 values.
  for (int k = 0; k < 120; ++k) Shape(stereo.get(), bg.Frame(960, 2), 0);
  EXPECT_EQ(stereo->historyCount, kAgcShapingHistory);
}

// The comfort noise has the level and the spectral tilt of the stored
// background (low-passed or white), not of the frame it replaces.
TEST(AgcShapingTest, ComfortNoiseFollowsTheStoredBackground) {
  struct Case {
    float rms;
    float pole;
  } cases[] = {{60.0f, 0.9f}, {300.0f, 0.0f}, {1000.0f, 0.6f}};
  for (const Case& c : cases) {
    auto s = Make(1, 16000);
    Background bg{.rms = c.rms, .pole = c.pole};
    std::vector<int16_t> all;
    for (int k = 0; k < 100; ++k) {
      const std::vector<int16_t> f = bg.Frame(320, 1);
      Shape(s.get(), f, 0);
      all.insert(all.end(), f.begin(), f.end());
    }
    ASSERT_GT(s->historyCount, 15000) << c.rms;
    std::vector<int16_t> noise;
    const std::vector<int16_t> speech(320, 12000);
    for (int k = 0; k < 50; ++k) {
      const std::vector<int16_t> out = Shape(s.get(), speech, 1);
      noise.insert(noise.end(), out.begin(), out.end());
    }
    const double level_db = 20.0 * std::log10(Rms(noise) / Rms(all));
    EXPECT_NEAR(level_db, 0.0, 1.5) << c.rms << " " << c.pole;
    EXPECT_NEAR(DiffRatio(noise) / DiffRatio(all), 1.0, 0.2) << c.rms << " " << c.pole;
  }
}

// Silence in, silence out; so is a history with nothing in it. A loud
// steady background gives comfort noise no louder than -20 dBFS.
TEST(AgcShapingTest, SilentOrMissingHistoryGivesSilenceAndLevelIsCapped) {
  const std::vector<int16_t> speech(320, 9000);
  auto empty = Make(1, 16000);
  EXPECT_EQ(Shape(empty.get(), speech, 1), std::vector<int16_t>(320, 0));
  auto zeros = Make(1, 16000);
  for (int k = 0; k < 40; ++k) Shape(zeros.get(), std::vector<int16_t>(320, 0), 0);
  ASSERT_GT(zeros->historyCount, 0);
  EXPECT_EQ(Shape(zeros.get(), speech, 1), std::vector<int16_t>(320, 0));

  auto loud = Make(1, 16000);
  Background bg{.rms = 10000.0f, .pole = 0.0f};
  for (int k = 0; k < 60; ++k) Shape(loud.get(), bg.Frame(320, 1), 0);
  ASSERT_GT(loud->historyCount, 0);
  std::vector<int16_t> noise;
  for (int k = 0; k < 30; ++k) {
    const std::vector<int16_t> out = Shape(loud.get(), speech, 1);
    noise.insert(noise.end(), out.begin(), out.end());
  }
  EXPECT_LT(Rms(noise), 3276.8 * 1.12);
  EXPECT_GT(Rms(noise), 3276.8 / 1.12);
}

// Once derived, the filter stays until new background is stored; stereo
// frames carry the same noise in both channels.
TEST(AgcShapingTest, FilterIsReusedUntilNewNoiseAndStereoMatches) {
  auto s = Make(2, 48000);
  Background bg{.rms = 200.0f, .pole = 0.5f};
  for (int k = 0; k < 40; ++k) Shape(s.get(), bg.Frame(960, 2), 0);
  ASSERT_GT(s->historyCount, 0);
  const std::vector<int16_t> speech(1920, 5000);
  const std::vector<int16_t> first = Shape(s.get(), speech, 1);
  for (size_t i = 0; i < first.size(); i += 2) ASSERT_EQ(first[i], first[i + 1]) << i;
  const std::vector<int16_t> odd(961, 5000);
  EXPECT_EQ(Shape(s.get(), odd, 1)[960], 0) << "half a pair gets silence, not what the buffer held";
  EXPECT_GT(Rms(first), 50.0);
  std::vector<float> lpc(s->lpc, s->lpc + kAgcShapingOrder + 1);
  Shape(s.get(), speech, 1);
  EXPECT_EQ(std::vector<float>(s->lpc, s->lpc + kAgcShapingOrder + 1), lpc);
  Background other{.rms = 200.0f, .pole = -0.5f};
  for (int k = 0; k < 40; ++k) Shape(s.get(), other.Frame(960, 2), 0);
  Shape(s.get(), speech, 1);
  EXPECT_NE(std::vector<float>(s->lpc, s->lpc + kAgcShapingOrder + 1), lpc);
}

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};

// Through the core with mode bits 0x01|0x800: the hold starts at four and
// counts down on every frame that is not loud speech, so the first three
// background frames pass and are kept and the next ones are comfort noise
// at the background's level; speech (loud, called speech by the voice
// decision) passes and re-arms the hold.
TEST(AgcShapingTest, CoreReplacesQuietFramesAfterFourWithComfortNoise) {
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
  Agc_Init(raw);
  ASSERT_EQ(Agc_Config(raw, 16000, 1, 0x801, 1, 30.0f, 10.0f), 0);
  auto run = [&](const std::vector<int16_t>& in) {
    AgcFrameInfo info{};
    info.inputLevelDb = -90.0f;
    info.externalLevelDb = 12345.0f;
    AgcFrameResult result{};
    std::vector<int16_t> out(in.size());
    AgcCore_Process(raw, in.data(), static_cast<int32_t>(in.size()), out.data(), &info, &result);
    return out;
  };
  Background bg{.rms = 80.0f, .pole = 0.7f};
  std::vector<int16_t> background, comfort;
  for (int k = 0; k < 30; ++k) {
    const std::vector<int16_t> f = bg.Frame(320, 1);
    const std::vector<int16_t> out = run(f);
    if (k < 3) {
      EXPECT_EQ(out, f) << k;
      background.insert(background.end(), f.begin(), f.end());
    } else {
      EXPECT_NE(out, f) << k;
      comfort.insert(comfort.end(), out.begin(), out.end());
    }
  }
  EXPECT_EQ(raw->core.shaping.historyCount, 3 * 320);
  EXPECT_NEAR(20.0 * std::log10(Rms(comfort) / Rms(background)), 0.0, 2.0);

  std::vector<int16_t> speech(320);
  for (int32_t i = 0; i < 320; ++i) speech[i] = static_cast<int16_t>(8000.0 * std::sin(0.3 * i));
  for (int k = 0; k < 5; ++k) {
    const std::vector<int16_t> out = run(speech);
    EXPECT_GT(Rms(out), 0.5 * Rms(speech)) << "speech passes " << k;
  }
  EXPECT_EQ(raw->core.gateHoldFrames, 4);
  int passed = 0;
  std::vector<int16_t> later;
  for (int k = 0; k < 30; ++k) {
    const std::vector<int16_t> f = bg.Frame(320, 1);
    const std::vector<int16_t> out = run(f);
    if (out == f) {
      ++passed;
    } else {
      later.insert(later.end(), out.begin(), out.end());
    }
  }
  EXPECT_GE(passed, 3);
  EXPECT_LE(passed, 3 + 8) << "three frames once the meter has fallen below -30 dB";
  EXPECT_NEAR(20.0 * std::log10(Rms(later) / Rms(background)), 0.0, 2.0);
}

}  // namespace
}  // namespace zomirel
