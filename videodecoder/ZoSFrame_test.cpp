/*
 * Checks the conversion from frame record to decoder frame, then the record itself. The conversion
 * tests cover the mapped type and flag, the copied fields and the shared bytes. The record tests
 * cover what a copy shares with its source and what the empty record holds.
 */
#include "videodecoder/ZoSFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace zo_s_frame_test {

TEST(ZoSFrameTest, OnlyIdrStaysTypeZeroAndRpsFollowsTheProfileKind) {
  struct Case {
    uint32_t frame_type;
    uint32_t kind;
    int32_t want_type;
    bool want_rps;
  };
  // Each row gives type, kind, expected type and expected flag. Kinds 11, 12 and 13 set the flag;
  // 14 lies just past the range and must not.
  for (const Case& c : std::vector<Case>{{0, 1, 0, false},
                                         {8, 2, 1, false},
                                         {1, 12, 1, true},
                                         {7, 11, 1, true},
                                         {17, 13, 1, true},
                                         {1, 3, 1, false},
                                         {1, 14, 1, false}}) {
    ZoSVideoFrame source;
    source.frameType = c.frame_type;
    source.frameKind = c.kind;
    auto frame = ZoSFrame::FromVideoFrame(source);
    EXPECT_EQ(frame->frameType, c.want_type) << c.frame_type;
    EXPECT_EQ(frame->rpsOpen, c.want_rps) << c.kind;
  }
}

TEST(ZoSFrameTest, CopiesTheFieldsAndSharesTheBytes) {
  const uint8_t bytes[] = {0, 0, 0, 1, 0x65, 0x88};
  ZoSVideoFrame source;
  source.streamType = 7;
  source.data = ZoCopyOnWriteBuffer(bytes, sizeof(bytes));
  source.rotation = 3;
  source.gopIndex = 0xFFFFFFFF;
  source.gopFrameIndex = 9;
  source.refFrameIndex = 8;
  // The top bit of 32 is set on purpose: a signed step in the widening would give
  // 0xFFFFFFFFFFFFFFF0.
  source.pts = 0xFFFFFFF0;
  source.dts = 0xFFFFFFF1;
  source.codecId = 1;
  auto frame = ZoSFrame::FromVideoFrame(source);
  EXPECT_EQ(frame->streamType, 7u);
  EXPECT_EQ(frame->rotation, 3u);
  EXPECT_EQ(frame->gopIndex, 0xFFFFFFFFu);
  EXPECT_EQ(frame->gopFrameIndex, 9u);
  EXPECT_EQ(frame->refFrameIndex, 8u);
  // Widened without sign.
  EXPECT_EQ(frame->pts, uint64_t{0xFFFFFFF0});
  EXPECT_EQ(frame->dts, uint64_t{0xFFFFFFF1});
  EXPECT_EQ(frame->codecId, 1u);
  // Compares addresses, not contents, so a deep copy would fail here.
  EXPECT_EQ(frame->frameData.cdata(), source.data.cdata());
}

TEST(ZoSVideoFrameTest, ADestroyedCopyLeavesTheSourceBytesAndAWriteUnshares) {
  const uint8_t bytes[] = {0, 0, 1, 0x41, 0x9a};
  ZoSVideoFrame source;
  source.data = ZoCopyOnWriteBuffer(bytes, sizeof(bytes));
  source.pid = 77;
  {
    // The inner scope destroys the copy before the source is checked below.
    ZoSVideoFrame copy = source;
    EXPECT_EQ(copy.data.cdata(), source.data.cdata());
    EXPECT_EQ(copy.pid, 77u);
    copy.data[4] = 0;  // un-shares
  }
  // The source must still hold 0x9a at index 4, where the copy wrote 0. The size is asserted first
  // because the next check reads that many bytes from the source.
  ASSERT_EQ(source.data.size(), sizeof(bytes));
  EXPECT_EQ(std::vector<uint8_t>(source.data.cdata(), source.data.cdata() + sizeof(bytes)),
            std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
}

TEST(ZoSVideoFrameTest, TheEmptyRecordIsZeroButItsType) {
  const ZoSVideoFrame empty = ZoSVideoFrame::Empty();
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.frameType, 65535u);
  EXPECT_EQ(empty.streamType + empty.frameKind + empty.pts + empty.dts + empty.pid, 0u);
  EXPECT_TRUE(empty.data.empty());
  for (uint32_t t : {0u, 8u}) EXPECT_TRUE(ZoSVideoFrame::IsKeyFrameType(t)) << t;
  // 65535 is the empty record's type, so an empty record must not pass for a key frame.
  for (uint32_t t : {1u, 6u, 7u, 17u, 65535u}) EXPECT_FALSE(ZoSVideoFrame::IsKeyFrameType(t)) << t;
}

}  // namespace zo_s_frame_test
}  // namespace zomirel
