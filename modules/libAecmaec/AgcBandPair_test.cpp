#include "modules/libAecmaec/AgcBandPair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel {
namespace agc_band_pair_test {

struct Pair {
  IirFilter low{};
  IirFilter high{};
};

std::unique_ptr<Pair> MakePair(int32_t rate, int32_t channels) {
  auto p = std::make_unique<Pair>();
  EXPECT_EQ(AgcBandPair_Configure(&p->low, &p->high, rate, channels), 0) << rate;
  return p;
}

// Runs n samples through the pair in 10 ms blocks.
std::vector<float> Filter(Pair* p, const std::vector<float>& in, int32_t rate) {
  std::vector<float> out;
  const size_t block = static_cast<size_t>(rate / 100);
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(std::lround(in[at + i]));
    IirFilter_Process(&p->low, pcm.data(), static_cast<int32_t>(n), pcm.data());
    IirFilter_Process(&p->high, pcm.data(), static_cast<int32_t>(n), pcm.data());
    for (int16_t v : pcm) out.push_back(v);
  }
  return out;
}

// Steady-state gain in dB of a tone after a second of settling.
double GainDb(int32_t rate, double hz) {
  auto p = MakePair(rate, 1);
  const std::vector<float> in = test::SineF(hz, rate, static_cast<size_t>(rate) * 3 / 2, 10000.0);
  const std::vector<float> out = Filter(p.get(), in, rate);
  return test::PowerDb(out, rate, out.size()) - test::PowerDb(in, rate, in.size());
}

// Pass band flat, an octave below the low corner and near half the rate
// well down, at every rate with a table.
TEST(AgcBandPairTest, ResponseBoundsPerRate) {
  for (int32_t rate : {8000, 16000, 24000, 32000, 44100, 48000}) {
    EXPECT_NEAR(GainDb(rate, 1000.0), 0.0, 0.2) << rate;
    EXPECT_NEAR(GainDb(rate, 300.0), 0.0, 0.2) << rate;
    EXPECT_NEAR(GainDb(rate, 0.3 * rate), 0.0, 0.5) << rate;
    EXPECT_LT(GainDb(rate, 40.0), -40.0) << rate;
    EXPECT_LT(GainDb(rate, 0.49 * rate), -30.0) << rate;
    // Corners: -3 dB at 80 Hz (73.5 Hz at 44.1 kHz) and at 0.45 of the design rate.
    const double low = rate == 44100 ? 73.5 : 80.0;
    EXPECT_NEAR(GainDb(rate, low), -3.0, 0.3) << rate;
  }
}

// 44.1 and 48 kHz share one pair; other rates have none and leave the
// filters as they were.
TEST(AgcBandPairTest, SharedAndMissingTables) {
  struct Case {
    int32_t rate;
    int32_t table;
  } cases[] = {{8000, 8000},   {16000, 16000}, {24000, 24000}, {32000, 32000},
               {44100, 48000}, {48000, 48000}, {22050, 0},     {11025, 0}, {96000, 0}};
  for (const Case& c : cases) EXPECT_EQ(AgcBandPair_TableRate(c.rate), c.table) << c.rate;
  auto a = MakePair(44100, 1);
  auto b = MakePair(48000, 1);
  EXPECT_EQ(std::vector<float>(a->low.b, a->low.b + 12), std::vector<float>(b->low.b, b->low.b + 12));
  EXPECT_EQ(std::vector<float>(a->high.a, a->high.a + 12), std::vector<float>(b->high.a, b->high.a + 12));
  Pair none{};
  none.low.channels = 7;
  EXPECT_EQ(AgcBandPair_Configure(&none.low, &none.high, 22050, 1), -1);
  EXPECT_EQ(none.low.channels, 7);
}

// Timings: a 1 kHz tone that starts abruptly is within 1 dB of its level
// after 30 ms, and a step of DC has fallen below 1 % after 80 ms.
TEST(AgcBandPairTest, SettlingTimes) {
  for (int32_t rate : {16000, 48000}) {
    auto p = MakePair(rate, 1);
    const std::vector<float> in = test::SineF(1000.0, rate, static_cast<size_t>(rate) / 5, 10000.0);
    const std::vector<float> out = Filter(p.get(), in, rate);
    const size_t ms = static_cast<size_t>(rate / 1000);
    for (size_t t = 30; t < 190; t += 10) {
      EXPECT_NEAR(test::PowerDb(out, t * ms, (t + 10) * ms), test::PowerDb(in, t * ms, (t + 10) * ms), 1.0) << rate << " " << t;
    }
    auto q = MakePair(rate, 1);
    const std::vector<float> step(static_cast<size_t>(rate) / 5, 10000.0f);
    const std::vector<float> dc = Filter(q.get(), step, rate);
    for (size_t i = 80 * ms; i < dc.size(); ++i) ASSERT_LT(std::fabs(dc[i]), 100.0f) << rate << " " << i;
  }
}

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};

// Through the core's output stage: with bit 0x02 a 40 Hz hum under a quiet
// 1 kHz tone leaves the output at 16 and 48 kHz, in mono and stereo;
// at 8 kHz and at rates without a table the frame reaches the curve as
// without the bit.
TEST(AgcBandPairTest, CoreOutputStage) {
  auto run = [](int32_t rate, int32_t channels, int32_t mode) {
    AgcInst* raw = nullptr;
    EXPECT_EQ(Agc_Create(&raw), 0);
    std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
    Agc_Init(raw);
    EXPECT_EQ(Agc_Config(raw, rate, channels, mode, 0, 30.0f, 10.0f), 0);
    const int32_t frames = rate / 50;
    std::vector<float> out_all;
    std::vector<float> in_all;
    for (int k = 0; k < 25; ++k) {
      std::vector<int16_t> in(frames * channels);
      for (int32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(k * frames + i) / rate;
        const double v = 3000.0 * std::sin(2 * M_PI * 40.0 * t) + 300.0 * std::sin(2 * M_PI * 1000.0 * t);
        for (int32_t c = 0; c < channels; ++c) in[i * channels + c] = static_cast<int16_t>(v);
      }
      AgcFrameInfo info{};
      info.inputLevelDb = -90.0f;
      info.externalLevelDb = 12345.0f;
      AgcFrameResult result{};
      std::vector<int16_t> out(in.size());
      AgcCore_Process(raw, in.data(), static_cast<int32_t>(in.size()), out.data(), &info, &result);
      for (int32_t i = 0; i < frames; ++i) {
        out_all.push_back(out[i * channels + channels - 1]);
        in_all.push_back(in[i * channels]);
      }
    }
    return std::make_pair(in_all, out_all);
  };
  for (int32_t rate : {16000, 48000}) {
    for (int32_t channels : {1, 2}) {
      const auto [in, out] = run(rate, channels, 0x03);
      const size_t from = out.size() / 2;
      // What is left is the 1 kHz tone: 300 amplitude, about 20 dB under the hum.
      EXPECT_NEAR(test::PowerDb(out, from, out.size()), 20.0 * std::log10(300.0 / std::sqrt(2.0)), 1.0)
          << rate << " " << channels;
      EXPECT_GT(test::PowerDb(in, from, in.size()), test::PowerDb(out, from, out.size()) + 15.0);
    }
  }
  for (int32_t rate : {8000, 22050}) {
    EXPECT_EQ(run(rate, 1, 0x03).second, run(rate, 1, 0x01).second) << rate;
  }
}

// A stereo block of odd length through the band pair and the output curve
// (which work on whole pairs): every output sample is written, whatever the
// output buffer held before.
TEST(AgcBandPairTest, OddStereoBlockIsWrittenWhole) {
  std::vector<int16_t> outs[2];
  for (int pass = 0; pass < 2; ++pass) {
    AgcInst* raw = nullptr;
    ASSERT_EQ(Agc_Create(&raw), 0);
    std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
    Agc_Init(raw);
    ASSERT_EQ(Agc_Config(raw, 16000, 2, 0x03, 0, 30.0f, 10.0f), 0);
    std::vector<int16_t> in(641);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(2000 * std::sin(0.2 * i));
    AgcFrameInfo info{};
    info.inputLevelDb = -90.0f;
    info.externalLevelDb = 12345.0f;
    AgcFrameResult result{};
    outs[pass].assign(in.size(), pass == 0 ? 0x5555 : 0x1111);
    AgcCore_Process(raw, in.data(), 641, outs[pass].data(), &info, &result);
  }
  EXPECT_EQ(outs[0], outs[1]);
}

}  // namespace
}  // namespace zomirel
