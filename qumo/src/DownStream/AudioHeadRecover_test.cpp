#include "qumo/src/DownStream/AudioHeadRecover.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace audio_head_recover_test {

using Numbers = std::vector<uint32_t>;

TEST(AudioHeadRecoverTest, OnlyAFirstNumberNearTheStartAsksForWhatCameBeforeIt) {
  struct Case {
    uint16_t first;
    Numbers asked;
  };
  const Case cases[] = {
      {0, {}},
      {1, {0}},
      {3, {0, 1, 2}},
      {AudioHeadRecover::kHeadPackets - 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      // A member that joined a running stream was owed nothing before.
      {AudioHeadRecover::kHeadPackets, {}},
      {40000, {}},
      {65535, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    AudioHeadRecover head;
    EXPECT_EQ(c.asked, head.OnMedia(c.first, 1000, 100));
    // Nothing more is ever asked when nothing was missing.
    if (c.asked.empty()) {
      EXPECT_EQ(Numbers{}, head.OnMedia(static_cast<uint16_t>(c.first + 1), 5000, 100));
    }
  }
}

TEST(AudioHeadRecoverTest, WhatIsStillMissingIsAskedOncePerRoundTripTenTimesAtMost) {
  AudioHeadRecover head;
  EXPECT_EQ((Numbers{0, 1, 2}), head.OnMedia(3, 1000, 100));
  // Within the round trip nothing is asked again; a head packet that comes
  // is no longer asked for.
  EXPECT_EQ(Numbers{}, head.OnMedia(4, 1099, 100));
  EXPECT_EQ(Numbers{}, head.OnMedia(1, 1099, 100));
  EXPECT_EQ((Numbers{0, 2}), head.OnMedia(5, 1100, 100));
  uint64_t now = 1100;
  for (int i = 2; i < AudioHeadRecover::kMaxRequests; ++i) {
    now += 100;
    EXPECT_EQ((Numbers{0, 2}), head.OnMedia(static_cast<uint16_t>(6 + i), now, 100)) << i;
  }
  EXPECT_EQ(Numbers{}, head.OnMedia(20, now + 1000, 100));
}

TEST(AudioHeadRecoverTest, WithoutABelievableRoundTripItWaitsTheFloor) {
  struct Case {
    uint32_t rtt;
    uint64_t wait;
  };
  const Case cases[] = {{0, AudioHeadRecover::kUnknownRttMs},
                        {5, AudioHeadRecover::kMinRttMs},
                        {300, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt);
    AudioHeadRecover head;
    ASSERT_EQ(Numbers{0}, head.OnMedia(1, 1000, c.rtt));
    EXPECT_EQ(Numbers{}, head.OnMedia(2, 1000 + c.wait - 1, c.rtt));
    EXPECT_EQ(Numbers{0}, head.OnMedia(3, 1000 + c.wait, c.rtt));
  }
}

TEST(AudioHeadRecoverTest, OnceAllCameOrAfterAResetNothingIsAskedUntilAFreshStart) {
  AudioHeadRecover head;
  ASSERT_EQ((Numbers{0, 1}), head.OnMedia(2, 1000, 50));
  EXPECT_EQ(Numbers{}, head.OnMedia(0, 1010, 50));
  EXPECT_EQ(Numbers{}, head.OnMedia(1, 1020, 50));
  EXPECT_EQ(Numbers{}, head.OnMedia(3, 2000, 50));
  // A later packet with a small number is no first packet.
  EXPECT_EQ(Numbers{}, head.OnMedia(5, 3000, 50));
  head.Reset();
  EXPECT_EQ((Numbers{0, 1, 2, 3}), head.OnMedia(4, 4000, 50));
}

}  // namespace audio_head_recover_test
}  // namespace zomirel
