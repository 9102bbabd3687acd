/*
 * Checks the access head's wire form byte by byte, in both directions. The encoding tests start
 * from RequestHead() or a head filled in place, encode it and compare hex with literal protobuf
 * bytes; two of them also run the result through the raw protoc decoder as an independent reader.
 * The decoding tests feed hand-built bytes and compare the whole record, which also shows what a
 * failed decode leaves behind. The type in field 1 runs through all of it: it selects which
 * sub-head is written and which one is opened on reading.
 */
#include "qumo/src/Signaling/ACCHead.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProtocDecode.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace acc_head_test {

using test::Bytes;
using test::DecodeRecord;
using test::EncodeRecord;
using test::Hex;

std::string Varint(uint64_t value) { return test::WireVarint(value); }

// Sets neither the room number nor the location, so the encoded form shows that zero members are
// still written. The one-character strings keep the sub-head at 20 bytes, and the whole head at
// 24, which the capacity test below depends on.
ACCHead RequestHead() {
  ACCHead head;
  head.uint32_type = ACCHead::kTypeRequest;
  head.req_head.uint32_seq = 7;
  head.req_head.uint32_cmd = 0x2001;
  head.req_head.uint64_tinyid = 300;
  head.req_head.uint32_roomid = 5;
  head.req_head.bytes_signature = "s";
  head.req_head.bytes_token = "t";
  return head;
}

TEST(ACCHeadTest, RequestHeadIsTypeThenSubHeadInFieldOrder) {
  const auto bytes = EncodeRecord(RequestHead());
  ASSERT_TRUE(bytes);
  // The length 0x14 is the 20 bytes that follow it. Varints carry their low seven bits first:
  // 0x2001 becomes 0x81 0x40, and 300 becomes 0xAC 0x02.
  const std::string expected = Bytes({0x08, 0x01, 0x12, 0x14,               // type 1, field 2
                                      0x08, 0x07, 0x10, 0x81, 0x40,         // seq, command
                                      0x18, 0xAC, 0x02, 0x20, 0x05,         // tiny id, room id
                                      0x28, 0x00, 0x30, 0x00,               // room number, location
                                      0x3A, 0x01, 's',  0x42, 0x01, 't'});  // signature, token
  EXPECT_EQ(Hex(expected), Hex(*bytes));
  EXPECT_EQ(test::ProtocDecodeRaw(bytes->data(), bytes->size()),
            "1: 1\n2 {\n  1: 7\n  2: 8193\n  3: 300\n  4: 5\n  5: 0\n  6: 0\n  7: \"s\"\n"
            "  8: \"t\"\n}\n");
}

TEST(ACCHeadTest, SubHeadOver127BytesGetsTwoByteLengthWithTheRestShifted) {
  ACCHead head = RequestHead();
  head.req_head.bytes_token.assign(200, 'k');
  // The sub-head is also encoded by itself, so the expected bytes hold its real size. With a
  // 200-byte token it is 17 + 1 + 2 + 200 = 220 bytes, whose length is the two-byte varint 0xDC
  // 0x01.
  const auto sub_head = EncodeRecord(head.req_head);
  const auto bytes = EncodeRecord(head);
  ASSERT_TRUE(sub_head && bytes);
  ASSERT_GT(sub_head->size(), 127u);
  EXPECT_EQ(Hex(Bytes({0x08, 0x01, 0x12}) + Varint(sub_head->size()) + *sub_head), Hex(*bytes));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(0u, test::ProtocDecodeRaw(bytes->data(), bytes->size()).rfind("1: 1\n2 {", 0));
}

TEST(ACCHeadTest, PushAnswerAndCustomMessageHeads) {
  ACCHead answer;
  answer.uint32_type = ACCHead::kTypePushAnswer;
  // Filled by position, so reordering the members of this sub-head would change what the test
  // sends. The sub-head goes out as field 5 (tag 0x2A) with 13 bytes, its empty last string
  // included as 0x32 0x00.
  answer.push_rsp_head = {9, 0x2103, 1, 2, 3, ""};
  EXPECT_EQ(Hex(Bytes({0x08, 0x04, 0x2A, 0x0D, 0x08, 0x09, 0x10, 0x83, 0x42, 0x18, 0x01, 0x20, 0x02,
                       0x28, 0x03, 0x32, 0x00})),
            Hex(EncodeRecord(answer).value_or("")));

  ACCHead message;
  message.uint32_type = ACCHead::kTypeCustomMessage;
  message.msg_head.uint32_cmdid = 1;
  message.msg_head.uint32_cmd = 0x2401;
  message.msg_head.uint8_reliable = 1;
  const std::string sent = EncodeRecord(message).value_or("");
  // Result code 0 is written; an empty result message is not.
  const std::string tail_without = Bytes({0x58, 0x00, 0xA0, 0x06, 0x00});
  // Guards the substr below: a shorter result would make the unsigned subtraction wrap around.
  ASSERT_GE(sent.size(), tail_without.size());
  EXPECT_EQ(Hex(tail_without), Hex(sent.substr(sent.size() - tail_without.size())));

  message.msg_head.bytes_result_msg = "OK";
  const std::string answered = EncodeRecord(message).value_or("");
  // 0xA0 0x06 is 800, that is field 100 as a varint, and 0xAA 0x06 is 810, field 101 as
  // length-delimited. The message follows the result code directly.
  EXPECT_EQ(Hex(Bytes({0xA0, 0x06, 0x00, 0xAA, 0x06, 0x02, 'O', 'K'})),
            Hex(answered.substr(answered.size() - 8)));

  MsgHead decoded;
  // Dropping four bytes removes the type field (two bytes), the sub-head tag and its length. This
  // holds while the sub-head stays under 128 bytes; a longer one would have a second length byte.
  ASSERT_TRUE(DecodeRecord(answered.substr(4), &decoded));
  EXPECT_EQ(message.msg_head, decoded);
}

TEST(ACCHeadTest, TypesTheClientOnlyReadsWriteFieldOneAlone) {
  for (uint32_t type : {2u, 3u, 9u}) {
    // The request sub-head is filled on purpose: its absence from the output shows that the type
    // decides, not the content. The fallback "-" keeps a failed encode from matching.
    ACCHead head = RequestHead();
    head.uint32_type = type;
    EXPECT_EQ(Hex(Bytes({0x08, static_cast<int>(type)})), Hex(EncodeRecord(head).value_or("-")));
  }
}

TEST(ACCHeadTest, EncodeFailsWhenTheBufferRunsOut) {
  // The encoded head takes 24 bytes, so 23 is one short at the very end, while 0, 1 and 3 run out
  // in or just after the first fields. Line by line, 24 then proves that an exact fit is accepted.
  for (uint32_t capacity : {0u, 1u, 3u, 23u}) {
    SCOPED_TRACE(capacity);
    EXPECT_FALSE(EncodeRecord(RequestHead(), capacity));
  }
  EXPECT_TRUE(EncodeRecord(RequestHead(), 24));
}

TEST(ACCHeadTest, DecodeOpensOnlyTheSubHeadItsTypeAnnounced) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    ACCHead expected;
  };
  ACCHead reply;
  reply.uint32_type = ACCHead::kTypeReply;
  ACCHead push;
  push.uint32_type = ACCHead::kTypePush;
  ACCHead reply_filled = reply;
  // The address 0x0100007F is sent below as 0xFF 0x80 0x80 0x08, which is 0x7F + (8 << 21), and
  // 4000 as 0xA0 0x1F.
  reply_filled.rsp_head = {11, 0x2002, 77, -5, "bad", 0x0100007F, 4000};
  ACCHead push_filled = push;
  push_filled.push_head = {3, 0x2102, 77, 9, 10, 11};
  ACCHead custom;
  custom.uint32_type = ACCHead::kTypeCustomMessage;
  custom.msg_head.uint8_reliable = 1;
  custom.msg_head.uint32_msgseq = 0x9;

  const std::string rsp =
      Bytes({0x08, 0x0B, 0x10, 0x82, 0x40, 0x18, 0x4D,
             // -5 as a ten-byte int32
             0x20, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x2A, 0x03, 'b', 'a',
             'd', 0x30, 0xFF, 0x80, 0x80, 0x08, 0x38, 0xA0, 0x1F});
  const std::string pushed =
      Bytes({0x08, 0x03, 0x10, 0x82, 0x42, 0x18, 0x4D, 0x20, 0x09, 0x28, 0x0A, 0x30, 0x0B});
  // Fields are judged as they arrive, so a sub-head that comes before the type is skipped even
  // when the type would match it. In the custom message case the sequence varint is 2^32 + 9 and
  // keeps 9. The two failing cases expect the type that was read before the fault: one claims 5
  // bytes with 2 left, the other has field 15 with wire type 3.
  const std::vector<Case> cases = {
      {"reply", Bytes({0x08, 0x02, 0x1A, static_cast<int>(rsp.size())}) + rsp, true, reply_filled},
      {"push", Bytes({0x08, 0x03, 0x22, static_cast<int>(pushed.size())}) + pushed, true,
       push_filled},
      {"reply carrying a push sub-head", Bytes({0x08, 0x02, 0x22, 0x02, 0x08, 0x05}), true, reply},
      {"push carrying a reply sub-head", Bytes({0x08, 0x03, 0x1A, 0x02, 0x08, 0x05}), true, push},
      {"sub-head before the type", Bytes({0x1A, 0x02, 0x08, 0x05, 0x08, 0x02}), true, reply},
      // Flags keep the low 8 bits (257 -> 1); u32 fields the low 32 bits.
      {"custom message",
       Bytes({0x08, 0x05, 0x32, 0x09, 0x48, 0x81, 0x02, 0x58, 0x89, 0x80, 0x80, 0x80, 0x10}), true,
       custom},
      {"sub-head longer than the head", Bytes({0x08, 0x02, 0x1A, 0x05, 0x08, 0x05}), false, reply},
      {"group wire type", Bytes({0x08, 0x02, 0x7B}), false, reply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACCHead head;
    EXPECT_EQ(c.ok, DecodeRecord(c.bytes, &head));
    // Compared after failures too, so a partly read head is part of what is checked.
    EXPECT_EQ(c.expected, head);
  }
}

TEST(ACCHeadTest, ResultMessageIsBoundedAt1024Bytes) {
  for (size_t length : {1024u, 1025u}) {
    SCOPED_TRACE(length);
    // 0x2A is field 5 of the reply sub-head, the result message. Both lengths are consistent with
    // the enclosing sizes, so the 1025-byte case can fail on the limit alone and not on a
    // truncated buffer.
    std::string sub = Bytes({0x2A}) + Varint(length) + std::string(length, 'm');
    std::string bytes = Bytes({0x08, 0x02, 0x1A}) + Varint(sub.size()) + sub;
    ACCHead head;
    EXPECT_EQ(length == 1024, DecodeRecord(bytes, &head));
  }
}

}  // namespace
}  // namespace zomirel
