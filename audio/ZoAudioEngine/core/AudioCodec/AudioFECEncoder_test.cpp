/*
 * Tests both ends of the audio FEC. The first half feeds media packets to the encoder and checks
 * the packets that its callback collects: their bytes, their number and their sequence numbers.
 * The second half uses the same encoder to make groups, drops some packets and has
 * AudioFecDecodeGroup rebuild the media, then tries malformed input on the codec and the header
 * check. Random data comes from generators with fixed seeds, so each test draws the same sequence
 * on every run.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace audio_fec_encoder_test {

using Bytes = std::vector<uint8_t>;

struct Collector : AudioFECEncoderCallback {
  void OnFECPacket(AudioFrame& frame) override {
    // Copies the bytes, because the frame only views an encoder slot that a later group
    // overwrites.
    packets.emplace_back(frame.buffer, frame.buffer + frame.data_size);
    seqs.push_back(frame.seq_number);
    EXPECT_EQ(frame.frame_size_byte, frame.data_size);
  }
  std::vector<Bytes> packets;
  std::vector<uint16_t> seqs;
};

// Fills a packet with a pattern that depends on position and salt, so packets of one group differ
// from each other.
Bytes MediaPacket(int32_t size, int salt) {
  Bytes b(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt * 31 + 1);
  return b;
}

// Sends one packet and checks the result. The local copy may die on return, since the encoder has
// put the bytes into its own slot by then.
void Feed(AudioFECEncoder& enc, const Bytes& pkt, uint16_t seq, int32_t expect = 0) {
  Bytes copy = pkt;
  AudioFrame f;
  f.SetBuffer(copy.data(), static_cast<int32_t>(copy.size()), false);
  f.seq_number = seq;
  f.frame_type = kAudioFrameMedia;
  EXPECT_EQ(enc.EncodeOneFrame(f), expect);
}

TEST(AudioFECEncoderTest, OneParityPacketOfFourMediaPackets) {
  auto sink = std::make_shared<Collector>();
  AudioFECEncoder enc;
  enc.SetCallback(sink);
  ASSERT_EQ(enc.SetRatio(4, 1), 0);
  // Read from the encoder and not assumed to be 0, as encoders of earlier tests may have moved the
  // shared number on.
  const uint16_t first_fec_seq = enc.fec_seq();
  // Different lengths on purpose: parity has to span the longest packet, 80 bytes.
  const int32_t sizes[4] = {50, 60, 70, 80};
  for (int i = 0; i < 4; ++i) Feed(enc, MediaPacket(sizes[i], i), static_cast<uint16_t>(100 + i));
  ASSERT_EQ(sink->packets.size(), 1u);
  const Bytes& rs = sink->packets[0];
  // 80 bytes of parity, 10 of header and 2 of trailer.
  ASSERT_EQ(rs.size(), 92u);
  EXPECT_EQ(rs[0], 0x01);
  EXPECT_EQ(rs[1], 'R');
  EXPECT_EQ(rs[2], 'S');
  EXPECT_EQ((rs[3] << 8) | rs[4], 80);
  // Ids 0 to 3 belong to the media packets, so the first parity packet has Id 4.
  EXPECT_EQ(rs[5], 4);
  EXPECT_EQ(rs[6], 4);
  EXPECT_EQ(rs[7], 1);
  // The first parity packet carries the first media packet's sequence number.
  EXPECT_EQ((rs[8] << 8) | rs[9], 100);
  // The trailer follows the parity directly: 10 + 80 = 90.
  EXPECT_EQ(rs[90], 'C');
  EXPECT_EQ(rs[91], 'D');
  EXPECT_EQ(sink->seqs[0], first_fec_seq);
}

TEST(AudioFECEncoderTest, TwoHundredPercentSendsEachParityTwice) {
  auto sink = std::make_shared<Collector>();
  AudioFECEncoder enc;
  enc.SetCallback(sink);
  // 8 is exactly twice 4, the highest ratio SetRatio takes.
  ASSERT_EQ(enc.SetRatio(4, 8), 0);
  const uint16_t s0 = enc.fec_seq();
  for (int i = 0; i < 4; ++i) Feed(enc, MediaPacket(40 + i, i), static_cast<uint16_t>(7 + i));
  ASSERT_EQ(sink->packets.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sink->seqs[i], static_cast<uint16_t>(s0 + i));
    // M names the 4 distinct parity packets, not the 8 that are sent.
    EXPECT_EQ(sink->packets[i][7], 4) << "M";
    EXPECT_EQ(sink->packets[i][5], 4 + i % 4) << "Id";
  }
  for (size_t i = 0; i < 4; ++i) {
    // A repeat is the same packet byte for byte; only the sequence number outside it differs.
    EXPECT_EQ(sink->packets[i], sink->packets[i + 4]);
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(sink->packets[i], sink->packets[j]);
  }
}

TEST(AudioFECEncoderTest, RatioLimits) {
  test::LogCapture log;
  AudioFECEncoder enc;
  EXPECT_EQ(enc.SetRatio(4, 9), -1);
  EXPECT_TRUE(log.Contains("AudioFECEncoder:SetRatio: ratio > 200%."));
  // A refused ratio leaves the counts untouched, here at their initial 0.
  EXPECT_EQ(enc.media_count(), 0);
  EXPECT_EQ(enc.SetRatio(-1, 0), -1);
  EXPECT_TRUE(log.Contains("AudioFECEncoder:SetRatio: negative packet count. [encoded_pkt:-1][fec_pkt:0]"));
  // 20 is below twice 12, so the ratio passes; only then is the media count cut to 10.
  EXPECT_EQ(enc.SetRatio(12, 20), 0);
  EXPECT_EQ(enc.media_count(), 10);
  EXPECT_EQ(enc.fec_count(), 20);
  // Without a ratio nothing is collected.
  auto sink = std::make_shared<Collector>();
  AudioFECEncoder idle;
  idle.SetCallback(sink);
  for (int i = 0; i < 8; ++i) Feed(idle, MediaPacket(10, i), static_cast<uint16_t>(i));
  EXPECT_TRUE(sink->packets.empty());
}

TEST(AudioFECEncoderTest, PacketSizeLimits) {
  test::LogCapture log;
  auto sink = std::make_shared<Collector>();
  AudioFECEncoder enc;
  enc.SetCallback(sink);
  ASSERT_EQ(enc.SetRatio(4, 2), 0);
  // One byte over the limit. The packet is refused before it is stored, so the group below still
  // needs four more.
  Feed(enc, MediaPacket(2037, 0), 1, -1);
  EXPECT_TRUE(log.Contains("AudioFECEncoder::EncodeOnePacket: input buf len is too large. [len:2037]"));
  AudioFrame empty;
  EXPECT_EQ(enc.EncodeOneFrame(empty), -1);
  EXPECT_TRUE(log.Contains("AudioFECEncoder::EncodeOnePacket: input buf invalid."));
  // Accepted as a packet, but it makes the parity length 2036, which the header check refuses. The
  // error therefore shows up only when the fourth packet completes the group.
  Feed(enc, MediaPacket(2036, 0), 1);
  Feed(enc, MediaPacket(10, 1), 2);
  Feed(enc, MediaPacket(10, 2), 3);
  Feed(enc, MediaPacket(10, 3), 4, -1);
  EXPECT_TRUE(log.Contains("AudioFECEncoder::EncodeOnePacket: CheckRSParameters error.\n"));
  EXPECT_TRUE(sink->packets.empty());
  // The next group starts afresh.
  for (int i = 0; i < 4; ++i) Feed(enc, MediaPacket(30, i), static_cast<uint16_t>(10 + i));
  EXPECT_EQ(sink->packets.size(), 2u);
}

TEST(AudioFECEncoderTest, FecSequenceContinuesAcrossEncodersAndSurvivesAGoneCallback) {
  uint16_t end;
  {
    auto sink = std::make_shared<Collector>();
    AudioFECEncoder enc;
    enc.SetCallback(sink);
    enc.SetRatio(2, 2);
    for (int i = 0; i < 4; ++i) Feed(enc, MediaPacket(20, i), static_cast<uint16_t>(i));
    EXPECT_EQ(sink->packets.size(), 4u);
    end = enc.fec_seq();
    // Drops the last owner; the encoder holds only a weak pointer and finds the callback gone.
    sink.reset();
    for (int i = 0; i < 2; ++i) Feed(enc, MediaPacket(20, i), static_cast<uint16_t>(i));
    // The group was completed, but nobody was there to receive it, so the number stands still.
    EXPECT_EQ(enc.fec_seq(), end);
  }
  // Read after the block, because the encoder hands its number back in its destructor.
  EXPECT_EQ(AudioFECEncoder::LastFecSeq(), end);
  AudioFECEncoder next;
  EXPECT_EQ(next.fec_seq(), end);
}

// Receiver side.

struct Group {
  std::vector<Bytes> media;
  std::vector<Bytes> fec;
  uint16_t base;
};

// Runs n random packets of 1 to 300 bytes through a real encoder and keeps both the media and the
// FEC packets. The encoder is gone on return, which is fine because the collector made copies.
Group MakeGroup(int n, int m, uint16_t base, std::mt19937& rng) {
  auto sink = std::make_shared<Collector>();
  AudioFECEncoder enc;
  enc.SetCallback(sink);
  EXPECT_EQ(enc.SetRatio(n, m), 0);
  Group g;
  g.base = base;
  std::uniform_int_distribution<int> size(1, 300);
  for (int i = 0; i < n; ++i) {
    Bytes b(static_cast<size_t>(size(rng)));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    g.media.push_back(b);
    Feed(enc, b, static_cast<uint16_t>(base + i));
  }
  g.fec = sink->packets;
  return g;
}

// Recovery returns each packet at the group's full length, so the original has to be padded with
// zeros before comparing.
Bytes Padded(const Bytes& b, size_t len) {
  Bytes p = b;
  p.resize(len, 0);
  return p;
}

TEST(AudioFecDecodeGroupTest, AnyFourOfFiveRebuildTheMissingPacket) {
  std::mt19937 rng(7);
  // The four media packets are numbered 65534, 65535, 0 and 1, so the group has to calculate
  // modulo 65536.
  const Group g = MakeGroup(4, 1, 65534, rng);  // base wraps past 65535
  ASSERT_EQ(g.fec.size(), 1u);
  // Values 0 to 3 drop that media packet; 4 drops the parity packet, and then the media alone must
  // do.
  for (int missing = 0; missing < 5; ++missing) {
    AudioFecHeader h;
    ASSERT_TRUE(CheckRSHeader(g.fec[0].data(), static_cast<int32_t>(g.fec[0].size()), &h));
    EXPECT_EQ(h.base_seq, 65534);
    // A new group for each loss, so nothing received in an earlier round helps.
    AudioFecDecodeGroup group(h);
    if (missing != 4) {
      ASSERT_TRUE(group.AddFecPacket(h, g.fec[0].data(), static_cast<int32_t>(g.fec[0].size())));
    }
    for (int i = 0; i < 4; ++i) {
      if (i == missing) continue;
      const uint16_t seq = static_cast<uint16_t>(g.base + i);
      EXPECT_TRUE(group.ContainsSeq(seq));
      ASSERT_TRUE(group.AddMediaPacket(seq, g.media[i].data(), static_cast<int32_t>(g.media[i].size())));
    }
    // base + 4 is the first number behind the group and must not be taken for a member.
    EXPECT_FALSE(group.ContainsSeq(static_cast<uint16_t>(g.base + 4)));
    ASSERT_TRUE(group.HasEnoughPackets());
    ASSERT_TRUE(group.Recover()) << group.last_error();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(Bytes(group.Output(i), group.Output(i) + h.Len), Padded(g.media[i], h.Len))
          << "missing " << missing << " packet " << i;
  }
}

TEST(AudioFecDecodeGroupTest, LargestAcceptedGroupSurvivesAnyLossOfHalf) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    const Group g = MakeGroup(9, 9, static_cast<uint16_t>(rng()), rng);
    ASSERT_EQ(g.fec.size(), 9u);
    // Indices 0 to 8 stand for the media packets, 9 to 17 for the FEC packets.
    std::vector<int> order(18);
    for (int i = 0; i < 18; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Exactly as many as N, the least that can rebuild the group; the mix of media and parity
    // changes from round to round.
    order.resize(9);  // the 9 packets that arrive
    AudioFecHeader h;
    ASSERT_TRUE(CheckRSHeader(g.fec[0].data(), static_cast<int32_t>(g.fec[0].size()), &h));
    AudioFecDecodeGroup group(h);
    for (int idx : order) {
      if (idx < 9) {
        group.AddMediaPacket(static_cast<uint16_t>(g.base + idx), g.media[idx].data(),
                             static_cast<int32_t>(g.media[idx].size()));
      } else {
        const Bytes& p = g.fec[idx - 9];
        AudioFecHeader ph;
        ASSERT_TRUE(CheckRSHeader(p.data(), static_cast<int32_t>(p.size()), &ph));
        // Each FEC packet carries a different media sequence number, yet all must lead back to the
        // same base.
        EXPECT_EQ(ph.base_seq, g.base);
        group.AddFecPacket(ph, p.data(), static_cast<int32_t>(p.size()));
      }
    }
    ASSERT_TRUE(group.Recover()) << group.last_error();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Bytes(group.Output(i), group.Output(i) + h.Len), Padded(g.media[i], h.Len));
  }
}

TEST(AudioFecDecodeGroupTest, TooFewPacketsAndRepeatedIds) {
  std::mt19937 rng(3);
  const Group g = MakeGroup(4, 2, 10, rng);
  AudioFecHeader h;
  ASSERT_TRUE(CheckRSHeader(g.fec[0].data(), static_cast<int32_t>(g.fec[0].size()), &h));
  AudioFecDecodeGroup group(h);
  group.AddFecPacket(h, g.fec[0].data(), static_cast<int32_t>(g.fec[0].size()));
  group.AddMediaPacket(10, g.media[0].data(), static_cast<int32_t>(g.media[0].size()));
  // One FEC and one media packet make two, where four are needed.
  EXPECT_FALSE(group.HasEnoughPackets());
  EXPECT_FALSE(group.Recover());
  // The group covers 10 to 13, so 14 is refused.
  EXPECT_FALSE(group.AddMediaPacket(14, g.media[0].data(), 4));

  AudioRSCodec code;
  AudioFecHeader slots[4];
  const uint8_t* data[4];
  Bytes zeros(2048, 0);
  // Four slots that all claim Id 1: enough by count, but not four different packets.
  for (int i = 0; i < 4; ++i) {
    slots[i] = h;
    slots[i].Id = 1;
    data[i] = zeros.data();
  }
  Bytes out(4 * 2048);
  EXPECT_EQ(code.Decode(h, slots, data, 4, out.data()), kRSErrDuplicateId);
  EXPECT_EQ(code.Decode(h, slots, data, 0, out.data()), kRSErrTooFewPackets);
  // N is 4 and M is 2, so valid Ids end at 5.
  slots[0].Id = 9;  // beyond N + M
  EXPECT_EQ(code.Decode(h, slots, data, 4, out.data()), kRSErrBadParameters);
  AudioFecHeader bad = h;
  bad.type = 2;
  EXPECT_EQ(code.Decode(bad, slots, data, 4, out.data()), kRSErrBadParameters);
  const uint8_t* none[1] = {nullptr};
  uint8_t* parity[1] = {out.data()};
  EXPECT_EQ(code.Encode(none, parity, 1, 1, 10), kRSErrEncodeArguments);
  // 11 media and 21 FEC packets lie just above the 10 and 20 that SetRatio clamps to. The arrays
  // here are shorter than these counts, so the codec has to refuse before it reads the pointers.
  EXPECT_EQ(code.Encode(data, parity, 11, 1, 10), kRSErrEncodeArguments);
  EXPECT_EQ(code.Encode(data, parity, 1, 21, 10), kRSErrEncodeArguments);
  EXPECT_EQ(code.Encode(data, parity, 1, 1, 2049), kRSErrEncodeArguments);
}

TEST(AudioFecDecodeGroupTest, ReceiverRefusals) {
  // Builds a packet by hand with 10 bytes of header, `len` zero bytes and the trailer, so that
  // fields can take values the encoder would not send.
  auto make = [](uint8_t type, uint16_t len, uint8_t id, uint8_t n, uint8_t m) {
    Bytes p(static_cast<size_t>(len) + 12, 0);
    p[0] = type;
    p[1] = 'R';
    p[2] = 'S';
    p[3] = static_cast<uint8_t>(len >> 8);
    p[4] = static_cast<uint8_t>(len);
    p[5] = id;
    p[6] = n;
    p[7] = m;
    p[10 + len] = 'C';
    p[11 + len] = 'D';
    return p;
  };
  struct Case {
    Bytes packet;
    const char* line;
  };
  Bytes no_sync = make(1, 8, 4, 4, 1);
  no_sync[1] = 'X';
  no_sync[2] = 'X';
  // Only one of the two sync bytes is wrong; this packet is expected to be accepted, unlike the
  // one with both wrong.
  Bytes half_sync = make(1, 8, 4, 4, 1);
  half_sync[1] = 'X';
  Bytes no_trailer = make(1, 8, 4, 4, 1);
  // With 8 bytes of parity the trailer sits at 18 and 19.
  no_trailer[18] = 0;
  no_trailer[19] = 0;
  Bytes short_packet = make(1, 8, 4, 4, 1);
  // The complete packet has 8 + 12 = 20 bytes; this cuts off the last.
  short_packet.resize(19);
  const std::vector<Case> cases = {
      {make(1, 8, 4, 4, 11), "[ERROR][FECDec] RS M: 11!\n"},
      {make(1, 8, 12, 10, 10), "[ERROR][FECDec] RS M: 10!\n"},
      {make(2, 8, 4, 4, 1), "[ERROR][FECDec] RS type: 2!\n"},
      {make(1, 0, 4, 4, 1), "[ERROR][FECDec] RS Len: 0!\n"},
      {make(1, 2036, 4, 4, 1), "[ERROR][FECDec] RS Len: 2036!\n"},
      {make(1, 8, 20, 4, 1), "[ERROR][FECDec] RS Id: 20!\n"},
      {make(1, 8, 4, 0, 1), "[ERROR][FECDec] RS N: 0!\n"},
      {make(1, 8, 4, 11, 1), "[ERROR][FECDec] RS N: 11!\n"},
      {no_sync, "[ERROR][CFECDec] Decode RS sync work fmt error.\n"},
      {no_trailer, "[ERROR][CFECDec] Decode CD sync work fmt error.\n"},
      {short_packet, "[ERROR][FECDec] RS packet too short: 19!\n"},
      {half_sync, ""},
  };
  for (const auto& c : cases) {
    AudioFecHeader h;
    // The header check prints its refusals to standard output, so they are captured there and not
    // through LogCapture.
    testing::internal::CaptureStdout();
    const bool ok = CheckRSHeader(c.packet.data(), static_cast<int32_t>(c.packet.size()), &h);
    const std::string out = testing::internal::GetCapturedStdout();
    // An entry without a message expects the packet to pass and nothing to be printed.
    EXPECT_EQ(ok, c.line[0] == '\0') << c.line;
    EXPECT_EQ(out, c.line);
  }
}

}  // namespace
}  // namespace zomirel::audio
