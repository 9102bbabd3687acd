/*
 * Feeds a NackTracker chosen sequence numbers with timestamps 20 ms apart and checks which entries
 * it holds, flags and requests. The helpers read the entry map directly, so flagging can be
 * checked apart from the filtering in GetNackList. Tests that call GetNackList create a FakeClock
 * first and step it by hand, which makes the spacing between requests exact to the millisecond.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NackTracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace nack_tracker_test {

constexpr uint32_t kSamples = 960;  // 20 ms at 48 kHz

// Timestamp and number advance in step, so an entry's play time is 20 ms times its distance from
// the last decoded number.
void Receive(NackTracker& nack, uint16_t seq) { nack.UpdateLastReceivedPacket(seq, seq * kSamples); }

std::vector<uint16_t> Missing(const NackTracker& nack) {
  std::vector<uint16_t> out;
  for (const auto& [seq, entry] : nack.nack_list())
    if (entry.is_missing) out.push_back(seq);
  return out;
}

std::vector<uint16_t> All(const NackTracker& nack) {
  std::vector<uint16_t> out;
  for (const auto& [seq, entry] : nack.nack_list()) out.push_back(seq);
  return out;
}

// With threshold 2, packet 14 flags numbers below 12, packet 15 those below 13 and packet 16 those
// below 14.
TEST(NackTrackerTest, GapEntriesTurnMissingAfterTheThreshold) {
  auto nack = NackTracker::Create(2);
  Receive(*nack, 10);
  Receive(*nack, 14);
  EXPECT_EQ(All(*nack), (std::vector<uint16_t>{11, 12, 13}));
  EXPECT_EQ(Missing(*nack), (std::vector<uint16_t>{11}));
  Receive(*nack, 15);
  EXPECT_EQ(Missing(*nack), (std::vector<uint16_t>{11, 12}));
  Receive(*nack, 16);
  EXPECT_EQ(Missing(*nack), (std::vector<uint16_t>{11, 12, 13}));
  // A retransmitted 12 removes its entry; a repeat of the last is ignored.
  Receive(*nack, 12);
  EXPECT_EQ(All(*nack), (std::vector<uint16_t>{11, 13}));
  Receive(*nack, 16);
  EXPECT_EQ(All(*nack), (std::vector<uint16_t>{11, 13}));
  // Entries carry estimated timestamps from the last received packet.
  EXPECT_EQ(nack->nack_list().at(13).estimated_timestamp, 13 * kSamples);
}

// Four steps from 65534 reach 2. The missing bound is 2 - 2 = 0, and only 65535 is older than
// that.
TEST(NackTrackerTest, GapsAcrossTheSequenceWrap) {
  auto nack = NackTracker::Create(2);
  nack->UpdateLastReceivedPacket(65534, 0);
  nack->UpdateLastReceivedPacket(2, 4 * kSamples);
  EXPECT_EQ(All(*nack), (std::vector<uint16_t>{65535, 0, 1}));
  EXPECT_EQ(Missing(*nack), (std::vector<uint16_t>{65535}));
}

TEST(NackTrackerTest, RoundTripTimeDecidesWhatIsStillWorthAsking) {
  test::FakeClock clock;
  // rtt 0 counts as 50 ms: only entries playing later than that are asked.
  // rtt 5 counts as 20 ms.
  struct Case {
    int64_t rtt;
    std::vector<uint16_t> expected;
  };
  for (const Case& c : {Case{0, {3, 4}}, Case{5, {2, 3, 4}}, Case{100, {}}}) {
    // A fresh tracker for each case, since a request stamps its entries and would hold them back
    // in the next case. Threshold 0 flags the whole gap at once, leaving play time as the only
    // filter.
    auto nack = NackTracker::Create(0);
    Receive(*nack, 0);
    nack->UpdateLastDecodedPacket(0, 0);
    Receive(*nack, 5);  // 1..4 play in 20, 40, 60, 80 ms
    EXPECT_EQ(nack->nack_list().at(2).time_to_play_ms, 40);
    EXPECT_EQ(nack->GetNackList(c.rtt), c.expected) << c.rtt;
  }
}

TEST(NackTrackerTest, RequestsAreSpacedAndCapped) {
  test::FakeClock clock;
  auto nack = NackTracker::Create(0);
  Receive(*nack, 0);
  nack->UpdateLastDecodedPacket(0, 0);
  nack->UpdateLastReceivedPacket(100, 100 * kSamples);  // 1 plays in 20 ms ... 99 in 1980 ms
  auto first = nack->GetNackList(100);
  ASSERT_FALSE(first.empty());
  // Number 6 plays in 120 ms, so the first list holds 6 to 99.
  EXPECT_EQ(first.front(), 6);  // 5 plays in exactly 100 ms: not later than the rtt
  EXPECT_TRUE(nack->GetNackList(100).empty());
  clock.AdvanceMs(60);  // 0.6 x rtt: not yet
  EXPECT_TRUE(nack->GetNackList(100).empty());
  clock.AdvanceMs(1);
  EXPECT_EQ(nack->GetNackList(100), first);
  // Two requests are already made, so the eight rounds here bring each listed entry to the cap of
  // 10.
  for (int i = 2; i < NackTracker::kMaxRequestsPerPacket; ++i) {
    clock.AdvanceMs(61);
    EXPECT_EQ(nack->GetNackList(100).size(), first.size()) << i;
  }
  EXPECT_EQ(nack->nack_list().at(6).requests, NackTracker::kMaxRequestsPerPacket);
  clock.AdvanceMs(61);
  EXPECT_TRUE(nack->GetNackList(100).empty());
}

TEST(NackTrackerTest, DecodedPacketsAgeAndRemoveEntriesOnce) {
  auto nack = NackTracker::Create(0);
  Receive(*nack, 0);
  Receive(*nack, 10);
  // Entry 5 is then two packets ahead of the decoded one: 1920 samples at 48 kHz, or 40 ms.
  nack->UpdateLastDecodedPacket(3, 3 * kSamples);  // entries up to 3 leave
  EXPECT_EQ(All(*nack).front(), 4);
  EXPECT_EQ(nack->nack_list().at(5).time_to_play_ms, 40);
  nack->UpdateLastDecodedPacket(3, 3 * kSamples);
  // An older number is ignored like a repeat; accepting it would move entry 5 back to 60 ms.
  nack->UpdateLastDecodedPacket(2, 2 * kSamples);
  EXPECT_EQ(nack->nack_list().at(5).time_to_play_ms, 40);
  nack->UpdateLastDecodedPacket(4, 4 * kSamples);
  EXPECT_EQ(nack->nack_list().at(5).time_to_play_ms, 20);
  // A gap behind what was already decoded makes no entries.
  nack->Reset();
  Receive(*nack, 50);
  nack->UpdateLastDecodedPacket(60, 60 * kSamples);
  // 55 is newer than the last received 50 but not than the decoded 60, so 51 to 54 are not
  // entered.
  Receive(*nack, 55);
  EXPECT_TRUE(nack->nack_list().empty());
}

TEST(NackTrackerTest, ListSizeIsLimitedBehindTheLastReceived) {
  test::LogCapture log;
  auto nack = NackTracker::Create(2);
  Receive(*nack, 900);
  // The 99 numbers from 901 to 999 fit within the default limit of 500, so nothing is cut until
  // the size is lowered.
  Receive(*nack, 1000);
  EXPECT_EQ(All(*nack).front(), 901);
  nack->SetMaxNackListSize(50);
  EXPECT_TRUE(log.Contains("AudioEngine: set nack list max size to 50"));
  // The new size applies at once, without waiting for another packet: 1000 - 50 - 1 = 949 is the
  // newest number dropped.
  EXPECT_EQ(All(*nack).front(), 950);
  EXPECT_EQ(nack->nack_list().count(949), 0u);
  EXPECT_EQ(All(*nack).size(), 50u);
}

}  // namespace
}  // namespace zomirel
