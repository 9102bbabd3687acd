/*
 * Exercises ring sizing, growth, format handling and fixed-length reads with the default limits.
 * The helper writes bytes that count upwards modulo 256, so the value expected at a stream
 * position can be computed from the position alone. Each test builds its own rings and shares no
 * state with the others.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel::audio {
namespace audio_frame_ring_buffer_test {

// Passing the number of bytes written so far, modulo 256, as first continues the counting pattern
// across calls. The frame merely views the local vector, so the ring has to hold its own copy once
// this returns.
void WriteBytes(AudioFrameRingBuffer& ring, int32_t n, uint8_t first = 0, int32_t rate = 48000) {
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  AudioFrame frame;
  frame.SetBuffer(bytes.data(), n, false);
  frame.sample_rate = rate;
  frame.channels = 2;
  frame.bits = 16;
  frame.timestamp_ms = 500;
  ring.WriteFrame(frame);
}

TEST(AudioFrameRingBufferTest, RingSizeFollowsTheFirstWrite) {
  struct Case {
    int32_t first_write, ring_size;
  };
  // One case for each outcome of the size rule: raised to the minimum, plainly doubled, and cut to
  // the maximum.
  const Case cases[] = {{1920, 42336}, {30000, 60000}, {200000, 211680}};
  for (const auto& c : cases) {
    AudioFrameRingBuffer ring;
    WriteBytes(ring, c.first_write);
    EXPECT_EQ(ring.RingSize(), c.ring_size) << c.first_write;
    EXPECT_EQ(ring.AvailableReadBytes(), std::min(c.first_write, c.ring_size));
  }
}

TEST(AudioFrameRingBufferTest, ZeroByteWriteOnlyUpdatesTheFormat) {
  AudioFrameRingBuffer ring;
  AudioFrame frame;
  frame.sample_rate = 32000;
  frame.channels = 1;
  ring.WriteFrame(frame);
  EXPECT_EQ(ring.RingSize(), 0);
  EXPECT_EQ(ring.format().sample_rate, 32000);
  EXPECT_EQ(ring.AvailableFrameCount(10), 0);
}

TEST(AudioFrameRingBufferTest, AtTheMaximumAFullRingStoresNothingMore) {
  AudioFrameRingBuffer ring;
  WriteBytes(ring, 200000);
  // 200000 + 11680 fills the ring exactly, leaving no room for the third write.
  WriteBytes(ring, 11680);
  ASSERT_EQ(ring.AvailableReadBytes(), 211680);
  WriteBytes(ring, 10000);
  EXPECT_EQ(ring.AvailableReadBytes(), 211680);
  EXPECT_EQ(ring.RingSize(), 211680);
}

// Growing keeps the queued bytes and their order, also when they had wrapped.
TEST(AudioFrameRingBufferTest, GrowthKeepsQueuedBytesInOrder) {
  AudioFrameRingBuffer ring;
  WriteBytes(ring, 1920, 0);  // a ring of 42336
  WriteBytes(ring, 40000, static_cast<uint8_t>(1920 % 256));
  AudioFrame out;
  ASSERT_TRUE(ring.ReadFrame(30000, out));
  // After the read 11920 bytes are queued, so 20000 more fit without growth. Only 416 bytes remain
  // before the end of the ring at 42336, and the rest continues at its start.
  WriteBytes(ring, 20000, static_cast<uint8_t>(41920 % 256));  // wraps
  EXPECT_EQ(ring.RingSize(), 42336);
  WriteBytes(ring, 30000, static_cast<uint8_t>(61920 % 256));  // 31920 queued + 30000: grows
  EXPECT_EQ(ring.RingSize(), 123840);
  ASSERT_EQ(ring.AvailableReadBytes(), 61920);
  ASSERT_TRUE(ring.ReadFrame(61920, out));
  // The first 30000 bytes were consumed earlier, so index 0 here is stream position 30000.
  for (int32_t i = 0; i < 61920; ++i) ASSERT_EQ(out.buffer[i], static_cast<uint8_t>(30000 + i)) << i;
}

TEST(AudioFrameRingBufferTest, FramesInMilliseconds) {
  AudioFrameRingBuffer ring;
  // Two frames of 3840 bytes plus 100 spare bytes, which must not count as a third.
  WriteBytes(ring, 3840 * 2 + 100);
  EXPECT_EQ(ring.AvailableFrameCountInMs(20), 2);
  AudioFrame out;
  ASSERT_TRUE(ring.ReadFrameInMs(20, out));
  EXPECT_EQ(out.data_size, 3840);
  EXPECT_FALSE(out.is_buffer_malloc_by_self);
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.timestamp_ms, 500u);
  EXPECT_EQ(out.samples_per_channel, 960);

  AudioFrameRingBuffer no_rate;
  // A rate of 0 makes the frame length 0. The frame from the successful read above is reused, so
  // the null buffer below shows that a refused read empties it.
  WriteBytes(no_rate, 4000, 0, 0);
  EXPECT_EQ(no_rate.AvailableFrameCountInMs(20), 0);
  EXPECT_FALSE(no_rate.ReadFrameInMs(20, out));
  EXPECT_EQ(out.buffer, nullptr);
  EXPECT_EQ(out.data_size, 0);
}

TEST(AudioFrameRingBufferTest, ReadsNeedAWholeFrameAndClearDropsEverything) {
  AudioFrameRingBuffer ring;
  AudioFrame out;
  EXPECT_FALSE(ring.ReadFrame(100, out));
  WriteBytes(ring, 150);
  EXPECT_EQ(ring.AvailableFrameCount(0), 0);
  EXPECT_FALSE(ring.ReadFrame(0, out));
  EXPECT_TRUE(ring.ReadFrame(100, out));
  EXPECT_FALSE(ring.ReadFrame(100, out));
  ring.Clear();
  EXPECT_EQ(ring.AvailableReadBytes(), 0);
  EXPECT_EQ(ring.RingSize(), 0);
  // Even a tiny write after Clear gets a new ring of the minimum size.
  WriteBytes(ring, 10);
  EXPECT_EQ(ring.RingSize(), 42336);
}

}  // namespace
}  // namespace zomirel::audio
