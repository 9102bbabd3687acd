/*
 * Exercises the 32-bit buffer at its limits: overfull pushes and writes, removals larger than the
 * contents, and clears after both kinds of use. Contents and positions are inspected directly in
 * the struct.
 */
#include "modules/libAecmaec/SampleBuffer32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace zomirel {
namespace sample_buffer32_test {

TEST(SampleBuffer32Test, QueuePushDropAndCapacity) {
  auto q = std::make_unique<SampleBuffer32>();
  std::vector<int32_t> in(kSampleBufferSize + 5);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i);
  SampleQueue32_Push(q.get(), in.data(), static_cast<int32_t>(in.size()));
  EXPECT_EQ(q->count, kSampleBufferSize);
  // Values equal their indexes, so after dropping three the front must be 3.
  EXPECT_EQ(SampleQueue32_Drop(q.get(), 3), kSampleBufferSize - 3);
  EXPECT_EQ(q->samples[0], 3);
  SampleQueue32_Clear(q.get());
  EXPECT_EQ(q->samples[0], 0);
  EXPECT_EQ(q->count, kSampleBufferSize - 3);  // the count is the caller's
  EXPECT_EQ(SampleQueue32_Drop(q.get(), kSampleBufferSize), 0);
}

// As for the 16-bit buffer: a clear that stops where writes never reached
// still leaves every slot zero.
TEST(SampleBuffer32Test, ClearLeavesEverySlotZero) {
  auto q = std::make_unique<SampleBuffer32>();
  auto nonzero = [&q] {
    return std::count_if(q->samples, q->samples + kSampleBufferSize, [](int32_t v) { return v != 0; });
  };
  std::vector<int32_t> in(300, -5);
  SampleQueue32_Push(q.get(), in.data(), 300);
  // Only 50 values remain counted, but slots 50 to 299 still hold -5, so the clear has to follow
  // `written`.
  SampleQueue32_Drop(q.get(), 250);
  SampleQueue32_Clear(q.get());
  EXPECT_EQ(nonzero(), 0);
  // Nine values fit before the end of the storage and the other 31 wrap to the start.
  q->readPos = q->writePos = kSampleBufferSize - 10;
  SampleRing32_Write(q.get(), in.data(), 40);
  q->count = 0;
  SampleQueue32_Clear(q.get());
  EXPECT_EQ(nonzero(), 0);
}

TEST(SampleBuffer32Test, RingWriteStopsWhenFullAndDropStopsWhenEmpty) {
  auto r = std::make_unique<SampleBuffer32>();
  r->readPos = r->writePos = 7;
  std::vector<int32_t> in(kSampleBufferSize, -9);
  SampleRing32_Write(r.get(), in.data(), kSampleBufferSize);
  EXPECT_EQ(r->writePos, 6);  // the slot before the read position stays free
  SampleRing32_Drop(r.get(), kSampleBufferSize - 10);
  // The ring held 105599 values, so nine remain after this drop; the next asks for 100 and must
  // stop at the write position.
  EXPECT_EQ(r->readPos, (7 + kSampleBufferSize - 10) % kSampleBufferSize);
  SampleRing32_Drop(r.get(), 100);
  EXPECT_EQ(r->readPos, r->writePos);
}

}  // namespace
}  // namespace zomirel
