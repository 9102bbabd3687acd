/*
 * Feeds the play preprocessor from a counting source and checks the float samples it writes, the
 * sizes it pulls and the bytes it keeps between calls. The source numbers its samples across
 * pulls, so a lost, repeated or reordered sample shows up as a wrong value. Each test case builds
 * its own source and preprocessor, so the ramp starts at 1 again.
 */
#include "audio/ZoAudioEngine/audio_device_apple/AudioPlayPreprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zomirel::audio {
namespace audio_play_preprocessor_test {

// Hands out a ramp 1, 2, 3, ... across pulls, or nothing when told to.
class RampSource final : public AudioPlayPreprocessedDelegate {
 public:
  void onGetDataToPlayPreprocess(AudioFrame* frame) override {
    pulls.push_back(frame->data_size);
    EXPECT_EQ(frame->bits, 16);
    EXPECT_EQ(frame->frame_size_ms, 10);
    if (empty) {
      frame->data_size = 0;
      return;
    }
    auto* s = reinterpret_cast<int16_t*>(frame->buffer);
    // data_size counts bytes, two per 16-bit sample, so a pull of 1920 bytes takes 960 ramp
    // values.
    for (int32_t i = 0; i < frame->data_size / 2; ++i) s[i] = ++next;
  }
  std::vector<int32_t> pulls;
  int16_t next = 0;
  bool empty = false;
};

// A unit buffer as the playout unit hands it: `frames` of float, zeroed.
struct UnitBuffer {
  UnitBuffer(int32_t rate, int32_t channels, int32_t frames) : frame(frames * channels * 4) {
    frame.sample_rate = rate;
    frame.channels = channels;
    frame.bits = 32;
    frame.data_size = frames * channels * 4;
  }
  const float* samples() const { return reinterpret_cast<const float*>(frame.buffer); }
  AudioFrame frame;
};

TEST(AudioPlayPreprocessorTest, PullsTenMillisecondPiecesToCoverEachBuffer) {
  auto source = std::make_shared<RampSource>();
  AudioPlayPreprocessor preprocessor;
  preprocessor.setDelegate(source);
  EXPECT_FALSE(preprocessor.hasAGCProcessor());
  UnitBuffer first(48000, 2, 512);
  preprocessor.getData(&first.frame);
  // 10 ms at 48000 Hz in 16-bit stereo is 480 * 2 * 2 = 1920 bytes. 512 frames need 2048 bytes, so
  // one piece is too short and the second leaves 1792 over.
  EXPECT_EQ(source->pulls, (std::vector<int32_t>{1920, 1920}));
  EXPECT_EQ(preprocessor.BufferedBytes(), 2 * 1920 - 2048);
  EXPECT_FLOAT_EQ(first.samples()[0], 1.0f / 32768);
  EXPECT_FLOAT_EQ(first.samples()[1023], 1024.0f / 32768);
  UnitBuffer second(48000, 2, 512);
  preprocessor.getData(&second.frame);
  // The 1792 bytes kept are 256 short of 2048, so one more pull is enough.
  EXPECT_EQ(source->pulls.size(), 3u);
  EXPECT_FLOAT_EQ(second.samples()[0], 1025.0f / 32768);  // the ring's audio first, in order
}

TEST(AudioPlayPreprocessorTest, AFormatChangeDiscardsTheBufferedAudio) {
  auto source = std::make_shared<RampSource>();
  AudioPlayPreprocessor preprocessor;
  preprocessor.setDelegate(source);
  UnitBuffer first(48000, 2, 512);
  preprocessor.getData(&first.frame);
  ASSERT_EQ(preprocessor.BufferedBytes(), 1792);
  UnitBuffer mono(48000, 1, 480);
  preprocessor.getData(&mono.frame);
  EXPECT_EQ(source->pulls.back(), 960);
  EXPECT_EQ(preprocessor.BufferedBytes(), 0);
  // The two stereo pulls used up samples 1 to 1920. Hearing 1921 first shows that the 1792 kept
  // bytes were dropped, not played as mono.
  EXPECT_FLOAT_EQ(mono.samples()[0], static_cast<float>(2 * 1920 / 2 + 1) / 32768);
}

TEST(AudioPlayPreprocessorTest, WithoutAudioTheBufferStaysSilent) {
  struct Case {
    const char* name;
    bool delegate;
    bool empty;
  } cases[] = {{"no delegate", false, false}, {"a delegate with nothing to play", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<RampSource>();
    source->empty = c.empty;
    AudioPlayPreprocessor preprocessor;
    if (c.delegate) preprocessor.setDelegate(source);
    UnitBuffer buffer(48000, 2, 512);
    preprocessor.getData(&buffer.frame);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(buffer.samples()[i], 0.0f) << i;
    EXPECT_EQ(preprocessor.BufferedBytes(), 0);
  }
}

}  // namespace audio_play_preprocessor_test
}  // namespace zomirel::audio
