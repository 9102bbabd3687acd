/*
 * Runs the parser on packets made by the header writer and by a sender that adds FEC packets, and
 * checks the frame fields, the open groups and the printed or logged lines. Receiver joins a
 * parser to the packet buffer it consults; the tests choose which packets to hand it and in what
 * order, so a packet left out stands for a loss. Groups are tested across the sequence wrap, and
 * expiry is driven by sequence numbers, without a clock.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCUlvoParser.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/core/AudioCodec/testing/UlvoStreamRig.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace zo_c_ulvo_parser_test {

using testing_ulvo::Bytes;
using testing_ulvo::OpusSender;
using testing_ulvo::Receiver;

// A 48 kHz stereo Opus packet of 20 ms (frame code 1); a test then changes the fields it is about.
UlvoAudioHeaderDesc MediaDesc(uint16_t seq = 7) {
  UlvoAudioHeaderDesc d;
  d.flags = 0xBF;
  d.timestamp = 96000;
  d.channels = 2;
  d.rate_code = kUlvoRate48000;
  d.codec = kUlvoCodecOpus;
  d.frame_code = 1;
  d.seq = seq;
  d.has_energy = 1;
  d.energy = 1234;
  return d;
}

// Uses EXPECT because ASSERT cannot return from a function that has a result. If Finish fails, len
// may stay -1, and the max keeps that from becoming a huge size.
Bytes Write(const UlvoAudioHeaderDesc& d, const std::vector<Bytes>& payloads) {
  Bytes buf(2080);
  UlvoAudioHeaderWriter w;
  EXPECT_EQ(w.Begin(d, buf.data(), static_cast<int32_t>(buf.size())), 0);
  for (const auto& p : payloads) EXPECT_EQ(w.AppendPayload(p.data(), static_cast<int32_t>(p.size())), 0);
  int32_t len = -1;
  EXPECT_EQ(w.Finish(&len), 0);
  buf.resize(static_cast<size_t>(std::max(len, 0)));
  return buf;
}

// Gives the frame its own copy, since the parser may write into the packet it is given, as it does
// for a mixed one.
std::unique_ptr<AudioFrame> Owned(const Bytes& packet) {
  auto frame = std::make_unique<AudioFrame>(static_cast<int32_t>(packet.size()));
  frame->AppendData(packet.data(), static_cast<int32_t>(packet.size()));
  return frame;
}

// ParsePacket lets go of the packet's bytes at an end of stream, yet the format fields must
// survive because they come from the header already read.
TEST(ZoCUlvoParserTest, EndOfStreamGivesAnEmptyFrameWithItsFormat) {
  Receiver rx;
  Bytes buf(64);
  int32_t len = 0;
  UlvoAudioHeaderDesc d = MediaDesc(9);
  ASSERT_EQ(UlvoAudioHeaderWriter::WriteEosPacket(d, buf.data(), 64, &len), 0);
  buf.resize(static_cast<size_t>(len));
  auto frame = Owned(buf);
  ASSERT_EQ(rx.parser.ParsePacket(frame.get()), 0);
  EXPECT_EQ(frame->buffer, nullptr);
  EXPECT_EQ(frame->data_size, 0);
  EXPECT_EQ(frame->capacity, 0);
  EXPECT_EQ(frame->frame_size_byte, 0);
  EXPECT_FALSE(frame->is_buffer_malloc_by_self);
  EXPECT_EQ(frame->frame_type, kAudioFrameEos);
  EXPECT_EQ(frame->seq_number, 9);
  EXPECT_EQ(frame->timestamp_sample, 96000u);
  EXPECT_EQ(frame->sample_rate, 48000);
  EXPECT_EQ(frame->codec_format, kAudioCodecOpus);
  // The handler keeps the buffer.
  auto kept = Owned(buf);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(kept->buffer, kept->data_size, &r), 0);
  EXPECT_EQ(rx.parser.HandleEosPacket(kept.get(), r), 0);
  EXPECT_NE(kept->buffer, nullptr);
  EXPECT_EQ(kept->frame_type, kAudioFrameEos);
}

TEST(ZoCUlvoParserTest, HeaderFieldsBecomeFrameFields) {
  struct Case {
    uint8_t rate_code;
    int32_t rate;
  };
  // Codes 1 and 5 match no rate and must give 0.
  for (const Case& c : {Case{0, 8000}, Case{2, 16000}, Case{4, 24000}, Case{6, 32000}, Case{7, 48000},
                        Case{1, 0}, Case{5, 0}}) {
    UlvoAudioHeaderDesc d = MediaDesc();
    d.rate_code = c.rate == 0 ? kUlvoRate48000 : c.rate_code;  // the writer takes only known codes
    const Bytes packet = Write(d, {{1, 2, 3}});
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(packet.data(), static_cast<int32_t>(packet.size()), &r), 0);
    // Set on the parsed header, so that the conversion also sees codes that cannot be written into
    // a packet.
    r.rate_code = c.rate_code;
    AudioFrame frame;
    ASSERT_EQ(ConvertUlvoAudioInfo(frame, r, false), 0);
    EXPECT_EQ(frame.sample_rate, c.rate) << int(c.rate_code);
    EXPECT_EQ(frame.seq_number, 7);
    EXPECT_EQ(frame.channels, 2);
    EXPECT_EQ(frame.energy, 1234);
  }
  struct FrameCase {
    uint8_t code;
    int32_t ms;
  };
  for (const FrameCase& c : {FrameCase{1, 20}, FrameCase{2, 40}, FrameCase{3, 60}, FrameCase{0, 60}}) {
    UlvoAudioHeaderReader r;  // as the reader leaves it for any code
    r.codec = kUlvoCodecOpus;
    r.frame_code = c.code;
    AudioFrame frame;
    frame.frame_size_ms = 60;  // codes other than 1 and 2 leave it
    ConvertUlvoAudioInfo(frame, r, false);
    EXPECT_EQ(frame.frame_size_ms, c.ms) << int(c.code);
  }
}

// With the codec flag cleared the header names no codec. The parser prints its error line but
// still returns 0, and the format the frame came with stays in force.
TEST(ZoCUlvoParserTest, OpusWithoutCodecByteKeepsItsFormat) {
  Receiver rx;
  UlvoAudioHeaderDesc d = MediaDesc();
  d.flags &= static_cast<uint8_t>(~kUlvoFlagCodec);
  const Bytes packet = Write(d, {{0xFC, 1, 2}});
  auto frame = Owned(packet);
  frame->codec_format = kAudioCodecOpus;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rx.parser.ParsePacket(frame.get()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERROR] ConvertUlvoAudioInfo  cCodec  error.\n"), std::string::npos) << out;
  EXPECT_EQ(frame->codec_format, kAudioCodecOpus);
  EXPECT_EQ(frame->data_size, static_cast<int32_t>(packet.size()));  // left in place
}

TEST(ZoCUlvoParserTest, AacPayloadPrefixIsSkippedWhenAttached) {
  test::LogCapture log;
  Receiver rx;
  UlvoAudioHeaderDesc d = MediaDesc();
  d.codec = kUlvoCodecAac;
  Packet record;
  // 0x20 announces a prefix of 2 + 1 bytes, so 0x20, 0xEE, 0xEE are skipped and 0xA1, 0xA2 remain.
  const Bytes packet = Write(d, {{0x20, 0xEE, 0xEE, 0xA1, 0xA2}});
  record.payload.SetData(packet.data(), packet.size());
  record.ViewPayload();
  ASSERT_EQ(rx.parser.ParseMediaPacketWithPayload(record), 0);
  EXPECT_EQ(record.frame.codec_format, kAudioCodecAac);
  ASSERT_EQ(record.frame.data_size, 2);
  EXPECT_EQ(record.frame.buffer[0], 0xA1);
  EXPECT_FALSE(record.frame.is_buffer_malloc_by_self);

  Packet short_record;
  // The prefix is again announced as 3 bytes, but 2 are present.
  const Bytes too_short = Write(d, {{0x20, 0xEE}});
  short_record.payload.SetData(too_short.data(), too_short.size());
  short_record.ViewPayload();
  EXPECT_EQ(rx.parser.ParseMediaPacketWithPayload(short_record), -1);
  EXPECT_TRUE(log.Contains("AudioEngine: ulvo aac payload length invalid!"));

  // Not a media packet, or not a packet at all.
  Packet eos;
  Bytes buf(64);
  int32_t len = 0;
  ASSERT_EQ(UlvoAudioHeaderWriter::WriteEosPacket(d, buf.data(), 64, &len), 0);
  eos.payload.SetData(buf.data(), static_cast<uint64_t>(len));
  eos.ViewPayload();
  // An end of stream is well formed, so it is refused without the format error line that the junk
  // below prints.
  EXPECT_EQ(rx.parser.ParseMediaPacketWithPayload(eos), -1);
  Packet garbage;
  const Bytes junk = {0x00, 0x07, 0xFF};
  garbage.payload.SetData(junk.data(), junk.size());
  garbage.ViewPayload();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rx.parser.ParseMediaPacketWithPayload(garbage), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] CFECDec: Fmt error.\n");
}

TEST(ZoCUlvoParserTest, OneLossPerGroupIsRebuiltWithItsHeader) {
  // Four media packets and one FEC packet per group, so a group survives a single loss.
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  Receiver rx;
  std::vector<Bytes> media;
  // Group 1 holds 65534, 65535, 0 and 1; group 2 holds 2 to 5.
  const uint16_t first = 65534;  // groups cross the wrap
  for (int i = 0; i < 8; ++i) media.push_back(tx->Next(static_cast<uint16_t>(first + i)));
  ASSERT_EQ(tx->fec_packets.size(), 2u);

  // Group 1: packet 1 lost, the FEC packet last.
  for (int i : {0, 2, 3}) ASSERT_EQ(rx.Receive(media[i]), 0);
  EXPECT_EQ(rx.parser.GetFecRatio(), 0);
  ASSERT_EQ(rx.Receive(tx->fec_packets[0], 5000), 0);
  ASSERT_EQ(rx.recovered.size(), 1u);
  EXPECT_EQ(rx.parser.GetFecRatio(), 25);
  const Bytes& rebuilt = rx.recovered[0];
  // A rebuilt packet has the length stored for its group, which may exceed the original's, so just
  // the leading bytes are compared.
  ASSERT_GE(rebuilt.size(), media[1].size());
  EXPECT_EQ(Bytes(rebuilt.begin(), rebuilt.begin() + static_cast<long>(media[1].size())), media[1]);
  const AudioFrame& info = *rx.recovered_info[0];
  EXPECT_EQ(info.frame_type, kAudioFrameFec);
  EXPECT_EQ(info.seq_number, static_cast<uint16_t>(first + 1));
  EXPECT_EQ(info.codec_format, kAudioCodecOpus);
  EXPECT_EQ(info.sample_rate, 48000);
  // The group's time belongs to its last packet, two packets (40 ms) later.
  EXPECT_EQ(info.timestamp_ms, 5000u - 40u);
  EXPECT_TRUE(rx.parser.IsFinished(first));
  EXPECT_EQ(rx.parser.open_group_count(), 0u);
  // Three received packets and the rebuilt one, which the receiver stores too.
  EXPECT_EQ(rx.buffer.NumPacketsInBuffer(), 4u);

  // A late FEC packet of the recovered group opens nothing.
  ASSERT_EQ(rx.Receive(tx->fec_packets[0]), 0);
  EXPECT_EQ(rx.parser.open_group_count(), 0u);

  // Group 2: two packets lost, one FEC packet cannot rebuild them.
  ASSERT_EQ(rx.Receive(media[4]), 0);
  ASSERT_EQ(rx.Receive(media[7]), 0);
  // Two media packets and one FEC packet make three of the four needed.
  ASSERT_EQ(rx.Receive(tx->fec_packets[1]), 0);
  EXPECT_EQ(rx.recovered.size(), 1u);
  EXPECT_EQ(rx.parser.open_group_count(), 1u);
  // It expires once the oldest waiting packet is a window (500 ms) past it.
  while (rx.buffer.NumPacketsInBuffer() > 0) rx.buffer.DiscardNextPacket();
  for (int i = 8; i < 40; ++i) {
    // The sender is still called for the skipped numbers so that its stream advances, but packets
    // 8 to 36 are not received. Packet 37 has sequence number 35; the group's end is 6 and its
    // limit 6 + 26 - 1 = 31, so it expires.
    const Bytes p = tx->Next(static_cast<uint16_t>(first + i));
    if (i < 37) continue;
    ASSERT_EQ(rx.Receive(p), 0);
  }
  EXPECT_EQ(rx.parser.open_group_count(), 0u);
  EXPECT_EQ(rx.recovered.size(), 1u);
}

TEST(ZoCUlvoParserTest, GroupWhoseMediaAllArrivedIsDropped) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  std::vector<Bytes> media;
  for (int i = 0; i < 4; ++i) media.push_back(tx->Next(static_cast<uint16_t>(100 + i)));
  {
    // The FEC packet comes after the whole group: nothing to rebuild.
    Receiver rx;
    // The buffer holds 100 to 103 when the group opens, so the group is filled at once, found to
    // miss nothing and closed.
    for (const Bytes& m : media) ASSERT_EQ(rx.Receive(m), 0);
    ASSERT_EQ(rx.Receive(tx->fec_packets.at(0)), 0);
    EXPECT_EQ(rx.parser.open_group_count(), 0u);
    EXPECT_TRUE(rx.recovered.empty());
  }
  {
    // Media that reached the buffer without passing the open group (stored
    // directly): the packet that completes the range closes the group.
    Receiver rx;
    ASSERT_EQ(rx.Receive(tx->fec_packets.at(0)), 0);
    EXPECT_EQ(rx.parser.open_group_count(), 1u);
    for (int i = 0; i < 3; ++i) {
      auto frame = Owned(media[i]);
      // Parsed and stored without a call to TryRecoverPackets, so the group does not see these
      // three.
      ASSERT_EQ(rx.parser.ParsePacket(frame.get()), 0);
      rx.Store(*frame);
    }
    ASSERT_EQ(rx.Receive(media[3]), 0);
    EXPECT_EQ(rx.parser.open_group_count(), 0u);
    EXPECT_TRUE(rx.recovered.empty());
    // The group was dropped as complete, not decoded, so its base does not enter finished_.
    EXPECT_FALSE(rx.parser.IsFinished(100));
  }
}

TEST(ZoCUlvoParserTest, FecPacketOpensItsGroupWithTheWaitingMedia) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  Receiver rx;
  std::vector<Bytes> media;
  for (int i = 0; i < 4; ++i) media.push_back(tx->Next(static_cast<uint16_t>(200 + i)));
  // Packet 202 is lost and the rest arrive before a group exists, so AddFecPacket has to fetch
  // them from the buffer.
  for (int i : {0, 1, 3}) ASSERT_EQ(rx.Receive(media[i]), 0);
  // A null frame is allowed: with no open group the call returns before looking at it.
  EXPECT_EQ(rx.parser.TryRecoverPackets(nullptr), -1);  // no group yet
  ASSERT_EQ(rx.Receive(tx->fec_packets.at(0)), 0);
  ASSERT_EQ(rx.recovered.size(), 1u);
  EXPECT_EQ(rx.recovered_info[0]->seq_number, 202);
}

TEST(ZoCUlvoParserTest, MixedPacketIsStoredAsPlainMedia) {
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  Receiver rx;
  // These media packets are sent but not received, so the FEC packet opens a group that cannot be
  // rebuilt yet.
  for (int i = 0; i < 4; ++i) tx->Next(static_cast<uint16_t>(300 + i));
  const Bytes& fec_packet = tx->fec_packets.at(0);
  const Bytes media_payload = {0xFC, 0x11, 0x22, 0x33};
  const Bytes mixed = Write([] {
    UlvoAudioHeaderDesc d = MediaDesc(304);
    d.subtype = kUlvoSubtypeMixed;
    d.flags |= kUlvoFlagTwoBytePrefix;
    return d;
  }(), {media_payload, fec_packet});
  auto frame = Owned(mixed);
  ASSERT_EQ(rx.parser.ParsePacket(frame.get()), 0);
  // The subtype sits in the high four bits of the first byte. The parser rewrites it there, so
  // later reads do not look for the FEC tail that was cut off.
  EXPECT_EQ(frame->buffer[0] >> 4, kUlvoSubtypeMedia);
  EXPECT_LT(frame->data_size, static_cast<int32_t>(mixed.size() - fec_packet.size()) + 1);
  EXPECT_EQ(rx.parser.open_group_count(), 1u);
  EXPECT_EQ(rx.parser.current_fec_header().N, 4);
  // What is left reads as the media packet alone.
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(frame->buffer, frame->data_size, &r), 0);
  EXPECT_TRUE(IsUlvoMediaPacket(r));
  EXPECT_FALSE(IsUlvoMixedPacket(r));
  const uint8_t* payload = nullptr;
  int32_t len = 0;
  ASSERT_EQ(r.NextPayload(&payload, &len), 0);
  EXPECT_EQ(Bytes(payload, payload + len), media_payload);
}

TEST(ZoCUlvoParserTest, MalformedPacketsAreRefusedWithTheirLines) {
  Receiver rx;
  EXPECT_EQ(rx.parser.ParsePacket(nullptr), -1);
  AudioFrame empty;
  EXPECT_EQ(rx.parser.ParsePacket(&empty), -1);

  const Bytes junk = {0x00, 0x09, 0xFF, 0xFF};
  auto frame = Owned(junk);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rx.parser.ParsePacket(frame.get()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] CFECDec: Fmt error.\n");

  // An FEC packet whose RS head is broken: the check's line and the parser's.
  auto tx = OpusSender::Create(4, 1);
  ASSERT_NE(tx, nullptr);
  for (int i = 0; i < 4; ++i) tx->Next(static_cast<uint16_t>(i));
  Bytes fec_packet = tx->fec_packets.at(0);
  UlvoAudioHeaderReader r;
  ASSERT_EQ(UlvoAudioHeaderReader::Parse(fec_packet.data(), static_cast<int32_t>(fec_packet.size()), &r), 0);
  const uint8_t* rs = nullptr;
  int32_t rs_len = 0;
  ASSERT_EQ(r.NextPayload(&rs, &rs_len), 0);
  // N sits at offset 6 of the RS packet; locating the payload through the reader keeps the edit
  // independent of the header's length.
  fec_packet[static_cast<size_t>(rs - fec_packet.data()) + 6] = 11;  // N
  auto bad = Owned(fec_packet);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rx.parser.ParsePacket(bad.get()), -1);
  // CheckRSHeader prints first, then AddFecPacket returns false and HandleFecPacket adds its own
  // line. The check comes before the group is created, so none is left open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[ERROR][FECDec] RS N: 11!\n[ERROR][CFECDec] Decode RS Header packet fmt error.\n");
  EXPECT_EQ(rx.parser.open_group_count(), 0u);
  // The type is set before the payload is checked, so a refused packet carries it too.
  EXPECT_EQ(bad->frame_type, kAudioFrameFec);

  // Control packets other than end of stream and media pass untouched.
  UlvoAudioHeaderDesc d = MediaDesc();
  // This subtype matches none of the kinds the parser handles, which counts as success.
  d.subtype = 3;
  auto other = Owned(Write(d, {{1, 2}}));
  const int32_t size = other->data_size;
  EXPECT_EQ(rx.parser.ParsePacket(other.get()), 0);
  EXPECT_EQ(other->data_size, size);
}

TEST(ZoCUlvoParserTest, FecRatioFallsBackAboutHalfASecondAfterTheLastFecPacket) {
  // Two FEC packets for four media packets: 2 x 100 / 4 = 50.
  auto tx = OpusSender::Create(4, 2);
  ASSERT_NE(tx, nullptr);
  Receiver rx;
  std::vector<Bytes> media;
  for (int i = 0; i < 40; ++i) media.push_back(tx->Next(static_cast<uint16_t>(1000 + i)));
  ASSERT_EQ(rx.Receive(media[0]), 0);
  ASSERT_EQ(rx.Receive(tx->fec_packets.at(0)), 0);
  EXPECT_EQ(rx.parser.GetFecRatio(), 50);
  ASSERT_EQ(rx.Receive(media[25]), 0);  // base + 500 / 20: not newer yet
  EXPECT_EQ(rx.parser.GetFecRatio(), 50);
  // 1026 is the first number past the limit of 1025. This limit counts from the group's base and
  // the newest media packet, while an open group expires by its end and the oldest waiting packet.
  ASSERT_EQ(rx.Receive(media[26]), 0);
  EXPECT_EQ(rx.parser.GetFecRatio(), 0);
}

}  // namespace
}  // namespace zomirel::audio
