/*
 * Exercises the ring through its functions and, for the wrap flag and the addresses handed out,
 * through the struct's fields. A small holder creates, initialises and frees a ring for the tests.
 * The capacities are small enough for the positions after a wrap, a rewind or a resize to be
 * worked out by hand.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace zomirel::audio {
namespace zo_c_web_rtc_ring_buffer_test {

// Owns one ring for the length of a scope. Elements are two bytes unless `size` says otherwise,
// which matches the int16_t samples used below.
struct Ring {
  explicit Ring(size_t count, size_t size = 2) {
    EXPECT_EQ(ZoCWebRtc_CreateBuffer(&r, count, size), 0);
    EXPECT_EQ(ZoCWebRtc_InitBuffer(r), 0);
  }
  ~Ring() { ZoCWebRtc_FreeBuffer(r); }
  ZoCWebRtcRingBuffer* r = nullptr;
};

TEST(ZoCWebRtcRingBufferTest, NullArgumentsAreRefused) {
  EXPECT_EQ(ZoCWebRtc_CreateBuffer(nullptr, 10, 1), -1);
  EXPECT_EQ(ZoCWebRtc_InitBuffer(nullptr), -1);
  EXPECT_EQ(ZoCWebRtc_available_read(nullptr), 0u);
  EXPECT_EQ(ZoCWebRtc_MoveReadPtr(nullptr, 3), 0);
  Ring ring(8);
  EXPECT_EQ(ZoCWebRtc_WriteBuffer(ring.r, nullptr, 4), 0u);
  EXPECT_EQ(ZoCWebRtc_ReadBuffer(ring.r, nullptr, nullptr, 4), 0u);
}

TEST(ZoCWebRtcRingBufferTest, AFullRingStoresNothingMore) {
  Ring ring(8);
  std::vector<int16_t> data(12);
  std::iota(data.begin(), data.end(), 1);
  // Of the 12 offered, the 8 that fit are stored. write_pos then rests on 8 with rw_wrap still 0:
  // full without having wrapped.
  EXPECT_EQ(ZoCWebRtc_WriteBuffer(ring.r, data.data(), 12), 8u);
  EXPECT_EQ(ZoCWebRtc_available_read(ring.r), 8u);
  EXPECT_EQ(ZoCWebRtc_available_write(ring.r), 0u);
  EXPECT_EQ(ZoCWebRtc_WriteBuffer(ring.r, data.data(), 3), 0u);
  void* p = nullptr;
  ASSERT_EQ(ZoCWebRtc_ReadBuffer(ring.r, &p, nullptr, 20), 8u);
  // Eight elements of two bytes make the 16 bytes compared.
  EXPECT_EQ(std::memcmp(p, data.data(), 16), 0);
}

// A read that crosses the end comes back in order through the scratch area.
TEST(ZoCWebRtcRingBufferTest, WrappedReadComesThroughTheScratchArea) {
  Ring ring(8);
  std::vector<int16_t> data(20);
  std::iota(data.begin(), data.end(), 100);
  ZoCWebRtc_WriteBuffer(ring.r, data.data(), 6);
  void* p = nullptr;
  ASSERT_EQ(ZoCWebRtc_ReadBuffer(ring.r, &p, nullptr, 5), 5u);
  // Slots 0 to 4 form one run, so the pointer goes straight into the ring's own storage.
  EXPECT_EQ(p, static_cast<void*>(ring.r->data));
  // The writer is at 6 and the reader at 5, so two samples fill slots 6 and 7 and the other four
  // go to slots 0 to 3.
  ASSERT_EQ(ZoCWebRtc_WriteBuffer(ring.r, data.data() + 6, 6), 6u);  // wraps
  EXPECT_EQ(ring.r->rw_wrap, 1);
  EXPECT_EQ(ZoCWebRtc_GetWritePos(ring.r), 4);
  ASSERT_EQ(ZoCWebRtc_ReadBuffer(ring.r, &p, nullptr, 7), 7u);
  EXPECT_EQ(p, static_cast<void*>(ring.r->read_scratch));
  const auto* s = static_cast<const int16_t*>(p);
  // Five samples counted from 100 are already consumed, so this run starts at 105: three from
  // slots 5 to 7, then four from the start.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s[i], 105 + i);
  EXPECT_EQ(ZoCWebRtc_available_read(ring.r), 0u);
  EXPECT_EQ(ZoCWebRtc_GetReadPos(ring.r), 4);
}

TEST(ZoCWebRtcRingBufferTest, MoveReadPtrClamps) {
  Ring ring(10, 1);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ZoCWebRtc_WriteBuffer(ring.r, data, 6);
  EXPECT_EQ(ZoCWebRtc_MoveReadPtr(ring.r, 9), 6);  // at most what is readable
  EXPECT_EQ(ZoCWebRtc_GetReadPos(ring.r), 6);
  // The ring is drained, so its whole 10 elements are free. The reader comes back to position 6,
  // and the flag alone now tells full from empty.
  EXPECT_EQ(ZoCWebRtc_MoveReadPtr(ring.r, -50), -10);  // back at most by the free space
  EXPECT_EQ(ZoCWebRtc_GetReadPos(ring.r), 6);
  EXPECT_EQ(ring.r->rw_wrap, 1);
  EXPECT_EQ(ZoCWebRtc_available_read(ring.r), 10u);
  EXPECT_EQ(ZoCWebRtc_MoveReadPtr(ring.r, 4), 4);  // lands exactly on the end: stays there
  EXPECT_EQ(ZoCWebRtc_GetReadPos(ring.r), 10);
  // 10 + 1 = 11 passes the end, so the reader is at 1 and on the writer's lap again, with 6 - 1 =
  // 5 left to read.
  EXPECT_EQ(ZoCWebRtc_MoveReadPtr(ring.r, 1), 1);
  EXPECT_EQ(ZoCWebRtc_GetReadPos(ring.r), 1);
  EXPECT_EQ(ring.r->rw_wrap, 0);
  EXPECT_EQ(ZoCWebRtc_available_read(ring.r), 5u);
}

TEST(ZoCWebRtcRingBufferTest, ResizeKeepsContentAndPositions) {
  Ring ring(4, 1);
  const uint8_t data[3] = {7, 8, 9};
  ZoCWebRtc_WriteBuffer(ring.r, data, 3);
  // The content has not wrapped, so positions 0 and 3 mean the same in the larger ring: 3 readable
  // and 16 - 3 = 13 free.
  ASSERT_EQ(ZoCWebRtc_ResizeBuffer(ring.r, 16, 1), 0);
  EXPECT_EQ(ZoCWebRtc_available_read(ring.r), 3u);
  EXPECT_EQ(ZoCWebRtc_available_write(ring.r), 13u);
  void* p = nullptr;
  ASSERT_EQ(ZoCWebRtc_ReadBuffer(ring.r, &p, nullptr, 3), 3u);
  EXPECT_EQ(std::memcmp(p, data, 3), 0);
}

}  // namespace
}  // namespace zomirel::audio
