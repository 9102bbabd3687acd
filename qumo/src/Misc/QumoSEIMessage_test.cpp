/*
 * Checks the SEI path from sender to receiver: the exact bytes of a unit, the escaping and its
 * reversal, the choice of frames by time and repeat count, and the refusals. Most tests queue a
 * message, let appendSEIBuffer put it in front of a frame made by FrameNow, and compare the bytes
 * or hand the frame to parseSEIBuffer. Time comes from a fake clock, so a frame can be stamped
 * before or after a message at will.
 */
#include "qumo/src/Misc/QumoSEIMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "basic/utils/zog_time_util.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_sei_message_test {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kError = 4;

Bytes ToBytes(const ZoCopyOnWriteBuffer& b) { return Bytes(b.cdata(), b.cdata() + b.size()); }

// The payload type is process-wide, so it is set back to the default both before and after each
// test; otherwise a test that changes it would affect the next one.
class QumoSEIMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zof_reset_time_state_for_testing();
    QumoSEIMessage::SetPayloadType(QumoSEIMessage::kDefaultPayloadType);
  }
  void TearDown() override {
    QumoSEIMessage::SetPayloadType(QumoSEIMessage::kDefaultPayloadType);
    zof_reset_time_state_for_testing();
  }

  // A frame stamped now, whose own bytes are one IDR slice.
  ZoSVideoFrame FrameNow(int64_t pts_offset = 0) {
    ZoSVideoFrame f;
    // The sum is made in signed 64 bits so that a negative offset can stamp a frame earlier than
    // now.
    f.pts = static_cast<uint32_t>(static_cast<int64_t>(generatePts_ms()) + pts_offset);
    f.streamType = 2;
    f.gopIndex = 4;
    // The slice also serves as the non-SEI unit at which the receiver stops.
    const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
    f.data = ZoCopyOnWriteBuffer(slice.data(), slice.size());
    return f;
  }

  // The NAL units a single message becomes.
  Bytes NalOf(const Bytes& payload) {
    QumoSEIMessage sei;
    EXPECT_EQ(sei.sendSEIMessage(payload.data(), static_cast<uint32_t>(payload.size()), 1), 0);
    // Stamped 1 ms after the message was queued, so the message is due; emptying the frame's own
    // data leaves just the unit in the result.
    ZoSVideoFrame f = FrameNow(1);
    f.data = ZoCopyOnWriteBuffer();
    EXPECT_EQ(sei.appendSEIBuffer(&f), 0);
    return ToBytes(f.data);
  }

  test::ScopedTestHome home_;
  test::FakeClock clock_;
};

TEST_F(QumoSEIMessageTest, SizeBytesCountWholeBlocksOf255) {
  struct Case {
    size_t length;
    Bytes size_bytes;
  };
  // 300 is 255 + 45, so FF 2D; 255 leaves a remainder of 0 that is still written; 2048 is 8 × 255
  // + 8, so eight FF and 08.
  for (const Case& c : {Case{300, {0xFF, 0x2D}}, Case{255, {0xFF, 0x00}}, Case{254, {0xFE}},
                        Case{1, {0x01}}, Case{2048, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0x08}}}) {
    const Bytes payload(c.length, 0x41);
    const Bytes nal = NalOf(payload);
    Bytes want;
    want.reserve(6 + c.size_bytes.size() + payload.size() + 1);
    // Four-byte start code, SEI NAL type 6, and the default payload type 243 as F3.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x06, 0xF3}) want.push_back(b);
    want.insert(want.end(), c.size_bytes.begin(), c.size_bytes.end());
    want.insert(want.end(), payload.begin(), payload.end());
    want.push_back(0x80);
    EXPECT_EQ(nal, want) << c.length;
  }
}

TEST_F(QumoSEIMessageTest, EmulationPreventionIsWrittenAndUndone) {
  // The first 3 is the size byte; the second is the escape put between the two zeros and the 1.
  EXPECT_EQ(NalOf({0, 0, 1}), (Bytes{0, 0, 0, 1, 6, 243, 3, 0, 0, 3, 1, 0x80}));
  // Six zeros need two escapes, one before the third and one before the fifth. A payload 3 after
  // two zeros is escaped as well, or the receiver would drop it as an escape. A 4 needs none, and
  // trailing zeros are kept off the next start code by the stop byte.
  const std::vector<Bytes> payloads = {
      {0, 0, 1},
      {0, 0, 0, 0, 0, 0},
      {0, 0, 3},
      {7, 0, 0, 2, 0, 0, 0, 0, 3, 0xFF, 0, 0},
      {0, 0, 4, 0, 0},
  };
  for (const Bytes& payload : payloads) {
    const Bytes nal = NalOf(payload);
    // No start code may appear inside the unit.
    for (size_t i = 6; i + 3 <= nal.size(); ++i) {
      EXPECT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) << "at " << i;
    }
    ZoSVideoFrame f = FrameNow();
    Bytes stream = nal;
    // A slice behind the unit makes the receiver find the unit's end by the next start code
    // instead of the end of the data.
    stream.insert(stream.end(), {0, 0, 0, 1, 0x65, 0x11});
    f.data = ZoCopyOnWriteBuffer(stream.data(), stream.size());
    QumoSEIMessage receiver;
    std::vector<ZoSVideoFrame> records;
    ASSERT_EQ(receiver.parseSEIBuffer(&f, &records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ToBytes(records[0].data), payload);
    EXPECT_EQ(records[0].frameType, QumoSEIMessage::kSEIFrameType);
    // The record starts as a copy of the frame, so the value set in FrameNow must survive.
    EXPECT_EQ(records[0].gopIndex, 4u);
  }
}

TEST_F(QumoSEIMessageTest, RepeatCountAndQueueTimeChooseTheFrames) {
  QumoSEIMessage sei;
  const Bytes payload = {'h', 'i'};
  clock_.AdvanceMs(10);
  ASSERT_EQ(sei.sendSEIMessage(payload.data(), 2, 3), 0);

  // A frame stamped before the message was queued carries nothing.
  ZoSVideoFrame early = FrameNow(-5);
  const Bytes early_bytes = ToBytes(early.data);
  // The early frame must not use up a repeat either: the loop below still expects three frames
  // with the message.
  ASSERT_EQ(sei.appendSEIBuffer(&early), 0);
  EXPECT_EQ(ToBytes(early.data), early_bytes);

  QumoSEIMessage receiver;
  for (int i = 0; i < 5; ++i) {
    clock_.AdvanceMs(33);
    ZoSVideoFrame f = FrameNow();
    const size_t own = f.data.size();
    ASSERT_EQ(sei.appendSEIBuffer(&f), 0);
    std::vector<ZoSVideoFrame> records;
    ASSERT_EQ(receiver.parseSEIBuffer(&f, &records), 0);
    if (i < 3) {
      ASSERT_EQ(records.size(), 1u) << i;
      EXPECT_EQ(ToBytes(records[0].data), payload);
      // 4 bytes of start code, 2 type bytes, 1 size byte, 2 of payload and the stop byte.
      EXPECT_EQ(f.data.size(), own + 10);
    } else {
      EXPECT_TRUE(records.empty()) << i;
      EXPECT_EQ(f.data.size(), own);
    }
  }
  // The third frame brings the count to 0, and the fourth frame's walk erases the entry.
  EXPECT_EQ(sei.QueuedCount(), 0u);  // the spent entry left on the next walk
}

TEST_F(QumoSEIMessageTest, MessagesGoInQueueOrderAndOtherTypesAreSkipped) {
  QumoSEIMessage sei;
  const Bytes a = {1, 2, 3};
  const Bytes b = {4, 5};
  ASSERT_EQ(sei.sendSEIMessage(a.data(), 3, 1), 0);
  // The type is written when the message is queued, so this unit keeps type 5 after the setting
  // goes back to 243.
  QumoSEIMessage::SetPayloadType(5);
  ASSERT_EQ(sei.sendSEIMessage(b.data(), 2, 1), 0);
  QumoSEIMessage::SetPayloadType(243);
  ASSERT_EQ(sei.sendSEIMessage(b.data(), 2, 1), 0);
  ZoSVideoFrame f = FrameNow(1);
  ASSERT_EQ(sei.appendSEIBuffer(&f), 0);

  QumoSEIMessage receiver;
  std::vector<ZoSVideoFrame> records;
  ASSERT_EQ(receiver.parseSEIBuffer(&f, &records), 0);
  // All three units are in the frame. The type 5 unit in the middle is stepped over and does not
  // end the walk, so the third is still found.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(ToBytes(records[0].data), a);
  EXPECT_EQ(ToBytes(records[1].data), b);
}

TEST_F(QumoSEIMessageTest, OnlyALeadingFourByteSEIUnitIsRead) {
  QumoSEIMessage receiver;
  const std::vector<Bytes> streams = {
      {0, 0, 1, 6, 243, 1, 9, 0x80, 0, 0, 0, 1, 0x65, 1},        // 3-byte start code
      {0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 6, 243, 1, 9, 0x80},  // slice first
      {1, 2, 3},                                                  // no start code
      {0, 0, 0, 1, 6},                                            // cut short
  };
  for (const Bytes& s : streams) {
    ZoSVideoFrame f;
    f.data = ZoCopyOnWriteBuffer(s.data(), s.size());
    std::vector<ZoSVideoFrame> records;
    // A frame without a readable SEI unit is no error: the result is 0 and no record is added.
    EXPECT_EQ(receiver.parseSEIBuffer(&f, &records), 0);
    EXPECT_TRUE(records.empty());
  }
}

TEST_F(QumoSEIMessageTest, RefusalsAreLogged) {
  test::LogCapture log;
  QumoSEIMessage sei;
  // One byte more than kMaxPayloadLength.
  const Bytes big(2049, 1);
  EXPECT_EQ(sei.sendSEIMessage(big.data(), 2049, 1), -1);
  EXPECT_TRUE(log.Has(kError, "SEI: sendSEIMessage para Error. msg size:2049, repeatcount:1"));
  // The length is valid here, so the repeat count alone causes the refusal.
  EXPECT_EQ(sei.sendSEIMessage(big.data(), 10, 0), -1);
  EXPECT_TRUE(log.Has(kError, "SEI: sendSEIMessage para Error. msg size:10, repeatcount:0"));
  EXPECT_EQ(sei.sendSEIMessage(big.data(), 0, 1), -1);
  EXPECT_EQ(sei.QueuedCount(), 0u);
  EXPECT_EQ(sei.appendSEIBuffer(nullptr), -1);
  EXPECT_TRUE(log.Has(kError, "QumoSEIMessageReciever: appendSEIBuffer Error, frame = null"));
  std::vector<ZoSVideoFrame> records;
  EXPECT_EQ(sei.parseSEIBuffer(nullptr, &records), -1);
  EXPECT_TRUE(log.Has(kError, "QumoSEIMessageReciever: parseSEIBuffer Error, frame = null"));
}

}  // namespace
}  // namespace zomirel
