/*
 * Exercises the denoiser through its entry points and reads RnnDenoiseState directly where the
 * effect lies in memory rather than in a return value. Audio goes in as consecutive 160-sample
 * frames, because filter, pitch, overlap-add and network memory carry from one frame to the next;
 * a fresh instance per run keeps the cases independent. Output lags input by one frame and passes
 * through a high-pass, so waveform comparisons shift by 160 samples and use a high-passed
 * reference. Contract checks on buffers, bands, pitch and null arguments come first, followed by
 * measurements in dB on synthetic and spoken material.
 */
#include "modules/libAecmaec/RnnDenoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/tools/VoiceTestSignals.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel {
namespace rnn_denoise_test {

// Hands the instance to RnnDenoise_Free when the pointer goes out of scope, so a failed ASSERT or
// a GTEST_SKIP, both of which return early, still releases it.
struct StateDeleter {
  void operator()(RnnDenoiseState* st) const { RnnDenoise_Free(st); }
};
using StatePtr = std::unique_ptr<RnnDenoiseState, StateDeleter>;

using voice_test::HighPass;

// Relies on RnnDenoise_Create leaving the instance ready for frames, since callers go on to
// process without an Init. The check is EXPECT because ASSERT needs a function returning void; a
// null instance is therefore reported here but still returned to the caller.
StatePtr MakeState() {
  StatePtr st(RnnDenoise_Create());
  EXPECT_NE(st, nullptr);
  return st;
}

// Runs a whole signal through one instance in time order and collects one voice probability per
// frame when `vads` is given. The result has the input's length and is still one frame late.
// Samples after the last full frame are not processed and stay 0: of 400 samples, 320 are denoised
// and the last 80 are zeros.
std::vector<int16_t> Denoise(RnnDenoiseState* st, const std::vector<int16_t>& in, std::vector<float>* vads = nullptr) {
  std::vector<int16_t> out(in.size());
  // Adding to `f` rather than subtracting from size() keeps the bound right for inputs shorter
  // than a frame, where the unsigned difference would wrap to a huge number.
  for (size_t f = 0; f + kRnnFrameSize <= in.size(); f += kRnnFrameSize) {
    const float p = RnnDenoise_ProcessFrame(st, out.data() + f, in.data() + f, nullptr, 1);
    if (vads != nullptr) vads->push_back(p);
  }
  return out;
}

TEST(RnnDenoiseTest, Getters) {
  StatePtr st = MakeState();
  EXPECT_EQ(RnnDenoise_GetSampleRate(st.get()), 16000);
  EXPECT_EQ(RnnDenoise_GetFrameMs(st.get()), 10);
  EXPECT_EQ(RnnDenoise_GetModelTag(st.get()), 10);
  EXPECT_EQ(RnnDenoise_GetBinCount(), 161);
  EXPECT_EQ(RnnDenoise_GetStateSize(), static_cast<int32_t>(sizeof(RnnDenoiseState)));
  int dummy = 0;
  EXPECT_EQ(RnnDenoise_SetSpectrum(st.get(), &dummy, 12), 0);
  // Compares addresses, so the instance must keep the caller's pointer and not a copy of the data.
  EXPECT_EQ(st->spectrum, &dummy);
}

TEST(RnnDenoiseTest, DigitalSilenceIsSilentEverywhere) {
  StatePtr st = MakeState();
  // The fill values 123 and -1 cannot come from a silent frame, so a buffer left unwritten fails.
  // A silent frame reports 0.01 in all 161 bins, bin 160 included, whereas a frame that reaches
  // the network reports 0 there. Later tests use gains[0] == 0.01 as their sign that a frame was
  // taken as silent.
  std::vector<int16_t> in(kRnnFrameSize, 0), out(kRnnFrameSize, 123);
  std::vector<float> gains(kRnnBinCount, -1.0f);
  for (int f = 0; f < 20; ++f) {
    EXPECT_EQ(RnnDenoise_ProcessFrame(st.get(), out.data(), in.data(), gains.data(), 1), 0.0f);
    for (float g : gains) ASSERT_EQ(g, 0.01f);
    for (int16_t v : out) ASSERT_EQ(v, 0);
  }
  // The network never ran: its state is still all zero, where it starts.
  for (float v : st->denoise_gru_state) ASSERT_EQ(v, 0.0f);
  // memid moves on only for frames that are not silent, so twenty silent ones leave it at 0. The
  // pitch period must be within its limits even when there was nothing to find.
  EXPECT_EQ(st->memid, 0);
  EXPECT_GE(st->last_period, 20);
  EXPECT_LE(st->last_period, 255);
}

// Sparse one-sample clicks of a few LSB stay below the silence threshold, so
// no gain is applied and the output is the high-passed input 160 samples
// later (truncation to int16 costs at most one LSB).
TEST(RnnDenoiseTest, SilentFramesPassDelayedByExactlyOneFrame) {
  StatePtr st = MakeState();
  std::vector<int16_t> in(kRnnFrameSize * 40, 0);
  std::mt19937 rng(1);
  // Steps of 53 to 92 samples put at least one click and at most four into a full-length frame,
  // which keeps its energy low while leaving something to trace in the output. The fixed seed
  // repeats the same positions on each run.
  for (size_t i = 37; i < in.size(); i += 53 + rng() % 40) in[i] = static_cast<int16_t>((rng() % 2) ? 3 : -3);
  std::vector<int16_t> out(in.size());
  for (size_t f = 0; f < in.size(); f += kRnnFrameSize) {
    std::vector<float> gains(kRnnBinCount);
    RnnDenoise_ProcessFrame(st.get(), out.data() + f, in.data() + f, gains.data(), 1);
    ASSERT_EQ(gains[0], 0.01f) << "frame " << f / kRnnFrameSize << " was not silent";
  }
  // Filters the signal in one pass, so the frame-by-frame output matches only if the instance
  // carries its high-pass memory across frame borders.
  const std::vector<float> hp = HighPass(in);
  for (size_t i = kRnnFrameSize; i < in.size(); ++i)
    ASSERT_NEAR(out[i], hp[i - kRnnFrameSize], 1.0f) << i;
  // Checks the delay by sign alone, without the reference filter: a click at input sample 37 must
  // show up with its sign at output sample 197. The 6400 samples hold about 88 clicks, so the
  // bound asks for more than half of them.
  int matched_clicks = 0;
  for (size_t i = 0; i + kRnnFrameSize < in.size(); ++i)
    if (in[i] != 0) matched_clicks += out[i + kRnnFrameSize] != 0 && (out[i + kRnnFrameSize] > 0) == (in[i] > 0);
  EXPECT_GT(matched_clicks, 50);
}

// Pins the band geometry with single non-zero bins. A bin is 16000 / 320 = 50 Hz wide, and
// neighbouring bands overlap as triangles, so a bin between two centres shares its energy between
// them. Each bin is cleared before the next is set, or its energy would add to the later sums.
TEST(RnnDenoiseTest, BandLayout) {
  std::vector<RnnComplex> x(kRnnBinCount, {0, 0});
  float e[kRnnBandCount];
  x[20] = {2, 0};  // 1 kHz
  RnnBands_Energy(e, x.data());
  for (int b = 0; b < kRnnBandCount; ++b) EXPECT_FLOAT_EQ(e[b], b == 5 ? 4.0f : 0.0f) << b;
  x[20] = {0, 0};
  // Band 5 is centred on bin 20 and band 6 on bin 24, so bin 22 lies halfway and its energy of 4
  // splits into 2 and 2.
  x[22] = {0, 2};
  RnnBands_Energy(e, x.data());
  EXPECT_FLOAT_EQ(e[5], 2.0f);
  EXPECT_FLOAT_EQ(e[6], 2.0f);
  x[22] = {0, 0};
  // Bin 0 has energy 1 + 1 = 2 but band 0 reports 4: the first band has only half a triangle, and
  // its sum is doubled to make up for it.
  x[0] = {1, 1};
  RnnBands_Energy(e, x.data());
  EXPECT_FLOAT_EQ(e[0], 4.0f);
  x[0] = {0, 0};
  // Bin 160 belongs to no band, so even a large value there must leave the energies at 0.
  x[160] = {100, 100};
  RnnBands_Energy(e, x.data());
  for (float v : e) EXPECT_EQ(v, 0.0f);
  std::vector<RnnComplex> p(kRnnBinCount, {0, 0});
  x[160] = {0, 0};
  // The correlation is the real part of x times conjugate p, 3 * 2 + 1 * 5 = 11, shared equally by
  // bands 5 and 6 as 5.5 each.
  x[22] = {3, 1};
  p[22] = {2, 5};
  float q[kRnnBandCount];
  RnnBands_Correlation(q, x.data(), p.data());
  EXPECT_FLOAT_EQ(q[5], 5.5f);
  EXPECT_FLOAT_EQ(q[6], 5.5f);
  float bands[kRnnBandCount];
  // With each band's gain equal to its index, the interpolated value reads directly as a position
  // between centres. Bin 159 is 19 steps into the 20-bin gap from band 20 to band 21, giving
  // 20.95; bin 160 is past the interpolation and gets 0.
  for (int b = 0; b < kRnnBandCount; ++b) bands[b] = static_cast<float>(b);
  float g[kRnnBinCount];
  RnnBands_Interpolate(g, bands);
  EXPECT_FLOAT_EQ(g[20], 5.0f);
  EXPECT_FLOAT_EQ(g[22], 5.5f);
  EXPECT_FLOAT_EQ(g[159], 20.0f + 19.0f / 20.0f);
  EXPECT_EQ(g[160], 0.0f);
}

TEST(RnnDenoiseTest, PitchPeriodStaysInRange) {
  // The signals press on both ends of the allowed period range of 20 to 255 samples. The 2.5 kHz
  // tone repeats every 6.4 samples, too short to be reported, and the 60 Hz tone every 266.7, too
  // long, so the search has to settle on something inside the limits.
  struct Signal {
    const char* name;
    std::function<float(int)> f;
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> n(0, 3000);
  const Signal signals[] = {
      {"2.5 kHz tone", [](int i) { return 8000 * std::sin(2 * M_PI * 2500 * i / 16000.0); }},
      {"400 Hz pulses", [](int i) { return i % 40 == 0 ? 20000.0f : 0.0f; }},
      {"60 Hz tone", [](int i) { return 8000 * std::sin(2 * M_PI * 60 * i / 16000.0); }},
      {"noise", [&](int) { return n(rng); }},
      {"square", [](int i) { return (i / 17) % 2 ? 32767.0f : -32768.0f; }},
  };
  for (const Signal& s : signals) {
    StatePtr st = MakeState();
    std::vector<int16_t> in(kRnnFrameSize);
    for (int f = 0; f < 30; ++f) {
      // The sample index runs on across frames, which keeps the waveforms continuous. The clamp
      // comes before the cast because converting a float outside the int16 range is undefined.
      for (int i = 0; i < kRnnFrameSize; ++i)
        in[i] = static_cast<int16_t>(std::clamp(s.f(f * kRnnFrameSize + i), -32768.0f, 32767.0f));
      // With synthesize at 0 the output is not written, so `in` can stand in for it without being
      // changed.
      RnnDenoise_ProcessFrame(st.get(), in.data(), in.data(), nullptr, 0);
      ASSERT_GE(st->last_period, 20) << s.name;
      ASSERT_LE(st->last_period, 255) << s.name;
    }
  }
  // 400 Hz pulses have a 40-sample period; the doubling check keeps it short.
  StatePtr st = MakeState();
  std::vector<int16_t> in(kRnnFrameSize);
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < kRnnFrameSize; ++i) in[i] = (f * kRnnFrameSize + i) % 40 == 0 ? 20000 : 0;
    RnnDenoise_ProcessFrame(st.get(), in.data(), in.data(), nullptr, 0);
  }
  // Pulses 40 samples apart also line up at 80, 120, 160, 200 and 240, all inside the search
  // range. Periods of 40 and 80 pass here, the longer multiples do not.
  EXPECT_EQ(st->last_period % 40, 0);
  EXPECT_LE(st->last_period, 80);
}

// The comb filter adds the pitch spectrum where the gains call for it, then
// scales the bands back towards their original energies (through the
// overlapping triangles, so only approximately per band); bin 160 ends at 0.
TEST(RnnDenoiseTest, PitchFilterKeepsBandEnergies) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0, 1);
  std::vector<RnnComplex> x(kRnnBinCount), p(kRnnBinCount);
  for (int k = 0; k < kRnnBinCount; ++k) {
    x[k] = {d(rng), d(rng)};
    // Makes p a weaker copy of x plus independent noise, so the two are strongly but not perfectly
    // correlated: the normalised value is about 0.5 / sqrt(0.25 + 0.09) = 0.86.
    p[k] = {x[k].r * 0.5f + 0.3f * d(rng), x[k].i * 0.5f + 0.3f * d(rng)};
  }
  float ex[kRnnBandCount], ep[kRnnBandCount], exp[kRnnBandCount], g[kRnnBandCount];
  RnnBands_Energy(ex, x.data());
  RnnBands_Energy(ep, p.data());
  RnnBands_Correlation(exp, x.data(), p.data());
  for (int b = 0; b < kRnnBandCount; ++b) {
    // Turns the raw correlation into the normalised form the filter is given. The small constant
    // keeps the division defined for a band without energy.
    exp[b] /= std::sqrt(0.001f + ex[b] * ep[b]);
    // Alternating low and high gains put different demands on neighbouring bands, so the amount of
    // pitch spectrum mixed in has to vary along the spectrum.
    g[b] = b % 2 ? 0.2f : 0.9f;
  }
  // The filter works in place, so the original spectrum must be copied first to be compared
  // afterwards.
  const std::vector<RnnComplex> before = x;
  RnnDenoise_PitchFilter(x.data(), p.data(), ex, ep, exp, g);
  float after[kRnnBandCount];
  RnnBands_Energy(after, x.data());
  float total_before = 0, total_after = 0;
  for (int b = 0; b < kRnnBandCount; ++b) {
    EXPECT_NEAR(after[b], ex[b], 0.35f * ex[b]) << b;
    total_before += ex[b];
    total_after += after[b];
  }
  EXPECT_NEAR(total_after, total_before, 0.05f * total_before);
  EXPECT_EQ(x[160].r, 0.0f);
  EXPECT_EQ(x[160].i, 0.0f);
  int changed = 0;
  // Leaves out bin 160, which is forced to 0 and would count as changed even if no pitch spectrum
  // had been added.
  for (int k = 0; k < 160; ++k) changed += x[k].r != before[k].r;
  EXPECT_GT(changed, 100);
}

// Repeatable test signal: smoothed noise plus a 180 Hz tone. The smoothing reduces the noise
// deviation from 2000 to about 840, so with a tone amplitude of 1500 the sum stays far inside
// int16 and needs no clamp. It is loud enough that its frames are not taken as silent, which the
// memid check further down depends on.
std::vector<int16_t> Babble(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0, 2000);
  std::vector<int16_t> v(count);
  float lp = 0;
  for (size_t i = 0; i < count; ++i) {
    lp = 0.7f * lp + 0.3f * n(rng);
    v[i] = static_cast<int16_t>(lp + 1500 * std::sin(2 * M_PI * 180 * i / 16000.0));
  }
  return v;
}

// Two instances get the same audio, one with separate buffers and one overwriting its input. Exact
// equality holds only if a frame's input is consumed before its output lands in the same memory,
// and if nothing but the input and the instance's own state affects the result.
TEST(RnnDenoiseTest, SameBufferForInputAndOutput) {
  StatePtr a = MakeState();
  StatePtr b = MakeState();
  const std::vector<int16_t> in = Babble(kRnnFrameSize * 30, 4);
  std::vector<int16_t> separate(in.size());
  std::vector<int16_t> inplace = in;
  for (size_t f = 0; f < in.size(); f += kRnnFrameSize) {
    std::vector<float> ga(kRnnBinCount), gb(kRnnBinCount);
    const float pa = RnnDenoise_ProcessFrame(a.get(), separate.data() + f, in.data() + f, ga.data(), 1);
    const float pb = RnnDenoise_ProcessFrame(b.get(), inplace.data() + f, inplace.data() + f, gb.data(), 1);
    ASSERT_EQ(pa, pb);
    ASSERT_EQ(ga, gb);
    EXPECT_EQ(ga[160], 0.0f);
    for (float g : ga) {
      EXPECT_GE(g, 0.0f);
      EXPECT_LE(g, 1.0f);
    }
  }
  EXPECT_EQ(separate, inplace);
}

TEST(RnnDenoiseTest, WithoutSynthesisTheOutputAndSynthesisMemoryStay) {
  StatePtr st = MakeState();
  const std::vector<int16_t> in = Babble(kRnnFrameSize * 10, 5);
  std::vector<int16_t> out(kRnnFrameSize, 77);
  for (size_t f = 0; f < in.size(); f += kRnnFrameSize) {
    std::vector<float> gains(kRnnBinCount, -1.0f);
    const float p = RnnDenoise_ProcessFrame(st.get(), out.data(), in.data() + f, gains.data(), 0);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
    EXPECT_EQ(gains[160], 0.0f);
    EXPECT_GE(*std::min_element(gains.begin(), gains.end()), 0.0f);
  }
  // The value 77 must survive all ten frames, while the gains and the voice probability are still
  // delivered. The overlap memory is compared with 0 because a new instance starts with it
  // cleared.
  EXPECT_EQ(out, std::vector<int16_t>(kRnnFrameSize, 77));
  for (float v : st->synthesis_mem) EXPECT_EQ(v, 0.0f);
}

TEST(RnnDenoiseTest, SilentFrameKeepsTheNetworkStateButUpdatesThePitchBuffer) {
  StatePtr st = MakeState();
  const std::vector<int16_t> loud = Babble(kRnnFrameSize * 5, 6);
  std::vector<int16_t> out(kRnnFrameSize);
  for (size_t f = 0; f < loud.size(); f += kRnnFrameSize)
    RnnDenoise_ProcessFrame(st.get(), out.data(), loud.data() + f, nullptr, 1);
  EXPECT_EQ(st->memid, 5);
  // The high-pass's slowly decaying tail keeps some frames above the
  // threshold; feed zeros until silence holds.
  std::vector<int16_t> quiet(kRnnFrameSize, 0);
  std::vector<float> gains(kRnnBinCount);
  int frames = 0;
  int silent_run = 0;
  // The counter rises only while the run of silent frames is still short of ten. Success therefore
  // leaves `frames` at 499 or less, and giving up leaves it at exactly 500, which the assertion
  // below tells apart.
  while (silent_run < 10 && ++frames < 500) {
    RnnDenoise_ProcessFrame(st.get(), out.data(), quiet.data(), gains.data(), 1);
    silent_run = gains[0] == 0.01f ? silent_run + 1 : 0;
  }
  ASSERT_LT(frames, 500);
  const int memid = st->memid;
  float ceps[kRnnCepsMem][kRnnBandCount];
  std::memcpy(ceps, st->cepstral_mem, sizeof(ceps));
  float gru[kRnnDenoiseGruSize];
  std::memcpy(gru, st->denoise_gru_state, sizeof(gru));
  std::vector<int16_t> click(kRnnFrameSize, 0);
  // The click sits on the last sample, so it must become the newest entry of pitch_buf, and an
  // amplitude of 2 keeps the frame silent. The old last entry must then be found 160 places
  // earlier, which shows that the buffer moved by one frame while the cepstral and network memory
  // stood still.
  click[kRnnFrameSize - 1] = 2;
  const float tail_before = st->pitch_buf[kRnnPitchBufSize - 1];
  RnnDenoise_ProcessFrame(st.get(), out.data(), click.data(), gains.data(), 1);
  EXPECT_EQ(gains[0], 0.01f);
  EXPECT_EQ(st->memid, memid);
  EXPECT_EQ(std::memcmp(ceps, st->cepstral_mem, sizeof(ceps)), 0);
  EXPECT_EQ(std::memcmp(gru, st->denoise_gru_state, sizeof(gru)), 0);
  EXPECT_EQ(st->pitch_buf[kRnnPitchBufSize - 1 - kRnnFrameSize], tail_before);
  EXPECT_GT(st->pitch_buf[kRnnPitchBufSize - 1], 1.5f);
}

TEST(RnnDenoiseTest, FullScaleSquareWaveStaysInRange) {
  StatePtr st = MakeState();
  std::vector<int16_t> in(kRnnFrameSize * 20);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 23) % 2 ? 32767 : -32768;
  const std::vector<int16_t> out = Denoise(st.get(), in);
  // A wrapped sample would flip sign against the square's run.
  const std::vector<float> hp = HighPass(in);
  int wrong_sign = 0;
  // A value of 40000 wrapped into int16 would read -25536, so overflow shows as a flipped sign.
  // The first four frames are skipped as start-up, and only samples whose reference exceeds 20000
  // in size count, because near the edges of the square the sign is not telling.
  for (size_t i = kRnnFrameSize * 4; i < in.size(); ++i)
    wrong_sign += std::abs(hp[i - kRnnFrameSize]) > 20000 && (out[i] > 0) != (hp[i - kRnnFrameSize] > 0);
  EXPECT_EQ(wrong_sign, 0);
}

int g_log_lines = 0;
// The callback receives nothing but the line, so the count has to live in a global; the test
// resets it before each call.
void CountLogLine(const char*) { ++g_log_lines; }

// Null instances and buffers: the documented code, exactly one log line, and
// a live instance untouched.
TEST(RnnDenoiseTest, EntryPointsRefuseNullArgumentsWithOneLogLine) {
  StatePtr st = MakeState();
  RnnDenoiseState* live = st.get();
  std::vector<int16_t> in(kRnnFrameSize, 500), out(kRnnFrameSize, 7);
  std::vector<float> gains(kRnnBinCount, -1.0f);
  RnnFrameAnalysis analysis;
  constexpr int32_t kNull = kRnnNullArgument;
  // Brings the differing return types to one int32 so that a single loop can check them: a float
  // -3 converts exactly, and a false from AnalyseFrame becomes 0.
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  };
  const Case cases[] = {
      {"Init", [&] { return RnnDenoise_Init(nullptr); }, kNull},
      {"InitWithWeights instance", [&] { return RnnDenoise_InitWithWeights(nullptr, nullptr); }, kNull},
      {"InitWithWeights weights", [&] { return RnnDenoise_InitWithWeights(live, nullptr); }, kNull},
      {"GetSampleRate", [&] { return RnnDenoise_GetSampleRate(nullptr); }, kNull},
      {"GetFrameMs", [&] { return RnnDenoise_GetFrameMs(nullptr); }, kNull},
      {"SetSpectrum", [&] { return RnnDenoise_SetSpectrum(nullptr, in.data(), 4); }, kNull},
      {"ProcessFrame instance",
       [&] { return static_cast<int32_t>(RnnDenoise_ProcessFrame(nullptr, out.data(), in.data(), gains.data(), 1)); },
       kNull},
      {"ProcessFrame input",
       [&] { return static_cast<int32_t>(RnnDenoise_ProcessFrame(live, out.data(), nullptr, gains.data(), 1)); },
       kNull},
      {"ProcessFrame output",
       [&] { return static_cast<int32_t>(RnnDenoise_ProcessFrame(live, nullptr, in.data(), gains.data(), 1)); },
       kNull},
      {"AnalyseFrame instance", [&] { return static_cast<int32_t>(RnnDenoise_AnalyseFrame(nullptr, in.data(), &analysis)); }, 0},
      {"AnalyseFrame input", [&] { return static_cast<int32_t>(RnnDenoise_AnalyseFrame(live, nullptr, &analysis)); }, 0},
      {"AnalyseFrame result", [&] { return static_cast<int32_t>(RnnDenoise_AnalyseFrame(live, in.data(), nullptr)); }, 0},
  };
  // Some state worth keeping first.
  for (int f = 0; f < 5; ++f) RnnDenoise_ProcessFrame(live, out.data(), in.data(), nullptr, 1);
  // The warm-up frames wrote real audio into `out`, so its marker value is restored here. `gains`
  // still holds -1 because the warm-up passed null for it. The log callback goes in only after
  // this, so that lines from the warm-up cannot be counted.
  std::fill(out.begin(), out.end(), 7);
  Aecmaec_Log_SetCallback(CountLogLine);
  for (const Case& c : cases) {
    std::vector<unsigned char> before(sizeof(RnnDenoiseState));
    // Compares the raw bytes of the same object before and after the call, so a write to any field
    // is noticed, and padding does no harm because it is compared with its own copy.
    std::memcpy(before.data(), live, sizeof(RnnDenoiseState));
    g_log_lines = 0;
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_EQ(g_log_lines, 1) << c.name;
    EXPECT_EQ(std::memcmp(before.data(), live, sizeof(RnnDenoiseState)), 0) << c.name;
    EXPECT_EQ(out[0], 7) << c.name;
    EXPECT_EQ(gains[0], -1.0f) << c.name;
  }
  Aecmaec_Log_SetCallback(nullptr);
  // Without synthesis no output buffer is needed.
  EXPECT_GE(RnnDenoise_ProcessFrame(live, nullptr, in.data(), gains.data(), 0), 0.0f);
  RnnDenoise_Free(nullptr);
}

// Quality on material the training never saw (modules/tools/VoiceTestSignals.h).
using voice_test::kRate;
using voice_test::Power;
using voice_test::SegmentalSnr;
using voice_test::SiSdr;
using voice_test::SynthesiseTalker;
using voice_test::ToPcm;
using voice_test::UnseenNoise;

// Mixes two voices with three noises at three levels, 18 mixtures in all, and compares segmental
// SNR before and after denoising. Only the mean gain has to exceed 1 dB, so a single mixture may
// do worse; the printed lines show which.
TEST(RnnDenoiseQualityTest, RaisesSegmentalSnrOnUnseenVoicesAndNoises) {
  const size_t n = kRate * 8;
  double gain_sum = 0;
  int cases = 0;
  for (unsigned talker = 0; talker < 2; ++talker) {
    std::vector<float> clean = SynthesiseTalker(n, 100 + talker);
    const double scale = 1600 / std::sqrt(Power(clean));  // about -26 dBFS
    for (float& v : clean) v *= static_cast<float>(scale);
    // The clean reference goes through the same PCM conversion and high-pass as the noisy signal,
    // so neither step is counted as an error of the denoiser.
    const std::vector<float> clean_hp = HighPass(ToPcm(clean));
    for (int kind = 0; kind < 3; ++kind) {
      for (double snr : {0.0, 5.0, 10.0}) {
        std::vector<float> noise = UnseenNoise(kind, n, 200 + kind + 10 * talker);
        // Power ratio turned into an amplitude factor, hence the square root. With clean and noise
        // at equal power, 10 dB gives sqrt(1 / 10) = 0.316 and 0 dB gives 1.
        const double k = std::sqrt(Power(clean) / Power(noise) / std::pow(10.0, snr / 10));
        std::vector<float> noisy(n);
        for (size_t i = 0; i < n; ++i) noisy[i] = clean[i] + static_cast<float>(k) * noise[i];
        const std::vector<int16_t> noisy_pcm = ToPcm(noisy);
        StatePtr st = MakeState();
        const std::vector<int16_t> out = Denoise(st.get(), noisy_pcm);
        // The output lags by one frame; compare both against the high-passed clean signal.
        std::vector<float> out_aligned(out.begin() + kRnnFrameSize, out.end());
        const std::vector<float> noisy_hp = HighPass(noisy_pcm);
        const double before = SegmentalSnr(clean_hp, noisy_hp);
        const double after = SegmentalSnr(clean_hp, out_aligned);
        gain_sum += after - before;
        ++cases;
        std::printf("talker %u noise %d snr %4.1f: segmental SNR %6.2f -> %6.2f dB\n", talker, kind, snr, before,
                    after);
      }
    }
  }
  const double mean_gain = gain_sum / cases;
  std::printf("mean segmental SNR gain %.2f dB over %d mixtures\n", mean_gain, cases);
  EXPECT_GT(mean_gain, 1.0);
}

TEST(RnnDenoiseQualityTest, CleanSpeechLosesAtMostOneDecibel) {
  const size_t n = kRate * 8;
  for (unsigned talker = 0; talker < 2; ++talker) {
    std::vector<float> clean = SynthesiseTalker(n, 300 + talker);
    const double scale = 1600 / std::sqrt(Power(clean));
    for (float& v : clean) v *= static_cast<float>(scale);
    const std::vector<int16_t> pcm = ToPcm(clean);
    const std::vector<float> ref = HighPass(pcm);
    StatePtr st = MakeState();
    const std::vector<int16_t> out = Denoise(st.get(), pcm);
    std::vector<float> out_aligned(out.begin() + kRnnFrameSize, out.end());
    // Dropping the first output frame leaves 160 samples fewer than the reference has, so the
    // reference is cut to the same length before the powers are compared. The limit of -1 dB
    // corresponds to keeping about 79 percent of the power.
    std::vector<float> ref_cut(ref.begin(), ref.begin() + static_cast<long>(out_aligned.size()));
    const double loss_db = 10 * std::log10(Power(out_aligned) / Power(ref_cut));
    std::printf("talker %u: clean speech level change %.2f dB\n", talker, loss_db);
    EXPECT_GT(loss_db, -1.0);
  }
}

// A new instance starts its network from all-zero state; an earlier model
// took the first half second of speech from there for noise and cut it by
// up to 20 dB. A second Init starts it there again (and must not leak the
// transform), and each talker's first half second comes through undistorted.
TEST(RnnDenoiseQualityTest, SpeechFromTheFirstFrameComesThroughAtItsLevel) {
  StatePtr again = MakeState();
  std::vector<int16_t> tone(kRnnFrameSize * 20);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 8) % 2 ? 900 : -900;
  Denoise(again.get(), tone);
  // Shows that the tone really moved the network state. Without this the zero checks after Init
  // would also pass on an instance whose network had not run.
  bool ran = false;
  for (float v : again->noise_gru_state) ran = ran || v != 0.0f;
  ASSERT_TRUE(ran);
  ASSERT_EQ(RnnDenoise_Init(again.get()), 0);
  for (float v : again->vad_gru_state) ASSERT_EQ(v, 0.0f);
  for (float v : again->noise_gru_state) ASSERT_EQ(v, 0.0f);
  for (float v : again->denoise_gru_state) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(again->memid, 0);
  EXPECT_EQ(again->hp_mem[0], 0.0f);

  const char* const kVoices[] = {"en-gb-x-gbcwmd+steph", "en-us-nyc+linda"};
  for (const char* voice : kVoices) {
    std::vector<int16_t> pcm;
    std::string error;
    if (!test::SpeechS16("Shall we begin with the budget for the spring?", voice, kRate, &pcm, &error))
      GTEST_SKIP() << "espeak-ng unavailable: " << error;
    std::vector<float> speech(pcm.begin(), pcm.end());
    const double scale = 2000 / std::sqrt(Power(speech));
    for (float& v : speech) v *= static_cast<float>(scale);
    const std::vector<int16_t> in = ToPcm(speech);
    const std::vector<float> ref = HighPass(in);
    StatePtr st = MakeState();
    const std::vector<int16_t> out = Denoise(st.get(), in);
    // The first half second of sound (the output lags one frame).
    size_t onset = 0;
    while (onset < in.size() && std::abs(in[onset]) < 300) ++onset;
    // The window starts at the first sample of at least 300, so leading silence in the recording
    // does not use up the half second. The sentence has to last at least half a second plus one
    // frame beyond that point, because the output window is shifted by the lag.
    const auto from = static_cast<long>(onset), to = static_cast<long>(onset + kRate / 2);
    std::vector<float> head(out.begin() + from + kRnnFrameSize, out.begin() + to + kRnnFrameSize);
    std::vector<float> ref_head(ref.begin() + from, ref.begin() + to);
    // SI-SDR disregards a uniform change of level and measures distortion; 15 dB means an error of
    // about 3 percent of the speech power.
    const double sdr_db = SiSdr(ref_head, head);
    std::printf("%s: first half second of speech %.2f dB SI-SDR\n", voice, sdr_db);
    EXPECT_GT(sdr_db, 15.0) << voice;
  }
}

// Five seconds of clipped full-scale noise, then speech 10 to 40 dB below it:
// one second after the burst the speech must come through as it does through
// an instance that never heard the burst. Nothing the burst leaves in the
// state (network memory, cepstral history) may hold the gains down.
TEST(RnnDenoiseQualityTest, SpeechAfterALoudBurstIsBackWithinOneSecond) {
  const size_t burst_len = kRate * 5;
  const size_t speech_len = kRate * 4;
  std::mt19937 rng(7);
  std::normal_distribution<float> white(0.0f, 30000.0f);
  std::vector<float> burst(burst_len);
  // With a deviation of 30000, more than a quarter of the samples reach the clamp. The power is
  // taken after clamping, so the speech level below is set against what the denoiser really hears.
  for (float& v : burst) v = std::clamp(white(rng), -32768.0f, 32767.0f);
  const double burst_power = Power(burst);
  for (double below_db : {10.0, 20.0, 30.0, 40.0}) {
    std::vector<int16_t> pcm;
    std::string error;
    if (!test::SpeechS16("Can you hear me now? The noise has stopped and we can go on with the meeting.", kRate, &pcm,
                         &error))
      GTEST_SKIP() << "espeak-ng unavailable: " << error;
    // Cuts the sentence or pads it with zeros to four seconds, which gives both runs a speech part
    // of the same length.
    pcm.resize(speech_len);
    std::vector<float> speech(pcm.begin(), pcm.end());
    // Scales the speech by power, so 20 dB below the burst means a hundredth of its power and a
    // tenth of its amplitude.
    const double scale = std::sqrt(burst_power / Power(speech) / std::pow(10.0, below_db / 10));
    for (float& v : speech) v *= static_cast<float>(scale);
    std::vector<float> both = burst;
    both.insert(both.end(), speech.begin(), speech.end());
    StatePtr after_burst = MakeState();
    const std::vector<int16_t> out = Denoise(after_burst.get(), ToPcm(both));
    StatePtr fresh = MakeState();
    const std::vector<int16_t> ref = Denoise(fresh.get(), ToPcm(speech));
    // Level over the speech from one second after the burst on (the output
    // lags one frame in both runs).
    std::vector<float> tail(out.begin() + static_cast<long>(burst_len + kRate), out.end());
    // Both tails begin one second into the speech and last three seconds. Since the two outputs
    // share the same lag, they line up without a shift, and the 3 dB limits allow about a factor
    // of two in power either way.
    std::vector<float> ref_tail(ref.begin() + kRate, ref.end());
    const double loss_db = 10 * std::log10(Power(tail) / Power(ref_tail));
    std::printf("speech %.0f dB below the burst: level after 1 s %.2f dB against a fresh instance\n", below_db,
                loss_db);
    EXPECT_GT(loss_db, -3.0) << "speech " << below_db << " dB below the burst";
    EXPECT_LT(loss_db, 3.0) << "speech " << below_db << " dB below the burst";
  }
}

}  // namespace
}  // namespace zomirel
