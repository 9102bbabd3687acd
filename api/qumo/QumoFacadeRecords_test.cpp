/*
 * Checks the record makers by filling parameter objects, converting them and comparing the results
 * field by field. The tests share no state; they cover the limits of rectangle coordinates, the
 * order of mixed users together with clamped numbers, and texts that were never set.
 */
#include "api/qumo/QumoFacadeRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace zomirel::api {
namespace qumo_facade_records_test {

TEST(QumoFacadeRecordsTest, MixRectanglesAreCutToWholePixelsAndNeverWrap) {
  struct Case {
    QumoRect rect;
    int32_t x, y, width, height;
  };
  // The rows cover truncation and both ends of the range: 320.9 loses its fraction, 1e12 stops at
  // the int32_t maximum, NaN becomes 0, and 0.99 becomes 0 while 1.0 stays 1.
  const Case cases[] = {
      {{10.7, 20.2, 320.9, 240.0}, 10, 20, 320, 240},
      // A negative side or origin is 0, not a wrapped four thousand million.
      {{-5.0, -0.5, -320.0, 240.0}, 0, 0, 0, 240},
      {{std::nan(""), 1e12, 0.99, 1.0}, 0, std::numeric_limits<int32_t>::max(), 0, 1},
  };
  for (const Case& c : cases) {
    QumoMixUser user;
    user.rect = c.rect;
    const QumoMixUserInternal out = MakeMixUserInternal(user);
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.y, c.y);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
  }
}

TEST(QumoFacadeRecordsTest, TranscodingConfigKeepsUsersInOrderAndAbsentTextsEmpty) {
  QumoTranscodingConfig config;
  config.mode = 2;
  config.appId = 1400000001;
  config.videoWidth = 1280;
  config.videoBitrate = -1;
  config.backgroundColor = 0x00FF00;
  config.streamId = "mix";
  // Converted once before any user is added, to show that an empty user list gives an empty list
  // and not an error.
  EXPECT_TRUE(MakeTranscodingConfigInternal(config).mixUsers.empty());

  QumoMixUser first;
  first.userId = "alice";
  // A negative order must arrive as 0, not as a huge unsigned number that would sort above the
  // other users.
  first.zOrder = -3;
  first.pureAudio = true;
  QumoMixUser second;
  second.userId = "bob";
  second.roomID = "r2";
  second.streamType = QumoVideoStreamTypeSub;
  second.streamId = "s";
  config.mixUsers = {first, second};

  const QumoTranscodingConfigInternal out = MakeTranscodingConfigInternal(config);
  EXPECT_EQ(out.mode, 2);
  EXPECT_EQ(out.appId, 1400000001u);
  EXPECT_EQ(out.videoWidth, 1280u);
  EXPECT_EQ(out.videoBitrate, 0u);
  EXPECT_EQ(out.backgroundColor, 0x00FF00u);
  EXPECT_EQ(out.backgroundImage, "");
  EXPECT_EQ(out.streamId, "mix");
  // ASSERT and not EXPECT, since the lines below index both elements and must not run on a shorter
  // list.
  ASSERT_EQ(out.mixUsers.size(), 2u);
  EXPECT_EQ(out.mixUsers[0].userId, "alice");
  EXPECT_EQ(out.mixUsers[0].roomID, "");
  EXPECT_EQ(out.mixUsers[0].zOrder, 0u);
  EXPECT_TRUE(out.mixUsers[0].pureAudio);
  EXPECT_EQ(out.mixUsers[1].roomID, "r2");
  // The public value passes through unchanged; the maker does not map it to the internal number
  // for a sub stream, which is 7.
  EXPECT_EQ(out.mixUsers[1].streamType, 2u);
  EXPECT_EQ(out.mixUsers[1].streamId, "s");
}

TEST(QumoFacadeRecordsTest, SwitchRoomRecordLeavesAbsentTextsEmptyToKeepTheCurrentOnes) {
  QumoSwitchRoomConfig config;
  config.roomId = 0;
  config.strRoomId = "abc";
  const auto out = MakeSwitchRoomConfigInternal(config);
  EXPECT_EQ(out.room_id, 0u);
  EXPECT_EQ(out.str_room_id, "abc");
  EXPECT_EQ(out.user_sig, "");
  EXPECT_EQ(out.private_map_key, "");
}

}  // namespace qumo_facade_records_test
}  // namespace zomirel::api
