/*
 * Checks the howling detector, its bank of notches and the single notch section through the state
 * they leave behind. Some tests push 20 ms frames of audio through Ns_Process with howling mode
 * on; others hand a synthetic power spectrum straight to HowlDetector_Analyze, which makes the
 * peak positions exact. Both paths end in ns->howl, whose sections and centres the tests read back
 * and Ns_ApplyNotchFilters runs over samples. Each analysed frame also ages the placed sections,
 * so within a test the number and order of calls matter, while a new instance per test keeps them
 * apart.
 */
#include "modules/libAecmaec/HowlDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "modules/libAecmaec/NsInst.h"
#include "modules/tools/NsTestInstance.h"

namespace zomirel {
namespace howl_detector_test {

using voice_test::MakeNs;
using voice_test::NsPtr;

// Counts from the centres alone, so that comparing it with active_count shows whether the two
// agree. A centre that is not a number fails c > 0 and counts as free.
int32_t PlacedSections(const HowlDetector& d) {
  return static_cast<int32_t>(std::count_if(d.centres, d.centres + kHowlNotchCount, [](float c) { return c > 0.0f; }));
}

// A flat spectrum with narrow peaks 40 dB up (each with a 20 dB shoulder on
// both sides, as a windowed tone has).
std::vector<float> PeakSpectrum(int32_t bins, const std::vector<int32_t>& peaks) {
  // In dB the floor is 60, a shoulder 80 and a peak 100. Each peak must lie in 1 to bins - 2,
  // because both neighbours are written without a check.
  std::vector<float> p(static_cast<size_t>(bins), 1e6f);
  for (int32_t k : peaks) {
    p[static_cast<size_t>(k)] = 1e10f;
    // Taking the larger value keeps a neighbouring bin that is already a full peak from being
    // lowered to a shoulder.
    p[static_cast<size_t>(k - 1)] = std::max(p[static_cast<size_t>(k - 1)], 1e8f);
    p[static_cast<size_t>(k + 1)] = std::max(p[static_cast<size_t>(k + 1)], 1e8f);
  }
  return p;
}

class HowlDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = MakeNs(16000, 20);
    ASSERT_NE(ns_, nullptr);
    Ns_Set_HowlMode(ns_.get(), 1);
  }
  // Frames of 20 ms through the suppressor in howling mode; returns the
  // number of frames run until `until` holds (or count).
  int Feed(const std::vector<int16_t>& in, size_t* offset, int count, bool (*until)(const HowlDetector&) = nullptr) {
    // `in` must hold 320 * count samples from *offset on. The condition is tested after each
    // frame, so a result of f means f frames were consumed; a result equal to count can also mean
    // that it never held.
    std::vector<int16_t> out(320);
    for (int f = 1; f <= count; ++f) {
      EXPECT_EQ(Ns_Process(ns_.get(), in.data() + *offset, nullptr, out.data(), 320, nullptr), 0);
      *offset += 320;
      if (until != nullptr && until(ns_->howl)) return f;
    }
    return count;
  }
  NsPtr ns_;
};

TEST_F(HowlDetectorTest, InitialisedFromTheSuppressor) {
  const HowlDetector& d = ns_->howl;
  EXPECT_EQ(d.sample_rate, 16000);
  EXPECT_EQ(d.fft_size, 512);
  EXPECT_EQ(d.bin_count, 257);
  EXPECT_FLOAT_EQ(d.bin_width, 31.25f);
  // 300 Hz / 31.25 Hz is 9.6 bins, which becomes bin 10.
  EXPECT_EQ(d.low_limit, 10);
  EXPECT_EQ(d.threshold_db, 20.0f);
  EXPECT_EQ(d.tolerance, 1.0f);
  EXPECT_EQ(d.active_count, 0);
  EXPECT_EQ(PlacedSections(d), 0);
  EXPECT_FLOAT_EQ(d.sections[0].r, 0.95f);
  EXPECT_FLOAT_EQ(d.sections[0].a1, -0.95f * 2.0f);
  HowlDetector_SetTolerance(&ns_->howl, 62.5f);
  EXPECT_EQ(ns_->howl.tolerance, 2.0f);
  HowlDetector_SetThreshold(&ns_->howl, 12.0f);
  EXPECT_EQ(ns_->howl.threshold_db, 12.0f);
}

// A 1 kHz tone 40 dB above the noise: one notch on it, kept while the tone
// lasts, released about a second after it stops.
TEST_F(HowlDetectorTest, ToneGetsOneNotchUntilAboutASecondAfterItStops) {
  const size_t tone_frames = 100, after = 80;
  std::vector<int16_t> in = voice_test::WhiteNoise(320 * (tone_frames + after), 100, 41);
  const std::vector<int16_t> tone = voice_test::Tone(320 * tone_frames, 16000, 1000.0, 1000.0);
  for (size_t i = 0; i < tone.size(); ++i) in[i] = static_cast<int16_t>(in[i] + tone[i]);
  size_t offset = 0;
  Feed(in, &offset, 1);
  ASSERT_EQ(ns_->howl.active_count, 1);
  ASSERT_EQ(PlacedSections(ns_->howl), 1);
  EXPECT_NEAR(ns_->howl.centres[0], 32.0f, 0.5f);  // 1000 Hz / 31.25 Hz
  for (int f = 0; f < 99; ++f) {
    Feed(in, &offset, 1);
    ASSERT_EQ(ns_->howl.active_count, 1) << f;
    // r grows from 0.95 to 1 over roughly 49 frames, about 0.001 a frame on average, so a section
    // left unrefreshed for several frames would pass this limit.
    ASSERT_LT(ns_->howl.sections[0].r, 0.952f);  // refreshed every frame
  }
  EXPECT_NEAR(ns_->howl.centres[0], 32.0f, 0.5f);
  const int released = Feed(in, &offset, static_cast<int>(after), [](const HowlDetector& d) { return d.active_count == 0; });
  // 47 to 51 frames of 20 ms are 0.94 to 1.02 s. Without any release Feed would return 80, outside
  // this range.
  EXPECT_GE(released, 47);
  EXPECT_LE(released, 51);
  EXPECT_EQ(PlacedSections(ns_->howl), 0);
  EXPECT_FLOAT_EQ(ns_->howl.sections[0].r, 0.95f);
}

TEST_F(HowlDetectorTest, NotchBankRemovesTheTone) {
  std::vector<int16_t> in = voice_test::WhiteNoise(320 * 10, 100, 42);
  const std::vector<int16_t> tone = voice_test::Tone(in.size(), 16000, 1000.0, 1000.0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(in[i] + tone[i]);
  size_t offset = 0;
  Feed(in, &offset, 3);
  ASSERT_EQ(ns_->howl.active_count, 1);
  std::vector<int16_t> pure = voice_test::Tone(16000, 16000, 1000.0, 8000.0);
  for (size_t f = 0; f + 960 <= pure.size(); f += 960) ASSERT_EQ(Ns_ApplyNotchFilters(ns_.get(), pure.data() + f, 960), 0);
  const double before = 8000.0 * 8000.0 / 2;
  // The loop above filters 16 whole blocks, 15360 samples. The first 8000 are left out while the
  // notch settles, and 8000 + 7360 ends exactly at the last filtered sample.
  const double after = voice_test::MeanSquare(pure.data() + 8000, 7360);
  EXPECT_LT(10 * std::log10(after / before), -25.0);
  // Far from the notch a tone passes.
  std::vector<int16_t> other = voice_test::Tone(16000, 16000, 3000.0, 8000.0);
  for (size_t f = 0; f + 960 <= other.size(); f += 960) Ns_ApplyNotchFilters(ns_.get(), other.data() + f, 960);
  EXPECT_NEAR(10 * std::log10(voice_test::MeanSquare(other.data() + 8000, 7360) / before), 0.0, 1.0);
}

TEST_F(HowlDetectorTest, LowToneWithItsOctaveIsVoice) {
  const int32_t bins = ns_->bin_count;
  // 250 Hz is bin 8, below the 300 Hz limit (bin 10).
  std::vector<float> alone = PeakSpectrum(bins, {8});
  HowlDetector_Analyze(ns_.get(), alone.data());
  EXPECT_EQ(ns_->howl.active_count, 1);
  EXPECT_NEAR(ns_->howl.centres[0], 8.0f, 0.01f);

  NsPtr other = MakeNs(16000, 20);
  ASSERT_NE(other, nullptr);
  // Bin 16 is the octave of bin 8; with it present the low peak gets no section, unlike the lone
  // one above.
  std::vector<float> voiced = PeakSpectrum(bins, {8, 16});
  HowlDetector_Analyze(other.get(), voiced.data());
  EXPECT_EQ(other->howl.active_count, 1);  // only the octave above the limit
  EXPECT_NEAR(other->howl.centres[0], 16.0f, 0.01f);
}

TEST_F(HowlDetectorTest, TwentyPeaksFillTheBank) {
  const int32_t bins = ns_->bin_count;
  std::vector<int32_t> peaks;
  // Bins 20, 29 and so on up to 236: 25 peaks, each 9 bins from the next and so well beyond the
  // tolerance of 1 bin that none is merged with another.
  for (int32_t k = 20; peaks.size() < 25; k += 9) peaks.push_back(k);
  std::vector<float> p = PeakSpectrum(bins, peaks);
  HowlDetector_Analyze(ns_.get(), p.data());
  EXPECT_EQ(ns_->howl.active_count, 20);
  EXPECT_EQ(PlacedSections(ns_->howl), 20);
  // Peaks are taken in rising order, so the last section goes to peaks[19] = 20 + 19 * 9 = 191 and
  // the five above it are dropped.
  EXPECT_NEAR(ns_->howl.centres[19], static_cast<float>(peaks[19]), 0.01f);
  // Further peaks find no room until sections are released.
  std::vector<float> more = PeakSpectrum(bins, {240});
  HowlDetector_Analyze(ns_.get(), more.data());
  EXPECT_EQ(ns_->howl.active_count, 20);
  for (float c : ns_->howl.centres) EXPECT_LT(c, 235.0f);
  const std::vector<float> flat(static_cast<size_t>(bins), 1e6f);
  for (int f = 0; f < 60; ++f) HowlDetector_Analyze(ns_.get(), flat.data());
  EXPECT_EQ(ns_->howl.active_count, 0);
  HowlDetector_Analyze(ns_.get(), more.data());
  EXPECT_EQ(ns_->howl.active_count, 1);
}

// A peak beside a bin of zero power: its refined position must stay finite,
// or the section would look free yet count as active for good.
TEST_F(HowlDetectorTest, PeakBesideZeroPowerIsPlacedAndReleased) {
  const int32_t bins = ns_->bin_count;
  std::vector<float> p = PeakSpectrum(bins, {100});
  // A zero in place of the lower shoulder reaches the refinement of the peak; the one at bin 3
  // lies away from it and tests the dB conversion alone.
  p[99] = 0.0f;
  p[3] = 0.0f;
  HowlDetector_Analyze(ns_.get(), p.data());
  ASSERT_EQ(ns_->howl.active_count, 1);
  EXPECT_TRUE(std::isfinite(ns_->howl.centres[0]));
  EXPECT_GT(ns_->howl.centres[0], 99.5f);
  EXPECT_LT(ns_->howl.centres[0], 100.5f);
  EXPECT_TRUE(std::isfinite(ns_->howl.sections[0].c));
  // The loop covers all 513 entries, though only 257 bins are in use at this rate.
  for (float v : ns_->howl.db) ASSERT_TRUE(std::isfinite(v));
  const std::vector<float> flat(static_cast<size_t>(bins), 1e6f);
  for (int f = 0; f < 60; ++f) HowlDetector_Analyze(ns_.get(), flat.data());
  EXPECT_EQ(ns_->howl.active_count, 0);
  // An all-zero spectrum finds nothing.
  const std::vector<float> zero(static_cast<size_t>(bins), 0.0f);
  HowlDetector_Analyze(ns_.get(), zero.data());
  EXPECT_EQ(ns_->howl.active_count, 0);
}

TEST_F(HowlDetectorTest, BaselineFollowsAFlatSpectrumAndIgnoresOnePeak) {
  const int32_t bins = ns_->bin_count;
  std::vector<float> db(static_cast<size_t>(bins), 60.0f), baseline(static_cast<size_t>(bins));
  HowlDetector_Baseline(&ns_->howl, baseline.data(), db.data());
  for (float b : baseline) ASSERT_NEAR(b, 60.0f, 1e-4);
  db[128] = 100.0f;
  HowlDetector_Baseline(&ns_->howl, baseline.data(), db.data());
  // The peak stands at 100 dB, so a baseline under 80 leaves it more than the default threshold of
  // 20 dB above.
  EXPECT_LT(baseline[128], 60.0f + 20.0f);
  EXPECT_GT(baseline[128], 60.0f);
  std::vector<float> forward(static_cast<size_t>(bins));
  HowlDetector_ErbSmooth(&ns_->howl, forward.data(), db.data());
  EXPECT_EQ(forward[0], 60.0f);
  EXPECT_GT(forward[128], 60.0f);
}

TEST_F(HowlDetectorTest, ResetReleasesEverySection) {
  std::vector<float> p = PeakSpectrum(ns_->bin_count, {50, 90});
  HowlDetector_Analyze(ns_.get(), p.data());
  ASSERT_EQ(ns_->howl.active_count, 2);
  ns_->howl.sections[0].y1 = 5.0f;
  HowlDetector_ResetNotches(&ns_->howl);
  EXPECT_EQ(ns_->howl.active_count, 0);
  EXPECT_EQ(ns_->howl.sections[0].y1, 0.0f);
  EXPECT_FLOAT_EQ(ns_->howl.sections[0].r, 0.95f);
}

TEST(NotchBankTest, WithoutSectionsTheBankIsTheIdentity) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  std::vector<int16_t> x = voice_test::WhiteNoise(960, 12000, 43);
  x[0] = -32768;
  x[1] = 32767;
  const std::vector<int16_t> copy = x;
  ASSERT_EQ(Ns_ApplyNotchFilters(ns.get(), x.data(), 960), 0);
  EXPECT_EQ(x, copy);
  ASSERT_EQ(Ns_ApplyNotchFilters(ns.get(), x.data(), 0), 0);
}

TEST(NotchBankTest, BlocksOver960SamplesAreRefused) {
  NsPtr ns = MakeNs(16000, 20);
  ASSERT_NE(ns, nullptr);
  std::vector<float> p(257, 1e6f);
  // Bin 64 is 64 * 31.25 = 2000 Hz, the frequency of the tone below.
  p[64] = 1e10f;
  Ns_Set_HowlMode(ns.get(), 1);
  HowlDetector_Analyze(ns.get(), p.data());
  ASSERT_EQ(ns->howl.active_count, 1);
  std::vector<int16_t> x = voice_test::Tone(961, 16000, 2000.0, 5000.0);
  const std::vector<int16_t> copy = x;
  EXPECT_EQ(Ns_ApplyNotchFilters(ns.get(), x.data(), 961), -5);
  EXPECT_EQ(Ns_ApplyNotchFilters(ns.get(), x.data(), -1), -5);
  EXPECT_EQ(x, copy);
  EXPECT_EQ(ns->howl.sections[0].x1, 0.0f);
  // The same buffer changes at the permitted length, which proves that a notch was in place during
  // the refusals.
  EXPECT_EQ(Ns_ApplyNotchFilters(ns.get(), x.data(), 960), 0);
  EXPECT_NE(x, copy);
}

TEST(NotchSectionTest, AgeingReachesOneInAboutASecond) {
  struct Case {
    int32_t frame_ms;
    int frames;
  };
  for (const Case& c : {Case{20, 49}, Case{10, 98}}) {
    NotchSection s;
    NotchSection_Init(&s, 16000, c.frame_ms, 32768.0f);
    EXPECT_FLOAT_EQ(s.energy_floor, 32768.0f * 32768.0f * 1e-5f);
    int frames = 0;
    while (NotchSection_Age(&s) == 0 && frames < 1000) ++frames;
    // The call that returns nonzero ends the loop uncounted, hence the + 1.
    EXPECT_NEAR(frames + 1, c.frames, 1) << c.frame_ms;
    EXPECT_EQ(s.r, 1.0f);
    EXPECT_EQ(s.a2, -1.0f);
  }
}

TEST(NotchSectionTest, NotchesItsCentreAndPassesDc) {
  NotchSection s;
  NotchSection_Init(&s, 8000, 20, 32768.0f);
  const double w = 2 * M_PI * 1000.0 / 8000.0;
  NotchSection_Set(&s, 0.95f, static_cast<float>(-2 * std::cos(w)));
  EXPECT_FLOAT_EQ(s.a1, -s.c * 0.95f);
  EXPECT_FLOAT_EQ(s.a2, -0.9025f);
  std::vector<float> x(4000), y(4000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(w * i));
  NotchSection_Process(&s, y.data(), x.data(), 4000);
  double energy = 0;
  // The first 2000 samples are skipped, since the start-up transient shrinks with powers of 0.95.
  // The limit of 1e-6 against the input's mean square of 0.5 is about 57 dB of attenuation.
  for (size_t i = 2000; i < 4000; ++i) energy += y[i] * y[i];
  EXPECT_LT(energy / 2000, 1e-6);
  NotchSection_Release(&s);
  std::vector<float> dc(2000, 1.0f);
  NotchSection_Process(&s, dc.data(), dc.data(), 2000);
  EXPECT_NEAR(dc[1999], 1.0f, 0.06f);
}

}  // namespace
}  // namespace zomirel
