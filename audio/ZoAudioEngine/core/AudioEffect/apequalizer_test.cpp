/*
 * Drives the band equaliser through its handle and checks result codes, measured tone gains and
 * exact samples. The tests create and reset a handle, parse a set of bands into it and, where
 * sound matters, run a generated signal through the processing call. The bands start from values
 * the parser accepts, so a test changes just what it is about. Some checks read handle fields
 * directly, and one compares the output with a compressor set up by hand.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/apequalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace apequalizer_test {

struct EqDeleter {
  void operator()(ApeqXband* h) const { libApeqXbandFree(h); }
};
using EqPtr = std::unique_ptr<ApeqXband, EqDeleter>;

// Frequencies in Hz, a Q for each band, and gains in dB with the main gain in slot 10. Left
// untouched, the gains are all zero and the set is flat.
struct Bands {
  std::array<float, 10> freqs = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  std::array<float, 10> qs;
  std::array<float, 11> gains{};
  Bands() { qs.fill(1.4142f); }
};

// Uses EXPECT because gtest's ASSERT macros return without a value, which a function returning a
// pointer cannot do.
EqPtr Make() {
  ApeqXband* h = nullptr;
  EXPECT_EQ(libApeqXbandCreate(&h), 0);
  EXPECT_EQ(libApeqXbandReset(h), 0);
  return EqPtr(h);
}

// Takes the bands by reference because parsing may rewrite frequencies and gains, as the 16 kHz
// test checks. Switch value 1 turns the compressor on and the limiter off; 2 does the reverse.
int32_t Parse(ApeqXband* h, Bands& b, int32_t rate = 48000, int32_t mode = 0, int32_t switches = 1) {
  return libApeqXbandParser(h, b.freqs.data(), b.qs.data(), b.gains.data(), rate, mode, switches);
}

// Steady-state gain in dB of a sine through the equaliser.
double GainDb(ApeqXband* h, double freq, double amplitude = 0.01) {
  // The tone is generated for 48 kHz, so the handle must have been parsed at that rate for the
  // frequency to be right.
  auto x = test::SineF(freq, 48000, 24000, amplitude);
  std::vector<float> y(x.size());
  EXPECT_EQ(libApeqXbandProc(h, x.data(), y.data(), static_cast<int32_t>(x.size())), 0);
  // Compares only the second half, once the filters have settled. The default amplitude of 0.01 is
  // -40 dBFS, which leaves room for a boost before the compressor acts.
  return test::PowerDb(y, 12000, 24000) - test::PowerDb(x, 12000, 24000);
}

TEST(ApeqXbandTest, RecordCheckCodes) {
  struct Case {
    const char* what;
    // Captureless lambdas convert to this function pointer; its arguments are the bands, the rate
    // and the mode.
    void (*spoil)(Bands&, int32_t&, int32_t&);
    int32_t code;
  } cases[] = {
      {"rate", [](Bands&, int32_t& rate, int32_t&) { rate = 0; }, kApeqBadRate},
      {"mode", [](Bands&, int32_t&, int32_t& mode) { mode = 9; }, kApeqBadModeOrMainGain},
      {"negative mode", [](Bands&, int32_t&, int32_t& mode) { mode = -1; }, kApeqBadModeOrMainGain},
      {"frequency", [](Bands& b, int32_t&, int32_t&) { b.freqs[3] = 0; }, kApeqBadFrequency},
      {"frequency above", [](Bands& b, int32_t&, int32_t&) { b.freqs[9] = 30000; }, kApeqBadFrequency},
      {"gain 12.5 dB", [](Bands& b, int32_t&, int32_t&) { b.gains[4] = 12.5f; }, kApeqBadGain},
      {"gain NaN", [](Bands& b, int32_t&, int32_t&) { b.gains[0] = NAN; }, kApeqBadGain},
      {"Q", [](Bands& b, int32_t&, int32_t&) { b.qs[5] = 0.05f; }, kApeqBadQ},
      {"main gain", [](Bands& b, int32_t&, int32_t&) { b.gains[10] = -13; }, kApeqBadModeOrMainGain},
  };
  for (const Case& c : cases) {
    // A new handle and new bands for each row keep one spoilt value out of the next.
    EqPtr h = Make();
    Bands b;
    int32_t rate = 48000, mode = 0;
    c.spoil(b, rate, mode);
    EXPECT_EQ(Parse(h.get(), b, rate, mode), c.code) << c.what;
  }
  // The switches cannot be spoilt through the parser's switch set; the
  // record check still guards them.
  ApeqRecord record;
  record.sample_rate = 48000;
  Bands b;
  std::copy(b.freqs.begin(), b.freqs.end(), record.freqs);
  std::copy(b.qs.begin(), b.qs.end(), record.qs);
  ApeqSettings settings;
  record.drc_on = 2;
  EXPECT_EQ(ApeqInterfaceParser(record, &settings), kApeqBadDrcFlag);
  // Back in range, so that the next refusal can only come from the limiter flag.
  record.drc_on = 1;
  record.limiter_on = 3;
  EXPECT_EQ(ApeqInterfaceParser(record, &settings), kApeqBadLimiterFlag);
  record.limiter_on = 0;
  // With both flags in range the same record passes, so the flags alone caused the two refusals.
  EXPECT_EQ(ApeqInterfaceParser(record, &settings), 0);
}

TEST(ApeqXbandTest, RefusedRecordKeepsThePreviousSettings) {
  EqPtr h = Make();
  Bands good;
  good.gains[5] = 6;  // +6 dB at 1 kHz
  ASSERT_EQ(Parse(h.get(), good), 0);
  Bands bad;
  bad.gains[5] = 12.5f;
  EXPECT_EQ(Parse(h.get(), bad), kApeqBadGain);
  // The gain is still the 6 dB of the accepted set, not flat and not 12.5 dB.
  EXPECT_NEAR(GainDb(h.get(), 1000), 6.0, 0.2);
}

TEST(ApeqXbandTest, BandsShapeTheSpectrum) {
  EqPtr h = Make();
  Bands b;
  b.gains[0] = 9;    // low shelf
  b.gains[5] = -6;   // 1 kHz peak
  b.gains[9] = 6;    // high shelf
  b.gains[10] = -3;  // main
  // Switch value 0 replaces the default 1, so no compressor bends the measured gains.
  ASSERT_EQ(Parse(h.get(), b, 48000, 0, 0), 0);
  // The peak and the main gain add in dB: -6 - 3 = -9.
  EXPECT_NEAR(GainDb(h.get(), 1000), -9.0, 0.3);
  // Above the shelf's corner most of its +6 dB is reached.
  const double high = GainDb(h.get(), 20000);
  // Full shelf and main gain would give 6 - 3 = 3 dB, hence the upper bound just above 3.
  EXPECT_GT(high, 1.5);
  EXPECT_LT(high, 3.1);
  EXPECT_NEAR(GainDb(h.get(), 15), 6.0, 0.7);
  // 300 Hz lies away from the three shaped bands, so little but the main gain remains.
  EXPECT_NEAR(GainDb(h.get(), 300), -3.0, 0.5);
}

TEST(ApeqXbandTest, KaraokeType8BoostsEveryBandAndTheCompressorHoldsThePeak) {
  EqPtr h = Make();
  Bands b;
  b.gains.fill(3);
  // The fill above also reached slot 10, so the main gain has to be set after it.
  b.gains[10] = 12;
  ASSERT_EQ(Parse(h.get(), b), 0);
  // 12 dB as a linear factor is 10^(12/20), about 3.98.
  EXPECT_NEAR(h->main_gain, 3.98f, 0.01f);
  EXPECT_EQ(h->drc_on, 1);
  EXPECT_EQ(h->limiter_on, 0);
  // A quiet tone comes out at least 15 dB louder (neighbouring bands
  // overlap and add); a loud one is held near -6 dBFS.
  const double quiet = GainDb(h.get(), 1000, 0.005);
  EXPECT_GT(quiet, 15.0);
  EXPECT_LT(quiet, 18.0);
  auto x = test::SineF(1000, 48000, 48000, 0.5);
  std::vector<float> y(x.size());
  ASSERT_EQ(libApeqXbandProc(h.get(), x.data(), y.data(), 48000), 0);
  float peak = 0;
  // Skips the first half second, while the compressor is still settling.
  for (size_t i = 24000; i < y.size(); ++i) peak = std::max(peak, std::fabs(y[i]));
  EXPECT_NEAR(20 * std::log10(peak), -6.0, 0.5);
}

TEST(ApeqXbandTest, FlatBandsLeaveOnlyTheCompressor) {
  EqPtr h = Make();
  Bands b;
  ASSERT_EQ(Parse(h.get(), b), 0);
  LibDrc* d = nullptr;
  ASSERT_EQ(lib_drc_init(&d), 0);
  lib_drc_set_drc_LT(d, -3);
  lib_drc_set_drc_CT(d, -9);
  lib_drc_set_drc_CR(d, 2);
  lib_Set_DRC_M_gain(d, 0, 0);
  // An amplitude of 0.9 is about -0.9 dBFS, above both levels set here, so the compressor really
  // works on this tone.
  auto x = test::SineF(700, 48000, 9600, 0.9);
  std::vector<float> y(x.size()), want(x.size());
  ASSERT_EQ(libApeqXbandProc(h.get(), x.data(), y.data(), 9600), 0);
  ASSERT_EQ(lib_drc_proc_floatIO(d, x.data(), want.data(), 9600, 1), 0);
  lib_drc_free(d);
  // Exact equality: flat bands must not alter even the last bit before the compressor.
  EXPECT_EQ(y, want);
}

TEST(ApeqXbandTest, BandsAboveHalfTheRateMoveAndFallSilent) {
  EqPtr h = Make();
  Bands b;
  b.gains.fill(2);
  ASSERT_EQ(Parse(h.get(), b, 16000), 0);
  // Half of 16000 is 8000, and a band at or above it is scaled by 16000/48000: 8000 becomes
  // 2666.67 and 16000 becomes 5333.33.
  EXPECT_NEAR(b.freqs[8], 2666.67f, 0.01f);
  EXPECT_NEAR(b.freqs[9], 5333.33f, 0.01f);
  EXPECT_EQ(b.gains[8], 0.0f);
  EXPECT_EQ(b.gains[9], 0.0f);
  EXPECT_EQ(b.gains[7], 2.0f);  // 4000 Hz stays below 8000 Hz
  EXPECT_FLOAT_EQ(h->high.g, 1.0f);
}

TEST(ApeqXbandTest, LimiterHoldsPeaksBelowItsThresholdAfter255Samples) {
  EqPtr h = Make();
  Bands b;
  ASSERT_EQ(Parse(h.get(), b, 48000, 0, 2), 0);
  ASSERT_EQ(h->limiter_on, 1);
  ASSERT_EQ(h->drc_on, 0);
  std::vector<float> x(2000, 0.0f), y(2000);
  x[100] = 0.5f;  // below the threshold: passes 255 samples late
  for (size_t i = 1000; i < 1200; ++i) x[i] = (i % 2 ? 1.0f : -1.0f);  // above it
  ASSERT_EQ(libApeqXbandProc(h.get(), x.data(), y.data(), 2000), 0);
  EXPECT_NEAR(y[355], 0.5f, 1e-3f);
  for (size_t i = 0; i < 355; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (float v : y) ASSERT_LE(std::fabs(v), 0.99f + 1e-6f);
  // Output 1355 answers input 1100, the middle of the burst: the limiter must hold the level near
  // its threshold, not duck far below it.
  EXPECT_GT(std::fabs(y[1255 + 100]), 0.9f);
}

TEST(ApeqXbandTest, NullHandlesAndEmptyBlocksGiveCodes) {
  Bands b;
  float x = 0;
  EXPECT_EQ(libApeqXbandCreate(nullptr), -1);
  EXPECT_EQ(libApeqXbandFree(nullptr), -1);
  EXPECT_EQ(libApeqXbandReset(nullptr), -1);
  EXPECT_EQ(Parse(nullptr, b), -1);
  EXPECT_EQ(libApeqXbandProc(nullptr, &x, &x, 1), -1);
  EqPtr h = Make();
  EXPECT_EQ(libApeqXbandProc(h.get(), &x, &x, 0), -1);
  // Longer than the compressor takes at once: worked through in pieces.
  std::vector<float> long_block(96000, 0.25f);
  EXPECT_EQ(Parse(h.get(), b), 0);
  // Input and output are the same buffer, so this also covers processing in place.
  EXPECT_EQ(libApeqXbandProc(h.get(), long_block.data(), long_block.data(), 96000), 0);
  // 0.25 is about -12 dBFS, quiet enough for flat bands and the compressor to leave it nearly
  // unchanged.
  EXPECT_NEAR(long_block.back(), 0.25f, 0.01f);
}

}  // namespace apequalizer_test
}  // namespace zomirel::audio
