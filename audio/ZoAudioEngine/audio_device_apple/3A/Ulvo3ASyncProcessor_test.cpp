#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ASyncProcessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace ulvo3a_sync_processor_test {

void Fill(AudioFrame& frame, int32_t rate, const std::vector<int16_t>& samples) {
  const auto bytes = static_cast<int32_t>(samples.size() * 2);
  frame.data_size = 0;
  frame.Reserve(bytes);
  std::memcpy(frame.buffer, samples.data(), static_cast<size_t>(bytes));
  frame.data_size = bytes;
  frame.sample_rate = rate;
  frame.channels = 1;
  frame.bits = 16;
}

std::vector<int16_t> Samples(const AudioFrame& frame) {
  std::vector<int16_t> out(static_cast<size_t>(frame.data_size / 2));
  std::memcpy(out.data(), frame.buffer, static_cast<size_t>(frame.data_size));
  return out;
}

TEST(Ulvo3ASyncProcessorTest, TheCancellerFollowsTheFrameRate) {
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({0, 100, 0});
  AudioFrame frame;
  for (int32_t rate : {48000, 16000}) {
    SCOPED_TRACE(rate);
    const auto tone = test::SineS16(rate, 1, 440, 8000, rate / 50 * 2);
    Fill(frame, rate, tone);
    sync->ProcessCaptureData(&frame);
    // Processed in place, at the frame's own rate and length.
    EXPECT_EQ(sync->ProcessorRate(), rate);
    EXPECT_EQ(frame.sample_rate, rate);
    EXPECT_EQ(frame.data_size, rate / 50 * 2 * 2);
    EXPECT_NE(Samples(frame), tone);
  }
}

TEST(Ulvo3ASyncProcessorTest, ARateTheLibraryRefusesPassesWithOneWarning) {
  test::LogCapture log;
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({100, 100, 0});
  AudioFrame frame;
  const auto tone = test::SineS16(22050, 1, 440, 8000, 441);
  for (int i = 0; i < 5; ++i) {
    Fill(frame, 22050, tone);
    sync->ProcessCaptureData(&frame);
    EXPECT_EQ(Samples(frame), tone);
  }
  EXPECT_EQ(sync->ProcessorRate(), 0);
  EXPECT_EQ(log.Matching("22050 Hz is not a voice library rate").size(), 1u);
}

TEST(Ulvo3ASyncProcessorTest, ResetTurnsEverythingOff) {
  auto sync = std::make_shared<Ulvo3ASyncProcessor>();
  sync->SetLevels({100, 100, 100});
  AudioFrame frame;
  Fill(frame, 48000, test::SineS16(48000, 1, 440, 8000, 960));
  sync->ProcessCaptureData(&frame);
  EXPECT_EQ(sync->ProcessorRate(), 48000);
  sync->Reset();
  EXPECT_EQ(sync->levels(), (Ulvo3ALevels{0, 0, 0}));
  EXPECT_EQ(sync->ProcessorRate(), 0);
  const auto tone = test::SineS16(48000, 1, 440, 8000, 960);
  Fill(frame, 48000, tone);
  sync->ProcessCaptureData(&frame);
  EXPECT_EQ(Samples(frame), tone);
}

}  // namespace ulvo3a_sync_processor_test
}  // namespace zomirel::audio
