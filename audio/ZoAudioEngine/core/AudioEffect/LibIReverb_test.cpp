/*
 * Checks the reverb handle through its public functions and by reading or setting its fields
 * directly. The cases cover the gains and delay length derived from parameters, the pre-delay
 * ring, the splitting of long blocks, refused arguments and the channel split and join helpers.
 * Open wraps a handle in a ReverbPtr, which closes it when the test ends.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/LibIReverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace zomirel::audio {
namespace lib_i_reverb_test {

struct ReverbCloser {
  void operator()(LibIReverb* h) const { LibIReverbClose(h); }
};
using ReverbPtr = std::unique_ptr<LibIReverb, ReverbCloser>;

// With a longest delay of 1 s at 48000 Hz, parameter 4 gives a length of fraction × 48000 + 1.
ReverbPtr Open(int32_t rate = 48000, int32_t channels = 1, int32_t frames = 960) {
  return ReverbPtr(LibIReverbOpen(rate, channels, frames, 1.0f));
}

TEST(LibIReverbTest, KaraokeType8ParametersGiveItsLevels) {
  auto h = Open();
  ASSERT_NE(h, nullptr);
  EXPECT_FLOAT_EQ(h->early_gain, 0.1f);
  LibIReverbSetParam(h.get(), 1, 0.1f);
  LibIReverbSetParam(h.get(), 2, 0.8f);
  LibIReverbSetParam(h.get(), 3, 0.07f);
  LibIReverbSetParam(h.get(), 4, 0.03f);
  EXPECT_NEAR(h->reverb_time, 1.62f, 1e-5);
  EXPECT_NEAR(h->dry_gain, 0.392f, 1e-6);
  EXPECT_NEAR(h->early_gain, -0.056f, 1e-6);
  EXPECT_NEAR(h->gverb->earlylevel, -0.056f, 1e-6);
  EXPECT_NEAR(h->wet_gain, 0.14f, 1e-6);
  EXPECT_EQ(h->delay_length, 1441);
  // The network now decays over 1.62 s instead of 8 s.
  const double alpha = std::pow(0.001, 1.0 / (48000 * 1.62));
  // alpha is the per-sample factor that reaches 0.001, a drop of 60 dB, after 48000 × 1.62 = 77760
  // samples. A delay line of fdnlens[0] samples therefore needs alpha to that power, here with a
  // negative sign.
  EXPECT_NEAR(h->gverb->fdngains[0], -std::pow(alpha, h->gverb->fdnlens[0]), 1e-4);
  // Indexes outside 1..4 change nothing.
  LibIReverbSetParam(h.get(), 5, 0.9f);
  LibIReverbSetParam(h.get(), 0, 0.9f);
  EXPECT_NEAR(h->wet_gain, 0.14f, 1e-6);
}

TEST(LibIReverbTest, PreDelayClampsItsFractionAndClearsItsBuffers) {
  auto h = Open();
  struct Case {
    float value;
    int32_t length;
  } cases[] = {{0.0f, 1}, {-3.0f, 1}, {0.5f, 24001}, {1.0f, 48001}, {7.0f, 48001}};
  // -3 and 7 are brought to 0 and 1 first, hence the lengths 1 and 48001.
  for (const Case& c : cases) {
    // Stale contents and a running counter are planted so that the reset shows.
    h->fDelayBufL[0] = 5.0f;
    h->delay_counter = 77;
    LibIReverbSetParam(h.get(), 4, c.value);
    EXPECT_EQ(h->delay_length, c.length) << c.value;
    EXPECT_EQ(h->delay_counter, 0);
    EXPECT_EQ(h->fDelayBufL[0], 0.0f);
  }
}

TEST(LibIReverbTest, DelayedWetValuesAreTruncatedAndLateByTheDelayLength) {
  auto h = Open();
  LibIReverbSetParam(h.get(), 4, 0.0f);  // length 1
  // Separate buffers, one counter: each delay's first store goes in
  // unchanged and its wet output is silent until then.
  EXPECT_EQ(LibIReverbDelayLeft(h.get(), 3.9f), 0.0f);
  // The left call has already moved the counter to 1, so this one is past the filling phase: it
  // reads the cleared slot and truncates what it stores.
  EXPECT_EQ(LibIReverbDelayRight(h.get(), 0.7f), 0.0f);
  EXPECT_EQ(LibIReverbDelayLeft(h.get(), -2.6f), 3.9f);
  EXPECT_EQ(LibIReverbDelayRight(h.get(), 1.0f), 0.0f);  // 0.7 was stored as 0
  // Truncation is toward zero: -2.6 was stored as -2, not -3.
  EXPECT_EQ(LibIReverbDelayLeft(h.get(), 5.0f), -2.0f);
  EXPECT_EQ(LibIReverbDelayRight(h.get(), 9.0f), 1.0f);

  // Longer delays: a value comes back delay_length counter steps later.
  h->delay_length = 4;
  h->delay_counter = 0;
  std::vector<float> got;
  // The first four values are stored whole in the filling phase and return as 10.5 to 42; the
  // fifth, 52.5, is stored truncated and returns as 52.
  for (int i = 0; i < 12; ++i) got.push_back(LibIReverbDelayLeft(h.get(), 10.5f * static_cast<float>(i + 1)));
  const std::vector<float> want = {0, 0, 0, 0, 10.5f, 21, 31.5f, 42, 52, 63, 73, 84};
  EXPECT_EQ(got, want);
}

TEST(LibIReverbTest, DelayCounterStaysWithinTheRingOverHoursOfAudio) {
  auto h = Open();
  LibIReverbSetParam(h.get(), 4, 0.03f);
  const int32_t length = h->delay_length;
  // Where a 32-bit counter would wrap: same slots before and after.
  h->delay_counter = 2147483000LL;
  std::vector<float> values;
  for (int i = 0; i < 3 * length; ++i) {
    LibIReverbDelayLeft(h.get(), static_cast<float>(i));
    ASSERT_GE(h->delay_counter, 0);
    ASSERT_LT(h->delay_counter, 2LL * length);
  }
  // Still a delay of `length` steps after the counter was folded.
  const float out = LibIReverbDelayLeft(h.get(), 1.0f);
  // Call i stored the value i, and this call reads what went in 1441 steps earlier: 4323 - 1441 =
  // 2882.
  EXPECT_EQ(out, static_cast<float>(3 * length - length));
}

TEST(LibIReverbTest, BlocksLongerThanTheWorkBuffersAreProcessedWhole) {
  for (int32_t channels : {1, 2}) {
    auto whole = Open(48000, channels, 480);
    auto pieces = Open(48000, channels, 480);
    const int32_t n = 48000 * channels / 10;  // 100 ms: ten work buffers
    std::vector<float> in(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) in[static_cast<size_t>(i)] = 8000.0f * std::sin(0.031f * static_cast<float>(i));
    std::vector<float> out_whole(in.size()), out_pieces(in.size());
    ASSERT_EQ(LibIReverbProcess(whole.get(), in.data(), n, out_whole.data(), n), 0);
    // One work buffer of frames: 480 samples in mono, 960 in stereo, so this handle never has to
    // split a block.
    const int32_t step = 480 * channels;
    for (int32_t s = 0; s < n; s += step) {
      ASSERT_EQ(LibIReverbProcess(pieces.get(), in.data() + s, step, out_pieces.data() + s, step), 0);
    }
    // Exact equality needs the network, the rings and the counter to carry over block boundaries
    // unchanged.
    EXPECT_EQ(out_whole, out_pieces) << channels;
  }
}

TEST(LibIReverbTest, DrySignalAloneUntilThePreDelayHasFilled) {
  auto h = Open();
  LibIReverbSetParam(h.get(), 4, 0.01f);  // 481 samples, counted twice per mono sample
  const int32_t n = 240;
  std::vector<float> in(n, 1000.0f), out(n);
  ASSERT_EQ(LibIReverbProcess(h.get(), in.data(), n, out.data(), n), 0);
  // 240 samples make 480 counter steps, all below 481, so the wet part is 0 and the initial dry
  // gain leaves 0.8 × 1000 = 800.
  for (int32_t i = 0; i < n; ++i) ASSERT_FLOAT_EQ(out[static_cast<size_t>(i)], 800.0f) << i;
}

TEST(LibIReverbTest, BadArgumentsGiveCodes) {
  EXPECT_EQ(LibIReverbOpen(0, 1, 960, 1.0f), nullptr);
  EXPECT_EQ(LibIReverbOpen(48000, 3, 960, 1.0f), nullptr);
  EXPECT_EQ(LibIReverbOpen(48000, 1, 0, 1.0f), nullptr);
  EXPECT_EQ(LibIReverbOpen(48000, 1, 960, 0.0f), nullptr);
  // Released into LibIReverbReset at the end: that call closes the handle itself, so the smart
  // pointer must no longer own it.
  auto h = Open();
  float x = 0;
  EXPECT_EQ(LibIReverbProcess(nullptr, &x, 1, &x, 1), -1);
  EXPECT_EQ(LibIReverbProcess(h.get(), &x, 0, &x, 0), -1);
  EXPECT_EQ(LibIReverbProcess(h.get(), nullptr, 1, &x, 1), -1);
  EXPECT_EQ(LibIReverbGetChannels(nullptr), 0);
  LibIReverbSetParam(nullptr, 1, 0.5f);  // ignored
  LibIReverbClose(nullptr);
  // A refused reset leaves no handle behind.
  EXPECT_EQ(LibIReverbReset(h.release(), 48000, 5, 960, 1.0f), nullptr);
}

TEST(LibIReverbTest, InterleaveHelpersNeedTwoChannelsAndMatchingCounts) {
  const float stereo[6] = {1, 2, 3, 4, 5, 6};
  float l[3] = {}, r[3] = {}, joined[6] = {};
  Deinterleave32(stereo, l, r, 3, 6, 1);  // 3 × 1 != 6
  Deinterleave32(stereo, l, r, 3, 3, 1);  // mono: nothing to split
  EXPECT_EQ(l[0], 0.0f);
  Deinterleave32(stereo, l, r, 3, 6, 2);
  EXPECT_EQ(l[2], 5.0f);
  EXPECT_EQ(r[2], 6.0f);
  Interleave32(l, r, joined, 3, 6, 2);
  EXPECT_EQ(std::vector<float>(joined, joined + 6), std::vector<float>(stereo, stereo + 6));
  const int16_t s16[4] = {1, -2, 3, -4};
  int16_t a[2] = {}, b[2] = {}, back[4] = {};
  Deinterleave16(s16, a, b, 2, 4, 2);
  Interleave16(a, b, back, 2, 4, 2);
  EXPECT_EQ(std::vector<int16_t>(back, back + 4), std::vector<int16_t>(s16, s16 + 4));
}

}  // namespace lib_i_reverb_test
}  // namespace zomirel::audio
