#include "modules/libAecmaec/SampleBuffer32.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(SampleQueue32_Drop(q.get(), 3), kSampleBufferSize - 3);
  EXPECT_EQ(q->samples[0], 3);
  SampleQueue32_Clear(q.get());
  EXPECT_EQ(q->samples[0], 0);
  EXPECT_EQ(q->count, kSampleBufferSize - 3);  // the count is the caller's
  EXPECT_EQ(SampleQueue32_Drop(q.get(), kSampleBufferSize), 0);
}

TEST(SampleBuffer32Test, RingWriteStopsWhenFullAndDropStopsWhenEmpty) {
  auto r = std::make_unique<SampleBuffer32>();
  r->readPos = r->writePos = 7;
  std::vector<int32_t> in(kSampleBufferSize, -9);
  SampleRing32_Write(r.get(), in.data(), kSampleBufferSize);
  EXPECT_EQ(r->writePos, 6);  // the slot before the read position stays free
  SampleRing32_Drop(r.get(), kSampleBufferSize - 10);
  EXPECT_EQ(r->readPos, (7 + kSampleBufferSize - 10) % kSampleBufferSize);
  SampleRing32_Drop(r.get(), 100);
  EXPECT_EQ(r->readPos, r->writePos);
}

}  // namespace
}  // namespace zomirel
