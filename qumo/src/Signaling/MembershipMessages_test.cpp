/*
 * Checks the wire form of the room membership messages by comparing encoded bytes with hand-built
 * fields and by decoding such fields back into records. The encode test pins field numbers and the
 * writing of empty texts. The decode tests pin length limits, an optional text and a nested
 * record. The tests share no state, so their order does not matter.
 */
#include "qumo/src/Signaling/MembershipMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/WireBytes.h"

namespace zomirel {
namespace membership_messages_test {

using test::DecodeRecord;
using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;

// An empty text still produces a field of length zero instead of being left out. A failed encode
// falls back to a marker text whose hex differs from the expected bytes, so it shows up as a
// mismatch.
TEST(MembershipMessagesTest, RoomCommandsWriteEmptyTexts) {
  ACC_C2S_Req_ConnectOtherRoom connect{"1234", "bob", ""};
  EXPECT_EQ(Hex(WireLen(1, "1234") + WireLen(2, "bob") + WireLen(3, "")),
            Hex(EncodeRecord(connect).value_or("failed")));
  EXPECT_EQ(Hex(WireLen(1, "")),
            Hex(EncodeRecord(ACC_C2S_Req_Send_Custom_JsonCMD{}).value_or("-")));
  EXPECT_EQ(Hex(WireLen(1, "")), Hex(EncodeRecord(ACC_C2S_Req_Custom_Cmd_Message{}).value_or("-")));
  EXPECT_EQ(Hex(WireInt(1, 21)), Hex(EncodeRecord(ACC_C2S_Req_ChangeRole{21}).value_or("-")));
  EXPECT_EQ(Hex(WireInt(1, 7) + WireInt(2, 3) + WireInt(3, 0x80000001)),
            Hex(EncodeRecord(ACC_S2C_Rsp_Custom_Cmd_Message{7, 3, 0x80000001}).value_or("-")));
  EXPECT_EQ(Hex(WireInt(1, 5) + WireInt(2, 2)),
            Hex(EncodeRecord(ACC_S2C_Rsp_SubPacket_Push{5, 2}).value_or("-")));
}

// Each limit is probed at its last accepted length and one byte beyond, so an off-by-one in either
// direction fails.
TEST(MembershipMessagesTest, TextBoundsPerField) {
  struct Case {
    const char* name;
    size_t length;
    bool ok;
  };
  const std::vector<Case> split = {{"1500", 1500, true}, {"1501", 1501, false}};
  for (const Case& c : split) {
    SCOPED_TRACE(std::string("split part ") + c.name);
    ACC_S2C_Req_SubPacket_Push part;
    EXPECT_EQ(c.ok, DecodeRecord(WireInt(1, 9) + WireInt(2, 2) + WireInt(3, 1) +
                                     WireLen(4, std::string(c.length, 'p')),
                                 &part));
    // A refused text must leave the field empty, not cut to the limit: 1501 bytes give size 0, not
    // 1500.
    EXPECT_EQ(c.ok ? c.length : 0u, part.bytes_data.size());
  }
  const std::vector<Case> wide = {{"2048", 2048, true}, {"2049", 2049, false}};
  for (const Case& c : wide) {
    SCOPED_TRACE(std::string("user state, json result, pushed data ") + c.name);
    SyncUserState state;
    EXPECT_EQ(c.ok, DecodeRecord(WireLen(3, std::string(c.length, 'u')), &state));
    ACC_C2S_Rsp_Send_Custom_JsonCMD result;
    EXPECT_EQ(c.ok, DecodeRecord(WireLen(1, std::string(c.length, 'r')), &result));
    ACC_S2C_Req_Custom_Cmd_Message pushed;
    EXPECT_EQ(c.ok, DecodeRecord(WireLen(1, std::string(c.length, 'd')), &pushed));
  }
  ACC_S2C_Req_KickOut_Push kick;
  EXPECT_FALSE(DecodeRecord(WireLen(2, std::string(1025, 'k')), &kick));
}

TEST(MembershipMessagesTest, KickOutReasonMayBeAbsentOrEmpty) {
  // An absent field 2 and one of length zero must decode to the same record.
  for (const std::string& bytes : {WireInt(1, 3), WireInt(1, 3) + WireLen(2, "")}) {
    SCOPED_TRACE(Hex(bytes));
    ACC_S2C_Req_KickOut_Push kick;
    ASSERT_TRUE(DecodeRecord(bytes, &kick));
    EXPECT_EQ((ACC_S2C_Req_KickOut_Push{3, ""}), kick);
  }
}

TEST(MembershipMessagesTest, IncrementalPushCarriesOneStateAndItsSequence) {
  ACC_S2C_Req_IncSyncUserStatus_Push push;
  // Fields arrive in descending order, both in the outer message and in the nested state, so
  // decoding has to go by field number and not by position. Wire value 2 in field 5 is the exit
  // action.
  ASSERT_TRUE(DecodeRecord(WireInt(2, 17) +
                               WireLen(1, WireInt(5, 2) + WireInt(4, 21) + WireLen(3, "carol") +
                                              WireInt(2, 4) + WireInt(1, 77)),
                           &push));
  EXPECT_EQ((SyncUserState{77, 4, "carol", 21, SyncUserState::kActionExit}), push.msg_user_state);
  EXPECT_EQ(17u, push.uint32_seq);
}

}  // namespace
}  // namespace zomirel
