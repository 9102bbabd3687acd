/*
 * Pins down the value rules that encoders and their callers share: a packet's defaults and deep
 * copy, the wrapping of the base GOP index, and the choice of a frame's output size. The cases use
 * plain values only, with no encoder or delegate running.
 */
#include "videoencoder/ZoSNALPacket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "videoencoder/ZoSVFrame.h"
#include "videoencoder/ZoSVideoEncoderParam.h"

namespace zomirel {
namespace zo_snal_packet_test {

TEST(ZoSNALPacketTest, FreshPacketHasNoFrameAndBelongsToTheBigStream) {
  ZoSNALPacket packet;
  EXPECT_EQ(packet.nalType, -1);
  EXPECT_EQ(packet.streamType, 2u);
  EXPECT_TRUE(packet.nalData.empty());
  EXPECT_EQ(packet.gopIndex + packet.gopFrameIndex + packet.frameIndex + packet.refFrameIndex, 0u);
  EXPECT_EQ(packet.pts + packet.dts, 0u);
  EXPECT_EQ(packet.codecId, 0u);
  EXPECT_EQ(packet.rotation, 0u);
}

// Each field gets a value different from its default, so a field lost in copying would show up.
TEST(ZoSNALPacketTest, CopyKeepsEveryFieldAndOwnsItsBytes) {
  ZoSNALPacket packet;
  packet.nalType = 0;
  packet.nalData = {0, 0, 0, 1, 0x67};
  packet.gopIndex = 9;
  packet.gopFrameIndex = 3;
  packet.frameIndex = 40;
  packet.refFrameIndex = 2;
  packet.pts = 1000;
  packet.dts = 890;
  packet.codecId = 1;
  packet.streamType = 7;
  packet.rotation = 1;
  auto copy = packet.copy();
  // Changing and growing the source after the copy proves that the two vectors share no storage.
  packet.nalData[4] = 0x41;
  packet.nalData.push_back(0xff);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(copy->nalData, (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
  EXPECT_EQ(copy->nalType, 0);
  EXPECT_EQ(copy->gopIndex, 9u);
  EXPECT_EQ(copy->gopFrameIndex, 3u);
  EXPECT_EQ(copy->frameIndex, 40u);
  EXPECT_EQ(copy->refFrameIndex, 2u);
  EXPECT_EQ(copy->pts, 1000u);
  EXPECT_EQ(copy->dts, 890u);
  EXPECT_EQ(copy->codecId, 1u);
  EXPECT_EQ(copy->streamType, 7u);
  EXPECT_EQ(copy->rotation, 1u);
}

TEST(ZoSNALPacketTest, BaseGopIndexStaysWithinOneTo255) {
  // The largest uint64_t wraps to 0 when 1 is added, so it yields 0 % 255 + 1 = 1 and stays in
  // range.
  const uint64_t cases[] = {0, 1, 253, 254, 255, 256, 1000, std::numeric_limits<uint64_t>::max()};
  for (uint64_t last : cases) {
    const uint64_t next = ZoNextBaseGopIndex(last);
    EXPECT_GE(next, 1u) << last;
    EXPECT_LE(next, 255u) << last;
  }
  EXPECT_EQ(ZoNextBaseGopIndex(0), 2u);
  EXPECT_EQ(ZoNextBaseGopIndex(253), 255u);
  // 254 is where the index wraps: 255 % 255 + 1 = 1, while 253 still gives 254 + 1 = 255.
  EXPECT_EQ(ZoNextBaseGopIndex(254), 1u);
}

TEST(ZoSNALPacketTest, FrameOutputSizeFollowsCropAndQuarterTurns) {
  struct Case {
    ZoRect crop;
    int64_t angle;
    ZoSize encode;
    double width, height;
  };
  // The last case shows that an explicit encode size wins over both crop and angle: 320x180 comes
  // back unswapped despite the quarter turn.
  const Case cases[] = {
      {{}, 0, {}, 1280, 720},                 // zero crop: the whole frame
      {{}, 1, {}, 720, 1280},                 // a quarter turn swaps the sides
      {{}, 3, {}, 720, 1280},
      {{}, 2, {}, 1280, 720},
      {{10, 10, 640, 360}, 1, {}, 360, 640},  // the crop, turned
      {{10, 10, 640, 360}, 1, {320, 180}, 320, 180},
  };
  for (const auto& c : cases) {
    ZoSVFrame frame;
    frame.cropRect = c.crop;
    frame.angle = c.angle;
    frame.encodeSize = c.encode;
    const ZoSize size = frame.OutputSize(1280, 720);
    EXPECT_EQ(size.width, c.width) << c.angle;
    EXPECT_EQ(size.height, c.height) << c.angle;
  }
}

}  // namespace zo_snal_packet_test
}  // namespace zomirel
