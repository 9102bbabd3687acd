/*
 * Sets out the decoding rules with handmade bodies, mostly enter-room replies. kEnterRoomBody
 * holds the bytes and EnterRoomReply() the record they must produce; most cases append something
 * to the bytes and state how the record changes, if at all. Further tests cut bodies short at each
 * length, cover replies whose field is passed over, and decode one push body under several
 * commands to show that the command selects the member. The results are compared after failures as
 * well, because values read before a fault are kept.
 */
#include "qumo/src/Signaling/ACC_C2S_Rsp.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qumo/src/Signaling/ACC_C2S_Req.h"
#include "tests/support/WireBytes.h"

namespace zomirel {
namespace acc_c2_s_rsp_test {

using test::Bytes;
using test::DecodeWith;
using test::Hex;
using test::WireInt;
using test::WireLen;
using test::WireTag;
using test::WireVarint;

// Wire type 1 takes exactly eight bytes with no length, and wire type 5 in Fixed32 takes four. The
// filler is nonzero, so a skip of the wrong size would run into bytes that look like tags.
std::string Fixed64(uint32_t field) { return WireTag(field, 1) + std::string(8, '\x11'); }
std::string Fixed32(uint32_t field) { return WireTag(field, 5) + std::string(4, '\x22'); }

// Field 3 is left out, so the matching member keeps 0 in the expected record.
const std::string kUser = WireInt(1, 10) + WireLen(2, "alice") + WireInt(4, 3);
// The last value does not fit into 32 bits, so it also checks that this member is read at full
// width.
const std::string kTimeSync = WireInt(1, 100) + WireInt(2, 5) + WireInt(3, 1700000000000);
const std::string kEnterRoom =
    WireInt(2, 1234) + WireInt(4, 56) + WireLen(7, kUser) + WireInt(8, 1) + WireLen(11, kTimeSync);
const std::string kEnterRoomBody = WireInt(1, 1400) + WireLen(2, kEnterRoom);

// The counterpart of kEnterRoomBody: a value changed in one has to change in the other. It
// includes the command, which takes part in the comparison although it is not in the bytes.
ACC_C2S_Rsp EnterRoomReply() {
  ACC_C2S_Rsp body;
  body.command = 0x2002;
  body.uint32_sdkappid = 1400;
  ACC_C2S_Rsp_EnterRoom& r = body.msg_enter_room;
  r.uint32_roomnum = 1234;
  r.uint32_locationid = 56;
  r.rpt_msg_user_list = {UserAccount{10, "alice", 0, 3}};
  r.uint32_mcumix_enable = 1;
  r.msg_time_sync = {100, 5, 1700000000000};
  return body;
}

// The command has to be in place before Decode runs, since Decode picks the sub-message by it.
bool DecodeReply(uint32_t command, const std::string& bytes, ACC_C2S_Rsp* body) {
  body->command = command;
  return DecodeWith(bytes, [body](PbBuffer* in) { return ACC_C2S_Rsp::Decode(body, in); });
}

TEST(SignalDecodeRulesTest, FieldNumbersDecideAndUnlistedFieldsAreSkippedByWireType) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::function<void(ACC_C2S_Rsp&)> change;  // from EnterRoomReply(); null: unchanged
  };
  // The same five fields as kEnterRoom in another order, with unlisted ones of each skippable wire
  // type in between; field 99 also needs a two-byte tag.
  const std::string reordered = WireLen(11, kTimeSync) + Fixed64(20) + WireInt(8, 1) +
                                WireLen(7, kUser) + Fixed32(21) + WireInt(4, 56) +
                                WireLen(22, "xx") + WireInt(99, 5) + WireInt(2, 1234);
  // One byte above the limit of 1024 for a user id. The valid id in front of it shows that a
  // half-read element is dropped as a whole.
  const std::string user_with_long_id = WireInt(1, 10) + WireLen(2, std::string(1025, 'u'));
  // Some cases expect no change for a reason that lies in their numbers. 0x700000038 has the low
  // 32 bits 0x38, which is 56, the location already present. The bytes after the zero tag would
  // fail if they were read, so success proves that the walk stopped there. A fixed32 tag on field
  // 2 would skip four bytes if it were believed, and the record would stay empty.
  const std::vector<Case> cases = {
      {"ascending", kEnterRoomBody, true, nullptr},
      {"reordered, with unlisted fields of wire types 0, 1, 2 and 5",
       Fixed64(3) + WireLen(2, reordered) + Fixed32(40) + WireInt(1, 1400), true, nullptr},
      {"sub-message under a varint tag is still opened",
       WireInt(1, 1400) + WireTag(2, 0) + WireVarint(kEnterRoom.size()) + kEnterRoom, true,
       nullptr},
      {"sub-message under a fixed32 tag is still opened",
       WireInt(1, 1400) + WireTag(2, 5) + WireVarint(kEnterRoom.size()) + kEnterRoom, true,
       nullptr},
      {"a zero tag ends the message", kEnterRoomBody + Bytes({0x00, 0xFF, 0xFF, 0x7B}), true,
       nullptr},
      {"a tag cut off by the end ends the message", kEnterRoomBody + Bytes({0x80, 0x80}), true,
       nullptr},
      {"the later integer wins", kEnterRoomBody + WireLen(2, WireInt(2, 99)), true,
       [](ACC_C2S_Rsp& r) { r.msg_enter_room.uint32_roomnum = 99; }},
      {"a repeated sub-message field twice gives two elements",
       kEnterRoomBody + WireLen(2, WireLen(7, WireInt(1, 11))), true,
       [](ACC_C2S_Rsp& r) {
         // Appended behind alice: a second field 2 continues in the same record, so the list from
         // the first one is kept.
         r.msg_enter_room.rpt_msg_user_list.push_back({11, "", 0, 0});
       }},
      {"a second sub-message is decoded over the first",
       kEnterRoomBody + WireLen(2, WireLen(11, WireInt(2, 9))), true,
       [](ACC_C2S_Rsp& r) { r.msg_enter_room.msg_time_sync.uint32_hold_ms = 9; }},
      {"an empty string leaves the member as it was",
       WireInt(1, 1400) +
           WireLen(2, WireInt(2, 1234) + WireInt(4, 56) + WireLen(7, kUser + WireLen(2, "")) +
                          WireInt(8, 1) + WireLen(11, kTimeSync)),
       true, nullptr},
      {"a u32 keeps the low 32 bits of a 64-bit value",
       kEnterRoomBody + WireLen(2, WireInt(4, 0x700000038ULL)), true, nullptr},
      {"a user id of 1024 bytes fits",
       kEnterRoomBody + WireLen(2, WireLen(7, WireInt(1, 10) + WireLen(2, std::string(1024, 'u')))),
       true,
       [](ACC_C2S_Rsp& r) {
         // Exactly 1024 bytes are still accepted; the case with one more fails and leaves the list
         // at alice alone.
         r.msg_enter_room.rpt_msg_user_list.push_back({10, std::string(1024, 'u'), 0, 0});
       }},
      {"a user id of 1025 bytes fails and the element is not added",
       kEnterRoomBody + WireLen(2, WireLen(7, user_with_long_id)), false, nullptr},
      {"field 6 is stepped over", kEnterRoomBody + WireLen(2, WireLen(6, "opaque")), true, nullptr},
      {"field 6 running past the end fails",
       kEnterRoomBody + WireLen(2, WireTag(6, 2) + WireVarint(10) + "abc"), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACC_C2S_Rsp expected = EnterRoomReply();
    if (c.change) c.change(expected);
    ACC_C2S_Rsp decoded;
    EXPECT_EQ(c.ok, DecodeReply(0x2002, c.bytes, &decoded));
    // Also applied to the failing cases, where the expected record is the unchanged reply.
    EXPECT_EQ(expected, decoded);
  }
}

TEST(SignalDecodeRulesTest, MalformedBodiesFailAndKeepWhatWasReadBefore) {
  struct Case {
    const char* name;
    std::string tail;  // after a complete body
  };
  // The tails follow a body that is already complete, so each failure comes from the tail alone.
  // The length 0x100000003 has the low 32 bits 3, exactly the size of "abc", so a decoder that cut
  // it to 32 bits would accept it. The overlong value sits on field 1, where the comparison shows
  // that the application id stays 1400. The last case checks that a fault inside a sub-message
  // fails the outer body too.
  const std::vector<Case> cases = {
      {"tag varint over 10 bytes", std::string(10, '\x80') + Bytes({0x01})},
      {"value varint over 10 bytes", WireTag(1, 0) + std::string(10, '\xFF') + Bytes({0x01})},
      {"value varint cut off", WireTag(5, 0) + Bytes({0x80, 0x80})},
      {"fixed64 cut off", WireTag(5, 1) + std::string(7, '\x01')},
      {"fixed32 cut off", WireTag(5, 5) + std::string(3, '\x01')},
      {"length past the end", WireTag(9, 2) + WireVarint(4) + "abc"},
      {"length beyond 32 bits", WireTag(9, 2) + WireVarint(0x100000003ULL) + "abc"},
      {"listed sub-message past the end", WireTag(2, 2) + WireVarint(4) + "abc"},
      {"unlisted wire type 3", WireTag(9, 3)},
      {"unlisted wire type 4", WireTag(9, 4)},
      {"unlisted wire type 6", WireTag(9, 6)},
      {"unlisted wire type 7", WireTag(9, 7)},
      {"bad wire type inside a sub-message", WireLen(2, WireTag(30, 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACC_C2S_Rsp decoded;
    uint32_t end = 0;
    const std::string bytes = kEnterRoomBody + c.tail;
    decoded.command = 0x2002;
    EXPECT_FALSE(DecodeWith(
        bytes, [&decoded](PbBuffer* in) { return ACC_C2S_Rsp::Decode(&decoded, in); }, &end));
    // The reported end is where the cursor stopped; even a length that claims too much must not
    // move it beyond the input.
    EXPECT_LE(end, bytes.size());
    EXPECT_EQ(EnterRoomReply(), decoded);
  }
}

TEST(SignalDecodeRulesTest, RepliesWithoutContentStepOverTheirFieldAsLengthDelimited) {
  struct Case {
    uint32_t command;
    std::string bytes;
    bool ok;
  };
  // The lengths are chosen so that the two ways of skipping differ. For 0x202C the tag says
  // fixed32, which would need four bytes, but three are left: the length 2 and "ab". A length of 9
  // with three bytes left fails. 0x201E follows the tag instead, so its varint 300 is skipped and
  // wire type 3 is refused.
  const std::vector<Case> cases = {
      {0x2006, WireInt(1, 7) + WireLen(4, "abc"), true},
      // Read as a length whatever the tag says, so the three bytes are skipped.
      {0x2006, WireInt(1, 7) + WireTag(4, 0) + WireVarint(3) + "abc", true},
      {0x2006, WireInt(1, 7) + WireTag(4, 0) + WireVarint(9) + "abc", false},
      {0x202C, WireInt(1, 7) + WireTag(35, 5) + WireVarint(2) + "ab", true},
      {0x2016, WireInt(1, 7) + WireLen(19, "") + WireInt(3, 1), true},
      // Other replies skip by the tag's own wire type.
      {0x201E, WireInt(1, 7) + WireInt(24, 300), true},
      {0x201E, WireInt(1, 7) + WireTag(24, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    ACC_C2S_Rsp decoded;
    EXPECT_EQ(c.ok, DecodeReply(c.command, c.bytes, &decoded));
    // Field 1 comes first in each case, so its value must be there even when the decode fails
    // later.
    EXPECT_EQ(7u, decoded.uint32_sdkappid);
  }
}

// Every prefix of a valid body is decoded from a buffer of exactly its size:
// a read past the cursor would be an AddressSanitizer report.
TEST(SignalDecodeRulesTest, TruncatedBodiesNeverReadPastTheirEnd) {
  // Fills the heartbeat with strings, integers and nested messages, so the cuts fall inside tags,
  // lengths and values at several depths.
  const std::string heartbeat =
      WireInt(1, 1) +
      WireLen(3, WireLen(1, "param") + WireLen(2, kTimeSync) + WireInt(3, 500) + WireInt(4, 480) +
                     WireLen(5, WireInt(1, 50) + WireInt(5, 2)) +
                     WireLen(6, WireInt(1, 90) + WireInt(7, 2)) + WireLen(7, WireInt(1, 3)));
  for (const auto& [command, body] : std::vector<std::pair<uint32_t, std::string>>{
           {0x2002, kEnterRoomBody}, {0x2004, heartbeat}}) {
    // Runs from the empty body up to and including the full one.
    for (size_t length = 0; length <= body.size(); ++length) {
      ACC_C2S_Rsp decoded;
      decoded.command = command;
      uint32_t end = 0;
      // The result is ignored on purpose: a cut between two fields or inside a tag is a valid end,
      // while a cut inside a value or sub-message fails. What counts for both is where the cursor
      // stopped.
      DecodeWith(
          body.substr(0, length),
          [&decoded](PbBuffer* in) { return ACC_C2S_Rsp::Decode(&decoded, in); }, &end);
      ASSERT_LE(end, length) << "command " << command << " prefix " << length;
    }
  }
}

TEST(SignalDecodeRulesTest, PushesSelectTheirSubMessageByCommand) {
  // Field 17 is the custom message in both directions; only the push code
  // reads it, and a user-list push ignores a field it does not list.
  const std::string body =
      WireInt(1, 3) + WireLen(17, WireLen(1, "data")) + WireLen(10, WireLen(1, WireInt(1, 8)));
  ACC_S2C_Req custom;
  custom.command = 0x2403;
  ASSERT_TRUE(test::DecodeRecord(body, &custom));
  EXPECT_EQ("data", custom.msg_custom_cmd_msg_push.str_data);
  EXPECT_TRUE(custom.msg_user_list_push.rpt_msg_user_list.empty());
  // The request-side member for the same field number must stay untouched.
  EXPECT_EQ("", custom.msg_custom_cmd_msg.str_data);

  // The same bytes under another command: field 17 is now skipped, and field 10 is opened.
  ACC_S2C_Req list;
  list.command = 0x2102;
  ASSERT_TRUE(test::DecodeRecord(body, &list));
  EXPECT_EQ("", list.msg_custom_cmd_msg_push.str_data);
  ASSERT_EQ(1u, list.msg_user_list_push.rpt_msg_user_list.size());
  EXPECT_EQ(8u, list.msg_user_list_push.rpt_msg_user_list[0].uint64_tinyid);

  ACC_S2C_Req server_push;
  // No case in Decode handles this code, so both sub-messages are skipped and the result is a
  // success that holds the application id alone.
  server_push.command = 0x210E;
  ASSERT_TRUE(test::DecodeRecord(body, &server_push));
  ACC_S2C_Req expected;
  expected.command = 0x210E;
  expected.uint32_sdkappid = 3;
  EXPECT_EQ(expected, server_push);
}

}  // namespace
}  // namespace zomirel
