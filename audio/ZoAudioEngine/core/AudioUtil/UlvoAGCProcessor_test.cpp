#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace ulvo_agc_processor_test {

using testing_pcm::FillS16;
using testing_pcm::SamplesOf;

// A quiet talker, which the gain control raises.
std::vector<int16_t> Quiet(int32_t rate, int32_t channels, int32_t ms) {
  return test::SineS16(rate, channels, 300, 500, rate * ms / 1000);
}

TEST(UlvoAGCProcessorTest, OnlyWholeTenMillisecondSixteenBitFramesAreLevelled) {
  struct Case {
    const char* name;
    int32_t rate, channels, bits, ms;
    bool processed;
  } cases[] = {
      {"15 ms", 48000, 1, 16, 15, false},
      {"30 ms", 48000, 1, 16, 30, true},
      {"20 ms stereo 44.1 kHz", 44100, 2, 16, 20, true},
      {"float samples", 48000, 1, 32, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UlvoAGCProcessor agc;
    AudioFrame frame;
    const auto input = Quiet(c.rate, c.channels, c.ms);
    bool changed = false;
    // The gain moves over a few frames; any change shows the frame was
    // levelled.
    for (int i = 0; i < 20 && !changed; ++i) {
      FillS16(frame, c.rate, c.channels, input, c.bits);
      agc.Process(&frame);
      changed = SamplesOf(frame) != input;
    }
    EXPECT_EQ(changed, c.processed);
    EXPECT_EQ(agc.has_instance(), c.processed);
  }
}

TEST(UlvoAGCProcessorTest, LongFramesAreLevelledInTwentyMillisecondPieces) {
  // 100 ms at 96 kHz stereo is longer than one library call takes; it must
  // come out as the same frame cut into 20 ms calls would.
  UlvoAGCProcessor whole, pieces;
  const auto input = Quiet(96000, 2, 100);
  AudioFrame frame;
  FillS16(frame, 96000, 2, input);
  whole.Process(&frame);
  std::vector<int16_t> expected;
  const size_t piece = 96000 / 50 * 2;
  for (size_t at = 0; at < input.size(); at += piece) {
    AudioFrame part;
    FillS16(part, 96000, 2, std::vector<int16_t>(input.begin() + at, input.begin() + at + piece));
    pieces.Process(&part);
    const auto out = SamplesOf(part);
    expected.insert(expected.end(), out.begin(), out.end());
  }
  EXPECT_EQ(SamplesOf(frame), expected);
  EXPECT_NE(SamplesOf(frame), input);
}

TEST(UlvoAGCProcessorTest, AFormatChangeMakesANewInstance) {
  UlvoAGCProcessor agc;
  AudioFrame frame;
  FillS16(frame, 48000, 1, Quiet(48000, 1, 20));
  agc.Process(&frame);
  ASSERT_TRUE(agc.has_instance());
  FillS16(frame, 16000, 1, Quiet(16000, 1, 15));
  agc.Process(&frame);  // new format, not whole 10 ms: freed, not remade
  EXPECT_FALSE(agc.has_instance());
  EXPECT_EQ(agc.format().sample_rate, 16000);
  FillS16(frame, 16000, 1, Quiet(16000, 1, 20));
  agc.Process(&frame);
  EXPECT_TRUE(agc.has_instance());
}

}  // namespace ulvo_agc_processor_test
}  // namespace zomirel::audio
