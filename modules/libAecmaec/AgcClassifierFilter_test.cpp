#include "modules/libAecmaec/AgcClassifierFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "modules/libAecmaec/AgcInst.h"
#include "tests/support/AudioTestSignal.h"
#include "modules/libAecmaec/WeightingFilter.h"

namespace zomirel {
namespace agc_classifier_filter_test {

constexpr int32_t kRates[] = {8000, 16000, 24000, 32000, 44100, 48000};

std::unique_ptr<IirFilter> MakeFilter(int32_t rate, int32_t channels) {
  auto f = std::make_unique<IirFilter>();
  EXPECT_EQ(AgcClassifierFilter_Configure(f.get(), rate, channels), 0) << rate;
  return f;
}

// Gain in dB of the configured cascade at `hz`, from its coefficients.
double ResponseDb(const IirFilter& f, int32_t rate, double hz) {
  double db = 0.0;
  for (int32_t k = 0; k < f.sections; ++k) {
    db += Filter_ResponseDbF(f.b + 3 * k, f.a + 3 * k, 3, 3, static_cast<float>(hz / rate));
  }
  return db;
}

// Runs a mono signal through the filter in 10 ms blocks, as 16-bit PCM.
std::vector<float> Filter(IirFilter* f, const std::vector<float>& in, int32_t rate) {
  std::vector<float> out;
  const size_t block = static_cast<size_t>(rate / 100);
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(std::lround(in[at + i]));
    EXPECT_EQ(IirFilter_Process(f, pcm.data(), static_cast<int32_t>(n), pcm.data()), 0);
    for (int16_t v : pcm) out.push_back(v);
  }
  return out;
}

// Steady-state gain of a tone through the 16-bit path after a second.
double MeasuredGainDb(int32_t rate, double hz) {
  auto f = MakeFilter(rate, 1);
  const std::vector<float> in = test::SineF(hz, rate, static_cast<size_t>(rate) * 3 / 2, 10000.0);
  const std::vector<float> out = Filter(f.get(), in, rate);
  return test::PowerDb(out, rate, out.size()) - test::PowerDb(in, rate, in.size());
}

// From the pass-band edge up flat within the ripple and never above unit
// gain (so full-scale voice cannot clip in 16 bits), hum and rumble below
// it rejected, at every rate with a table; the tone measurements through
// the 16-bit path agree with the coefficients.
TEST(AgcClassifierFilterTest, ResponseBoundsPerRate) {
  struct Band {
    double hz;
    double low;
    double high;
  } bands[] = {
      {25.0, -200.0, -80.0},  // rumble
      {50.0, -200.0, -52.0},  // mains hum
      {60.0, -200.0, -41.0},
      {80.0, -200.0, -20.0},
      {100.0, -0.52, 0.0},    // pass-band edge
      {108.0, -0.52, 0.0},    // lowest fundamental the search accepts (lag 74)
      {222.0, -0.52, 0.0},    // highest (lag 36)
  };
  for (int32_t rate : kRates) {
    auto f = MakeFilter(rate, 1);
    EXPECT_EQ(f->sections, 3);
    for (const Band& b : bands) {
      const double db = ResponseDb(*f, rate, b.hz);
      EXPECT_GE(db, b.low) << rate << " " << b.hz;
      EXPECT_LE(db, b.high) << rate << " " << b.hz;
    }
    double top = -100.0;
    for (double hz = 100.0; hz < 0.5 * rate; hz *= 1.01) {
      const double db = ResponseDb(*f, rate, hz);
      ASSERT_GE(db, -0.52) << rate << " " << hz;
      top = std::max(top, db);
    }
    EXPECT_LE(top, 0.01) << rate;
    EXPECT_GE(top, -0.05) << rate;  // the ripple peaks reach unit gain
    for (double hz : {60.0, 150.0, 1000.0}) {
      const double expected = ResponseDb(*f, rate, hz);
      EXPECT_NEAR(MeasuredGainDb(rate, hz), expected, expected < -10.0 ? 2.0 : 0.1) << rate << " " << hz;
    }
  }
}

// Each rate has its own design (44.1 kHz is not the 48 kHz table); other
// rates and channel counts are refused and leave the filter as it was.
TEST(AgcClassifierFilterTest, TablesPerRateAndRefusals) {
  auto a = MakeFilter(44100, 1);
  auto b = MakeFilter(48000, 2);
  EXPECT_EQ(b->channels, 2);
  EXPECT_NE(a->a[1], b->a[1]);
  EXPECT_NEAR(ResponseDb(*a, 44100, 100.0), -0.5, 0.01);
  EXPECT_NEAR(ResponseDb(*b, 48000, 100.0), -0.5, 0.01);
  for (int32_t rate : {0, -8000, 11025, 22050, 96000}) {
    EXPECT_FALSE(AgcClassifierFilter_HasTable(rate)) << rate;
    float num[kAgcClassifierTableSize] = {}, den[kAgcClassifierTableSize] = {};
    EXPECT_FALSE(AgcClassifierFilter_Design(rate, num, den));
    EXPECT_EQ(num[3], 0.0f);
    auto f = std::make_unique<IirFilter>();
    f->channels = 7;
    EXPECT_EQ(AgcClassifierFilter_Configure(f.get(), rate, 1), -1) << rate;
    EXPECT_EQ(f->channels, 7);
    EXPECT_EQ(f->sections, 0);
  }
  auto f = std::make_unique<IirFilter>();
  EXPECT_EQ(AgcClassifierFilter_Configure(f.get(), 16000, 3), -1);
  EXPECT_EQ(f->sections, 0);
}

// Timings: 120 and 200 Hz tones that start abruptly are within 0.5 dB of
// their steady level from 40 ms on, and a DC step has fallen below 1 %
// within 80 ms.
TEST(AgcClassifierFilterTest, SettlingTimes) {
  for (int32_t rate : kRates) {
    const size_t ms = static_cast<size_t>(rate / 1000);
    for (double hz : {120.0, 200.0}) {
      auto f = MakeFilter(rate, 1);
      const double steady = ResponseDb(*f, rate, hz);
      const std::vector<float> in = test::SineF(hz, rate, static_cast<size_t>(rate) / 4, 10000.0);
      const std::vector<float> out = Filter(f.get(), in, rate);
      const size_t period = static_cast<size_t>(rate / hz);
      for (size_t t = 40 * ms; t + period <= out.size(); t += period) {
        ASSERT_NEAR(test::PowerDb(out, t, t + period) - test::PowerDb(in, t, t + period), steady, 0.5)
            << rate << " " << hz << " " << t / ms;
      }
    }
    auto g = MakeFilter(rate, 1);
    const std::vector<float> step(static_cast<size_t>(rate) / 4, 10000.0f);
    const std::vector<float> dc = Filter(g.get(), step, rate);
    for (size_t i = 80 * ms; i < dc.size(); ++i) ASSERT_LT(std::fabs(dc[i]), 100.0f) << rate << " " << i;
  }
}

// Stereo: both channels filtered apart, each as the mono filter does.
TEST(AgcClassifierFilterTest, StereoChannelsAreFilteredApart) {
  const int32_t rate = 16000;
  auto mono_a = MakeFilter(rate, 1);
  auto mono_b = MakeFilter(rate, 1);
  auto stereo = MakeFilter(rate, 2);
  const std::vector<float> a = test::SineF(50.0, rate, 1600, 8000.0);
  const std::vector<float> b = test::SineF(300.0, rate, 1600, 8000.0);
  const std::vector<float> ya = Filter(mono_a.get(), a, rate);
  const std::vector<float> yb = Filter(mono_b.get(), b, rate);
  std::vector<int16_t> pcm(2 * a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    pcm[2 * i] = static_cast<int16_t>(std::lround(a[i]));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(b[i]));
  }
  for (size_t at = 0; at < pcm.size(); at += 320) {
    ASSERT_EQ(IirFilter_Process(stereo.get(), pcm.data() + at, 320, pcm.data() + at), 0);
  }
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(pcm[2 * i], ya[i]) << i;
    ASSERT_EQ(pcm[2 * i + 1], yb[i]) << i;
  }
}

struct AgcDeleter {
  void operator()(AgcInst* inst) const { Agc_Free(inst); }
};

// A band-limited pulse train: equal harmonics of f0 up to 3.4 kHz, peak
// `amplitude` at each pulse.
double Pulses(double f0, double t, double amplitude) {
  const int harmonics = static_cast<int>(3400.0 / f0);
  double v = 0.0;
  for (int k = 1; k <= harmonics; ++k) v += std::cos(2.0 * M_PI * k * f0 * t);
  return amplitude * v / harmonics;
}

// Share of 20 ms frames, after the first five, that the core calls voiced
// (a lag of 36..74 at 8 kHz sets the voiced hold to 180 ms). `signal`
// gives the sample of channel c at time t; `unfiltered` takes the
// classifier filter out, `holds` receives the hold after every frame.
template <typename Signal>
double VoicedShare(int32_t rate, int32_t channels, Signal signal, bool unfiltered = false,
                   std::vector<int32_t>* holds = nullptr) {
  AgcInst* raw = nullptr;
  EXPECT_EQ(Agc_Create(&raw), 0);
  std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
  Agc_Init(raw);
  EXPECT_EQ(Agc_Config(raw, rate, channels, 0, 0, 30.0f, 10.0f), 0);
  if (unfiltered) raw->core.classifierReady = 0;
  const int32_t frames = rate / 50;
  int voiced = 0, counted = 0;
  for (int k = 0; k < 50; ++k) {
    std::vector<int16_t> in(frames * channels);
    for (int32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(k * frames + i) / rate;
      for (int32_t c = 0; c < channels; ++c) {
        in[i * channels + c] = static_cast<int16_t>(std::clamp(signal(c, t), -32768.0, 32767.0));
      }
    }
    AgcFrameInfo info{};
    info.inputLevelDb = -90.0f;
    info.externalLevelDb = 12345.0f;
    AgcFrameResult result{};
    std::vector<int16_t> out(in.size());
    AgcCore_Process(raw, in.data(), static_cast<int32_t>(in.size()), out.data(), &info, &result);
    if (holds != nullptr) holds->push_back(raw->core.voicedHoldMs);
    if (k >= 5) {
      ++counted;
      if (raw->core.voicedHoldMs == 180) ++voiced;
    }
  }
  return static_cast<double>(voiced) / counted;
}

// Speech-like pulse trains at 120 and 200 Hz are voiced at every rate, in
// mono and in stereo (where the second channel is the one searched), also
// under mains hum; white noise is not.
TEST(AgcClassifierFilterTest, CoreFindsVoicedFramesAndNotNoise) {
  for (int32_t rate : kRates) {
    for (double f0 : {120.0, 200.0}) {
      auto pulses = [f0](int32_t, double t) { return Pulses(f0, t, 8000.0); };
      EXPECT_GE(VoicedShare(rate, 1, pulses), 0.9) << rate << " " << f0;
      // Hum three times the voice's peak at 50 Hz, or half of it at 60 Hz:
      // found with the filter, missed without it.
      for (const auto& hum : {std::pair{50.0, 12000.0}, std::pair{60.0, 2000.0}}) {
        const double hz = hum.first;
        const double amplitude = hum.second;
        auto hummed = [f0, hz, amplitude](int32_t, double t) {
          return Pulses(f0, t, 4000.0) + amplitude * std::sin(2.0 * M_PI * hz * t);
        };
        EXPECT_GE(VoicedShare(rate, 1, hummed), 0.9) << rate << " " << f0 << " hum " << hz;
        EXPECT_LE(VoicedShare(rate, 1, hummed, true), 0.1) << rate << " " << f0 << " hum " << hz;
      }
      std::mt19937 gen(7);
      std::normal_distribution<double> noise(0.0, 1000.0);
      auto second = [&](int32_t c, double t) { return c == 1 ? Pulses(f0, t, 8000.0) : noise(gen); };
      EXPECT_GE(VoicedShare(rate, 2, second), 0.9) << rate << " " << f0 << " stereo";
      auto first = [&](int32_t c, double t) { return c == 0 ? Pulses(f0, t, 8000.0) : noise(gen); };
      EXPECT_LE(VoicedShare(rate, 2, first), 0.1) << rate << " " << f0 << " first channel only";
    }
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 3000.0);
    auto white = [&](int32_t, double) { return noise(gen); };
    EXPECT_LE(VoicedShare(rate, 1, white), 0.1) << rate << " noise";
  }
}

// A voice that starts after silence is voiced from its first frame: the
// filter's ringing does not hide it.
TEST(AgcClassifierFilterTest, VoicedOnsetFoundInFirstFrame) {
  for (int32_t rate : {8000, 44100, 48000}) {
    for (double f0 : {110.0, 200.0}) {
      auto onset = [f0](int32_t, double t) { return t < 0.1 ? 0.0 : Pulses(f0, t - 0.1, 8000.0); };
      std::vector<int32_t> holds;
      VoicedShare(rate, 1, onset, false, &holds);
      ASSERT_EQ(holds.size(), 50u);
      for (int k = 0; k < 5; ++k) EXPECT_EQ(holds[k], 0) << rate << " " << f0 << " " << k;
      for (int k = 5; k < 50; ++k) EXPECT_EQ(holds[k], 180) << rate << " " << f0 << " " << k;
    }
  }
}

// A mono call longer than one filter block (the core's whole scratch
// space, 44 ms at 48 kHz) is filtered block by block, and its end, which the
// search takes, is voiced; the core's road leaves the audio as it is.
TEST(AgcClassifierFilterTest, LongMonoCallIsFilteredBlockByBlock) {
  AgcInst* raw = nullptr;
  ASSERT_EQ(Agc_Create(&raw), 0);
  std::unique_ptr<AgcInst, AgcDeleter> inst(raw);
  Agc_Init(raw);
  ASSERT_EQ(Agc_Config(raw, 48000, 1, 0, 0, 30.0f, 10.0f), 0);
  std::vector<int16_t> in(kAgcMaxSamples);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(Pulses(150.0, i / 48000.0, 8000.0));
  std::vector<int16_t> out(in.size());
  AgcFrameInfo info{};
  info.inputLevelDb = -90.0f;
  info.externalLevelDb = 12345.0f;
  AgcFrameResult result{};
  AgcCore_Process(raw, in.data(), kAgcMaxSamples, out.data(), &info, &result);
  EXPECT_EQ(out, in);
  EXPECT_EQ(raw->core.voicedHoldMs, 180);
}

// A rate without a table leaves the filter unconfigured: the search still
// gets the input unfiltered and finds the voice.
TEST(AgcClassifierFilterTest, RateWithoutTableStillSearches) {
  auto pulses = [](int32_t, double t) { return Pulses(150.0, t, 8000.0); };
  EXPECT_GE(VoicedShare(22050, 1, pulses), 0.9);
  EXPECT_GE(VoicedShare(22050, 2, pulses), 0.9);
}

}  // namespace
}  // namespace zomirel
