#include "service/RelayNumbering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "service/MediaPacket.h"

namespace zomirel::test {
namespace relay_numbering_test {

std::string RelayedPacket(uint64_t sender, uint8_t stream_type, uint32_t sequence,
                          const std::string& body = "payload") {
  MediaPacketFields f;
  f.sequence = sequence;
  f.packet_type = 1010;
  f.tiny_id = sender;
  f.stream_type = stream_type;
  f.extension = stream_type == 1 ? std::string() : std::string(10, '\x04');
  f.body = body;
  return ToString(MakeUdtV2(f));
}

uint32_t NumberOf(const std::string& v2) {
  uint32_t n = 0;
  for (int i = 3; i < 7; ++i) n = (n << 8) | static_cast<uint8_t>(v2[i]);
  return n;
}

uint32_t Renumbered(RelayNumbering& numbering, const std::string& key, std::string v2,
                    const std::string& sender_key = "sender-key") {
  EXPECT_TRUE(numbering.Renumber(key, sender_key, &v2));
  return NumberOf(v2);
}

TEST(RelayNumberingTest, SendersSharingNumbersGetStretchesOfTheirOwnUnderAMembersKey) {
  RelayNumbering numbering(7);
  // Tiny ids that differ only in the two bytes the nonce leaves out, and
  // two streams of one sender, all counting from the same number.
  const uint64_t senders[] = {0x10000, 0x10001};
  std::set<uint32_t> numbers;
  for (uint64_t sender : senders) {
    for (uint8_t type : {1, 2, 3, 7}) {
      for (uint32_t seq = 0xFFFFFFF0u; seq != 0x10u; ++seq) {
        EXPECT_TRUE(numbers.insert(Renumbered(numbering, "key-a", RelayedPacket(sender, type, seq)))
                        .second);
      }
    }
  }
  // Within a stream the differences stay, across the sender's wrap too, and
  // a repeat of a number (a resend) gets the same one.
  const uint32_t first = Renumbered(numbering, "key-a", RelayedPacket(senders[0], 2, 0xFFFFFFF0u));
  EXPECT_EQ(Renumbered(numbering, "key-a", RelayedPacket(senders[0], 2, 0x5u)), first + 0x15u);
  // A jump as far as a sender's new stretch starts a new one.
  const uint32_t jumped = Renumbered(numbering, "key-a", RelayedPacket(senders[0], 2, 0x40000000u));
  EXPECT_EQ(numbers.count(jumped), 0u);
  EXPECT_EQ(Renumbered(numbering, "key-a", RelayedPacket(senders[0], 2, 0x40000001u)), jumped + 1);
  // The sender under a new key may use its old numbers again: another stream.
  const uint32_t rekeyed =
      Renumbered(numbering, "key-a", RelayedPacket(senders[0], 2, 0xFFFFFFF0u), "new-sender-key");
  EXPECT_EQ(numbers.count(rekeyed), 0u);
  EXPECT_NE(rekeyed, first);
}

TEST(RelayNumberingTest, EachKeyHasItsOwnSpaceUntilItIsUsedUp) {
  RelayNumbering numbering(11);
  std::vector<uint32_t> stretches;
  for (uint32_t i = 0; i < RelayNumbering::kStretchCount; ++i) {
    stretches.push_back(Renumbered(numbering, "key-b", RelayedPacket(100 + i, 1, 5)));
  }
  std::string refused = RelayedPacket(9999, 1, 5);
  const std::string before = refused;
  EXPECT_FALSE(numbering.Renumber("key-b", "s", &refused));
  EXPECT_EQ(refused, before);
  // Another member key starts afresh.
  std::string other = RelayedPacket(9999, 1, 5);
  EXPECT_TRUE(numbering.Renumber("key-c", "s", &other));
  // Not a form-2 media datagram: left alone.
  std::string frame = "\x7c short";
  EXPECT_FALSE(numbering.Renumber("key-c", "s", &frame));
}

}  // namespace relay_numbering_test
}  // namespace zomirel::test
