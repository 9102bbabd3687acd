/*
 * Pins the wire form of the media control records in both directions. Encoding tests compare the
 * hex of EncodeRecord's output with bytes assembled by hand from tags, integers and
 * length-prefixed bodies; a refused encode becomes the text "failed" and so shows up as a
 * mismatch. Decoding tests feed such bytes to DecodeRecord and check limits, field order and what
 * a record holds afterwards.
 */
#include "qumo/src/Signaling/MediaControlMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WireBytes.h"

namespace zomirel {
namespace media_control_messages_test {

using test::Bytes;
using test::DecodeRecord;
using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;
using test::WireTag;

// Holds fields 1 to 5 at the values of RpsAck{42, 2, 7, 3, 1, ...}, so a test varies only the raw
// bytes of field 6.
std::string RpsAckBytes(const std::string& mask) {
  return WireInt(1, 42) + WireInt(2, 2) + WireInt(3, 7) + WireInt(4, 3) + WireInt(5, 1) +
         WireLen(6, mask);
}

TEST(MediaControlMessagesTest, KeyFrameRequestAndRpsAcknowledgementBodies) {
  ACC_C2S_Req_IFrame key_frames;
  key_frames.uint32_type = ACC_C2S_Req_IFrame::kTypeKeyFrame;
  key_frames.rpt_msg_iframe = {StreamKey{42, 2}, StreamKey{43, 7}};
  // Each StreamKey becomes its own length-prefixed field 2. The unset acknowledgement list adds no
  // bytes.
  EXPECT_EQ(Hex(WireInt(1, 1) + WireLen(2, WireInt(1, 42) + WireInt(2, 2)) +
                WireLen(2, WireInt(1, 43) + WireInt(2, 7))),
            Hex(EncodeRecord(key_frames).value_or("failed")));

  ACC_C2S_Req_IFrame acks;
  acks.uint32_type = ACC_C2S_Req_IFrame::kTypeRpsAck;
  acks.rpt_msg_rps_ack = {RpsAck{42, 2, 7, 3, 1, 0x1234}};
  // The mask goes out high byte first.
  EXPECT_EQ(Hex(WireInt(1, 2) + WireLen(3, RpsAckBytes(Bytes({0x12, 0x34})))),
            Hex(EncodeRecord(acks).value_or("failed")));
}

TEST(MediaControlMessagesTest, RpsAckMaskReadsTheFirstTwoBytesHighFirst) {
  struct Case {
    const char* name;
    std::string mask;
    bool ok;
    uint16_t expected;
  };
  // A mask shorter than two bytes decodes but yields 0, and bytes past the second are ignored. The
  // limit is inclusive: 1024 bytes pass, 1025 fail the record.
  const std::vector<Case> cases = {
      {"two bytes", Bytes({0x12, 0x34}), true, 0x1234},
      {"three bytes", Bytes({0x12, 0x34, 0x56}), true, 0x1234},
      {"one byte", Bytes({0x12}), true, 0},
      {"empty", "", true, 0},
      {"1024 bytes", std::string(1024, '\xAB'), true, 0xABAB},
      {"1025 bytes", std::string(1025, '\xAB'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpsAck ack;
    // The tiny id is 42 even when the 1025-byte mask fails: fields are stored as they are read, so
    // a failed decode leaves a partly filled record.
    EXPECT_EQ(c.ok, DecodeRecord(RpsAckBytes(c.mask), &ack));
    EXPECT_EQ(c.expected, ack.bytes_mask);
    EXPECT_EQ(42u, ack.uint64_tinyid);
  }
}

TEST(MediaControlMessagesTest, ArqSequencesAreOneFieldEachAndNeverReadAsPacked) {
  ArqReq request{42, 1, {5, 6, 7}};
  EXPECT_EQ(Hex(WireInt(1, 42) + WireInt(2, 1) + WireInt(3, 5) + WireInt(3, 6) + WireInt(3, 7)),
            Hex(EncodeRecord(request).value_or("failed")));

  // A packed run: its length becomes one number, its bytes further tags
  // (0x08 is field 1, so 0x10 becomes the tiny id).
  ArqReq packed;
  ASSERT_TRUE(DecodeRecord(WireInt(2, 1) + WireLen(3, Bytes({0x08, 0x10})), &packed));
  EXPECT_EQ((ArqReq{16, 1, {2}}), packed);

  // Field 2 comes before field 1 on the wire, so decoding must go by field number and not by
  // position.
  ArqSeq reversed;
  ASSERT_TRUE(DecodeRecord(WireInt(2, 1) + WireInt(1, 900), &reversed));
  EXPECT_EQ((ArqSeq{900, 1}), reversed);
}

TEST(MediaControlMessagesTest, RequestsWriteEveryFieldIncludingEmptyOnes) {
  ACC_C2S_Req_VideoData data;
  data.uint32_req_assist = true;
  EXPECT_EQ(Hex(WireInt(1, 1)), Hex(EncodeRecord(data).value_or("failed")));

  ACC_C2S_Req_SetVideoReceive receive;
  // The empty string still goes out as a tag with length 0, and the zero as a value; neither is
  // dropped as a default.
  receive.rpt_msg_video_receive = {VideoReceive{42, "", 0, 0x0B}};
  EXPECT_EQ(Hex(WireLen(1, WireInt(1, 42) + WireLen(2, "") + WireInt(3, 0) + WireInt(4, 0x0B))),
            Hex(EncodeRecord(receive).value_or("failed")));

  ACC_S2C_Rsp_ARQ_Push answer;
  answer.rpt_msg_arq = {ArqRsp{42, 2, {ArqSeq{5, 0}, ArqSeq{9, 0}}}};
  EXPECT_EQ(Hex(WireLen(1, WireInt(1, 42) + WireInt(2, 2) +
                               WireLen(3, WireInt(1, 5) + WireInt(2, 0)) +
                               WireLen(3, WireInt(1, 9) + WireInt(2, 0)))),
            Hex(EncodeRecord(answer).value_or("failed")));
  // An empty list is different: it writes nothing, and the encode succeeds with an empty body.
  EXPECT_EQ("", EncodeRecord(ACC_S2C_Rsp_ARQ_Push{}).value_or("failed"));
}

TEST(MediaControlMessagesTest, QosPushWithoutVideoTargetsKeepsTheListEmpty) {
  ACC_S2C_Req_QoS_Push push;
  ASSERT_TRUE(DecodeRecord(WireLen(1, WireInt(2, 32000) + WireInt(3, 40) + WireInt(6, 64000)),
                           &push));
  // Fields 1, 4 and 5 were not sent and stay 0.
  EXPECT_EQ((QosPushAudio{0, 32000, 40, 0, 0, 64000}), push.msg_audio_qos);
  EXPECT_TRUE(push.rpt_msg_video_qos.empty());
  // Unlisted wire type inside a video target fails the push.
  EXPECT_FALSE(DecodeRecord(WireLen(2, WireInt(1, 2) + WireTag(12, 4)), &push));
}

}  // namespace
}  // namespace zomirel
