/*
 * Runs frames of known bytes through a real splitter and takes the datagrams apart again with
 * UdtPkgParser, so sizes, numbering, parity and refusals are checked on the bytes that would go
 * out. The fixture's Collector copies each datagram as it is handed over, and the tests read the
 * copies in sending order. Frame makes the input, Parse opens one datagram, and Join puts the raw
 * payloads of one part together again for comparison with the input. Splitter and counters live
 * for one test, so a test that checks frames one at a time clears the collected datagrams in
 * between.
 */
#include "qumo/src/UpStream/QumoPkgSplitter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qumo/src/UDT/UdtPkgParser.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_pkg_splitter_test {

constexpr int32_t kError = 4;
// The eight bytes all differ, so a wrong byte order or a shifted field shows up in the expected
// head.
constexpr uint64_t kTinyId = 0x1122334455667788ULL;
constexpr uint32_t kRoomId = 4242;
constexpr uint32_t kLocationId = 77;

struct Sent {
  uint32_t frame_class = 0;
  uint32_t kind = 0;
  uint32_t packet_number = 0;
  // A copy of its own: the splitter builds the parts in one buffer, so a kept pointer would show a
  // later part's bytes.
  std::vector<uint8_t> bytes;
};

class Collector : public QumoPkgSplitterListener {
 public:
  void OnSplitterPacket(uint32_t frame_class, uint32_t kind, uint32_t packet_number,
                        const uint8_t* bytes, uint32_t size) override {
    sent.push_back({frame_class, kind, packet_number, std::vector<uint8_t>(bytes, bytes + size)});
  }
  std::vector<Sent> sent;
};

// One datagram taken apart with the reader the receiving side uses.
struct Parsed {
  UdtDatagramHead head;
  ContrlPkgHead control;
  RtpPackHead rtp;
};

// Reads the heads from the outside in. The control head takes 6 bytes, so the media head starts at
// body + 6. EXPECT is used because ASSERT needs a function returning void; after a failed read the
// test is marked failed and reading goes on. Body and payload are reached through pointers, so d
// has to outlive the result.
Parsed Parse(const std::vector<uint8_t>& d) {
  Parsed p;
  EXPECT_TRUE(UdtPkgParser::ReadUdtHead(d.data(), d.size(), &p.head));
  EXPECT_TRUE(UdtPkgParser::ReadContrlPkgHead(p.head.body, p.head.body_length, true, &p.control));
  EXPECT_EQ(UdtPkgParser::ReadRtpPackHead(p.head.body + 6, p.head.body_length - 6, &p.rtp),
            UdtPkgParser::kOk);
  return p;
}

// Gives the same bytes for the same n and seed, so a failure can be repeated. The unsigned
// arithmetic wraps at 2^32 by definition. Bits 16 to 23 are taken because the lowest bits of such
// a generator repeat after short periods.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// The content depends on n alone, so two frames of one length are equal. gopIndex 0x105 and
// refFrameIndex 0x203 do not fit a byte: the byte-exact test expects just their low bytes, 5 and
// 3. With the defaults the frame is of class 1, since type 1 is no key frame and index 3 is among
// the first 8.
ZoSVideoFrame Frame(size_t n, uint32_t frame_type = 1, uint64_t gop_frame_index = 3) {
  ZoSVideoFrame f;
  const auto bytes = Pattern(n, static_cast<uint32_t>(n));
  f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  f.streamType = 2;
  f.frameType = frame_type;
  f.frameKind = 1;
  f.gopIndex = 0x105;
  f.gopFrameIndex = gop_frame_index;
  f.refFrameIndex = 0x203;
  f.rotation = 90;
  f.pts = 123456;
  return f;
}

class QumoPkgSplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The splitter keeps a weak pointer, so the fixture has to hold the collector; resetting
    // collector_ is how a test takes the listener away.
    collector_ = std::make_shared<Collector>();
    splitter_.SetListener(collector_);
    splitter_.InitPackHelper(kTinyId, kRoomId, kLocationId);
  }
  // Treats key frames and others alike. The minimum of one parity packet does not apply at 0
  // percent, where no parity is sent.
  void SetFec(int percent) { splitter_.SetFecParams(percent, percent, 1, 1, 400, 400); }

  // The frame bytes the raw packets of one part carry, frame head and zero
  // fill taken off.
  static std::vector<uint8_t> Join(const std::vector<Sent>& part) {
    std::vector<uint8_t> all;
    // Payloads are appended as they come, so the list has to hold one part's raw packets, complete
    // and in index order. The frame head leads the first payload and the fill ends the last.
    for (const Sent& s : part) {
      const Parsed p = Parse(s.bytes);
      if (p.rtp.is_fec) continue;
      all.insert(all.end(), p.rtp.payload, p.rtp.payload + p.rtp.payload_length);
    }
    FrameHead head;
    EXPECT_TRUE(UdtPkgParser::ReadFrameHead(all.data(), all.size(), &head));
    // For a 2001-byte frame the joined payloads have 2018 bytes: 16 of head, 2001 of frame and 1
    // of fill.
    return std::vector<uint8_t>(all.begin() + head.frame_head_length,
                                all.end() - head.zero_fill_number);
  }

  QumoPkgSplitter splitter_;
  std::shared_ptr<Collector> collector_;
};

// The 1064 bytes are 63 of heads, 1000 of frame and 1 end byte. The last 16 of the 63 are the
// frame head, which travels as payload, so a datagram without the split item costs 48 bytes beside
// its payload.
TEST_F(QumoPkgSplitterTest, AThousandByteFrameWithoutFecIsOneDatagramOf1064Bytes) {
  ZoSVideoFrame frame = Frame(1000);
  splitter_.SetRawPkgNumber(0x01020304);
  splitter_.SetPacketSeq(0x0A0B0C0D);
  splitter_.SplitVideoFrame(frame);
  ASSERT_EQ(collector_->sent.size(), 1u);
  const Sent& s = collector_->sent[0];
  const std::vector<uint8_t>& d = s.bytes;
  ASSERT_EQ(d.size(), 1064u);
  EXPECT_EQ(s.kind, QumoPkgSplitterListener::kRaw);
  EXPECT_EQ(s.packet_number, 0x01020304u);
  EXPECT_EQ(s.frame_class, 1u);

  // Spelled out byte by byte, because a layout change made in the writer and the parser alike
  // would pass the tests that only parse.
  const std::vector<uint8_t> head = {
      0x07, 0x04, 0x28,                                // start, size 1064
      0x0A, 0x0B, 0x0C, 0x0D,                          // datagram sequence
      0x03, 0xF1,                                      // type 1009
      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // tiny id
      0x00, 0x00, 0x10, 0x92,                          // room id
      0x00, 0x00, 0x00, 0x4D,                          // location id
      0x01, 0x02, 0x03, 0x04,                          // packet number
      0x00, 0x00,                                      // extension length
      0x00, 0x01, 0xE2, 0x40, 0x02, 0x01,              // pts 123456, stream 2, frame type 1
      0x00, 0x01, 0x00, 0x0B, 0x03, 0x05,              // index 0, 1 raw, 0 FEC, code 11, 3, GOP 5
      0x04, 0x04, 0x01, 0x00,                          // Cauchy generator item
      0x03, 0x5A, 0x01, 0x0C,                          // ref 3, rotation 90, kind 1, TLV 12
      0x03, 0x04, 0x00, 0x00, 0x00, 0x00,              // zero fill 0
      0x10, 0x04, 0x01, 0x02, 0x03, 0x04,              // origin seq = packet number
  };
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + head.size()), head);
  EXPECT_TRUE(std::equal(frame.data.cdata(), frame.data.cdata() + 1000, d.begin() + head.size()));
  EXPECT_EQ(d.back(), 0x08);
  EXPECT_EQ(splitter_.GetRawPkgNumber(), 0x01020305u);
  EXPECT_EQ(splitter_.GetFecPkgNumber(), 0u);
  EXPECT_EQ(splitter_.GetPacketSeq(), 0x0A0B0C0Eu);
}

TEST_F(QumoPkgSplitterTest, PacketCountsAndSizesFollowTheFecPercentage) {
  struct Case {
    size_t length;
    int fec;
    size_t raw;
    size_t parity;
    size_t datagram;
  };
  // The datagram size is 48 + P, where P is (length + 16) / raw, rounded up. For 100000 bytes over
  // 80 packets that is 1250.2, so P = 1251 and the datagram has 1299 bytes; 30 percent of 80 gives
  // the 24 parity packets. For 128000 bytes over 103 packets P = 1243.
  const std::vector<Case> cases = {
      {1236, 0, 1, 0, 1300},    // the largest frame that fits one packet
      {2000, 0, 2, 0, 1056},    // P = 1008
      {2001, 0, 2, 0, 1057},    // P = 1009, one byte of zero fill
      {2000, 10, 5, 1, 452},    // shrunk to 400-byte payloads for the parity
      {100000, 30, 80, 24, 1299},
      {128000, 100, 103, 103, 1291},
      {0, 0, 1, 0, 64},         // only the frame head
  };
  for (const Case& c : cases) {
    collector_->sent.clear();
    SetFec(c.fec);
    ZoSVideoFrame frame = Frame(c.length);
    splitter_.SplitVideoFrame(frame);
    ASSERT_EQ(collector_->sent.size(), c.raw + c.parity) << c.length << "@" << c.fec;
    for (size_t i = 0; i < collector_->sent.size(); ++i) {
      const Sent& s = collector_->sent[i];
      EXPECT_EQ(s.bytes.size(), c.datagram) << c.length << "@" << c.fec << " #" << i;
      const Parsed p = Parse(s.bytes);
      EXPECT_EQ(p.rtp.raw_count, c.raw);
      EXPECT_EQ(p.rtp.fec_count, c.parity);
      // Raw packets leave first and the parity packets carry on their index, so the place in the
      // sending order is also the expected index.
      EXPECT_EQ(p.rtp.index, i);
      EXPECT_EQ(p.rtp.ext_code, 11);
      EXPECT_EQ(p.rtp.generator, FecCodec::kCauchy);
      EXPECT_EQ(p.head.packet_type, i < c.raw ? 1009 : 1011);
      EXPECT_EQ(s.kind, i < c.raw ? 1u : 2u);
    }
    EXPECT_EQ(Join(collector_->sent), std::vector<uint8_t>(frame.data.cdata(),
                                                           frame.data.cdata() + c.length))
        << c.length << "@" << c.fec;
  }
}

// Frame and head make 2017 bytes, an odd number for two packets. Two payloads of 1009 hold 2018,
// which leaves one byte to fill.
TEST_F(QumoPkgSplitterTest, ZeroFillIsCountedInTheFrameHeadAndTheFillIsZero) {
  splitter_.SplitVideoFrame(Frame(2001));
  ASSERT_EQ(collector_->sent.size(), 2u);
  const Parsed first = Parse(collector_->sent[0].bytes);
  FrameHead head;
  ASSERT_TRUE(UdtPkgParser::ReadFrameHead(first.rtp.payload, first.rtp.payload_length, &head));
  EXPECT_EQ(head.zero_fill_number, 1u);
  EXPECT_EQ(head.frame_head_length, 16u);
  const Parsed last = Parse(collector_->sent[1].bytes);
  EXPECT_EQ(last.rtp.payload[last.rtp.payload_length - 1], 0);
}

TEST_F(QumoPkgSplitterTest, SingleParityIsTheXorAndMultipleParityRebuildsLostPackets) {
  SetFec(10);
  splitter_.SplitVideoFrame(Frame(2000));
  ASSERT_EQ(collector_->sent.size(), 6u);
  // 2000 + 16 bytes over 5 packets are 403.2 each, so every payload has 404 bytes. The parity
  // covers whole payloads, frame head and fill included.
  std::vector<uint8_t> x(404, 0);
  for (int i = 0; i < 5; ++i) {
    const Parsed p = Parse(collector_->sent[i].bytes);
    ASSERT_EQ(p.rtp.payload_length, 404u);
    FecCodec::XorInto(x.data(), p.rtp.payload, 404);
  }
  const Parsed parity = Parse(collector_->sent[5].bytes);
  EXPECT_EQ(std::vector<uint8_t>(parity.rtp.payload, parity.rtp.payload + 404), x);

  // 80 + 24: drop 24 raw packets and rebuild them from the parity packets as
  // a receiver would, with the generator the packets name.
  collector_->sent.clear();
  SetFec(30);
  splitter_.SplitVideoFrame(Frame(100000));
  ASSERT_EQ(collector_->sent.size(), 104u);
  const uint32_t length = Parse(collector_->sent[0].bytes).rtp.payload_length;
  std::vector<std::vector<uint8_t>> data(80, std::vector<uint8_t>(length, 0));
  std::vector<std::vector<uint8_t>> parities(24);
  std::vector<uint32_t> arrived;
  std::vector<uint32_t> parity_indices;
  // The raw indices 1, 4, 7 and so on up to 70 are left out. These are 24 packets, as many as
  // there are parity packets and so the most that can be rebuilt. Their rows in data stay zero
  // until the codec fills them.
  for (const Sent& s : collector_->sent) {
    const Parsed p = Parse(s.bytes);
    std::vector<uint8_t> payload(p.rtp.payload, p.rtp.payload + p.rtp.payload_length);
    if (p.rtp.is_fec) {
      parities[p.rtp.fec_index] = payload;
      parity_indices.push_back(p.rtp.fec_index);
    } else if (p.rtp.index % 3 != 1 || p.rtp.index > 70) {
      data[p.rtp.index] = payload;
      arrived.push_back(p.rtp.index);
    }
  }
  // The reference comes from the datagrams and not from the frame, since the rebuilt payloads also
  // hold the frame head and the fill.
  const std::vector<std::vector<uint8_t>> sent_data = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 80; ++i) {
      const Parsed p = Parse(collector_->sent[i].bytes);
      out.emplace_back(p.rtp.payload, p.rtp.payload + p.rtp.payload_length);
    }
    return out;
  }();
  ASSERT_EQ(arrived.size(), 80u - 24u);
  FecCodec codec;
  // Encoder and decoder have to use the same generator, or the rebuilt rows would be wrong; hence
  // it is read from a packet.
  codec.SetMode(Parse(collector_->sent[0].bytes).rtp.generator);
  ASSERT_TRUE(codec.SetNM(80, 24));
  // Both pointer lists are ordered by packet index with the gaps left in; arrived and
  // parity_indices tell the codec which rows really hold received bytes.
  std::vector<uint8_t*> dp;
  for (auto& v : data) dp.push_back(v.data());
  std::vector<const uint8_t*> pp;
  for (auto& v : parities) pp.push_back(v.data());
  ASSERT_TRUE(codec.RecoveryFEC(static_cast<int>(arrived.size()), arrived.data(),
                                static_cast<int>(parity_indices.size()), parity_indices.data(),
                                length, dp.data(), pp.data()));
  EXPECT_EQ(data, sent_data);
}

TEST_F(QumoPkgSplitterTest, LargeFramesGoAsPartsWithTheSplitItem) {
  struct Case {
    size_t length;
    std::vector<size_t> parts;
  };
  // The part count is the length over 128000, rounded up, and the bytes are shared out evenly.
  // 128001 bytes therefore go as 64000 and 64001, with the odd byte in the last part, and not as
  // 128000 and 1.
  for (const Case& c : {Case{128001, {64000, 64001}}, Case{300000, {100000, 100000, 100000}}}) {
    collector_->sent.clear();
    ZoSVideoFrame frame = Frame(c.length);
    splitter_.SplitVideoFrame(frame);
    std::map<int, std::vector<Sent>> by_part;
    for (const Sent& s : collector_->sent) {
      const Parsed p = Parse(s.bytes);
      EXPECT_EQ(p.rtp.ext_code, 12);
      EXPECT_EQ(p.rtp.part_count, c.parts.size());
      EXPECT_EQ(p.control.timestamp, 123456u);
      // The split item adds 4 bytes to the usual 48.
      EXPECT_EQ(s.bytes.size(), 52u + p.rtp.payload_length);
      // The items follow 6 bytes of control head and 6 of media head. The split item has to come
      // before the generator item.
      const uint8_t* item = p.head.body + 12;
      EXPECT_EQ(std::vector<uint8_t>(item, item + 8),
                (std::vector<uint8_t>{4, 1, static_cast<uint8_t>(c.parts.size()), p.rtp.part_index,
                                      4, 4, 1, 0}));
      by_part[p.rtp.part_index].push_back(s);
    }
    ASSERT_EQ(by_part.size(), c.parts.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // Every part has a frame head and fill of its own, so each is stripped by itself before the
      // parts are put in a row.
      const std::vector<uint8_t> part = Join(by_part[static_cast<int>(i)]);
      EXPECT_EQ(part.size(), c.parts[i]);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, std::vector<uint8_t>(frame.data.cdata(), frame.data.cdata() + c.length));
  }
}

// A 5000-byte frame gives 5 raw packets and, at 50 percent, 3 parity packets, as 2.5 is rounded
// up. Two frames move the raw number from 100 to 110, the parity number from 7 to 13 and the
// sequence by all 16 datagrams to 1016.
TEST_F(QumoPkgSplitterTest, RawAndParityNumbersCountApartTheSequenceCoversBoth) {
  SetFec(50);
  splitter_.SetRawPkgNumber(100);
  splitter_.SetFecPkgNumber(7);
  splitter_.SetPacketSeq(1000);
  splitter_.SplitVideoFrame(Frame(5000));
  splitter_.SplitVideoFrame(Frame(5000));
  std::vector<uint32_t> raw;
  std::vector<uint32_t> parity;
  uint32_t sequence = 1000;
  for (const Sent& s : collector_->sent) {
    const Parsed p = Parse(s.bytes);
    EXPECT_EQ(p.head.sequence, sequence++);
    EXPECT_EQ(p.head.packet_number, s.packet_number);
    (p.rtp.is_fec ? parity : raw).push_back(s.packet_number);
    if (!p.rtp.is_fec && p.rtp.index == 0) {
      FrameHead head;
      ASSERT_TRUE(UdtPkgParser::ReadFrameHead(p.rtp.payload, p.rtp.payload_length, &head));
      // The frame head names the raw packet that carries it: 100 for the first frame, 105 for the
      // second.
      EXPECT_EQ(head.origin_seq, s.packet_number);
    }
  }
  ASSERT_EQ(raw.size(), 10u);
  ASSERT_EQ(parity.size(), 6u);
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], 100 + i);
  for (size_t i = 0; i < parity.size(); ++i) EXPECT_EQ(parity[i], 7 + i);
  EXPECT_EQ(splitter_.GetRawPkgNumber(), 110u);
  EXPECT_EQ(splitter_.GetFecPkgNumber(), 13u);
  EXPECT_EQ(splitter_.GetPacketSeq(), 1016u);
}

TEST_F(QumoPkgSplitterTest, FrameClassFollowsKeyFramesAndThePlaceInTheGop) {
  struct Case {
    uint32_t frame_type;
    uint64_t gop_frame_index;
    uint32_t frame_class;
  };
  // Types 0 and 8 are key frames wherever they stand, so 8 at place 20 is still class 0. For the
  // other types the border lies between the places 7 and 8.
  for (const Case& c : {Case{0, 0, 0}, Case{8, 20, 0}, Case{1, 3, 1}, Case{1, 7, 1},
                        Case{1, 8, 2}, Case{2, 12, 2}}) {
    collector_->sent.clear();
    splitter_.SplitVideoFrame(Frame(100, c.frame_type, c.gop_frame_index));
    ASSERT_EQ(collector_->sent.size(), 1u);
    EXPECT_EQ(collector_->sent[0].frame_class, c.frame_class) << c.frame_type << "/"
                                                              << c.gop_frame_index;
  }
}

TEST_F(QumoPkgSplitterTest, KeyFramesAndOtherFramesHaveTheirOwnParameters) {
  splitter_.SetFecParams(100, 0, 1, 1, 400, 400);
  splitter_.SplitVideoFrame(Frame(1000, 0));
  EXPECT_EQ(collector_->sent.size(), 2u);
  collector_->sent.clear();
  splitter_.SplitVideoFrame(Frame(1000, 1));
  EXPECT_EQ(collector_->sent.size(), 1u);
}

TEST_F(QumoPkgSplitterTest, RefusedPartsSendNothingAndLogTheReason) {
  test::LogCapture log;
  // More than 200 raw packets: numbering does not move.
  splitter_.SetFecParams(1, 1, 100, 100, 1, 1);
  // One percent yields the required 100 parity packets only with 10000 raw ones, and a minimum
  // payload of 1 byte lets the count grow that far.
  splitter_.SplitVideoFrame(Frame(100000));
  EXPECT_TRUE(collector_->sent.empty());
  EXPECT_TRUE(log.Has(kError, "SplitVideoFrame: seriours error, nRawPkgNum = 10000 MaxRawPkgNum = 200"));
  EXPECT_EQ(splitter_.GetRawPkgNumber(), 0u);
  EXPECT_EQ(splitter_.GetPacketSeq(), 0u);

  // A record larger than a datagram may be: nothing of the part leaves.
  splitter_.SetFecParams(10, 10, 1, 1, 2000, 2000);
  // 5000 + 16 bytes go into 3 packets of 1672 bytes, and the 48 bytes around each make 1720, above
  // the limit of 1300.
  splitter_.SplitVideoFrame(Frame(5000));
  EXPECT_TRUE(collector_->sent.empty());
  EXPECT_TRUE(log.Has(kError, "invalid nPkgSize: 1720 !!!!!!"));

  // No listener: nothing is sent, nothing breaks.
  SetFec(0);
  collector_.reset();
  splitter_.SplitVideoFrame(Frame(1000));
}

// The packet index is one byte: parity beyond index 255 could not be told
// from raw packets, so the parity count also stops there.
TEST_F(QumoPkgSplitterTest, MoreThan128ParityPacketsAreCutTo128AndToTheIndexByte) {
  test::LogCapture log;
  splitter_.SetFecParams(100, 100, 150, 150, 400, 400);
  // 60000 bytes at 400 each make 150 raw packets, with as many parity packets wanted. The first
  // limit cuts these to 128, the number in the log; 256 indices less 150 raw ones then leave 106.
  splitter_.SplitVideoFrame(Frame(60000));
  EXPECT_TRUE(log.Has(kError, "SplitVideoFrame: seriours warning, nFecPkgNum = 128 MaxFecPkgNum = 128"));
  ASSERT_EQ(collector_->sent.size(), 256u);
  const Parsed p = Parse(collector_->sent.back().bytes);
  EXPECT_EQ(p.rtp.raw_count, 150);
  EXPECT_EQ(p.rtp.fec_count, 106);
  EXPECT_EQ(p.rtp.index, 255);

  collector_->sent.clear();
  splitter_.SetFecParams(100, 100, 120, 120, 400, 400);
  // 120 raw and 120 parity packets stay under both limits, so nothing is cut.
  splitter_.SplitVideoFrame(Frame(48000));
  ASSERT_EQ(collector_->sent.size(), 240u);
  EXPECT_EQ(Parse(collector_->sent.back().bytes).rtp.fec_count, 120);
}

}  // namespace
}  // namespace zomirel
