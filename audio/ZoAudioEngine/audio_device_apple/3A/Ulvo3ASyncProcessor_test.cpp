/*
 * Drives the synchronous chain with sine tones and compares the samples before and after. Changed
 * samples show that a step ran, while equal samples show that the frame passed untouched.
 */
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ASyncProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/testing/PcmFrames.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace ulvo3a_sync_processor_test {

using testing_pcm::FillS16;
using testing_pcm::SamplesOf;

// Noise suppression alone is enough to create the canceller. Both rates go through one object, so
// the second pass must replace the canceller made for 48000 Hz.
TEST(Ulvo3ASyncProcessorTest, TheCancellerFollowsTheFrameRate) {
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({0, 100, 0});
  AudioFrame frame;
  for (int32_t rate : {48000, 16000}) {
    SCOPED_TRACE(rate);
    const auto tone = test::SineS16(rate, 1, 440, 8000, rate / 50 * 2);
    FillS16(frame, rate, 1, tone);
    sync->ProcessCaptureData(&frame);
    // Processed in place, at the frame's own rate and length.
    EXPECT_EQ(sync->ProcessorRate(), rate);
    EXPECT_EQ(frame.sample_rate, rate);
    // Two 20 ms pieces of 16-bit mono: at 48000 Hz that is 1920 samples, or 3840 bytes.
    EXPECT_EQ(frame.data_size, rate / 50 * 2 * 2);
    EXPECT_NE(SamplesOf(frame), tone);
  }
}

// Five frames at one refused rate must come out unchanged and log a single warning, since the
// processor remembers the rate it refused.
TEST(Ulvo3ASyncProcessorTest, ARateTheLibraryRefusesPassesWithOneWarning) {
  test::LogCapture log;
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({100, 100, 0});
  AudioFrame frame;
  const auto tone = test::SineS16(22050, 1, 440, 8000, 441);
  for (int i = 0; i < 5; ++i) {
    FillS16(frame, 22050, 1, tone);
    sync->ProcessCaptureData(&frame);
    EXPECT_EQ(SamplesOf(frame), tone);
  }
  // Zero means that no canceller was made, although both levels are on.
  EXPECT_EQ(sync->ProcessorRate(), 0);
  EXPECT_EQ(log.Matching("22050 Hz is not a voice library rate").size(), 1u);
}

TEST(Ulvo3ASyncProcessorTest, ResetTurnsEverythingOff) {
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({100, 100, 100});
  AudioFrame frame;
  FillS16(frame, 48000, 1, test::SineS16(48000, 1, 440, 8000, 960));
  sync->ProcessCaptureData(&frame);
  EXPECT_EQ(sync->ProcessorRate(), 48000);
  sync->Reset();
  EXPECT_EQ(sync->levels(), (Ulvo3ALevels{0, 0, 0}));
  EXPECT_EQ(sync->ProcessorRate(), 0);
  const auto tone = test::SineS16(48000, 1, 440, 8000, 960);
  FillS16(frame, 48000, 1, tone);
  sync->ProcessCaptureData(&frame);
  // With every level at 0 the frame must skip the cutter and keep its samples.
  EXPECT_EQ(SamplesOf(frame), tone);
}

}  // namespace ulvo3a_sync_processor_test
}  // namespace zomirel::audio
