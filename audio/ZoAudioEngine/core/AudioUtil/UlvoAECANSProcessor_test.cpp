/*
 * Drives the echo and noise front end from outside with generated tones and checks its output
 * frames, counters and library rates. The fixture holds one processor with 48 kHz output; captured
 * audio enters through Capture and played audio through Play, so the order of those calls is the
 * timeline a test simulates. Both levels start at 0, where Process returns null, so a test that
 * wants output sets a level first. Tests that need played audio to be accepted also put 200 ms of
 * capture through beforehand.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAECANSProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace ulvo_aecans_processor_test {

using testing_pcm::FillS16;
using testing_pcm::SamplesOf;

std::vector<int16_t> Tone(int32_t rate, int32_t channels, int32_t ms) {
  return test::SineS16(rate, channels, 440, 6000, rate * ms / 1000);
}

class UlvoAECANSProcessorTest : public ::testing::Test {
 protected:
  // One captured 20 ms mono frame at `rate`; the processor's output.
  AudioFrame* Capture(int32_t rate = 48000) {
    // At 48 kHz this is 960 samples and at 44.1 kHz 882, both exactly 20 ms, as Process takes no
    // other length.
    FillS16(capture_, rate, 1, Tone(rate, 1, 20));
    return processor_.Process(&capture_);
  }
  void Play(int32_t rate, int32_t ms, int32_t channels = 2) {
    AudioFrame played;
    FillS16(played, rate, channels, Tone(rate, channels, ms));
    processor_.ReceivePlayedData(&played);
  }
  // Ten frames of 20 ms land exactly on the 200 ms mark. A failed ASSERT leaves only this helper;
  // the calling test runs on.
  void WarmUp(int32_t rate = 48000) {
    for (int i = 0; i < 10; ++i) ASSERT_NE(Capture(rate), nullptr);
    ASSERT_EQ(processor_.capture_ms(), UlvoAECANSProcessor::kWarmupMs);
  }

  UlvoAECANSProcessor processor_{48000, "async"};
  AudioFrame capture_;
};

TEST_F(UlvoAECANSProcessorTest, LevelsOutsideTheListsAreIgnoredSilently) {
  // The fixture has already built the processor, so the capture holds only what is logged from
  // here on.
  test::LogCapture log;
  processor_.SetAECLevel(50);
  processor_.SetANSLevel(30);
  EXPECT_EQ(processor_.aec_level(), 0);
  EXPECT_EQ(processor_.ans_level(), 0);
  EXPECT_FALSE(log.Contains("Ulvo"));
  EXPECT_EQ(Capture(), nullptr);  // both off: nothing to do
  processor_.SetAECLevel(60);
  processor_.SetANSLevel(20);
  EXPECT_EQ(processor_.aec_level(), 60);
  EXPECT_EQ(processor_.ans_level(), 20);
  EXPECT_TRUE(log.Contains("enable Ulvo async AEC to level 60"));
  EXPECT_TRUE(log.Contains("enable Ulvo async ANS to level 20"));
}

TEST_F(UlvoAECANSProcessorTest, OutputIsTwentyMillisecondsOfMonoAtTheOutputRate) {
  processor_.SetANSLevel(100);
  struct Case {
    const char* name;
    int32_t rate, channels, ms;
    bool processed;
  } cases[] = {
      {"mono 48 kHz", 48000, 1, 20, true},
      {"stereo 44.1 kHz, mixed down", 44100, 2, 20, true},
      {"10 ms", 48000, 1, 10, false},
      {"30 ms", 48000, 1, 30, false},
      {"three channels", 48000, 3, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FillS16(capture_, c.rate, c.channels, Tone(c.rate, c.channels, c.ms));
    AudioFrame* out = processor_.Process(&capture_);
    ASSERT_EQ(out != nullptr, c.processed);
    if (!c.processed) continue;
    EXPECT_EQ(out->sample_rate, 48000);
    EXPECT_EQ(out->channels, 1);
    EXPECT_EQ(out->bits, 16);
    // 20 ms at 48 kHz is 960 mono samples of 2 bytes. The 44.1 kHz stereo case must give the same
    // size from 882 samples per channel, because the output rate comes from the constructor and
    // not from the frame.
    EXPECT_EQ(out->data_size, 1920);
    EXPECT_EQ(processor_.capture_format().sample_rate, c.rate);
  }
}

TEST_F(UlvoAECANSProcessorTest, APlayerAtAnotherRateSetsTheLibrarysPlayRate) {
  processor_.SetAECLevel(100);
  WarmUp(44100);
  ASSERT_NE(processor_.instance(), nullptr);
  EXPECT_EQ(processor_.instance()->play_rate, 44100);  // no player yet: the capture rate
  // No capture follows, so the played frame alone must move the library to the new play rate,
  // while the capture and output rates stay as they were.
  Play(48000, 10);
  ASSERT_NE(processor_.instance(), nullptr);
  EXPECT_EQ(processor_.instance()->play_rate, 48000);
  EXPECT_EQ(processor_.instance()->capture_rate, 44100);
  EXPECT_EQ(processor_.instance()->out_rate, 48000);
  EXPECT_EQ(processor_.play_format().sample_rate, 48000);
}

TEST_F(UlvoAECANSProcessorTest, FarEndWaitsForTwoHundredMillisecondsOfCapture) {
  processor_.SetAECLevel(100);
  Play(48000, 10);
  // Nine frames are 180 ms, one short of the mark, so everything played up to here must be dropped
  // rather than queued for later.
  for (int i = 0; i < 9; ++i) {
    ASSERT_NE(Capture(), nullptr);
    Play(48000, 10);
  }
  EXPECT_EQ(processor_.play_ms(), 0);
  EXPECT_EQ(processor_.BufferedPlayBytes(), 0);
  ASSERT_NE(Capture(), nullptr);  // 200 ms now
  // Two 10 ms played frames make the one 20 ms far frame the next capture
  // takes.
  Play(48000, 10);
  Play(48000, 10);
  EXPECT_EQ(processor_.play_ms(), 20);
  // The ring keeps the player's stereo layout: each 10 ms is 480 samples * 2 channels * 2 bytes =
  // 1920 bytes.
  EXPECT_EQ(processor_.BufferedPlayBytes(), 2 * 1920);
  ASSERT_NE(Capture(), nullptr);
  EXPECT_EQ(processor_.BufferedPlayBytes(), 0);
}

TEST_F(UlvoAECANSProcessorTest, DriftOfTwoHundredMillisecondsRestartsTheLibrary) {
  processor_.SetAECLevel(100);
  WarmUp();
  // Earlier set-ups of the library are counted too, so the restart is measured against this value
  // and not against zero.
  const int32_t initializations = processor_.initializations();
  Play(48000, 20);
  Play(48000, 20);
  ASSERT_EQ(processor_.play_ms(), 40);
  // Capture runs on without played audio: 20 ms of drift per frame.
  int frames = 0;
  // The limit of 30 frames ends the loop even if no restart ever comes; the count check below then
  // fails.
  while (processor_.initializations() == initializations && frames < 30) {
    ASSERT_NE(Capture(), nullptr);
    ++frames;
  }
  EXPECT_EQ(processor_.initializations(), initializations + 1);
  EXPECT_EQ(processor_.capture_ms(), 0);
  EXPECT_EQ(processor_.play_ms(), 0);
  EXPECT_EQ(processor_.BufferedPlayBytes(), 0);
  // 20 ms were counted after warm-up at the 200 ms mark; 20 more a frame
  // until the 40 ms of play are 200 ms behind: 20 + 20 n - 40 >= 200.
  EXPECT_EQ(frames, 11);
}

TEST(UlvoAECANSProcessorRates, LibraryRates) {
  EXPECT_TRUE(UlvoAECANSProcessor::IsLibraryInputRate(96000));
  EXPECT_FALSE(UlvoAECANSProcessor::IsLibraryOutputRate(96000));
  for (int32_t rate : {11025, 22050, 24000}) EXPECT_FALSE(UlvoAECANSProcessor::IsLibraryInputRate(rate)) << rate;
  // A rate that is not listed moves up, never down: 11025 goes to 16000 and 24000 to 32000. 96000
  // has no output rate above it and falls to the 48000 ceiling.
  EXPECT_EQ(UlvoAECANSProcessor::LibraryRateFor(11025), 16000);
  EXPECT_EQ(UlvoAECANSProcessor::LibraryRateFor(24000), 32000);
  EXPECT_EQ(UlvoAECANSProcessor::LibraryRateFor(44100), 44100);
  EXPECT_EQ(UlvoAECANSProcessor::LibraryRateFor(96000), 48000);
}

}  // namespace ulvo_aecans_processor_test
}  // namespace zomirel::audio
