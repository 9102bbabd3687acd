/*
 * Checks that the table's first eight and last four entries hold fixed values, and that the
 * generator steps through it by its increment, stands still at increment zero and starts over
 * after Reset.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RandomVector.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEqTables.h"

namespace zomirel {
namespace random_vector_test {

TEST(RandomVectorTest, TableEndsAsPublished) {
  const int16_t random_start[] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  const int16_t random_end[] = {4761, 3205, -12259, -8579};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(random_start[i], kNetEqRandomTable[i]);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(random_end[i], kNetEqRandomTable[252 + i]);
}

TEST(RandomVectorTest, WalksTheTable) {
  RandomVector random;
  int16_t out[3];
  random.Generate(3, out);  // seeds 778, 779, 780
  EXPECT_EQ(kNetEqRandomTable[778 & 255], out[0]);
  EXPECT_EQ(kNetEqRandomTable[780 & 255], out[2]);
  random.IncreaseSeedIncrement(255);  // (1 + 255) & 255 = 0
  EXPECT_EQ(0, random.seed_increment());
  random.Generate(2, out);
  // With an increment of 0 the seed stays at 780, so both samples are the same entry, 780 & 255 =
  // 12.
  EXPECT_EQ(out[0], out[1]);
  random.Reset();
  random.Generate(1, out);
  EXPECT_EQ(kNetEqRandomTable[778 & 255], out[0]);
}

}  // namespace
}  // namespace zomirel
