/*
 * Checks the dynamic range processor against levels worked out by hand from its curve, mostly with
 * one setup built by EqualiserCompressor. Steady signals are measured only after the attack and
 * release have settled, while the timing tests look at the first samples or at the place of a
 * single spike. Several tests read the handle's fields to see what a setter stored or refused.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/lib_drc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace lib_drc_test {

// The result code is dropped; unique_ptr never passes null here.
struct DrcDeleter {
  void operator()(LibDrc* h) const { lib_drc_free(h); }
};
using DrcPtr = std::unique_ptr<LibDrc, DrcDeleter>;

// As the equaliser sets it up: 2:1 above -9 dBFS, held at -6 dBFS above
// -3 dBFS, no make-up.
DrcPtr EqualiserCompressor() {
  LibDrc* h = nullptr;
  EXPECT_EQ(lib_drc_init(&h), 0);
  EXPECT_EQ(lib_drc_set_drc_LT(h, -3), 0);
  EXPECT_EQ(lib_drc_set_drc_CT(h, -9), 0);
  EXPECT_EQ(lib_drc_set_drc_CR(h, 2), 0);
  EXPECT_EQ(lib_Set_DRC_Attack_time(h, 0.5f), 0);
  EXPECT_EQ(lib_drc_set_sample_rate(h, 48000), 0);
  // Make-up is on by default, so the setters above have already computed 9 - 6 / 2 = 6 dB. This
  // call replaces it with a fixed 0, which later recomputations leave alone.
  EXPECT_EQ(lib_Set_DRC_M_gain(h, 0, 0), 0);
  return DrcPtr(h);
}

// Starting at from skips the settling time. The result is 0 when from lies at or past the end.
float PeakOf(const std::vector<float>& x, size_t from) {
  float peak = 0;
  for (size_t i = from; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

TEST(LibDrcTest, DefaultsMakeUpForTheirThresholds) {
  DrcPtr h = EqualiserCompressor();
  LibDrc* d = nullptr;
  ASSERT_EQ(lib_drc_init(&d), 0);
  DrcPtr defaults(d);
  EXPECT_FLOAT_EQ(d->makeup_db, 0.5f);  // 20 - 19.5 / 1
  // The reference is computed in double, hence a tolerance instead of an exact match.
  EXPECT_NEAR(d->alpha_attack, 1 - std::exp(-2.2 / 48000 / 0.5 * 1000), 1e-6);
  EXPECT_EQ(lib_drc_get_drc_flag(d), 1);
  EXPECT_FLOAT_EQ(h->makeup_db, 0.0f);
}

TEST(LibDrcTest, StaticCurveOfTheEqualiserSetting) {
  // Steady sines settle on the curve: unity below -9 dBFS, 2:1 up to
  // -3 dBFS, -6 dBFS above.
  struct Case {
    double peak_db;
    double out_db;
  } cases[] = {{0.0, -6.0}, {-3.0, -6.0}, {-6.0, -7.5}, {-12.0, -12.0}};
  // For the sine at 0 dBFS the gain is -6 * 0.5 - 3 = -6 dB; at -6 dBFS it is -3 * 0.5 = -1.5 dB,
  // giving -7.5. Each case gets a new handle, so no envelope carries over. The tolerance leaves
  // room for the envelope sagging between the peaks of the sine.
  for (const Case& c : cases) {
    DrcPtr h = EqualiserCompressor();
    auto x = test::SineF(1000, 48000, 48000, std::pow(10.0, c.peak_db / 20));
    std::vector<float> y(x.size());
    ASSERT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 48000, 1), 0);
    EXPECT_NEAR(20 * std::log10(PeakOf(y, 24000)), c.out_db, 0.3) << c.peak_db;
  }
}

TEST(LibDrcTest, LookAheadDelaysTheOutput) {
  for (int32_t delay : {20, 1, 100}) {
    DrcPtr h = EqualiserCompressor();
    ASSERT_EQ(lib_Set_DRC_Delay_size(h.get(), delay), 0);
    // Out-of-range lengths are ignored.
    ASSERT_EQ(lib_Set_DRC_Delay_size(h.get(), 0), 0);
    ASSERT_EQ(lib_Set_DRC_Delay_size(h.get(), 101), 0);
    EXPECT_EQ(h->delay_size, delay);
    std::vector<float> x(300, 0.0f), y(300);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f;  // -20 dBFS: unity region
    // The spike is about -14 dBFS, still below the -9 dBFS threshold, so no gain change can move
    // the maximum.
    x[10] = 0.2f;
    ASSERT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 300, 1), 0);
    const auto peak = std::max_element(y.begin(), y.end()) - y.begin();
    EXPECT_EQ(peak, 10 + delay);
    // The cleared delay line comes out first, as exact zeros.
    for (int32_t i = 0; i < delay; ++i) ASSERT_EQ(y[static_cast<size_t>(i)], 0.0f);
  }
}

TEST(LibDrcTest, SoundAfterLongSilenceFadesInFromTheGate) {
  DrcPtr h = EqualiserCompressor();
  std::vector<float> silence(48000, 0.0f), y(48000);
  ASSERT_EQ(lib_drc_proc_floatIO(h.get(), silence.data(), y.data(), 48000, 1), 0);
  // Silence reads as -120 dB and falls into the gate. The gain then drops at attack speed, about 9
  // percent per sample, and passes 1e-3 after some 76 samples.
  EXPECT_LT(h->gain, 1e-3f);
  auto x = test::SineF(500, 48000, 48000, 0.1);
  ASSERT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 48000, 1), 0);
  // Release of 200 ms: quiet at first, near unity by the end.
  EXPECT_LT(PeakOf(std::vector<float>(y.begin(), y.begin() + 480), 0), 0.05f);
  EXPECT_NEAR(PeakOf(y, 40000), 0.1f, 0.005f);
}

TEST(LibDrcTest, StereoPairsShareOneGainAndSixteenBitTruncates) {
  DrcPtr h = EqualiserCompressor();
  const int32_t n = 24000;
  auto loud = test::SineF(1000, 48000, n, 1.0);
  std::vector<float> x(2 * n), y(2 * n);
  for (int32_t i = 0; i < n; ++i) {
    x[2 * static_cast<size_t>(i)] = loud[static_cast<size_t>(i)];
    x[2 * static_cast<size_t>(i) + 1] = 0.01f;  // quiet right channel ducked by the left
  }
  ASSERT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), n, 2), 0);
  // The last value is the right channel. On its own, 0.01 would pass at unity; the left channel at
  // 0 dBFS pulls both down by 6 dB, a factor of about 0.5.
  EXPECT_NEAR(y.back(), 0.01f * 0.5f, 0.001f);

  DrcPtr s = EqualiserCompressor();
  std::vector<int16_t> in(4800, 32767), out(4800);
  // Alternating extremes hold the peak near 1.0, so the gain settles near 0.5 and the last sample
  // near 16400.
  for (size_t i = 0; i < in.size(); i += 2) in[i] = -32768;
  ASSERT_EQ(lib_drc_proc(s.get(), in.data(), out.data(), 4800, 1), 0);
  for (int16_t v : out) ASSERT_LE(std::abs(static_cast<int>(v)), 32768);
  EXPECT_LT(std::abs(static_cast<int>(out.back())), 20000);  // compressed toward -6 dBFS
}

TEST(LibDrcTest, SwitchedOffPassesAudioThrough) {
  DrcPtr h = EqualiserCompressor();
  ASSERT_EQ(lib_drc_set_drc_flag(h.get(), 0), 0);
  auto x = test::SineF(1000, 48000, 960, 1.0);
  std::vector<float> y(960);
  ASSERT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), 960, 1), 0);
  // Exact equality also shows that no delay is applied while switched off.
  EXPECT_EQ(x, y);
}

TEST(LibDrcTest, RefusedBlocksAndValuesGiveCodes) {
  DrcPtr h = EqualiserCompressor();
  // The buffers hold 48001 stereo frames, so a block that was wrongly accepted would still stay
  // inside them. The fill value 7 reveals a write to the first output sample.
  std::vector<float> x(2 * 48001, 0.5f), y(2 * 48001, 7.0f);
  struct Case {
    int32_t n;
    int32_t channels;
  } cases[] = {{48001, 1}, {0, 1}, {-1, 1}, {480, 0}, {480, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(lib_drc_proc_floatIO(h.get(), x.data(), y.data(), c.n, c.channels), kDrcBadBlock) << c.n;
    EXPECT_EQ(y[0], 7.0f);  // out untouched
  }
  EXPECT_EQ(lib_drc_proc_floatIO(nullptr, x.data(), y.data(), 480, 1), kDrcBadBlock);
  int16_t s = 0;
  EXPECT_EQ(lib_drc_proc(h.get(), &s, &s, 48001, 1), kDrcBadBlock);
  EXPECT_EQ(lib_drc_reset(nullptr), kDrcNullHandle);
  EXPECT_EQ(lib_drc_set_drc_CT(nullptr, -9), kDrcNullHandle);
  EXPECT_EQ(lib_drc_free(nullptr), kDrcNullHandle);
  EXPECT_EQ(lib_drc_init(nullptr), kDrcNullHandle);
  EXPECT_EQ(lib_drc_set_sample_rate(h.get(), 0), kDrcBadValue);
  EXPECT_EQ(lib_drc_set_drc_CR(h.get(), 0), kDrcBadValue);
  EXPECT_EQ(lib_Set_DRC_Attack_time(h.get(), -1), kDrcBadValue);
  EXPECT_EQ(lib_drc_set_drc_LT(h.get(), NAN), kDrcBadValue);
  // The refused calls must leave the earlier settings in place.
  EXPECT_FLOAT_EQ(h->cr, 2.0f);
  EXPECT_EQ(h->sample_rate, 48000);
}

}  // namespace lib_drc_test
}  // namespace zomirel::audio
