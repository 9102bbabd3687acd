/*
 * Pins down how AudioFrame treats memory it owns and memory it merely views, and what its copy
 * operations carry over. Local arrays and vectors play the part of foreign memory, and their
 * contents are compared afterwards to show which bytes were touched. The tests are independent of
 * one another.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zomirel {
namespace audio_frame_test {

TEST(AudioFrameTest, DefaultAndCapacityConstruction) {
  AudioFrame f;
  EXPECT_EQ(f.frame_size_ms, 20);
  EXPECT_EQ(f.sample_rate, 0);
  EXPECT_EQ(f.channels, 0);
  EXPECT_EQ(f.bits, 0);
  EXPECT_EQ(f.buffer, nullptr);
  EXPECT_FALSE(f.is_buffer_malloc_by_self);

  // Capacity and data_size are separate: a new buffer has room for 64 bytes but holds no valid
  // ones.
  AudioFrame g(64);
  ASSERT_NE(g.buffer, nullptr);
  EXPECT_EQ(g.capacity, 64);
  EXPECT_EQ(g.data_size, 0);
  EXPECT_TRUE(g.is_buffer_malloc_by_self);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(g.buffer[i], 0);
}

TEST(AudioFrameTest, SetBufferWithOwnBufferKeepsIt) {
  AudioFrame f(16);
  uint8_t* own = f.buffer;
  own[0] = 42;
  // Handing a frame its own pointer must not free it. The capacity drops to the given size, 8,
  // although 16 bytes were allocated.
  f.SetBuffer(own, 8, true);
  EXPECT_EQ(f.buffer, own);
  EXPECT_EQ(f.buffer[0], 42);  // still readable: not freed
  EXPECT_EQ(f.capacity, 8);
  EXPECT_EQ(f.data_size, 8);
  EXPECT_EQ(f.frame_size_byte, 8);
}

TEST(AudioFrameTest, AppendOntoViewCopiesAndLeavesForeignMemory) {
  uint8_t foreign[4] = {1, 2, 3, 4};
  AudioFrame f;
  f.SetBuffer(foreign, 4, false);
  const uint8_t more[2] = {5, 6};
  // The view is full, with 4 of 4 bytes used, so appending forces the switch to an owned buffer.
  EXPECT_EQ(f.AppendData(more, 2), 2);
  EXPECT_TRUE(f.is_buffer_malloc_by_self);
  EXPECT_NE(f.buffer, foreign);
  EXPECT_EQ(f.data_size, 6);
  const uint8_t expect[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(f.buffer, expect, 6), 0);
  const uint8_t untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(foreign, untouched, 4), 0);
}

TEST(AudioFrameTest, AppendRefusesNullAndNonPositive) {
  // There is room for 8 bytes, so the refusals below come from the arguments and not from a lack
  // of space.
  AudioFrame f(8);
  const uint8_t b[1] = {9};
  EXPECT_EQ(f.AppendData(nullptr, 4), 0);
  EXPECT_EQ(f.AppendData(b, 0), 0);
  EXPECT_EQ(f.AppendData(b, -3), 0);
  EXPECT_EQ(f.data_size, 0);
}

TEST(AudioFrameTest, CopyFromGrowsOwnedAndWritesIntoLargeView) {
  AudioFrame src(100);
  std::vector<uint8_t> bytes(100);
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<uint8_t>(i);
  src.AppendData(bytes.data(), 100);
  src.sample_rate = 48000;
  src.seq_number = 77;

  AudioFrame small(10);
  ASSERT_TRUE(small.CopyFrom(src));
  // Growth goes to exactly the size needed, 100, without spare room.
  EXPECT_EQ(small.capacity, 100);
  EXPECT_EQ(small.data_size, 100);
  EXPECT_EQ(std::memcmp(small.buffer, bytes.data(), 100), 0);
  EXPECT_EQ(small.sample_rate, 48000);
  EXPECT_EQ(small.seq_number, 77);

  // The filler value reveals where writing stops: byte 99 is replaced and byte 100 keeps 0xEE.
  std::vector<uint8_t> view(200, 0xEE);
  AudioFrame v;
  v.SetBuffer(view.data(), 200, false);
  ASSERT_TRUE(v.CopyFrom(src));
  EXPECT_EQ(v.buffer, view.data());
  EXPECT_FALSE(v.is_buffer_malloc_by_self);
  EXPECT_EQ(v.data_size, 100);
  EXPECT_EQ(view[99], 99);
  EXPECT_EQ(view[100], 0xEE);
}

TEST(AudioFrameTest, CopyInfoLeavesBufferFields) {
  AudioFrame a;
  a.sample_rate = 16000;
  a.channels = 2;
  a.bits = 16;
  a.frame_size_ms = 40;
  a.timestamp_ms = 123;
  a.timestamp_sample = 456;
  a.codec_format = kAudioCodecAac;
  a.frame_type = kAudioFrameFec;
  a.energy = 999;
  a.has_ulvo_header = true;
  AudioFrame b(32);
  uint8_t* buf = b.buffer;
  // Gives b bookkeeping that differs from a's empty buffer, so a copy that touched those fields
  // would show.
  b.data_size = 5;
  CopyAudioFrameInfo(a, b);
  EXPECT_EQ(b.sample_rate, 16000);
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.frame_size_ms, 40);
  EXPECT_EQ(b.timestamp_sample, 456u);
  EXPECT_EQ(b.codec_format, kAudioCodecAac);
  EXPECT_EQ(b.energy, 999);
  EXPECT_TRUE(b.has_ulvo_header);
  EXPECT_EQ(b.buffer, buf);
  EXPECT_EQ(b.data_size, 5);
  EXPECT_EQ(b.capacity, 32);
  EXPECT_TRUE(b.is_buffer_malloc_by_self);
}

}  // namespace
}  // namespace zomirel
