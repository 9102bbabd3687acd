#include "qumo/src/Signaling/SignalStatis.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace signal_statis_test {

TEST(SignalStatisTest, SpansOfAnEntryAndOnesNotReachedYet) {
  SignalStatis statis;
  statis.entry_start = 1000;
  statis.list_request_start = 1000;
  statis.token_received = 1012;
  statis.list_received = 1040;
  statis.enter_room_result = 1100;
  EXPECT_EQ("signal statis:(token:12 getip:40 enterroom:60 all:100)", statis.ToString());

  // An entry that failed before its list: the later moments print as all
  // bits set rather than as a difference from 0.
  statis.list_received = 0;
  statis.enter_room_result = 0;
  EXPECT_EQ(
      "signal statis:(token:12 getip:18446744073709551615 enterroom:18446744073709551615 "
      "all:18446744073709551615)",
      statis.ToString());
}

}  // namespace
}  // namespace zomirel
