/*
 * Checks the queue and ring behaviour of the 16-bit buffer on a fresh zeroed instance per test.
 * Ramps make order and position visible in the values read back, and sentinel values in output
 * arrays reveal whether a call wrote to them. Several ring tests set both positions by hand near
 * the end of the storage, so that a handful of samples is enough to cross the wrap.
 */
#include "modules/libAecmaec/SampleBuffer16.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace zomirel {
namespace sample_buffer16_test {

std::vector<int16_t> Ramp(int32_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + i);
  return v;
}

class SampleBuffer16Test : public ::testing::Test {
 protected:
  // make_unique value-initialises the struct, which provides the zeroed start that clearing relies
  // on. The buffer exceeds 200 KB, so it is kept off the stack.
  std::unique_ptr<SampleBuffer16> buf = std::make_unique<SampleBuffer16>();
};

TEST_F(SampleBuffer16Test, QueueStoresAtMostTheWholeBuffer) {
  // One sample more than fits, so the first push is cut short; the second finds no room and must
  // change nothing.
  std::vector<int16_t> in(kSampleBufferSize + 1, 7);
  SampleQueue16_Push(buf.get(), in.data(), static_cast<int32_t>(in.size()));
  EXPECT_EQ(buf->count, kSampleBufferSize);
  SampleQueue16_Push(buf.get(), in.data(), 10);
  EXPECT_EQ(buf->count, kSampleBufferSize);
}

// A clear stops where writes never reached, yet every slot reads zero after
// it: whatever a queue wrote (also past where it now ends, after pops and a
// count reset), and the whole storage once it was used as a ring.
TEST_F(SampleBuffer16Test, ClearLeavesEverySlotZero) {
  auto all_zero = [this] {
    for (int32_t i = 0; i < kSampleBufferSize; ++i) {
      if (buf->samples[i] != 0) return false;
    }
    return true;
  };
  auto in = Ramp(500);
  SampleQueue16_Push(buf.get(), in.data(), 500);
  std::vector<int16_t> out(400);
  SampleQueue16_Pop(buf.get(), out.data(), 400);
  // Slots 100 to 499 still hold popped samples here. The next push only reaches 20, so the clear
  // passes only if the mark stayed at 500.
  buf->count = 0;
  SampleQueue16_Push(buf.get(), in.data(), 20);
  SampleQueue16_Clear(buf.get());
  EXPECT_TRUE(all_zero()) << "queue";

  SampleQueue16_Push(buf.get(), in.data(), 10);
  // The write fills 99 slots up to the end of the storage and wraps the other 201 to the start, so
  // a clear bounded by the queue mark would miss the tail.
  buf->readPos = buf->writePos = kSampleBufferSize - 100;
  SampleRing16_Write(buf.get(), in.data(), 300);
  buf->count = 0;
  SampleQueue16_Clear(buf.get());
  EXPECT_TRUE(all_zero()) << "ring";

  std::vector<float> loud(50, 0.5f);
  SampleQueue16_PushFloat(buf.get(), loud.data(), 50);
  SampleQueue16_Clear(buf.get());
  EXPECT_TRUE(all_zero()) << "float queue";
}

TEST_F(SampleBuffer16Test, QueuePopFillsShortfallWithZerosAndEmpties) {
  auto in = Ramp(30);
  SampleQueue16_Push(buf.get(), in.data(), 30);
  // The -1 prefill shows that the 70 missing samples are really written as zeros.
  std::vector<int16_t> out(100, -1);
  EXPECT_EQ(SampleQueue16_Pop(buf.get(), out.data(), 100), 70);
  EXPECT_EQ(buf->count, 0);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], i + 1);
  for (int i = 30; i < 100; ++i) EXPECT_EQ(out[i], 0);
}

TEST_F(SampleBuffer16Test, QueuePopKeepsTheRestInOrder) {
  auto in = Ramp(10);
  SampleQueue16_Push(buf.get(), in.data(), 10);
  int16_t out[4];
  EXPECT_EQ(SampleQueue16_Pop(buf.get(), out, 4), 0);
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(buf->count, 6);
  // The remainder has moved down to index 0, so sample 5 is now the front; dropping two more
  // brings 7 there.
  EXPECT_EQ(buf->samples[0], 5);
  EXPECT_EQ(SampleQueue16_Drop(buf.get(), 2), 4);
  EXPECT_EQ(buf->samples[0], 7);
  EXPECT_EQ(SampleQueue16_Drop(buf.get(), 50), 0);
}

TEST_F(SampleBuffer16Test, QueueConditionalPopsRefuseOrSilenceWhenShort) {
  auto in = Ramp(5);
  SampleQueue16_Push(buf.get(), in.data(), 5);
  int16_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(SampleQueue16_PopIfAvailable(buf.get(), out, 8), 0);
  EXPECT_EQ(out[0], 9);  // untouched
  EXPECT_EQ(SampleQueue16_PopOrSilence(buf.get(), out, 8), 0);
  for (int16_t v : out) EXPECT_EQ(v, 0);
  // Neither refusal consumed anything, so the five samples can still be popped in full below.
  EXPECT_EQ(buf->count, 5);
  EXPECT_EQ(SampleQueue16_PopIfAvailable(buf.get(), out, 5), 1);
  EXPECT_EQ(out[4], 5);
  EXPECT_EQ(buf->count, 0);
}

TEST_F(SampleBuffer16Test, QueuePushPopInPlaceAndFloatSaturation) {
  int16_t block[3] = {1, 2, 3};
  EXPECT_EQ(SampleQueue16_PushPop(buf.get(), block, block, 3), 0);
  EXPECT_EQ(block[2], 3);
  // Scaled by 32768 these are 16384, -49152, 32768, about -32767.67 and about 0.66, covering both
  // saturation limits and truncation on either side of zero.
  const float f[] = {0.5f, -1.5f, 1.0f, -0.99999f, 0.00002f};
  SampleQueue16_PushFloat(buf.get(), f, 5);
  EXPECT_EQ(buf->samples[0], 16384);
  EXPECT_EQ(buf->samples[1], -32768);
  EXPECT_EQ(buf->samples[2], 32767);
  EXPECT_EQ(buf->samples[3], -32767);  // truncated toward zero
  EXPECT_EQ(buf->samples[4], 0);
}

TEST_F(SampleBuffer16Test, RingHoldsOneLessThanItsSize) {
  std::vector<int16_t> in(kSampleBufferSize, 3);
  // The input is as long as the storage, so exactly one sample must be refused.
  SampleRing16_Write(buf.get(), in.data(), kSampleBufferSize);
  EXPECT_EQ(SampleRing16_Available(buf.get()), kSampleBufferSize - 1);
}

TEST_F(SampleBuffer16Test, RingReadsAcrossTheWrapAndCountsZeros) {
  // Equal positions mean empty wherever they lie. From here, samples 1 and 2 take the last two
  // slots and 3 to 6 start at index 0.
  buf->readPos = buf->writePos = kSampleBufferSize - 3;
  auto in = Ramp(6);
  SampleRing16_Write(buf.get(), in.data(), 6);
  EXPECT_EQ(SampleRing16_Available(buf.get()), 6);
  int16_t out[8];
  EXPECT_EQ(SampleRing16_Read(buf.get(), out, 8), 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], i + 1);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(SampleRing16_Available(buf.get()), 0);
}

TEST_F(SampleBuffer16Test, RingFirstChannelConditionalReadsAndDrop) {
  const int16_t stereo[] = {1, -1, 2, -2, 3, -3};
  SampleRing16_WriteFirstChannel(buf.get(), stereo, 6);
  EXPECT_EQ(SampleRing16_Available(buf.get()), 3);
  int16_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(SampleRing16_ReadIfAvailable(buf.get(), out, 4), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(SampleRing16_ReadOrSilence(buf.get(), out, 4), 0);
  EXPECT_EQ(out[0], 0);
  // The failed reads left all three samples in place, so after skipping 1 the next read starts at
  // 2.
  SampleRing16_Drop(buf.get(), 1);
  EXPECT_EQ(SampleRing16_ReadIfAvailable(buf.get(), out, 2), 1);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  SampleRing16_Drop(buf.get(), 5);  // empty: nothing to drop
  EXPECT_EQ(buf->readPos, buf->writePos);
  int16_t io[2] = {4, 5};
  EXPECT_EQ(SampleRing16_WriteRead(buf.get(), io, io, 2), 0);
  EXPECT_EQ(io[1], 5);
}

TEST_F(SampleBuffer16Test, RingShiftMovesSamplesAndPositions) {
  // The last shift is close to a full turn and so tests wrapped destinations; with four samples
  // buffered it needs 105584 slots, within the limit of 105598.
  for (int32_t shift : {5, -5, kSampleBufferSize - 20}) {
    // Four samples from here occupy slots 105599, 0, 1 and 2, so the source range itself wraps.
    buf->readPos = buf->writePos = kSampleBufferSize - 2;
    auto in = Ramp(4, 100);
    SampleRing16_Write(buf.get(), in.data(), 4);
    int32_t oldRead = buf->readPos;
    ASSERT_EQ(SampleRing16_Shift(buf.get(), shift), 0) << shift;
    EXPECT_EQ(buf->readPos, (oldRead + shift + kSampleBufferSize) % kSampleBufferSize);
    int16_t out[4];
    EXPECT_EQ(SampleRing16_Read(buf.get(), out, 4), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 100 + i) << shift;
  }
  auto in = Ramp(10);
  SampleRing16_Write(buf.get(), in.data(), 10);
  // Ten buffered samples plus a shift of 105589 make 105599, one over the limit. The next call, of
  // size 105588, meets it exactly and succeeds.
  EXPECT_EQ(SampleRing16_Shift(buf.get(), kSampleRingMaxShifted - 9), -1);
  EXPECT_EQ(SampleRing16_Shift(buf.get(), -(kSampleRingMaxShifted - 10)), 0);
}

TEST_F(SampleBuffer16Test, RingFillsMarkTheirSlotsAndKeepTheLimit) {
  const int16_t in[] = {1, 2};
  SampleRing16_Write(buf.get(), in, 2);
  // The two markers go in front of audio that is already buffered, so they are read first although
  // they were added later.
  ASSERT_EQ(SampleRing16_PrependFill(buf.get(), 2), 0);
  ASSERT_EQ(SampleRing16_AppendFill(buf.get(), 1), 0);
  int16_t out[5];
  EXPECT_EQ(SampleRing16_Read(buf.get(), out, 5), 0);
  const int16_t expected[] = {-440, -440, 1, 2, -40};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]);
  EXPECT_EQ(SampleRing16_PrependFill(buf.get(), kSampleRingMaxShifted + 1), -1);
  // The read above emptied the ring, so a fill of the full 105598 is accepted. One more is refused
  // although a plain write could still store one sample.
  EXPECT_EQ(SampleRing16_AppendFill(buf.get(), kSampleRingMaxShifted), 0);
  EXPECT_EQ(SampleRing16_AppendFill(buf.get(), 1), -1);
}

TEST_F(SampleBuffer16Test, RingCopyTakesPositionsAndBufferedSamples) {
  // Starting at the last slot puts the samples in slots 0 to 2, so the copy must wrap its walk
  // from the read position.
  buf->readPos = buf->writePos = kSampleBufferSize - 1;
  auto in = Ramp(3, 40);
  SampleRing16_Write(buf.get(), in.data(), 3);
  auto copy = std::make_unique<SampleBuffer16>();
  SampleRing16_CopyFrom(copy.get(), buf.get());
  int16_t out[3];
  EXPECT_EQ(SampleRing16_Read(copy.get(), out, 3), 0);
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(out[2], 42);
}

}  // namespace
}  // namespace zomirel
