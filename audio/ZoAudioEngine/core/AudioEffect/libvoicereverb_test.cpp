/*
 * Checks the voice reverb by building records from presets and caller values, configuring a handle
 * from them and running known signals through it in blocks. Make creates and resets the handle and
 * gives it to an owning pointer, so a test that uses it starts from fresh state and frees it on
 * leaving. The order shown is create, reset, parse, then process. Some tests then read or
 * overwrite the handle's fields to isolate one stage of the chain.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/libvoicereverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace libvoicereverb_test {

struct VoiceReverbDeleter {
  void operator()(VoiceReverb* h) const { libVoiceReverbFree(h); }
};
using VoiceReverbPtr = std::unique_ptr<VoiceReverb, VoiceReverbDeleter>;

// EXPECT is used here because gtest's ASSERT macros need a function returning void. The frame is
// 20 ms (rate / 50, so 960 samples at 48000).
VoiceReverbPtr Make(int32_t rate, int32_t channels) {
  VoiceReverb* h = nullptr;
  EXPECT_EQ(libVoiceReverbCreate(&h), 0);
  EXPECT_EQ(libVoiceReverbReset(h, rate, channels, rate / 50, 1.0f), 0);
  return VoiceReverbPtr(h);
}

constexpr float kType7[7] = {0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.17f, 0.17f};

TEST(VoiceReverbTest, Mode1HasItsEchoTapsAndNetworkDelays) {
  VoiceReverbRecord rec;
  ASSERT_TRUE(VoiceReverbBuildRecord(48000, 1, nullptr, &rec));
  const int32_t taps[8] = {773, 887, 1132, 1213, 2152, 2649, 2976, 4273};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(VoiceReverbEchoDelay(rec, k), taps[k]) << k;
  const int32_t delays[4] = {447, 633, 789, 879};
  for (int l = 0; l < 4; ++l) EXPECT_EQ(VoiceReverbFdnDelay(rec, l), delays[l]) << l;

  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 1, nullptr), 0);
  EXPECT_EQ(h->reverb_on, 0);  // mode 1 uses the echo line and the network
  // The line is as long as its longest tap, 4273 samples, well inside the 15000-sample buffer.
  EXPECT_EQ(h->echo.length, 4273);
  // Tap k has gain (-0.99)^k: 0.9801 at k = 2 and -0.970299 at k = 3.
  EXPECT_FLOAT_EQ(h->echo.gains[2], 0.99f * 0.99f);
  EXPECT_FLOAT_EQ(h->echo.gains[3], -0.99f * 0.99f * 0.99f);
  EXPECT_NEAR(h->echo_gain, std::pow(10.0, -31.0 / 20), 1e-6);
}

TEST(VoiceReverbTest, EchoTapsReturnTheSampleStoredTheirDelayEarlier) {
  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 1, nullptr), 0);
  // Drive the echo line alone through the block path: an impulse, then
  // silence, with the exciter and the network out of the way.
  h->exciter_gain = 0;
  // Set after the parser call, which would otherwise put the preset's gains back.
  h->network_gain = 0;
  h->echo_gain = 1;
  // 4400 samples reach past the longest tap at 4273, so one block shows all eight.
  std::vector<float> x(4400, 0.0f), y(4400);
  x[0] = 0.5f;
  ASSERT_EQ(libVoiceReverbProc(h.get(), x.data(), y.data(), 4400), 0);
  const int32_t taps[8] = {773, 887, 1132, 1213, 2152, 2649, 2976, 4273};
  float gain = 1;
  for (int k = 0; k < 8; ++k) {
    // The first echo feeds back into the line; the taps themselves stand
    // out at their own delays.
    EXPECT_NEAR(y[static_cast<size_t>(taps[k])], 0.5f * gain, 0.02f) << k;
    // The sign flips from tap to tap: the impulse of 0.5 comes back as 0.5, -0.495, 0.49005 and so
    // on.
    gain *= -0.99f;
  }
  // One sample before the first tap at 773 the output must still be exactly zero.
  EXPECT_EQ(y[772], 0.0f);
}

TEST(VoiceReverbTest, KaraokeType7SetsTheExciterAndTheReverberator) {
  VoiceReverbRecord rec;
  ASSERT_TRUE(VoiceReverbBuildRecord(48000, 0, kType7, &rec));
  EXPECT_FLOAT_EQ(rec.r[4], 0.2f);
  EXPECT_FLOAT_EQ(rec.r[2], 60.0f);
  EXPECT_FLOAT_EQ(rec.r[3], 200.0f);
  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 0, kType7), 0);
  EXPECT_FLOAT_EQ(h->exciter_gain, 0.2f);
  EXPECT_EQ(h->reverb_on, 1);
  EXPECT_NEAR(h->reverb->reverb_time, 0.1f * 16.2f, 1e-5);
  EXPECT_NEAR(h->reverb->wet_gain, 0.34f, 1e-6);
}

TEST(VoiceReverbTest, WithoutExciterAndWetPathTheVoicePassesUnchanged) {
  // p0 = 0: no exciter; p4 = 0: dry gain 1; p5 = 0: no wet signal.
  const float values[7] = {0, 0.3f, 0.3f, 0.2f, 0, 0, 0};
  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 0, values), 0);
  const auto in = test::SineF(440, 48000, 4800, 0.5);
  std::vector<float> out(in.size());
  ASSERT_EQ(libVoiceReverbProc(h.get(), in.data(), out.data(), 4800), 0);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << i;
}

TEST(VoiceReverbTest, SilenceStaysSilentAndSoundReverberates) {
  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 0, kType7), 0);
  // The output starts at 1.0, so a call that wrote nothing would fail the zero check.
  std::vector<float> silence(960, 0.0f), out(960, 1.0f);
  ASSERT_EQ(libVoiceReverbProc(h.get(), silence.data(), out.data(), 960), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // A burst, then silence: the tail is still there 100 ms on.
  const auto burst = test::SineF(300, 48000, 960, 0.5);
  ASSERT_EQ(libVoiceReverbProc(h.get(), burst.data(), out.data(), 960), 0);
  double tail = 0;
  for (int block = 0; block < 10; ++block) {
    ASSERT_EQ(libVoiceReverbProc(h.get(), silence.data(), out.data(), 960), 0);
    // Blocks last 20 ms, so skipping the first five measures the tail from 100 to 200 ms after the
    // burst.
    if (block > 4) {
      for (float v : out) tail += std::fabs(v);
    }
  }
  EXPECT_GT(tail, 0.01);
}

TEST(VoiceReverbTest, StereoHandleKeepsTheExciterAndFailsEveryBlock) {
  auto h = Make(48000, 2);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 0, kType7), 0);
  const auto in = test::SineF(1000, 48000, 960, 0.3);
  std::vector<float> out(960);
  for (int block = 0; block < 3; ++block) EXPECT_EQ(libVoiceReverbProc(h.get(), in.data(), out.data(), 960), -1);
  // The exciter's result is left in out: close to the input, not equal.
  double diff = 0;
  for (size_t i = 0; i < in.size(); ++i) diff += std::fabs(out[i] - in[i]);
  // The two bounds together show that out was written. Had it stayed zero, the mean difference
  // would be that of a 0.3 sine, about 0.19, and break the 0.1 limit.
  EXPECT_GT(diff, 0.0);
  EXPECT_LT(diff / 960, 0.1);
}

TEST(VoiceReverbTest, BadInputGivesCodesAndKeepsTheSetting) {
  VoiceReverb* none = nullptr;
  EXPECT_EQ(libVoiceReverbCreate(nullptr), -1);
  EXPECT_EQ(libVoiceReverbFree(none), -1);
  EXPECT_EQ(libVoiceReverbReset(none, 48000, 1, 960, 1.0f), -1);
  EXPECT_EQ(libVoiceReverbParser(none, 48000, 0, kType7), -1);
  float x = 0;
  EXPECT_EQ(libVoiceReverbProc(none, &x, &x, 1), -1);
  auto h = Make(48000, 1);
  ASSERT_EQ(libVoiceReverbParser(h.get(), 48000, 0, kType7), 0);
  EXPECT_EQ(libVoiceReverbProc(h.get(), &x, &x, 0), -1);
  // A refused reset keeps the reverberator it had.
  LibIReverb* before = h->reverb;
  EXPECT_EQ(libVoiceReverbReset(h.get(), 0, 1, 960, 1.0f), -1);
  EXPECT_EQ(h->reverb, before);
  // Out-of-range records are refused and the previous setting stays.
  EXPECT_EQ(libVoiceReverbParser(h.get(), 0, 0, kType7), -1);
  EXPECT_EQ(libVoiceReverbParser(h.get(), 48000, 0, nullptr), -1);
  const float bad[7] = {0.1f, NAN, 0.1f, 0.1f, 0.2f, 0.17f, 0.17f};
  EXPECT_EQ(libVoiceReverbParser(h.get(), 48000, 0, bad), -1);
  // 0.2 comes from the one accepted call, so none of the refused ones touched the exciter.
  EXPECT_FLOAT_EQ(h->exciter_gain, 0.2f);
}

}  // namespace libvoicereverb_test
}  // namespace zomirel::audio
