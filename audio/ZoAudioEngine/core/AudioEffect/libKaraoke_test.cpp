/*
 * Runs the karaoke chain on tones and square waves and reads the fields of its handles directly.
 * The single-handle tests go through create and reset in Make, then a parser call that picks the
 * preset, then processing. The multi-channel tests put one Karaoke per channel into a KaraokeMulti
 * and pass interleaved 16-bit samples. The unique_ptr owners free the handles on every way out,
 * including a failed ASSERT.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/libKaraoke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace lib_karaoke_test {

// unique_ptr calls this only for a non-null pointer, so the -1 that libKaraokeFree gives for null
// cannot arise here.
struct KaraokeDeleter {
  void operator()(Karaoke* h) const { libKaraokeFree(h); }
};
using KaraokePtr = std::unique_ptr<Karaoke, KaraokeDeleter>;
struct MultiDeleter {
  void operator()(KaraokeMulti* h) const { libKaraokeMultiFree(h); }
};
using MultiPtr = std::unique_ptr<KaraokeMulti, MultiDeleter>;

// The block length is rate / 50, which is 20 ms: 960 samples at 48000 Hz, 640 at 32000 Hz. The
// checks are EXPECT because ASSERT needs a function that returns void.
KaraokePtr Make(int32_t rate, int32_t channels) {
  Karaoke* h = nullptr;
  EXPECT_EQ(libKaraokeCreate(&h), 0);
  EXPECT_EQ(libKaraokeReset(h, rate, channels, rate / 50, 1.0f), 0);
  return KaraokePtr(h);
}

constexpr float kType8Reverb[7] = {0.1f, 0.1f, 0.0f, 0.1f, 0.8f, 0.07f, 0.03f};

TEST(KaraokeTest, PresetZeroCopiesInToOut) {
  for (bool user_defined : {false, true}) {
    KaraokePtr h = Make(48000, 1);
    // The gains are non-zero on purpose: preset 0 has to ignore them, or the exact comparison
    // below would fail.
    float gains[11] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
    const int32_t result = user_defined ? libKaraokeParserUserDefinedIF(h.get(), 48000, 0, gains, kType8Reverb)
                                        : libKaraokeParser(h.get(), 48000, 0);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(h->reverb_on, 0);
    EXPECT_EQ(h->eq_on, 0);
    const auto in = test::SineF(440, 48000, 960, 0.7);
    std::vector<float> out(960);
    ASSERT_EQ(libKaraokeProc(h.get(), in.data(), out.data(), 960), 0);
    EXPECT_EQ(out, in);
  }
}

TEST(KaraokeTest, UserDefinedPresetNineTakesTheCallersValues) {
  KaraokePtr h = Make(48000, 1);
  // The last entry is the overall gain in dB: 10^(12 / 20) = 3.98, the value expected in
  // main_gain.
  float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 12};
  ASSERT_EQ(libKaraokeParserUserDefinedIF(h.get(), 48000, 9, gains, kType8Reverb), 0);
  EXPECT_NEAR(h->reverb->reverb->dry_gain, 0.392f, 1e-6);
  EXPECT_NEAR(h->eq->main_gain, 3.98f, 0.01f);
  // The built-in interface uses the library presets instead.
  ASSERT_EQ(libKaraokeParser(h.get(), 48000, 9), 0);
  EXPECT_EQ(h->reverb->reverb_on, 0);  // voice reverb mode 1: echo and network
}

TEST(KaraokeTest, ReverbStageErrorIsHiddenByTheEqualiser) {
  KaraokePtr h = Make(48000, 2);  // the reverberator refuses two channels
  float gains[11] = {};
  ASSERT_EQ(libKaraokeParserUserDefinedIF(h.get(), 48000, 9, gains, kType8Reverb), 0);
  const auto in = test::SineF(440, 48000, 960, 0.3);
  std::vector<float> out(960);
  // The equaliser's 0 replaces the -1 of the reverberator. Clearing eq_on lets that -1 through to
  // the caller.
  EXPECT_EQ(libKaraokeProc(h.get(), in.data(), out.data(), 960), 0);
  h->eq_on = 0;
  EXPECT_EQ(libKaraokeProc(h.get(), in.data(), out.data(), 960), -1);
}

TEST(KaraokeTest, At32kHzThe16kHzBandMovesAndFallsSilent) {
  KaraokePtr h = Make(32000, 1);
  // At 32000 Hz the 16 kHz band sits exactly on half the sample rate. The parser edits the
  // caller's own array: gains[9] goes from 5 to 0, and a shelf at 0 dB is the factor 1.0 checked
  // in high.g.
  float gains[11] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 5, 0};
  ASSERT_EQ(libKaraokeParserUserDefinedIF(h.get(), 32000, 9, gains, kType8Reverb), 0);
  EXPECT_EQ(gains[9], 0.0f);
  EXPECT_EQ(gains[8], 3.0f);
  EXPECT_FLOAT_EQ(h->eq->high.g, 1.0f);
  // The equaliser was given the moved band: its high shelf design is
  // valid, so a tone near it passes finite.
  const auto in = test::SineF(10000, 32000, 3200, 0.3);
  std::vector<float> out(3200);
  ASSERT_EQ(libKaraokeProc(h.get(), in.data(), out.data(), 3200), 0);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(KaraokeTest, MultiChannelSetupTwiceKeepsItsHandles) {
  KaraokeMulti* raw = nullptr;
  ASSERT_EQ(libKaraokeMultiCreate(&raw), 0);
  MultiPtr m(raw);
  ASSERT_EQ(libKaraokeMultiSetup(m.get(), 48000, 2, 3, 1920), 0);
  // Holding the raw pointer shows that a second, identical setup reuses the object instead of
  // making a new one.
  Karaoke* first = m->handles[0];
  ASSERT_NE(first, nullptr);
  ASSERT_NE(m->handles[1], nullptr);
  ASSERT_EQ(libKaraokeMultiSetup(m.get(), 48000, 2, 3, 1920), 0);
  EXPECT_EQ(m->handles[0], first);
  // Going down to one channel has to null the second slot, so that no stale pointer is left in it.
  ASSERT_EQ(libKaraokeMultiSetup(m.get(), 48000, 1, 3, 960), 0);
  EXPECT_EQ(m->handles[1], nullptr);
  // Refused setups.
  EXPECT_EQ(libKaraokeMultiSetup(m.get(), 96000, 1, 3, 960), -1);
  EXPECT_EQ(libKaraokeMultiSetup(m.get(), 48000, 3, 3, 960), -1);
  EXPECT_EQ(libKaraokeMultiSetup(nullptr, 48000, 1, 3, 960), -1);
}

TEST(KaraokeTest, MultiChannelWriteBackIsClampedToSixteenBits) {
  KaraokeMulti* raw = nullptr;
  ASSERT_EQ(libKaraokeMultiCreate(&raw), 0);
  MultiPtr m(raw);
  // With the equaliser stage off, the exciter alone pushes the edges of a
  // full-scale square past 1.0 (no wet signal, dry gain 1).
  float gains[11] = {};
  const float reverb[7] = {0.5f, 0.5f, 0.5f, 0.1f, 0.0f, 0.0f, 0.0f};
  ASSERT_EQ(libKaraokeMultiSetupUserDefined(m.get(), 48000, 2, 9, 1920, gains, reverb), 0);
  m->handles[0]->eq_on = 0;
  m->handles[1]->eq_on = 0;
  std::vector<int16_t> in(1920), out(1920);
  // i / 2 is the frame, so both channels carry the same square: 24 frames low, then 24 high. A
  // block of 960 frames holds 20 whole periods, so the blocks join without a break.
  for (size_t i = 0; i < in.size(); ++i) in[i] = ((i / 2 / 24) % 2) ? 32767 : -32768;
  bool clipped_high = false, clipped_low = false;
  for (int block = 0; block < 5; ++block) {
    ASSERT_EQ(libKaraokeMultiProc(m.get(), in.data(), out.data(), 1920), 0);
    for (size_t i = 0; i < out.size(); ++i) {
      // Wrapped values would flip sign against the input.
      if (std::abs(static_cast<int>(in[i])) > 30000 && out[i] != 0) {
        ASSERT_EQ(in[i] > 0, out[i] > 0) << i;
      }
      // Hitting both limits exactly shows that clamping took place; the sign check alone would
      // also pass on quieter output.
      clipped_high |= out[i] == 32767;
      clipped_low |= out[i] == -32768;
    }
  }
  EXPECT_TRUE(clipped_high);
  EXPECT_TRUE(clipped_low);
}

TEST(KaraokeTest, NullHandlesAndEmptyBlocksGiveCodes) {
  float x = 0;
  int16_t s = 0;
  float gains[11] = {};
  EXPECT_EQ(libKaraokeCreate(nullptr), -1);
  EXPECT_EQ(libKaraokeFree(nullptr), -1);
  EXPECT_EQ(libKaraokeReset(nullptr, 48000, 1, 960, 1.0f), -1);
  EXPECT_EQ(libKaraokeParser(nullptr, 48000, 1), -1);
  EXPECT_EQ(libKaraokeParserUserDefinedIF(nullptr, 48000, 9, gains, kType8Reverb), -1);
  EXPECT_EQ(libKaraokeProc(nullptr, &x, &x, 1), -1);
  EXPECT_EQ(libKaraokeMultiCreate(nullptr), -1);
  EXPECT_EQ(libKaraokeMultiFree(nullptr), -1);
  EXPECT_EQ(libKaraokeMultiProc(nullptr, &s, &s, 1), -1);
  KaraokePtr h = Make(48000, 1);
  EXPECT_EQ(libKaraokeProc(h.get(), &x, &x, 0), -1);
  EXPECT_EQ(libKaraokeParserUserDefinedIF(h.get(), 48000, 9, gains, nullptr), -1);
  KaraokeMulti* raw = nullptr;
  ASSERT_EQ(libKaraokeMultiCreate(&raw), 0);
  MultiPtr m(raw);
  EXPECT_EQ(libKaraokeMultiProc(m.get(), &s, &s, 1), 0);  // no channel yet
  // The length is refused even though no channel is set up, while one sample was accepted just
  // above.
  std::vector<int16_t> big(48001);
  EXPECT_EQ(libKaraokeMultiProc(m.get(), big.data(), big.data(), 48001), -1);
}

}  // namespace lib_karaoke_test
}  // namespace zomirel::audio
