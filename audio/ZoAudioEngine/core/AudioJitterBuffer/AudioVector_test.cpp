/*
 * Checks the circular int16 store from the outside: each test builds vectors, changes them at the
 * ends or inside, and compares a linear copy of the samples with an expected list. Several tests
 * pop before they push, so that the first sample no longer lies in slot 0 and operations have to
 * wrap. Others pin the capacity, which is the room for samples plus one free slot, to show whether
 * the storage grew. The rest cover blending and the clamping of lengths and positions that reach
 * past the end.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioVector.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zomirel {
namespace audio_vector_test {

// Reads through CopyTo, which undoes the wrap, so a comparison depends on sample order and not on
// where the samples lie in the array.
std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out(v.Size());
  v.CopyTo(v.Size(), 0, out.data());
  return out;
}

// Consecutive values make a lost, repeated or swapped sample visible: Ramp(3, 10) gives 10, 11,
// 12.
std::vector<int16_t> Ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(AudioVectorTest, DefaultHoldsTenWithoutGrowingThenReservesExactly) {
  AudioVector v;
  EXPECT_TRUE(v.Empty());
  EXPECT_EQ(11u, v.capacity());
  const auto ten = Ramp(10);
  v.PushBack(ten.data(), 10);
  EXPECT_EQ(11u, v.capacity());
  EXPECT_EQ(10u, v.Size());
  const int16_t eleventh = 11;
  // Ten samples fill every slot but the free one, so this one forces growth.
  v.PushBack(&eleventh, 1);
  EXPECT_EQ(12u, v.capacity());  // exactly the 11 samples plus the free slot
  EXPECT_EQ(Ramp(11), Contents(v));
  AudioVector sized(5);
  EXPECT_EQ(std::vector<int16_t>(5, 0), Contents(sized));
  EXPECT_EQ(6u, sized.capacity());
}

// Room reserved ahead keeps wrapped contents in order, and later appends
// within it never reallocate.
TEST(AudioVectorTest, ReservedCapacityKeepsTheSamplesAndStopsGrowth) {
  AudioVector v(8);
  const auto ramp = Ramp(6);
  v.PopFront(5);
  v.PushBack(ramp.data(), 6);  // wraps around the end of the array
  const auto before = Contents(v);
  ASSERT_EQ(9u, before.size());
  v.ReserveCapacity(100);
  EXPECT_EQ(101u, v.capacity());
  EXPECT_EQ(before, Contents(v));
  v.ReserveCapacity(50);  // never shrinks
  EXPECT_EQ(101u, v.capacity());
  // Values 100 to 159. With 9 samples held, each push makes 69, within the 100 reserved, while the
  // 300 samples pushed in total must run round the 101 slots.
  const auto block = Ramp(60, 100);
  for (int i = 0; i < 5; ++i) {
    v.PushBack(block.data(), block.size());
    v.PopFront(block.size());
  }
  EXPECT_EQ(101u, v.capacity());
  // Each round drops the 60 oldest samples, so what stays is the tail of the latest block, 151 to
  // 159.
  EXPECT_EQ(std::vector<int16_t>(block.end() - 9, block.end()), Contents(v));
}

TEST(AudioVectorTest, PushFrontWrapsIntoTheLastSlots) {
  AudioVector v;
  const auto back = Ramp(3, 10);
  v.PushBack(back.data(), 3);
  ASSERT_EQ(0u, v.begin_index());
  const auto front = Ramp(4, 1);
  v.PushFront(front.data(), 4);
  EXPECT_EQ(11u, v.capacity());        // no reallocation
  EXPECT_EQ(7u, v.begin_index());      // 11 - 4
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 10, 11, 12}), Contents(v));
  EXPECT_EQ(1, v[0]);
  // Index 6 maps to slot (7 + 6) % 11 = 2, where 12 was first written.
  EXPECT_EQ(12, v[6]);
  // Prepending a wrapped vector keeps its order.
  AudioVector w;
  const auto tail = Ramp(2, 50);
  w.PushBack(tail.data(), 2);
  w.PushFront(v);
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 10, 11, 12, 50, 51}), Contents(w));
}

TEST(AudioVectorTest, CrossFadeWeights) {
  AudioVector own;
  AudioVector other;
  const std::vector<int16_t> ones(3, 16384 / 4);
  const std::vector<int16_t> zeros(3, 0);
  own.PushBack(ones.data(), 3);
  other.PushBack(zeros.data(), 3);
  // Step 16384 / 4 = 4096: own weights 12288, 8192, 4096.
  own.CrossFade(other, 3);
  // The 8192 is half of 1 << 14 and rounds the Q14 product; the results are 3072, 2048 and 1024.
  EXPECT_EQ((std::vector<int16_t>{(12288 * 4096 + 8192) >> 14, (8192 * 4096 + 8192) >> 14,
                                  (4096 * 4096 + 8192) >> 14}),
            Contents(own));
  AudioVector a;
  AudioVector b;
  const std::vector<int16_t> hundred(3, 100);
  const std::vector<int16_t> other_values = {200, 200, 200, 7, 8};
  a.PushBack(hundred.data(), 3);
  b.PushBack(other_values.data(), 5);
  // The first sample becomes (100 * 12288 + 200 * 4096 + 8192) >> 14 = 125. The fade uses up three
  // samples of b, which leaves 7 and 8 to append.
  a.CrossFade(b, 3);
  // Other weights 4096, 8192, 12288, then the rest appended.
  EXPECT_EQ((std::vector<int16_t>{125, 150, 175, 7, 8}), Contents(a));
}

TEST(AudioVectorTest, CrossFadeLengthIsClamped) {
  AudioVector a;
  AudioVector b;
  const auto four = Ramp(4, 1);
  const std::vector<int16_t> two = {1000, 1000};
  a.PushBack(four.data(), 4);
  b.PushBack(two.data(), 2);
  // The fade covers samples 3 and 4 and uses up both values of b, so nothing is appended and the
  // first two samples keep their values.
  a.CrossFade(b, 100);  // fades over the shorter (2)
  EXPECT_EQ(4u, a.Size());
  EXPECT_EQ(1, a[0]);
  EXPECT_EQ(2, a[1]);
  AudioVector c;
  c.PushBack(four.data(), 4);
  c.CrossFade(b, 0);  // only appends
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 4, 1000, 1000}), Contents(c));
}

TEST(AudioVectorTest, PopAndOverwriteClamp) {
  AudioVector v;
  const auto five = Ramp(5);
  v.PushBack(five.data(), 5);
  v.PopFront(2);
  EXPECT_EQ((std::vector<int16_t>{3, 4, 5}), Contents(v));
  v.PopBack(100);
  EXPECT_TRUE(v.Empty());
  v.PushBack(five.data(), 5);
  v.PopFront(100);
  EXPECT_TRUE(v.Empty());
  v.PushBack(five.data(), 3);
  const std::vector<int16_t> patch = {70, 80, 90};
  v.OverwriteAt(patch.data(), 3, 50);  // past the end: written at the end
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 70, 80, 90}), Contents(v));
  // Indices 4 and 5 are replaced and the third value lands at the new index 6, so the size goes
  // from 6 to 7.
  v.OverwriteAt(patch.data(), 3, 4);  // runs past the end: grows
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3, 70, 70, 80, 90}), Contents(v));
}

TEST(AudioVectorTest, InsertOnBothSides) {
  const std::vector<int16_t> insert = {-1, -2};
  // 0 and 6 are the two ends, 1 and 5 lie just inside them, 3 is the middle, and 99 must act like
  // 6.
  for (size_t position : {0u, 1u, 3u, 5u, 6u, 99u}) {
    AudioVector v;
    const auto six = Ramp(6);
    // Start wrapped so the copies cross the array's end.
    v.PushBack(six.data(), 4);
    v.PopFront(4);
    v.PushBack(six.data(), 6);
    v.InsertAt(insert.data(), 2, position);
    // std::vector serves as the reference; its insert needs a valid iterator, hence the clamp of
    // the position to 6.
    std::vector<int16_t> expected = six;
    expected.insert(expected.begin() + static_cast<long>(std::min<size_t>(position, 6)), insert.begin(), insert.end());
    EXPECT_EQ(expected, Contents(v)) << position;
    AudioVector z;
    z.PushBack(six.data(), 6);
    z.InsertZerosAt(3, position);
    std::vector<int16_t> zeros_expected = six;
    zeros_expected.insert(zeros_expected.begin() + static_cast<long>(std::min<size_t>(position, 6)), 3, 0);
    EXPECT_EQ(zeros_expected, Contents(z)) << position;
  }
  AudioVector v;
  v.Extend(0);
  EXPECT_TRUE(v.Empty());
  v.Extend(4);
  EXPECT_EQ(std::vector<int16_t>(4, 0), Contents(v));
}

TEST(AudioVectorTest, CopiesAndPartialAppends) {
  AudioVector source;
  const auto eight = Ramp(8);
  source.PushBack(eight.data(), 5);
  source.PopFront(5);
  source.PushBack(eight.data(), 8);  // wrapped
  AudioVector copy;
  source.CopyTo(&copy);
  EXPECT_EQ(eight, Contents(copy));
  EXPECT_EQ(0u, copy.begin_index());
  AudioVector part;
  // The length comes before the position: three samples from index 4.
  part.PushBack(source, 3, 4);
  EXPECT_EQ((std::vector<int16_t>{5, 6, 7}), Contents(part));
  part.PushBack(source, 10, 6);  // clamped to what is there
  EXPECT_EQ((std::vector<int16_t>{5, 6, 7, 7, 8}), Contents(part));
  std::vector<int16_t> out(3, -9);
  source.CopyTo(0, 0, out.data());
  EXPECT_EQ(std::vector<int16_t>(3, -9), out);
  // The last element keeps its -9, which shows that nothing is written beyond the samples
  // available.
  source.CopyTo(3, 6, out.data());  // only 2 available
  EXPECT_EQ((std::vector<int16_t>{7, 8, -9}), out);
}

}  // namespace
}  // namespace zomirel
