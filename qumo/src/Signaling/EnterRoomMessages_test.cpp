/*
 * Checks the exact bytes the request encoders produce. Each test fills a record, builds the
 * expected message by hand from WireInt and WireLen pieces, and compares the two as hex so that a
 * mismatch can be read. Because whole byte strings are compared, field order and the presence of
 * zero or empty fields count as much as the values. SmallAbility and SmallAbilityBytes are two
 * forms of one sample and have to be changed together.
 */
#include "qumo/src/Signaling/EnterRoomMessages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/WireBytes.h"

namespace zomirel {
namespace enter_room_messages_test {

using test::EncodeRecord;
using test::Hex;
using test::WireInt;
using test::WireLen;

// Ability with one audio format, no specific video kinds.
Ability SmallAbility() {
  // The video list is left empty, so the sample covers the case with no field 1 inside Speci; a
  // test that wants one adds it afterwards.
  Ability ability;
  ability.rpt_msg_alimit = {ALimit{1, 48000, 20, 32000, 1, 1}};
  ability.msg_vlimit = {1, 2, 1};
  ability.msg_speci.msg_specia = {1, 48000, 20, 32000, 1};
  ability.msg_speci.scene = 1;
  ability.msg_speci.qos_type = 2;
  return ability;
}

// `speciv` holds the specific video fields, which come first inside Speci.
std::string SmallAbilityBytes(const std::string& speciv = "") {
  const std::string alimit = WireInt(1, 1) + WireInt(2, 48000) + WireInt(3, 20) +
                             WireInt(4, 32000) + WireInt(5, 1) + WireInt(6, 1);
  const std::string vlimit = WireInt(1, 1) + WireInt(2, 2) + WireInt(3, 1);
  const std::string specia = WireInt(1, 1) + WireInt(2, 48000) + WireInt(3, 20) +
                             WireInt(4, 32000) + WireInt(5, 1);
  // `speciv` is pasted in as it is, so the caller must already have framed each entry with
  // WireLen(1, ...). The default empty text adds no bytes, which matches an empty list.
  const std::string speci = speciv + WireLen(2, specia) + WireInt(3, 1) + WireInt(4, 2);
  return WireLen(1, alimit) + WireLen(2, vlimit) + WireLen(3, speci);
}

// Two passes over one request: `bare` shows which fields vanish when unset, `full` sets them and
// shows where they appear. Both expect field 45 between 11 and 12, an order that a sort by field
// number would break.
TEST(EnterRoomMessagesTest, EnterRoomWritesOptionalFieldsOnlyWhenSetAnd45Before12) {
  ACC_C2S_Req_EnterRoom bare;
  bare.str_userid = "u1";
  // The two empty texts are fields 5 and 6, which are missing from bare_info, while the trailing 0
  // is still expected as field 7.
  bare.msg_client_info = {2, 0x01020304, 3, 1, "", "", 0};
  bare.msg_ability = SmallAbility();
  bare.uint32_v_mod = 1;
  bare.uint32_room_type = 4;
  bare.uint64_client_tick = 123456789;
  const std::string bare_info = WireInt(1, 2) + WireInt(2, 0x01020304) + WireInt(3, 3) +
                                WireInt(4, 1) + WireInt(7, 0);
  // Fields 6 and 9 are absent, but the unset share is expected as a 0 and the unset group id as an
  // empty field 7. Fields 8 and 11 carry 1, the initial values of their members.
  const std::string bare_bytes =
      WireLen(1, "u1") + WireLen(2, bare_info) + WireLen(3, SmallAbilityBytes()) +
      WireInt(4, 1) + WireInt(5, 0) + WireLen(7, "") + WireInt(8, 1) + WireInt(11, 1) +
      WireInt(45, 4) + WireInt(12, 123456789);
  // A failed encode yields the text "failed", whose hex cannot equal the expected bytes, so the
  // failure shows up as an ordinary mismatch.
  EXPECT_EQ(Hex(bare_bytes), Hex(EncodeRecord(bare).value_or("failed")));

  ACC_C2S_Req_EnterRoom full = bare;
  full.msg_client_info.str_device_name = "dev";
  full.msg_client_info.str_os_version = "os";
  full.str_businfo = "{}";
  full.str_groupid = "room";
  // Moves away from the initial 1 to prove that a 0 is written here and not dropped.
  full.uint32_use_rps = 0;
  full.msg_relay = {9, 8, "rtmp://x", "main", 77};
  full.uint32_enter_reason = 4;
  const std::string full_info = WireInt(1, 2) + WireInt(2, 0x01020304) + WireInt(3, 3) +
                                WireInt(4, 1) + WireLen(5, "dev") + WireLen(6, "os") +
                                WireInt(7, 0);
  const std::string relay = WireInt(1, 9) + WireInt(2, 8) + WireLen(3, "rtmp://x") +
                            WireLen(4, "main") + WireInt(5, 77);
  const std::string full_bytes =
      WireLen(1, "u1") + WireLen(2, full_info) + WireLen(3, SmallAbilityBytes()) +
      WireInt(4, 1) + WireInt(5, 0) + WireLen(6, "{}") + WireLen(7, "room") + WireInt(8, 0) +
      WireLen(9, relay) + WireInt(11, 4) + WireInt(45, 4) + WireInt(12, 123456789);
  EXPECT_EQ(Hex(full_bytes), Hex(EncodeRecord(full).value_or("failed")));
}

TEST(EnterRoomMessagesTest, HeartBeatListsVideosInOrderAndAlwaysCarriesAudio) {
  // No stream is added and only the time sync is filled, so everything else is expected as zeros
  // and field 1 not at all.
  ACC_C2S_Req_HeartBeat none;
  none.msg_time_sync = {1000, 40, 2000};
  const std::string zero_audio =
      WireLen(1, WireInt(1, 0) + WireInt(2, 0)) + WireLen(2, WireInt(1, 0) + WireInt(2, 0) +
                                                              WireInt(3, 0));
  // Fields 3 to 6, which follow the audio part in both cases below, so the two expectations can
  // differ only in the videos.
  const std::string tail =
      WireLen(3, WireInt(1, 0) + WireInt(2, 0) + WireInt(3, 0) + WireInt(4, 0) + WireInt(5, 0)) +
      WireLen(4, WireInt(1, 1000) + WireInt(2, 40) + WireInt(3, 2000)) +
      WireLen(5, WireInt(1, 0)) + WireLen(6, WireInt(1, 0));
  EXPECT_EQ(Hex(WireLen(2, zero_audio) + tail), Hex(EncodeRecord(none).value_or("failed")));

  ACC_C2S_Req_HeartBeat two = none;
  // Distinct values in each stream make a swapped order or mixed-up nested messages visible.
  two.rpt_msg_video = {HeartBeatVideo{2, {15, 900000, 1}, {1, 2, 3}},
                       HeartBeatVideo{3, {15, 200000, 2}, {4, 5, 6}}};
  const std::string big = WireInt(1, 2) +
                          WireLen(2, WireInt(1, 15) + WireInt(2, 900000) + WireInt(3, 1)) +
                          WireLen(3, WireInt(1, 1) + WireInt(2, 2) + WireInt(3, 3));
  const std::string small = WireInt(1, 3) +
                            WireLen(2, WireInt(1, 15) + WireInt(2, 200000) + WireInt(3, 2)) +
                            WireLen(3, WireInt(1, 4) + WireInt(2, 5) + WireInt(3, 6));
  EXPECT_EQ(Hex(WireLen(1, big) + WireLen(1, small) + WireLen(2, zero_audio) + tail),
            Hex(EncodeRecord(two).value_or("failed")));
}

TEST(EnterRoomMessagesTest, ChangeAbilityCarriesAbilityAndNetworkType) {
  ACC_C2S_Req_ChangeAbility change;
  change.msg_ability = SmallAbility();
  // Adds the one entry SmallAbility leaves out, so this test also covers field 1 inside Speci,
  // three messages deep: request, ability, speci.
  change.msg_ability.msg_speci.rpt_msg_speciv = {SpeciV{2, 1200, 15, 1280, 720, 300}};
  change.uint32_net_type = 1;
  const std::string speciv = WireInt(1, 2) + WireInt(2, 1200) + WireInt(3, 15) +
                             WireInt(4, 1280) + WireInt(5, 720) + WireInt(6, 300);
  const std::string expected_ability = SmallAbilityBytes(WireLen(1, speciv));
  EXPECT_EQ(Hex(WireLen(1, expected_ability) + WireInt(2, 1)),
            Hex(EncodeRecord(change).value_or("failed")));
}

}  // namespace
}  // namespace zomirel
