/*
 * Drives SilkResampler with generated sine and noise frames and checks lengths, sample values, log
 * lines and the phase decision. The usual path is to set a format, build the input with Fill, call
 * Process and read the result back through Samples. Expected values come from arithmetic on the
 * rates or from other resamplers run on the same signal. An instance carries state from call to
 * call, so the tests that depend on it keep one instance over many frames and make new frames for
 * each call.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace silk_resampler_test {

// A frame owning a copy of `samples`.
void Fill(AudioFrame& frame, const std::vector<int16_t>& samples, int32_t rate, int32_t channels) {
  // Emptying the frame first makes the appended samples its whole content, even when the frame
  // held data before.
  frame.data_size = 0;
  frame.AppendData(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<int32_t>(samples.size() * 2));
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits = 16;
  // The vector holds the values of all channels interleaved, so 960 values in 2 channels are 480
  // samples per channel.
  frame.samples_per_channel = static_cast<int32_t>(samples.size()) / channels;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  const auto* p = reinterpret_cast<const int16_t*>(frame.buffer);
  // data_size counts bytes, so 960 bytes give 480 values. The copy stays valid after the frame is
  // gone.
  return std::vector<int16_t>(p, p + frame.data_size / 2);
}

TEST(SilkResamplerTest, SameFormatPassesBytesThrough) {
  SilkResampler r;
  r.SetFormat(48000, 2, 48000, 2);
  AudioFrame in, out;
  const auto samples = test::NoiseS16(1, 2, 9000, 480);
  Fill(in, samples, 48000, 2);
  in.timestamp_ms = 1234;
  r.Process(&in, &out);
  EXPECT_EQ(Samples(out), samples);
  EXPECT_EQ(out.samples_per_channel, 480);
  EXPECT_EQ(out.timestamp_ms, 1234u);
}

TEST(SilkResamplerTest, EmptyInputIsIgnored) {
  SilkResampler r;
  r.SetFormat(48000, 1, 16000, 1);
  AudioFrame in, out;
  // 7 is a marker: if it survives both calls, ignored input leaves even the format fields of the
  // output alone.
  out.sample_rate = 7;
  r.Process(&in, &out);
  r.Process(nullptr, &out);
  EXPECT_EQ(out.data_size, 0);
  EXPECT_EQ(out.sample_rate, 7);
}

// Lengths that do not divide evenly alternate so that their sum keeps the
// exact ratio; lengths that do divide leave no remainder.
TEST(SilkResamplerTest, OutputLengthsAlternateToFollowTheRatio) {
  SilkResampler r;
  r.SetFormat(44100, 1, 48000, 1);
  // 440 samples do not divide evenly: 440 x 48000 / 44100 is about 478.91, so a frame must come
  // out as 478 or 479. With 441 samples the result would be exactly 480 and no remainder would be
  // tested.
  const auto samples = test::SineS16(44100, 1, 1000.0, 8000, 440);
  int64_t total = 0;
  bool saw_478 = false, saw_479 = false;
  for (int i = 0; i < 100; ++i) {
    AudioFrame in, out;
    Fill(in, samples, 44100, 1);
    r.Process(&in, &out);
    ASSERT_TRUE(out.samples_per_channel == 478 || out.samples_per_channel == 479) << out.samples_per_channel;
    saw_478 |= out.samples_per_channel == 478;
    saw_479 |= out.samples_per_channel == 479;
    total += out.samples_per_channel;
  }
  EXPECT_TRUE(saw_478 && saw_479);
  // The exact sum is about 47891.2 samples. Dropping the fraction in every frame would give 47800,
  // far outside the tolerance of one sample.
  EXPECT_NEAR(static_cast<double>(total), 100.0 * 440 * 48000 / 44100, 1.0);

  SilkResampler even;
  even.SetFormat(16000, 1, 48000, 1);
  for (int i = 0; i < 5; ++i) {
    AudioFrame in, out;
    Fill(in, test::SineS16(16000, 1, 1000.0, 8000, 160), 16000, 1);
    even.Process(&in, &out);
    EXPECT_EQ(out.samples_per_channel, 480);
    EXPECT_EQ(out.sample_rate, 48000);
  }
  // 160 x 3 is exactly 480, so no fraction may build up and the float can be compared exactly.
  EXPECT_EQ(even.length_remainder(), 0.0f);
}

TEST(SilkResamplerTest, Mono44100ToStereo48000GivesEqualChannels) {
  SilkResampler r;
  r.SetFormat(44100, 1, 48000, 2);
  for (int i = 0; i < 3; ++i) {
    AudioFrame in, out;
    Fill(in, test::SineS16(44100, 1, 700.0, 12000, 441), 44100, 1);
    r.Process(&in, &out);
    // 441 samples at 44100 Hz last 10 ms, which is 480 samples at 48000 Hz; two channels of two
    // bytes make 1920.
    ASSERT_EQ(out.data_size, 1920);
    EXPECT_EQ(out.samples_per_channel, 480);
    EXPECT_EQ(out.channels, 2);
    const auto s = Samples(out);
    for (int k = 0; k < 480; ++k) ASSERT_EQ(s[2 * k], s[2 * k + 1]) << k;
  }
}

// Each channel of a stereo stream is resampled on its own, as a mono
// resampler would do it.
TEST(SilkResamplerTest, StereoChannelsAreResampledApart) {
  SilkResampler stereo, left, right;
  stereo.SetFormat(48000, 2, 16000, 2);
  left.SetFormat(48000, 1, 16000, 1);
  right.SetFormat(48000, 1, 16000, 1);
  const auto l = test::SineS16(48000, 1, 500.0, 10000, 480);
  // The right channel gets noise while the left gets a sine, so swapped or mixed channels could
  // not pass.
  const auto rr = test::NoiseS16(4, 1, 10000, 480);
  std::vector<int16_t> both(960);
  for (int k = 0; k < 480; ++k) {
    both[2 * k] = l[k];
    both[2 * k + 1] = rr[k];
  }
  AudioFrame in, out, li, lo, ri, ro;
  Fill(in, both, 48000, 2);
  Fill(li, l, 48000, 1);
  Fill(ri, rr, 48000, 1);
  stereo.Process(&in, &out);
  left.Process(&li, &lo);
  right.Process(&ri, &ro);
  // 480 samples become 160 at a third of the rate, and 160 x 2 channels x 2 bytes is 640.
  ASSERT_EQ(out.data_size, 640);
  const auto s = Samples(out), sl = Samples(lo), sr = Samples(ro);
  for (int k = 0; k < 160; ++k) {
    ASSERT_EQ(s[2 * k], sl[k]);
    ASSERT_EQ(s[2 * k + 1], sr[k]);
  }
}

TEST(SilkResamplerTest, OppositePhaseIsFoldedAsADifferenceAfterTwoSeconds) {
  test::LogCapture log;
  SilkResampler r;
  r.SetFormat(48000, 2, 48000, 1);
  const auto mono = test::SineS16(48000, 1, 300.0, 10000, 480);
  std::vector<int16_t> stereo(960);
  for (int k = 0; k < 480; ++k) {
    stereo[2 * k] = mono[k];
    stereo[2 * k + 1] = static_cast<int16_t>(-mono[k]);
  }
  // Frames last 10 ms, so 200 of them fill the 2000 ms judging window. Until then the plain
  // average of x and -x is 0; frame 201 is the first one folded with the decision made.
  for (int frame = 1; frame <= 201; ++frame) {
    AudioFrame in, out;
    Fill(in, stereo, 48000, 2);
    r.Process(&in, &out);
    const auto s = Samples(out);
    ASSERT_EQ(s.size(), 480u);
    if (frame <= 200) {
      for (int16_t v : s) ASSERT_EQ(v, 0) << frame;
      EXPECT_FALSE(r.opposite_phase());
    } else {
      EXPECT_TRUE(r.opposite_phase());
      // Half the difference, (x - (-x)) / 2, is x again, and equal rates leave no filter in the
      // path, so the match is exact.
      EXPECT_EQ(s, mono);
    }
  }
  // The channels stay in opposite phase after the decision, yet the message must not be logged a
  // second time.
  for (int frame = 0; frame < 20; ++frame) {
    AudioFrame in, out;
    Fill(in, stereo, 48000, 2);
    r.Process(&in, &out);
  }
  EXPECT_EQ(log.Count(kZoLogInfo, "AudioEngine : SilkResampler detect negative correlation channels! "), 1);
}

TEST(SilkResamplerTest, VotesAtTheThresholdAndTiesStayInPhase) {
  // The threshold itself does not vote for opposite phase; only a value beyond it does.
  EXPECT_FALSE(SilkResampler::IsOppositeVote(-0.8f));
  EXPECT_TRUE(SilkResampler::IsOppositeVote(-0.8001f));
  EXPECT_FALSE(SilkResampler::IsOppositeVote(0.9f));

  // Half the frames opposite, half in phase: equal votes leave the flag off.
  SilkResampler r;
  r.SetFormat(48000, 2, 16000, 1);
  const auto mono = test::SineS16(48000, 1, 300.0, 10000, 480);
  std::vector<int16_t> opposite(960), same(960);
  for (int k = 0; k < 480; ++k) {
    opposite[2 * k] = same[2 * k] = same[2 * k + 1] = mono[k];
    opposite[2 * k + 1] = static_cast<int16_t>(-mono[k]);
  }
  // The window takes 100 opposite and 100 matching frames, a tie. Two more frames run past it, so
  // the decision is due before the flag is read.
  for (int frame = 0; frame < 202; ++frame) {
    AudioFrame in, out;
    Fill(in, frame % 2 == 0 ? opposite : same, 48000, 2);
    r.Process(&in, &out);
  }
  EXPECT_FALSE(r.opposite_phase());
}

// Setting the same format again must not restart the filters: the output
// continues as if nothing happened.
TEST(SilkResamplerTest, RepeatedSetFormatKeepsTheFilterState) {
  SilkResampler a, b;
  a.SetFormat(44100, 1, 48000, 1);
  b.SetFormat(44100, 1, 48000, 1);
  const auto samples = test::NoiseS16(9, 1, 15000, 4410);
  for (int i = 0; i < 10; ++i) {
    std::vector<int16_t> chunk(samples.begin() + i * 441, samples.begin() + (i + 1) * 441);
    AudioFrame ia, oa, ib, ob;
    Fill(ia, chunk, 44100, 1);
    Fill(ib, chunk, 44100, 1);
    // Only b gets the repeated call. The first chunk would match even after a restart, because
    // both filters are still new; from the second chunk on, lost history would change b's output.
    b.SetFormat(44100, 1, 48000, 1);
    a.Process(&ia, &oa);
    b.Process(&ib, &ob);
    ASSERT_EQ(Samples(oa), Samples(ob)) << i;
  }
}

// A rate the core refuses still yields the promised length, as silence
// rather than whatever the output buffer held.
TEST(SilkResamplerTest, RefusedRatesGiveSilenceOfTheComputedLength) {
  test::LogCapture log;
  SilkResampler r;
  r.SetFormat(6000, 1, 48000, 1);
  AudioFrame in, out;
  Fill(in, test::SineS16(6000, 1, 300.0, 10000, 60), 6000, 1);
  // Noise is left in the output buffer and then hidden by setting data_size to 0, so a Process
  // that set only the length would expose it. The 60 input samples last 10 ms, hence 960 bytes at
  // 48000 Hz.
  out.AppendData(reinterpret_cast<const uint8_t*>(test::NoiseS16(2, 1, 9000, 480).data()), 960);
  out.data_size = 0;
  r.Process(&in, &out);
  EXPECT_EQ(out.data_size, 960);
  for (int16_t v : Samples(out)) ASSERT_EQ(v, 0);
  EXPECT_EQ(log.Matching("unsupported rates").size(), 1u);
}

}  // namespace
}  // namespace zomirel::audio
