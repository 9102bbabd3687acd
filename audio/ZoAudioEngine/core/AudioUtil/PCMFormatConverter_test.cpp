/*
 * Checks the format rules and then the converter, using a sink that records the shape of each
 * delivered frame. Frames are pushed by hand, and the number of deliveries shows when audio is
 * held back, completed or dropped. The cases differ in which stages run: resampling alone,
 * reframing alone, both, or neither.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/PCMFormatConverter.h"

#include <gtest/gtest.h>

#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace pcm_format_converter_test {

struct RecordingSink : AudioFrameCallback {
  void OnAudioFrame(AudioFrame& frame) override {
    sizes.push_back(frame.data_size);
    rates.push_back(frame.sample_rate);
    channels.push_back(frame.channels);
  }
  std::vector<int32_t> sizes, rates, channels;
};

DataCallbackFormat Format(uint32_t rate, uint32_t ch, uint32_t len) {
  DataCallbackFormat f;
  // Goes through Set, so unsupported arguments arrive in the tests as 0.
  f.Set(rate, ch, len);
  return f;
}

void Fill(AudioFrame& frame, const std::vector<int16_t>& samples, int32_t rate, int32_t channels) {
  frame.data_size = 0;
  frame.AppendData(reinterpret_cast<const uint8_t*>(samples.data()), static_cast<int32_t>(samples.size() * 2));
  frame.sample_rate = rate;
  frame.channels = channels;
  // The bit depth is needed because the converter works out the frame length from data_size, bits
  // and channels.
  frame.bits = 16;
}

TEST(DataCallbackFormatTest, NormalisingKeepsOnlySupportedValues) {
  struct Case {
    uint32_t in[3], out[3];
    bool invalid;
  };
  // The rows include values just past a limit, such as 8193 samples against a maximum of 8192, and
  // rows where a single supported field keeps the format valid.
  const Case cases[] = {{{48000, 2, 480}, {48000, 2, 480}, false}, {{8000, 1, 160}, {0, 1, 160}, false},
                        {{0, 0, 0}, {0, 0, 0}, true},              {{0, 0, 320}, {0, 0, 320}, false},
                        {{22050, 3, 100}, {0, 0, 0}, true},        {{44100, 6, 8193}, {44100, 0, 0}, false}};
  for (const auto& c : cases) {
    const auto f = Format(c.in[0], c.in[1], c.in[2]);
    EXPECT_EQ(f.sample_rate, c.out[0]);
    EXPECT_EQ(f.channels, c.out[1]);
    EXPECT_EQ(f.length, c.out[2]);
    EXPECT_EQ(f.IsInvalid(), c.invalid) << c.in[0] << "," << c.in[1] << "," << c.in[2];
  }
  const auto filled = Format(0, 0, 320).FillFrom(Format(48000, 2, 480));
  // Only the length was set, so it stays 320 while rate and channels come from the other format.
  EXPECT_EQ(filled, Format(48000, 2, 320));
}

TEST(PCMFormatConverterTest, InvalidTargetIsRefused) {
  test::LogCapture log;
  RecordingSink sink;
  EXPECT_EQ(PCMFormatConverter::Create(Format(0, 0, 0), &sink, true, "Test SetCallbackFormat"), nullptr);
  EXPECT_TRUE(log.Has(kZoLogWarning,
                      "Test SetCallbackFormat [sample_rate:0 channels:0 length:0] invalid format!"));
  // A supported length is enough on its own; rate and channels then follow the raw frames.
  EXPECT_NE(PCMFormatConverter::Create(Format(0, 0, 320), &sink, true, "Test SetCallbackFormat"), nullptr);
  EXPECT_TRUE(log.Has(kZoLogInfo, "Test SetCallbackFormat [sample_rate:0 channels:0 length:320]"));
}

// Equal durations: one delivered frame per raw frame, no ring involved.
TEST(PCMFormatConverterTest, Stereo48kTo16kMonoDeliversOneFramePerRawFrame) {
  RecordingSink sink;
  // 160 samples at 16 kHz and 480 at 48 kHz both last 10 ms, so only the resampler is involved.
  auto c = PCMFormatConverter::Create(Format(16000, 1, 160), &sink, false, "Test");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 5; ++i) {
    AudioFrame frame;
    Fill(frame, test::SineS16(48000, 2, 440.0, 9000, 480), 48000, 2);
    c->PushFrame(frame);
    ASSERT_EQ(sink.sizes.size(), static_cast<size_t>(i + 1));
    // 160 mono samples of 2 bytes each.
    EXPECT_EQ(sink.sizes.back(), 320);
    EXPECT_EQ(sink.rates.back(), 16000);
    EXPECT_EQ(sink.channels.back(), 1);
  }
  // Write-back is off, so nothing is ever offered for popping.
  EXPECT_EQ(c->AvailableFrameCount(), 0);
}

TEST(PCMFormatConverterTest, TenTo20MsDeliversOneFrameLateAndWritesBackTwo) {
  RecordingSink sink;
  // Rate and channels match the raw frames, so no resampling touches the samples and they can be
  // compared exactly after the round trip.
  auto c = PCMFormatConverter::Create(Format(48000, 1, 960), &sink, true, "Test");
  ASSERT_NE(c, nullptr);
  const auto a = test::NoiseS16(1, 1, 9000, 480);
  const auto b = test::NoiseS16(2, 1, 9000, 480);
  AudioFrame first, second;
  Fill(first, a, 48000, 1);
  Fill(second, b, 48000, 1);
  first.timestamp_ms = 40;
  c->PushFrame(first);
  // 480 of the 960 samples needed are in the ring, so the sink has not been called.
  EXPECT_TRUE(sink.sizes.empty());
  EXPECT_EQ(c->AvailableFrameCount(), 0);
  c->PushFrame(second);
  ASSERT_EQ(sink.sizes.size(), 1u);
  EXPECT_EQ(sink.sizes[0], 1920);
  // The 1920 delivered bytes return as two raw frames of 960 bytes, in the order they were pushed.
  ASSERT_EQ(c->AvailableFrameCount(), 2);
  AudioFrame out;
  ASSERT_TRUE(c->PopFrame(out));
  EXPECT_EQ(out.data_size, 960);
  EXPECT_EQ(std::vector<int16_t>(reinterpret_cast<int16_t*>(out.buffer), reinterpret_cast<int16_t*>(out.buffer) + 480),
            a);
  ASSERT_TRUE(c->PopFrame(out));
  EXPECT_EQ(std::vector<int16_t>(reinterpret_cast<int16_t*>(out.buffer), reinterpret_cast<int16_t*>(out.buffer) + 480),
            b);
  EXPECT_FALSE(c->PopFrame(out));
  // A failed pop also clears the frame, which still held the second result.
  EXPECT_EQ(out.data_size, 0);
}

TEST(PCMFormatConverterTest, LengthChangeKeepsBuffersAndChannelChangeDropsThem) {
  test::LogCapture log;
  RecordingSink sink;
  // 1323 samples at 44100 Hz are 30 ms, the sum of the 10 ms and 20 ms frames pushed below.
  auto c = PCMFormatConverter::Create(Format(44100, 1, 1323), &sink, false, "Test");
  ASSERT_NE(c, nullptr);
  AudioFrame f441, f882;
  Fill(f441, test::SineS16(44100, 1, 300.0, 9000, 441), 44100, 1);
  Fill(f882, test::SineS16(44100, 1, 300.0, 9000, 882), 44100, 1);
  c->PushFrame(f441);
  c->PushFrame(f882);  // 1323 samples in all: one frame
  ASSERT_EQ(sink.sizes.size(), 1u);
  // The raw format starts as all zeros, so the first frame counts as a change. The longer second
  // frame does not, because only its length differs.
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, "PCMFormatConverter raw format was changed to "), 1);
  c->PushFrame(f441);  // 441 buffered
  AudioFrame stereo;
  Fill(stereo, test::SineS16(44100, 2, 300.0, 9000, 882), 44100, 2);
  c->PushFrame(stereo);  // new raw channels: the 441 buffered samples are gone
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, "PCMFormatConverter raw format was changed to "), 2);
  // The stereo frame becomes 882 mono samples. Had the earlier 441 survived, they would have
  // completed a second frame of 1323 here.
  EXPECT_EQ(sink.sizes.size(), 1u);
  c->PushFrame(f441);  // back to mono: dropped again, 441 buffered
  AudioFrame more;
  Fill(more, test::SineS16(44100, 1, 300.0, 9000, 882), 44100, 1);
  // 441 + 882 = 1323 samples again, which completes the second delivery.
  c->PushFrame(more);
  EXPECT_EQ(sink.sizes.size(), 2u);
}

TEST(PCMFormatConverterTest, FrameAlreadyInTheTargetFormatGoesThroughUnchanged) {
  struct PointerSink : AudioFrameCallback {
    // Keeps the address, not the contents, to show that the very same frame object was passed on.
    void OnAudioFrame(AudioFrame& frame) override { seen = &frame; }
    AudioFrame* seen = nullptr;
  } sink;
  auto c = PCMFormatConverter::Create(Format(48000, 2, 480), &sink, true, "Test");
  AudioFrame frame;
  Fill(frame, test::SineS16(48000, 2, 300.0, 9000, 480), 48000, 2);
  c->PushFrame(frame);
  EXPECT_EQ(sink.seen, &frame);
  // Write-back is on, but the sink worked directly on the caller's frame, so no converted copy is
  // waiting.
  EXPECT_EQ(c->AvailableFrameCount(), 0);
}

}  // namespace
}  // namespace zomirel::audio
