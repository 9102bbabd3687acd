/*
 * Checks PacketBuffer through its public calls, with records made by two helpers: OpusPacket for
 * real 20 ms packets and Placeholder for frames without bytes of their own. The cases follow a
 * record from insertion through ordering, replacement and overflow to its removal, with timestamps
 * and sequence numbers that cross their wrap. Only the drop log test needs a controlled clock.
 * Limits are set high wherever overflow is not the subject.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PacketBuffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace packet_buffer_test {

// The byte vector dies on return, which is fine because FromFrame copies it into the payload. A
// fill of 0 selects the low byte of the sequence number instead.
std::unique_ptr<Packet> OpusPacket(uint16_t seq, uint32_t ts, int32_t priority = kPacketPriorityMedia,
                                   uint8_t fill = 0) {
  std::vector<uint8_t> bytes(40, fill == 0 ? static_cast<uint8_t>(seq) : fill);
  AudioFrame frame;
  frame.SetBuffer(bytes.data(), static_cast<int32_t>(bytes.size()), false);
  frame.codec_format = kAudioCodecOpus;
  frame.frame_size_ms = 20;
  frame.sample_rate = 48000;
  frame.seq_number = seq;
  frame.timestamp_sample = ts;
  auto packet = Packet::FromFrame(frame);
  packet->priority = priority;
  return packet;
}

std::unique_ptr<Packet> Placeholder(uint16_t seq, uint32_t ts) {
  auto packet = std::make_unique<Packet>();
  packet->frame.codec_format = kAudioCodecOpus;
  packet->frame.frame_size_ms = 20;
  packet->frame.seq_number = seq;
  packet->frame.timestamp_sample = ts;
  packet->priority = kPacketPriorityPlaceholder;
  packet->redundancy = true;
  // Without a nominal size InsertPacket would refuse this record, as it has no payload.
  packet->nominal_payload_size = 40;
  return packet;
}

std::vector<uint16_t> Sequences(const PacketList& list) {
  std::vector<uint16_t> out;
  for (const auto& p : list) out.push_back(p->sequence_number());
  return out;
}

TEST(PacketBufferTest, OverflowDropsTheOldestFifth) {
  TickTimer timer;
  PacketBuffer buffer(1200, &timer);
  // Fifty-nine packets make 1180 ms, still under the limit.
  for (uint16_t i = 0; i < 59; ++i) EXPECT_EQ(buffer.InsertPacket(OpusPacket(i, i * 960u)), 0) << i;
  EXPECT_EQ(buffer.GetDurationMsInBuffer(), 1180);
  // The sixtieth brings 1200 ms. The buffer keeps 60 * 4 / 5 = 48 records, so 0 to 11 go and 12
  // becomes the oldest.
  EXPECT_EQ(buffer.InsertPacket(OpusPacket(59, 59 * 960u)), 12);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 48u);
  ASSERT_NE(buffer.PeekNextPacket(), nullptr);
  EXPECT_EQ(buffer.PeekNextPacket()->sequence_number(), 12);
  EXPECT_EQ(buffer.GetDurationMsInBuffer(), 960);
  EXPECT_EQ(buffer.NumSamplesInBuffer(), 48u * 960u);
}

TEST(PacketBufferTest, PlaceholdersTakeTheRedundantCopiesOfTheNextRealPacket) {
  TickTimer timer;
  PacketBuffer buffer(1000, &timer);
  auto real = OpusPacket(9, 9 * 960u, kPacketPriorityMedia, 0x99);
  // The flag makes this packet come out in primary mode instead of normal mode.
  real->redundancy = true;
  buffer.InsertPacket(std::move(real));
  // Inserted newest first, so the buffer has to sort the three records itself.
  buffer.InsertPacket(Placeholder(8, 8 * 960u));
  buffer.InsertPacket(Placeholder(7, 7 * 960u));
  ASSERT_EQ(buffer.NumPacketsInBuffer(), 3u);
  EXPECT_FALSE(buffer.PeekNextPacket()->IsReal());
  EXPECT_EQ(buffer.PeekNextRealPacket()->sequence_number(), 9);

  // Record 7 finds the placeholder 8 next and the real 9 after it, hence the copy from two before.
  auto first = buffer.GetNextPacket();
  EXPECT_EQ(first->decode_mode, kPacketModeCopyTwoBefore);
  EXPECT_EQ(first->sequence_number(), 7);
  EXPECT_EQ(first->timestamp(), 7 * 960u);
  ASSERT_EQ(first->frame.data_size, 40);
  EXPECT_EQ(first->frame.buffer[0], 0x99);
  EXPECT_EQ(buffer.PeekNextPacket()->priority, kPacketPriorityPlaceholderAfterNext);
  // Record 9 is still found as real here, because priority 0 counts as real; record 8 depends on
  // that for its own copy.
  EXPECT_EQ(buffer.PeekNextRealPacket()->priority, kPacketPriorityCopyUsed);

  auto second = buffer.GetNextPacket();
  EXPECT_EQ(second->decode_mode, kPacketModeCopyOneBefore);
  EXPECT_EQ(second->sequence_number(), 8);
  EXPECT_EQ(second->frame.buffer[0], 0x99);

  auto third = buffer.GetNextPacket();
  EXPECT_EQ(third->decode_mode, kPacketModePrimary);
  EXPECT_EQ(third->sequence_number(), 9);
  EXPECT_TRUE(buffer.Empty());
  // The substituted records kept the bytes alive after their source left.
  EXPECT_EQ(first->frame.buffer[39], 0x99);
}

TEST(PacketBufferTest, PlaceholderWithoutRealPacketBehindComesOutEmpty) {
  TickTimer timer;
  PacketBuffer buffer(1000, &timer);
  // The redundancy flag is set, but with nothing behind the record no source is found and the mode
  // falls back to normal.
  buffer.InsertPacket(Placeholder(3, 2880));
  EXPECT_FALSE(buffer.ContainsRealPacket());
  auto p = buffer.GetNextPacket();
  EXPECT_EQ(p->decode_mode, kPacketModeNormal);
  EXPECT_EQ(p->sequence_number(), 3);
  EXPECT_TRUE(p->payload.empty());
  EXPECT_EQ(buffer.GetNextPacket()->frame.buffer, nullptr);  // empty buffer: empty record
}

TEST(PacketBufferTest, AacDurationsUseTheFrameSizeAndSkipPlaceholders) {
  TickTimer timer;
  PacketBuffer buffer(1000, &timer);
  buffer.SetAudioInfo(44100, 48000, 1024);
  for (uint16_t i = 0; i < 3; ++i) {
    auto p = OpusPacket(i, i * 1024u);
    p->frame.codec_format = kAudioCodecAac;
    buffer.InsertPacket(std::move(p));
  }
  auto placeholder = Placeholder(3, 3 * 1024u);
  // The placeholder still has a 20 ms frame size, but the AAC path looks at the data size, which
  // is zero.
  placeholder->frame.codec_format = kAudioCodecAac;
  buffer.InsertPacket(std::move(placeholder));
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 4u);
  // Each frame lasts 1024 * 1000 / 44100 = 23.22 ms; three make 69.66, truncated to 69.
  EXPECT_EQ(buffer.GetDurationMsInBuffer(), 69);
  // 3072 samples at 44100 Hz become 3343 at 48000 Hz, rounded down.
  EXPECT_EQ(buffer.NumSamplesInBuffer(), 3u * 1024u * 48000u / 44100u);
}

TEST(PacketBufferTest, DropsAreLoggedOncePerTwoSeconds) {
  test::FakeClock clock;
  test::LogCapture log;
  TickTimer timer;
  PacketBuffer buffer(1000, &timer);
  // The double colon is expected: the tag ends in one and the message starts with another.
  const std::string line = "AudioEngine:: Buffer is full. Drop 8 old packets!";
  // This call starts the interval with 3 pending. The next adds 5, the one at 1999 ms is too
  // early, and the one at 2000 ms reports all 8.
  buffer.LogDrops(3);
  clock.AdvanceMs(1000);
  buffer.LogDrops(5);
  clock.AdvanceMs(999);
  buffer.LogDrops(0);
  EXPECT_FALSE(log.Contains("Buffer is full"));
  clock.AdvanceMs(1);
  buffer.LogDrops(0);
  EXPECT_EQ(log.Matching("Buffer is full").size(), 1u);
  EXPECT_TRUE(log.Contains(line));
  // Nothing pending: later insertions stay quiet.
  clock.AdvanceMs(5000);
  // With nothing pending LogDrops returns before it reads the clock, so no new interval starts.
  buffer.LogDrops(0);
  EXPECT_EQ(log.Matching("Buffer is full").size(), 1u);
}

TEST(PacketBufferTest, EqualTimestampsKeepOneRecordByPosition) {
  TickTimer timer;
  PacketBuffer buffer(1000, &timer);
  buffer.InsertPacket(OpusPacket(1, 960, kPacketPriorityMedia, 0x11));
  buffer.InsertPacket(OpusPacket(2, 1920, kPacketPriorityMedia, 0x22));
  // A late copy of 2 sorts after the buffered one: ignored.
  buffer.InsertPacket(OpusPacket(2, 1920, kPacketPriorityOther, 0x33));
  // Timestamp and sequence number match, so priority decides: 3 sorts after the buffered 2 and is
  // dropped.
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2u);
  // One that sorts before it (lower priority value) replaces it.
  buffer.InsertPacket(OpusPacket(2, 1920, kPacketPriorityCopyUsed, 0x44));
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2u);
  // Removes the record at 960, so the one at 1920 moves to the front for the byte check.
  buffer.DiscardNextPacket();
  EXPECT_EQ(buffer.PeekNextPacket()->frame.buffer[0], 0x44);
  // A record without payload or nominal size is not taken.
  EXPECT_EQ(buffer.InsertPacket(std::make_unique<Packet>()), 0);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 1u);
}

TEST(PacketBufferTest, TimestampQueriesAndDiscards) {
  TickTimer timer;
  PacketBuffer buffer(10000, &timer);
  uint32_t ts = 0;
  // The empty check comes before the pointer check in these queries, so a null pointer is tried
  // only once packets are in.
  EXPECT_EQ(buffer.NextTimestamp(&ts), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.NextHigherTimestamp(0, &ts), PacketBuffer::kBufferEmpty);
  EXPECT_EQ(buffer.DiscardNextPacket(), PacketBuffer::kBufferEmpty);
  // Timestamps across the 32-bit wrap stay in order.
  const uint32_t base = 0xFFFFFFFFu - 2 * 960u;
  // The first three timestamps lie below the wrap, the third exactly at 0xFFFFFFFF; the others are
  // 959, 1919 and 2879.
  for (uint16_t i = 0; i < 6; ++i) buffer.InsertPacket(OpusPacket(i, base + i * 960u));
  EXPECT_EQ(buffer.NextTimestamp(nullptr), PacketBuffer::kInvalidPointer);
  EXPECT_EQ(buffer.NextTimestamp(&ts), 0);
  EXPECT_EQ(ts, base);
  // Compared unsigned, oldest first: the pre-wrap records count as high.
  EXPECT_EQ(buffer.NextHigherTimestamp(base + 1, &ts), 0);
  EXPECT_EQ(ts, base + 960u);
  EXPECT_EQ(buffer.NextHigherTimestamp(1000, &ts), 0);
  EXPECT_EQ(ts, base);

  // Obsolete within a horizon of two packets: only the two just before the limit.
  buffer.DiscardOldPackets(base + 4 * 960u, 2 * 960u + 1);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 4u);
  // With a zero horizon packets 0 and 1 go as well, while packet 4, at the limit itself, stays
  // with 5.
  buffer.DiscardAllOldPackets(base + 4 * 960u);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2u);
  EXPECT_EQ(buffer.PeekNextPacket()->sequence_number(), 4);
  // The query wraps to 2880, one above the newest timestamp, 2879.
  EXPECT_EQ(buffer.NextHigherTimestamp(base + 5 * 960u + 1, &ts), PacketBuffer::kNotFound);

  auto aac = OpusPacket(9, base + 9 * 960u);
  // Adding 256 leaves the low byte unchanged, so the discard below still matches this packet.
  aac->frame.codec_format = kAudioCodecAac + 256;  // compared as a byte
  buffer.InsertPacket(std::move(aac));
  buffer.DiscardPacketsOfCodec(kAudioCodecAac);
  EXPECT_EQ(buffer.NumPacketsInBuffer(), 2u);
  buffer.Flush();
  EXPECT_TRUE(buffer.Empty());
}

TEST(PacketBufferTest, PacketsInSeqRangeStayBetweenOldestAndNewestReal) {
  TickTimer timer;
  PacketBuffer buffer(10000, &timer);
  EXPECT_TRUE(buffer.GetPacketsInSeqRange(0, 5).empty());
  // The cast wraps seq + 2, so 65534, 65535 and 1 get timestamps 960, 1920 and 3840. That leaves
  // 2880 for the placeholder with sequence number 0.
  for (uint16_t s : {65534, 65535, 1}) buffer.InsertPacket(OpusPacket(s, static_cast<uint16_t>(s + 2) * 960u + 960u));
  buffer.InsertPacket(Placeholder(0, 2 * 960u + 960u));
  EXPECT_TRUE(buffer.GetPacketsInSeqRange(65534, 0).empty());
  // Asks for 65533 to 2 across the wrap. 65533 is older than the oldest real packet, 2 is newer
  // than the newest, and 0 is only a placeholder, so three remain.
  PacketList all = buffer.GetPacketsInSeqRange(65533, 6);
  EXPECT_EQ(Sequences(all), (std::vector<uint16_t>{65534, 65535, 1}));
  // A view copy shares the record's bytes.
  EXPECT_EQ(all.front()->frame.buffer, buffer.PeekNextPacket()->frame.buffer);
  EXPECT_TRUE(all.front()->payload.empty());
  EXPECT_EQ(Sequences(buffer.GetPacketsInSeqRange(1, 4)), (std::vector<uint16_t>{1}));
}

}  // namespace
}  // namespace zomirel
