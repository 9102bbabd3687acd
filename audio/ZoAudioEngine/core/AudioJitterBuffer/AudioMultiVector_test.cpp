/*
 * Checks AudioMultiVector with short hand-written sample lists, covering interleaving, clamped
 * reads, refused channel mismatches and the chain of operations that change the length. Expected
 * sizes are per channel, while the read operations are checked for the total number of values they
 * write.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace audio_multi_vector_test {

TEST(AudioMultiVectorTest, ZeroChannelsMeansOne) {
  AudioMultiVector v(0);
  EXPECT_EQ(1u, v.Channels());
  AudioMultiVector sized(2, 7);
  EXPECT_EQ(7u, sized.Size());
  EXPECT_EQ(0, sized[1][6]);
}

TEST(AudioMultiVectorTest, InterleavedRoundTrip) {
  AudioMultiVector v(3);
  // Each channel has its own power of ten, so a sample landing in the wrong channel shows up at
  // once.
  const std::vector<int16_t> interleaved = {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40, 400};
  v.PushBackInterleaved(interleaved.data(), interleaved.size());
  ASSERT_EQ(4u, v.Size());
  EXPECT_EQ(20, v[1][1]);
  EXPECT_EQ(400, v[2][3]);
  std::vector<int16_t> out(12, 0);
  EXPECT_EQ(12u, v.ReadInterleaved(4, out.data()));
  EXPECT_EQ(interleaved, out);
  std::vector<int16_t> tail(6, 0);
  EXPECT_EQ(6u, v.ReadInterleavedFromEnd(2, tail.data()));
  EXPECT_EQ((std::vector<int16_t>{3, 30, 300, 4, 40, 400}), tail);
  EXPECT_EQ(3u, v.ReadInterleavedFromIndex(3, 50, out.data()));  // clamped to one sample
  EXPECT_EQ(0u, v.ReadInterleavedFromIndex(9, 2, out.data()));   // start beyond the size
  v.PopFront(1);
  v.PopBack(1);
  EXPECT_EQ(2u, v.Size());
  EXPECT_EQ(2, v[0][0]);
}

TEST(AudioMultiVectorTest, MismatchedChannelCountsChangeNothing) {
  AudioMultiVector two(2);
  AudioMultiVector three(3);
  const std::vector<int16_t> samples = {1, 2, 3, 4, 5, 6};
  two.PushBackInterleaved(samples.data(), 6);
  // The same six values make 3 samples per channel here for `two` but 2 for `three`.
  three.PushBackInterleaved(samples.data(), 6);
  two.PushBack(three);
  EXPECT_EQ(3u, two.Size());
  two.PushBackFromIndex(three, 0);
  EXPECT_EQ(3u, two.Size());
  two.OverwriteAt(three, 2, 0);
  EXPECT_EQ(1, two[0][0]);
  two.CrossFade(three, 2);
  EXPECT_EQ(3u, two.Size());
  AudioMultiVector empty(2);
  two.PushBackFromIndex(empty, 5);  // nothing to take
  EXPECT_EQ(3u, two.Size());
}

TEST(AudioMultiVectorTest, MatchingChannelOperations) {
  AudioMultiVector a(2);
  AudioMultiVector b(2);
  const std::vector<int16_t> samples = {1, 2, 3, 4, 5, 6};
  a.PushBackInterleaved(samples.data(), 6);
  b.PushBackInterleaved(samples.data(), 6);
  // Sizes of `a` from here on: 3 + 1 = 4, then 4 + 3 = 7, zero-filled to 9, and cut to 2 by Zeros.
  a.PushBackFromIndex(b, 99);  // from the last sample
  EXPECT_EQ(4u, a.Size());
  EXPECT_EQ(6, a[1][3]);
  a.PushBack(b);
  EXPECT_EQ(7u, a.Size());
  a.AssertSize(9);
  EXPECT_EQ(9u, a.Size());
  EXPECT_EQ(0, a[1][8]);
  a.Zeros(2);
  EXPECT_EQ(2u, a.Size());
  EXPECT_EQ(0, a[0][0]);
  a.CopyChannel(0, 1);
  // Replaces the two zeros instead of appending to them, so the size becomes 3, not 5.
  b.CopyTo(&a);
  EXPECT_EQ(3u, a.Size());
  EXPECT_EQ(4, a[1][1]);
  b.CopyTo(nullptr);
  a.Clear();
  EXPECT_TRUE(a.Empty());
}

}  // namespace
}  // namespace zomirel
