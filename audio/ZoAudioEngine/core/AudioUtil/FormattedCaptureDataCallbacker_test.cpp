/*
 * Drives the capture callbacker with synthetic 16-bit frames and a fake application that records
 * what it receives and alters the samples. The tests look at both ends: the sizes, timestamps and
 * buffer addresses the application saw, and the state of the captured frame afterwards. They cover
 * the chunked path, the converted path and the early returns.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/FormattedCaptureDataCallbacker.h"

#include <gtest/gtest.h>

#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace formatted_capture_data_callbacker_test {

struct App : AudioFrameCallback {
  void OnAudioFrame(AudioFrame& frame) override {
    sizes.push_back(frame.data_size);
    timestamps.push_back(frame.timestamp_ms);
    buffers.push_back(frame.buffer);
    samples_per_channel.push_back(frame.samples_per_channel);
    // The application changes the audio: it halves every sample.
    auto* s = reinterpret_cast<int16_t*>(frame.buffer);
    for (int32_t i = 0; i < frame.data_size / 2; ++i) s[i] = static_cast<int16_t>(s[i] / 2);
  }
  std::vector<int32_t> sizes, samples_per_channel;
  std::vector<uint32_t> timestamps;
  std::vector<const uint8_t*> buffers;
};

void Fill(AudioFrame& frame, const std::vector<int16_t>& samples, int32_t rate, int32_t channels) {
  // Cleared first so that the frame holds just these samples after the append.
  frame.data_size = 0;
  frame.AppendData(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<int32_t>(samples.size() * 2));
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits = 16;
  // The vector interleaves the channels, so its size is divided by their number.
  frame.samples_per_channel = static_cast<int32_t>(samples.size()) / channels;
}

TEST(FormattedCaptureDataCallbackerTest, MatchingFormatIsDeliveredIn20MsChunksInPlace) {
  auto app = std::make_shared<App>();
  FormattedCaptureDataCallbacker cb;
  cb.SetCallback(app);
  // Rate and channels equal the source and length 0 follows it, so no conversion is needed and the
  // chunked path runs.
  cb.SetCallbackFormat(48000, 2, 0);
  AudioFrame frame;
  const auto samples = test::NoiseS16(3, 2, 9000, 1920);  // 40 ms
  Fill(frame, samples, 48000, 2);
  frame.timestamp_ms = 1000;
  cb.OnCaptureData(&frame);
  // 40 ms of stereo is 1920 * 2 * 2 = 7680 bytes, which splits into two chunks of 3840.
  ASSERT_EQ(app->sizes, (std::vector<int32_t>{3840, 3840}));
  EXPECT_EQ(app->timestamps, (std::vector<uint32_t>{1000, 1020}));
  // Equal addresses show that the chunks are views into the captured frame and not copies.
  EXPECT_EQ(app->buffers[0], frame.buffer);
  EXPECT_EQ(app->buffers[1], frame.buffer + 3840);
  EXPECT_EQ(app->samples_per_channel, (std::vector<int32_t>{960, 960}));
  // The application's change stays in the captured frame.
  EXPECT_EQ(reinterpret_cast<int16_t*>(frame.buffer)[5], samples[5] / 2);
  EXPECT_EQ(frame.data_size, 7680);
}

TEST(FormattedCaptureDataCallbackerTest, A30MsFrameIsDeliveredWhole) {
  auto app = std::make_shared<App>();
  FormattedCaptureDataCallbacker cb;
  cb.SetCallback(app);
  AudioFrame frame;
  Fill(frame, test::NoiseS16(3, 2, 9000, 1440), 48000, 2);
  cb.OnCaptureData(&frame);
  // 1440 * 2 * 2 = 5760 bytes is one and a half chunks, so the frame is not split.
  EXPECT_EQ(app->sizes, std::vector<int32_t>{5760});
}

TEST(FormattedCaptureDataCallbackerTest, ConvertedFramesComeBackOneFrameLate) {
  auto app = std::make_shared<App>();
  FormattedCaptureDataCallbacker cb;
  cb.SetCallback(app);
  // 320 samples at 16 kHz last 20 ms, while each captured frame lasts 10 ms, so two captures make
  // one delivery.
  cb.SetCallbackFormat(16000, 1, 320);
  for (int i = 0; i < 6; ++i) {
    AudioFrame frame;
    Fill(frame, test::SineS16(48000, 2, 400.0, 12000, 480), 48000, 2);
    frame.timestamp_ms = 100 + 10 * static_cast<uint32_t>(i);
    cb.OnCaptureData(&frame);
    // Integer division gives 0, 1, 1, 2, 2, 3 deliveries for i from 0 to 5.
    EXPECT_EQ(app->sizes.size(), static_cast<size_t>((i + 1) / 2)) << i;
    if (i == 0) {
      // The first 10 ms cannot fill a target frame, so there is nothing to write back yet.
      EXPECT_EQ(frame.data_size, 0);
    } else {
      // Each delivery returns 20 ms, or two raw frames of 1920 bytes: one is popped at once and
      // the other serves the next capture, which makes no delivery.
      EXPECT_EQ(frame.data_size, 1920) << i;
      EXPECT_EQ(frame.channels, 2);
      EXPECT_EQ(frame.sample_rate, 48000);
    }
  }
  for (int32_t size : app->sizes) EXPECT_EQ(size, 640);
}

TEST(FormattedCaptureDataCallbackerTest, InvalidFormatIsLoggedAndPassesThrough) {
  test::LogCapture log;
  auto app = std::make_shared<App>();
  FormattedCaptureDataCallbacker cb;
  cb.SetCallback(app);
  cb.SetCallbackFormat(0, 0, 0);
  EXPECT_TRUE(log.Has(kZoLogWarning,
                      "FormattedCaptureDataCallbacker SetCallbackFormat [sample_rate:0 channels:0 length:0] "
                      "invalid format!"));
  AudioFrame frame;
  Fill(frame, test::NoiseS16(3, 1, 9000, 1920), 48000, 1);
  cb.OnCaptureData(&frame);
  // In mono a 20 ms chunk is 48000 * 2 * 20 / 1000 = 1920 bytes, so 3840 bytes make two.
  EXPECT_EQ(app->sizes, (std::vector<int32_t>{1920, 1920}));

  cb.SetCallbackFormat(8000, 0, 0);  // 8 kHz is not offered: the source rate is used
  EXPECT_EQ(cb.format().sample_rate, 0u);
}

TEST(FormattedCaptureDataCallbackerTest, GoneCallbackOrEmptyFrameDoesNothing) {
  auto app = std::make_shared<App>();
  FormattedCaptureDataCallbacker cb;
  cb.SetCallback(app);
  cb.SetCallbackFormat(16000, 1, 160);
  AudioFrame empty;
  cb.OnCaptureData(&empty);
  cb.OnCaptureData(nullptr);
  EXPECT_TRUE(app->sizes.empty());
  // The callbacker holds only a weak reference, so this destroys the application object.
  app.reset();
  AudioFrame frame;
  Fill(frame, test::NoiseS16(3, 2, 9000, 480), 48000, 2);
  cb.OnCaptureData(&frame);
  // With the callback expired, OnCaptureData returns before it creates a converter, and the frame
  // keeps its 480 * 2 * 2 bytes.
  EXPECT_EQ(frame.data_size, 1920);
}

}  // namespace
}  // namespace zomirel::audio
