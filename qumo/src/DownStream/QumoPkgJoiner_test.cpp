/*
 * Feeds the joiner with datagrams, nearly all of them cut by a real QumoPkgSplitter, and checks
 * the frames, rebuilt packet numbers, log lines and open groups that result. The fixture connects
 * the splitter to Wire, which stores the packets, and the joiner to Frames, which stores the
 * output. A test calls Split for one frame, then drops, repeats, reorders or alters packets before
 * they go through Feed or straight into ReceiveUdtPkg. Time moves only through the FakeClock,
 * which makes timeouts and rates exact. Tests that send the same packets repeatedly use a fresh
 * joiner for each run, because delivery records would swallow the second run.
 */
#include "qumo/src/DownStream/QumoPkgJoiner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "qumo/src/UpStream/QumoPkgSplitter.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_pkg_joiner_test {

using Datagram = std::vector<uint8_t>;

// One whole datagram, outer head included. Kind and number are kept beside the bytes so that a
// test can pick out raw or FEC packets without parsing.
struct Packet {
  uint32_t kind = 0;
  uint32_t number = 0;
  Datagram bytes;
};

class Wire : public QumoPkgSplitterListener {
 public:
  void OnSplitterPacket(uint32_t, uint32_t kind, uint32_t number, const uint8_t* bytes,
                        uint32_t size) override {
    packets.push_back({kind, number, Datagram(bytes, bytes + size)});
  }
  std::vector<Packet> packets;
};

// Stores what the joiner reports, in the order of the calls. Numbers from several recovery reports
// run together in one list, so tests compare it with all losses so far.
class Frames : public QumoPkgJoinerListener {
 public:
  void OnNetworkReceiveVideoFrame(const ZoSVideoFrame& frame) override { frames.push_back(frame); }
  void OnFecRecoveredPkgs(const std::vector<uint64_t>& seqs) override {
    recovered.insert(recovered.end(), seqs.begin(), seqs.end());
  }
  std::vector<ZoSVideoFrame> frames;
  std::vector<uint64_t> recovered;
};

// The same size and seed give the same bytes on every run and platform, since the standard fixes
// the output of mt19937. Tests rely on this when they build a frame a second time to compare with.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> Bytes(const ZoSVideoFrame& f) {
  return std::vector<uint8_t>(f.data.cdata(), f.data.cdata() + f.data.size());
}

class QumoPkgJoinerTest : public ::testing::Test {
 protected:
  // Raw and FEC packets count from separate, known starts, 5000 and 9000, so expected packet
  // numbers can be written into the tests. The default of 30 percent turns a 12000-byte frame into
  // 10 raw and 3 FEC packets.
  void SetUp() override {
    wire_ = std::make_shared<Wire>();
    splitter_.SetListener(wire_);
    splitter_.InitPackHelper(0x1122334455667788ULL, 4242, 77);
    splitter_.SetRawPkgNumber(5000);
    splitter_.SetFecPkgNumber(9000);
    SetFec(30);
    joiner_.SetListener(frames_);
  }
  void SetFec(int percent) { splitter_.SetFecParams(percent, percent, 1, 1, 400, 400); }

  // The seed is size plus frame index, so frames that differ in one of them normally differ in
  // content as well. With the default pts, the frame index is what keeps two frames of the same
  // GOP apart in the joiner.
  ZoSVideoFrame MakeFrame(size_t size, uint32_t gop_frame_index = 3, uint32_t pts = 123456) {
    ZoSVideoFrame f;
    const auto bytes = Pattern(size, static_cast<uint32_t>(size + gop_frame_index));
    f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
    f.streamType = 2;
    f.frameType = 1;
    f.frameKind = 1;
    f.gopIndex = 5;
    f.gopFrameIndex = gop_frame_index;
    // For index 0 this unsigned subtraction wraps, which is why the key frame test sets the field
    // to 0 itself.
    f.refFrameIndex = gop_frame_index - 1;
    f.rotation = 90;
    f.pts = pts;
    return f;
  }
  // Clears the wire first and returns a copy, so the result holds this frame's packets alone and
  // survives the next Split.
  std::vector<Packet> Split(const ZoSVideoFrame& frame) {
    wire_->packets.clear();
    splitter_.SplitVideoFrame(frame);
    return wire_->packets;
  }
  // Strips the outer head and passes the 6-byte control head and the rest separately, as the
  // joiner expects. The length check keeps the unsigned subtraction from wrapping. A failed ASSERT
  // leaves only this helper; the calling test runs on, marked as failed.
  void Feed(const Datagram& d, uint64_t arrival = 1) {
    UdtDatagramHead head;
    ASSERT_TRUE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &head));
    ASSERT_GE(head.body_length, 6u);
    joiner_.ReceiveUdtPkg(arrival, true, head.packet_number, head.body, head.body + 6,
                          head.body_length - 6);
  }
  void FeedAll(const std::vector<Packet>& packets) {
    for (const auto& p : packets) Feed(p.bytes);
  }

  // Declared first, so the clock is set up before the splitter and the joiner and outlives both.
  test::FakeClock clock_;
  QumoPkgSplitter splitter_;
  std::shared_ptr<Wire> wire_;
  // The joiner keeps only a weak pointer, so this member is what keeps the listener alive.
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
  QumoPkgJoiner joiner_;
};

TEST_F(QumoPkgJoinerTest, AnyArrivalOrderAndDuplicatesGiveTheSameFrame) {
  const ZoSVideoFrame sent = MakeFrame(12000);
  const auto packets = Split(sent);
  ASSERT_EQ(13u, packets.size());  // 10 raw + 3 FEC
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    frames_->frames.clear();
    // A new joiner for each round: the old one would remember the part as delivered and drop all
    // packets of the next round.
    QumoPkgJoiner joiner;
    joiner.SetListener(frames_);
    std::vector<Packet> order = packets;
    // Every packet at least once, some twice, in any order.
    for (int i = 0; i < 5; ++i) order.push_back(packets[rng() % packets.size()]);
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& p : order) {
      UdtDatagramHead head;
      ASSERT_TRUE(UdtPkgParser::ReadUdtHead(p.bytes.data(), p.bytes.size(), &head));
      joiner.ReceiveUdtPkg(100 + round, true, head.packet_number, head.body, head.body + 6,
                           head.body_length - 6);
    }
    // Ten distinct packets are enough, so the frame may come out before the rest arrive. Late
    // packets and copies must then neither deliver it again nor open a group.
    ASSERT_EQ(1u, frames_->frames.size());
    const ZoSVideoFrame& got = frames_->frames[0];
    EXPECT_EQ(Bytes(sent), Bytes(got));
    EXPECT_EQ(2u, got.streamType);
    EXPECT_EQ(1u, got.frameType);
    EXPECT_EQ(1u, got.frameKind);
    EXPECT_EQ(5u, got.gopIndex);
    EXPECT_EQ(3u, got.gopFrameIndex);
    EXPECT_EQ(2u, got.refFrameIndex);
    EXPECT_EQ(90u, got.rotation);
    EXPECT_EQ(123456u, got.pts);
    // MakeFrame never sets dts; the joined frame carries the pts there too.
    EXPECT_EQ(123456u, got.dts);
    // The number of the part's first raw packet, not of the packet that arrived first.
    EXPECT_EQ(5000u, got.firstPktSeq);
    EXPECT_EQ(100u + round, got.arrivalTimeMs);
    EXPECT_EQ(0u, joiner.OpenGroupCountForTesting());
  }
}

// A key frame is under way for its own group from its first packet until it
// is whole; a P frame's packets say nothing of it.
TEST_F(QumoPkgJoinerTest, AKeyFrameIsUnderWayFromItsFirstPacketUntilItIsWhole) {
  ZoSVideoFrame key = MakeFrame(12000, 0);
  key.frameType = ZoSVideoFrame::kIdrFrameType;
  key.refFrameIndex = 0;
  const auto key_packets = Split(key);
  const auto p_packets = Split(MakeFrame(6000, 1));
  // Opens a group of the same GOP that is not a key frame, so the next check fails if only the GOP
  // index is compared.
  Feed(p_packets[0].bytes);
  EXPECT_FALSE(joiner_.KeyFrameUnderWay(5));
  // The third packet, not the first: one packet from anywhere in the frame is enough to show its
  // type.
  Feed(key_packets[2].bytes);
  EXPECT_TRUE(joiner_.KeyFrameUnderWay(5));
  EXPECT_FALSE(joiner_.KeyFrameUnderWay(6));
  // Packet 2 goes in a second time here, which must do no harm. The P frame has just one packet
  // in, so the single frame delivered is the key frame.
  FeedAll(key_packets);
  ASSERT_EQ(1u, frames_->frames.size());
  EXPECT_TRUE(ZoSVideoFrame::IsKeyFrameType(frames_->frames[0].frameType));
  EXPECT_FALSE(joiner_.KeyFrameUnderWay(5));
}

// All 286 ways of losing 3 of the 13 packets of a 10 + 3 part.
TEST_F(QumoPkgJoinerTest, TenRawAndThreeFecSurviveAnyThreeLosses) {
  const ZoSVideoFrame sent = MakeFrame(12000);
  const auto packets = Split(sent);
  ASSERT_EQ(13u, packets.size());
  // Fed to the fixture's joiner without loss, just for the ratio: 3 * 100 / 10 = 30. The loss
  // patterns below use joiners and listeners of their own.
  EXPECT_EQ(30u, [&] {
    FeedAll(packets);
    return joiner_.GetFecRatio();
  }());
  int patterns = 0;
  for (int a = 0; a < 13; ++a) {
    for (int b = a + 1; b < 13; ++b) {
      for (int c = b + 1; c < 13; ++c) {
        SCOPED_TRACE(testing::Message() << a << " " << b << " " << c);
        QumoPkgJoiner joiner;
        auto frames = std::make_shared<Frames>();
        joiner.SetListener(frames);
        // Only raw packets are expected in the recovery report. If the three losses are all FEC
        // packets, this list stays empty and nothing may be reported.
        std::vector<uint64_t> lost_raw;
        for (int i = 0; i < 13; ++i) {
          if (i == a || i == b || i == c) {
            if (packets[i].kind == QumoPkgSplitterListener::kRaw) {
              lost_raw.push_back(packets[i].number);
            }
            continue;
          }
          UdtDatagramHead head;
          ASSERT_TRUE(UdtPkgParser::ReadUdtHead(packets[i].bytes.data(), packets[i].bytes.size(),
                                                &head));
          joiner.ReceiveUdtPkg(1, true, head.packet_number, head.body, head.body + 6,
                               head.body_length - 6);
        }
        // 13 - 3 leaves exactly 10 packets, as many as the part has raw ones, so the last packet
        // fed is the one that completes the part in every pattern.
        ASSERT_EQ(1u, frames->frames.size());
        EXPECT_EQ(Bytes(sent), Bytes(frames->frames[0]));
        EXPECT_EQ(lost_raw, frames->recovered);
        ++patterns;
      }
    }
  }
  EXPECT_EQ(286, patterns);
}

TEST_F(QumoPkgJoinerTest, OneFecPacketRebuildsOneLossButNotTwo) {
  SetFec(10);
  const ZoSVideoFrame sent = MakeFrame(12000);
  auto packets = Split(sent);
  ASSERT_EQ(11u, packets.size());  // 10 raw + 1 FEC
  {
    // The inner scope ends this capture before the second one starts, so the failure logged here
    // cannot show up in the later check.
    test::LogCapture log;
    for (size_t i = 0; i < packets.size(); ++i) {
      // Leaves 8 raw packets and 1 FEC packet, 9 in all, one fewer than the 10 needed.
      if (i != 3 && i != 7) Feed(packets[i].bytes);
    }
    EXPECT_FALSE(log.Contains("FEC Recover Failed"));  // too few packets to try
    Feed(packets[0].bytes);  // a redundant copy makes it try
    EXPECT_TRUE(frames_->frames.empty());
    EXPECT_TRUE(log.Has(kZoLogError, "FEC Recover Failed!!! nFecPkgCnt[1] nLostPkgCnt[2]"));
    EXPECT_EQ(1u, joiner_.OpenGroupCountForTesting());
    // The resent packet 3 lets the parity rebuild 7.
    Feed(packets[3].bytes);
    ASSERT_EQ(1u, frames_->frames.size());
    EXPECT_EQ(Bytes(sent), Bytes(frames_->frames[0]));
    // Packet 3 arrived in the end and is not listed; 7 is the only one that parity had to supply.
    EXPECT_EQ(std::vector<uint64_t>{packets[7].number}, frames_->recovered);
  }
  // Without the parity packet nothing can be rebuilt.
  const ZoSVideoFrame second = MakeFrame(12000, 4);
  packets = Split(second);
  test::LogCapture log;
  // Stops before the last packet, which is the FEC one. Nine raw packets remain, too few for an
  // attempt, so no failure is logged.
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    if (i != 2) Feed(packets[i].bytes);
  }
  EXPECT_EQ(1u, frames_->frames.size());
  EXPECT_FALSE(log.Contains("FEC Recover Failed"));
}

TEST_F(QumoPkgJoinerTest, CopiesDoNotMakeTooFewPacketsLookRebuilt) {
  const ZoSVideoFrame sent = MakeFrame(12000);
  const auto packets = Split(sent);
  ASSERT_EQ(13u, packets.size());  // 10 raw + 3 FEC
  // Four raw packets lost: nine distinct ones are one short of a rebuild.
  test::LogCapture log;
  for (size_t i = 0; i < packets.size(); ++i) {
    // Keeps packets 0, 1 and 6 to 12, that is 6 raw and 3 FEC packets. The two copies fed next
    // raise the number received to 11, but not the number of distinct ones.
    if (i < 2 || i > 5) Feed(packets[i].bytes);
  }
  Feed(packets[0].bytes);  // a copy makes it try
  Feed(packets[12].bytes);
  EXPECT_TRUE(frames_->frames.empty());
  // Nothing is reported rebuilt, so retransmission still asks for all four.
  EXPECT_TRUE(frames_->recovered.empty());
  EXPECT_EQ(1u, joiner_.OpenGroupCountForTesting());
  EXPECT_TRUE(log.Contains("FEC Recover Failed"));
  // One resent packet lets the parity rebuild the other three.
  Feed(packets[3].bytes);
  ASSERT_EQ(1u, frames_->frames.size());
  EXPECT_EQ(Bytes(sent), Bytes(frames_->frames[0]));
  EXPECT_EQ((std::vector<uint64_t>{packets[2].number, packets[4].number, packets[5].number}),
            frames_->recovered);
}

TEST_F(QumoPkgJoinerTest, PacketsAfterDeliveryAreDroppedForFiveSeconds) {
  const auto packets = Split(MakeFrame(3000));
  FeedAll(packets);
  ASSERT_EQ(1u, frames_->frames.size());
  Feed(packets[0].bytes);
  Feed(packets.back().bytes);
  // Zero open groups shows that the late packets were dropped before a group was opened for them.
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
  EXPECT_EQ(1u, frames_->frames.size());

  // An unfinished group and the delivery record go after 5000 ms.
  const auto other = Split(MakeFrame(3000, 4));
  Feed(other[0].bytes);
  // At exactly 5000 ms the comparison in ClearTimeoutGroups still keeps the entries; the extra
  // millisecond further down tips it.
  clock_.AdvanceMs(5000);
  joiner_.ClearTimeoutGroups();
  EXPECT_EQ(1u, joiner_.OpenGroupCountForTesting());
  clock_.AdvanceMs(1);
  joiner_.ClearTimeoutGroups();
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
  // With the delivery record gone the joiner takes the same packets for a new frame and delivers
  // it again.
  FeedAll(packets);
  EXPECT_EQ(2u, frames_->frames.size());
}

TEST_F(QumoPkgJoinerTest, AThreePartFrameIsDeliveredOnceInPartOrder) {
  const ZoSVideoFrame sent = MakeFrame(300000);
  const auto packets = Split(sent);
  std::vector<std::vector<Packet>> parts(3);
  for (const auto& p : packets) {
    UdtDatagramHead head;
    ASSERT_TRUE(UdtPkgParser::ReadUdtHead(p.bytes.data(), p.bytes.size(), &head));
    RtpPackHead rtp;
    ASSERT_EQ(UdtPkgParser::kOk,
              UdtPkgParser::ReadRtpPackHead(head.body + 6, head.body_length - 6, &rtp));
    ASSERT_EQ(3u, rtp.part_count);
    // Sorts the datagrams by the part they carry, FEC packets included, so that whole parts can be
    // fed out of order.
    parts[rtp.part_index].push_back(p);
  }
  // Part 2 first, then part 0 (its arrival time is the smallest), part 1 last.
  for (const auto& p : parts[2]) Feed(p.bytes, 300);
  for (const auto& p : parts[0]) Feed(p.bytes, 200);
  EXPECT_TRUE(frames_->frames.empty());
  // Parts 2 and 0 are whole but keep their groups, because their bytes are needed when part 1
  // completes the frame.
  EXPECT_EQ(2u, joiner_.OpenGroupCountForTesting());
  for (const auto& p : parts[1]) Feed(p.bytes, 400);
  ASSERT_EQ(1u, frames_->frames.size());
  EXPECT_EQ(Bytes(sent), Bytes(frames_->frames[0]));
  EXPECT_EQ(200u, frames_->frames[0].arrivalTimeMs);
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
  // The groups are gone by now, so only the record of part 0 keeps these packets from starting it
  // afresh.
  for (const auto& p : parts[0]) Feed(p.bytes);
  EXPECT_EQ(1u, frames_->frames.size());
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
}

// A split item whose part index is not below its part count is refused:
// whole, such a part would be placed past the end of its frame's parts.
TEST_F(QumoPkgJoinerTest, APartIndexPastThePartCountIsRefused) {
  const auto packets = Split(MakeFrame(300000));
  test::LogCapture log;
  for (const auto& p : packets) {
    UdtDatagramHead head;
    ASSERT_TRUE(UdtPkgParser::ReadUdtHead(p.bytes.data(), p.bytes.size(), &head));
    std::vector<uint8_t> body(head.body + 6, head.body + head.body_length);
    // The split item: its length 4, type 1, the part count 3 and the index.
    const uint8_t item[] = {0x04, 0x01, 0x03};
    // The search returns the first match. The item comes before the payload, so the same three
    // bytes in the random payload are not hit instead.
    auto at = std::search(body.begin(), body.end(), std::begin(item), std::end(item));
    ASSERT_NE(body.end(), at);
    // Only packets of part 0 are altered and fed; the others are skipped, so an open group could
    // come only from a refused packet.
    if (at[3] != 0) continue;
    at[3] = 3;
    joiner_.ReceiveUdtPkg(1, true, head.packet_number, head.body, body.data(),
                          static_cast<uint32_t>(body.size()));
  }
  EXPECT_TRUE(log.Has(kZoLogError, "UDT PKG: invalid split item, nPartIndex[3] nPartCnt[3]"));
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
  EXPECT_TRUE(frames_->frames.empty());
}

TEST_F(QumoPkgJoinerTest, FrameRateAndFecRatio) {
  EXPECT_EQ(15u, joiner_.GetFrameRate());
  EXPECT_EQ(15u, joiner_.GetFrameRate());  // no time has passed
  for (uint32_t i = 0; i < 3; ++i) FeedAll(Split(MakeFrame(3000, 3 + i)));
  clock_.AdvanceMs(500);
  // 3 frames * 1000 / 500 ms = 6. The call also resets the count, so the next second, with no
  // frames in it, gives 0.
  EXPECT_EQ(6u, joiner_.GetFrameRate());
  clock_.AdvanceMs(1000);
  EXPECT_EQ(0u, joiner_.GetFrameRate());
  SetFec(0);
  FeedAll(Split(MakeFrame(3000, 9)));
  EXPECT_EQ(0u, joiner_.GetFecRatio());
}

// Offsets of the fields of the first raw datagram of a whole frame.
size_t PayloadOffset(const Datagram& d) {
  UdtDatagramHead head;
  RtpPackHead rtp;
  // EXPECT, because a failing ASSERT returns without a value and so cannot be used in a function
  // that returns one.
  EXPECT_TRUE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &head));
  EXPECT_EQ(UdtPkgParser::kOk,
            UdtPkgParser::ReadRtpPackHead(head.body + 6, head.body_length - 6, &rtp));
  // The payload pointer points into `d` itself, so the difference of the two pointers is an offset
  // in the datagram.
  return static_cast<size_t>(rtp.payload - d.data());
}

// Writes the highest byte first: 1202 becomes 00 00 04 B2.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A frame whose bytes cannot be put together whole never reaches the
// listener: no frame is better than a frame with zeros in it.
TEST_F(QumoPkgJoinerTest, AFrameThatCannotBeCopiedWholeIsDropped) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t zero_fill;
    // The regular value is 12: the frame head takes 4 + 12 = 16 bytes, and 16 + 12000 + 4 of zero
    // fill make 10 * 1202. With 255 the head claims 259 bytes, so a first payload of 148 leaves
    // 148 - 259 = -111 and both payloads together leave 296 - 259 = 37, the numbers in the third
    // log text.
    uint8_t tlv_length;
    const char* log;
  };
  // 12000 bytes go as 10 payloads of 1202 bytes (zero fill 4); 280 bytes, with
  // 50 % parity and 100-byte payloads allowed, as 2 payloads of 148 bytes.
  const Case cases[] = {
      {"zero fill as large as the last share", 12000, 1202, 12,
       "invalid zeroFillNumber[1202]!!!!!!!!!!!"},
      {"negative zero fill", 12000, 0xFFFFFF00u, 12, "invalid frame buffer length!!!"},
      {"frame head longer than the first packet", 280, 0, 255,
       "invalid pkg len!!! offset[0] bufLen[-111] frameBufLen[37]"},
  };
  splitter_.SetFecParams(50, 50, 1, 1, 100, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    frames_->frames.clear();
    // The cases share one joiner, so each needs its own pts, or the record of an earlier case
    // would drop its packets. The sums give 1017, 1012 and 1255; the first two cases would
    // otherwise have the same key.
    auto packets = Split(MakeFrame(c.size, 3, 1000 + c.zero_fill % 7 + c.tlv_length));
    Datagram& first = packets[0].bytes;
    // The frame head opens the first payload, with its length byte at offset 3 and the 32-bit zero
    // fill at offset 6.
    const size_t at = PayloadOffset(first);
    first[at + 3] = c.tlv_length;
    Put32(&first[at + 6], c.zero_fill);
    // Only raw packets: parity would be rebuilt from the altered head.
    for (const auto& p : packets) {
      if (p.kind == QumoPkgSplitterListener::kRaw) Feed(p.bytes);
    }
    EXPECT_TRUE(frames_->frames.empty());
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
    // Further packets of the dropped part are not taken again.
    Feed(packets[1].bytes);
    EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());
  }
}

TEST_F(QumoPkgJoinerTest, ABadFirstPacketLeavesAFrameHeadOfZero) {
  // A one-packet frame whose payload is 3 bytes cannot hold a frame head.
  UdtPackHelper helper;
  helper.Init(1, 2, 3);
  // Start mark 1, outer head 30, control head 6, packet head 6, payload 3 and end mark 1 make 47
  // bytes. It is built by hand because the splitter would put a frame head in front of the data.
  Datagram d(1 + 30 + 6 + 6 + 3 + 1);
  uint8_t* p = UdtPackHelper::WriteStx(d.data());
  p = helper.WriteUdtHead(p, static_cast<uint16_t>(d.size()), UdtPackHelper::kTypeMedia, 77);
  p = UdtPackHelper::WriteContrlPkgHead(p, 5555, 2, 1);
  p = UdtPackHelper::WriteRtpPackHead(p, 0, 1, 0, 0, 1, 1);
  *p++ = 0xAA;
  *p++ = 0xBB;
  *p++ = 0xCC;
  UdtPackHelper::WriteEtx(p);
  test::LogCapture log;
  Feed(d);
  EXPECT_TRUE(log.Has(kZoLogError,
                      "ParseFrameHead Failed, the first udt pkg is invalid, nBufLen[3] !!!!!!"));
  // Unlike the cases in the test before, the frame is still delivered, with all three payload
  // bytes taken as its data.
  ASSERT_EQ(1u, frames_->frames.size());
  EXPECT_EQ((std::vector<uint8_t>{0xAA, 0xBB, 0xCC}), Bytes(frames_->frames[0]));
  EXPECT_EQ(77u, frames_->frames[0].firstPktSeq);
}

TEST_F(QumoPkgJoinerTest, BadPacketsAreLoggedAndChangeNoGroup) {
  const auto packets = Split(MakeFrame(12000));
  const Datagram& good = packets[1].bytes;
  UdtDatagramHead head;
  ASSERT_TRUE(UdtPkgParser::ReadUdtHead(good.data(), good.size(), &head));
  // These pointers look into packets[1], so `packets` has to stay alive and unchanged while they
  // are used.
  const uint8_t* control = head.body;
  const uint8_t* body = head.body + 6;
  const uint32_t length = head.body_length - 6;

  test::LogCapture log;
  joiner_.ReceiveUdtPkg(1, true, 1, control, nullptr, length);
  EXPECT_TRUE(log.Has(kZoLogError, "invalid params"));
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, 0);
  joiner_.ReceiveUdtPkg(1, true, 1, nullptr, body, length);
  EXPECT_TRUE(log.Has(kZoLogError, "invalid pContrlPkgHead"));
  // The lengths climb through the checks: 5 is shorter than the 6-byte packet head, 6 leaves
  // nothing after it, 8 cuts the item that follows, and 10 ends right behind that item.
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, 5);
  EXPECT_TRUE(log.Has(kZoLogError, "invalid pkg size, before parse RtpPackHead"));
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, 6);
  EXPECT_TRUE(log.Has(kZoLogError, "invalid pkg size, after parse RtpPackHead!!!"));
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, 8);  // the item runs past the end
  EXPECT_TRUE(log.Has(kZoLogError, "invalid pkg size, after parse PkgExtHead!!!"));
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, 10);  // nothing after the item
  EXPECT_EQ(2, log.Count(kZoLogError, "invalid pkg size, after parse PkgExtHead!!!"));

  // One byte changed in an otherwise good body, with the log line it must cause. Byte 0 is the
  // packet index: 13 with 10 raw packets means FEC index 13 - 10 = 3, one past the last of three.
  struct Edit {
    size_t at;  // offset in the body after the control head
    uint8_t value;
    const char* text;
  };
  const Edit edits[] = {
      {1, 201, "invalid udt pkg, nRawPkgCnt[201], nFecPkgCnt[3]!!!!!!!!"},
      {2, 129, "invalid udt pkg, nRawPkgCnt[10], nFecPkgCnt[129]!!!!!!!!"},
      {1, 0, "invalid udt pkg, nRawPkgCnt[0], nFecPkgCnt[3]!!!!!!!!"},
      {0, 13, "FEC PKG: invalid nPkgIndex[3] nPkgCnt[3]"},
  };
  for (const Edit& e : edits) {
    // A fresh copy for each edit, so that the changes do not add up and each refusal has a single
    // cause.
    std::vector<uint8_t> copy(body, body + length);
    copy[e.at] = e.value;
    joiner_.ReceiveUdtPkg(1, true, 1, control, copy.data(), length);
    EXPECT_TRUE(log.Has(kZoLogError, e.text)) << e.text;
  }
  EXPECT_EQ(0u, joiner_.OpenGroupCountForTesting());

  // Once a group exists, a packet of another length or other counts is
  // refused and the frame still comes out right.
  Feed(packets[0].bytes);
  ASSERT_EQ(1u, joiner_.OpenGroupCountForTesting());
  // One byte less leaves a payload of 1201, while the group was opened with 1202.
  joiner_.ReceiveUdtPkg(1, true, 1, control, body, length - 1);
  EXPECT_TRUE(log.Has(kZoLogError, "UDT PKG: invalid payload len, nPayloadLen[1201], "
                                   "m_nPayloadLen[1202]"));
  {
    std::vector<uint8_t> copy(body, body + length);
    // With these two bytes the packet passes the checks on its own head, since 11 is below 12.
    // Only the comparison with the group's 10 raw packets stops it.
    copy[1] = 12;  // says 12 raw packets: index 11 would be a raw slot the group lacks
    copy[0] = 11;
    joiner_.ReceiveUdtPkg(1, true, 1, control, copy.data(), length);
  }
  EXPECT_TRUE(log.Contains("UDT PKG: invalid pkg counts"));
  for (size_t i = 1; i < packets.size(); ++i) Feed(packets[i].bytes);
  ASSERT_EQ(1u, frames_->frames.size());
  EXPECT_EQ(Bytes(MakeFrame(12000)), Bytes(frames_->frames[0]));
  // All ten raw packets came in by themselves, so an empty list shows that the refused packets
  // took no slot and nothing had to be rebuilt.
  EXPECT_TRUE(frames_->recovered.empty());
}

// Per-frame loss of random and bursty patterns: a part is rebuilt exactly
// when it lost no more packets than it has parity packets.
TEST_F(QumoPkgJoinerTest, RecoveryRateMatchesWhatTheFecRatioPromises) {
  struct Case {
    const char* name;
    int fec_percent;
    double loss;
    bool bursty;
  };
  const Case cases[] = {
      {"no loss", 30, 0.0, false},     {"random 5%", 30, 0.05, false},
      {"random 20%", 30, 0.20, false}, {"random 40%", 50, 0.40, false},
      {"bursty 10%", 30, 0.10, true},  {"bursty 30%", 30, 0.30, true},
      {"single parity 10%", 10, 0.10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFec(c.fec_percent);
    // The pts and frame indexes repeat from case to case, so each case needs a joiner without
    // delivery records.
    QumoPkgJoiner joiner;
    auto frames = std::make_shared<Frames>();
    joiner.SetListener(frames);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Lives outside the frame loop, so a burst can run from the end of one frame into the next.
    bool in_burst = false;
    // Gilbert model: bursts of mean length 4 with the given mean loss.
    const double leave = 0.25;
    // Chosen so that enter / (enter + leave) equals the mean loss: for 0.10, 0.1 * 0.25 / 0.9 is
    // about 0.028, and 0.028 / 0.278 is about 0.1. The max keeps the divisor above zero.
    const double enter = c.loss * leave / std::max(1e-9, 1.0 - c.loss);
    int promised = 0;
    for (uint32_t n = 0; n < 200; ++n) {
      const ZoSVideoFrame sent = MakeFrame(2000 + (n * 997) % 20000, n % 200 + 1, 1000 + n);
      const auto packets = Split(sent);
      int fec = 0;
      int lost = 0;
      for (const auto& p : packets) {
        if (p.kind == QumoPkgSplitterListener::kFec) ++fec;
        bool drop;
        if (c.bursty) {
          // Inside a burst the chance to stay is 0.75, which gives the mean length 1 / 0.25 = 4.
          in_burst = in_burst ? uniform(rng) >= leave : uniform(rng) < enter;
          drop = in_burst;
        } else {
          drop = uniform(rng) < c.loss;
        }
        if (drop) {
          ++lost;
          continue;
        }
        UdtDatagramHead head;
        ASSERT_TRUE(UdtPkgParser::ReadUdtHead(p.bytes.data(), p.bytes.size(), &head));
        joiner.ReceiveUdtPkg(1, true, head.packet_number, head.body, head.body + 6,
                             head.body_length - 6);
      }
      // Losses of both kinds count alike, because as many distinct packets as there are raw ones
      // are enough, whichever they are.
      const bool expected = lost <= fec;
      promised += expected ? 1 : 0;
      // After a frame that was not rebuilt, the last entry still belongs to an earlier frame, so
      // its pts differs. The test for empty has to come first, as back() needs an element.
      const bool got = !frames->frames.empty() && frames->frames.back().pts == sent.pts;
      ASSERT_EQ(expected, got) << "frame " << n << " lost " << lost << " of " << packets.size();
      if (got) {
        EXPECT_EQ(Bytes(sent), Bytes(frames->frames.back()));
      }
    }
    // Equal totals show that no frame was delivered twice.
    EXPECT_EQ(promised, static_cast<int>(frames->frames.size()));
    if (c.loss == 0.0) {
      EXPECT_EQ(200, promised);
    }
  }
}

}  // namespace
}  // namespace zomirel
