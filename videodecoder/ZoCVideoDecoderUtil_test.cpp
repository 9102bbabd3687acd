/*
 * Checks the NAL splitter against hand-made byte strings. Units runs a whole frame through
 * enumAllNal and turns the reported pointers into offsets, so results can be compared as plain
 * values. The other tests call the start code search, the first-unit lookup and the two kind
 * tables directly, with the edge cases listed as table rows.
 */
#include "videodecoder/ZoCVideoDecoderUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zomirel {
namespace zo_c_video_decoder_util_test {

using Bytes = std::vector<uint8_t>;

// One reported unit, with its offset counted from the start of the frame to the byte after the
// start code.
struct Unit {
  int64_t offset;
  int64_t length;
  int32_t kind;
  bool operator==(const Unit&) const = default;
};

// Lets gtest print a readable unit when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Unit& u) {
  return out << "{" << u.offset << "," << u.length << "," << u.kind << "}";
}

std::vector<Unit> Units(const Bytes& bytes, int32_t frame_type = 1, uint32_t codec = 0) {
  ZoSFrame frame;
  frame.frameType = frame_type;
  frame.codecId = codec;
  // Empty input leaves the default buffer in place, which is the case enumAllNal returns from at
  // once.
  if (!bytes.empty()) frame.frameData = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  const uint8_t* base = frame.frameData.cdata();
  std::vector<Unit> units;
  ZoCVideoDecoderUtil::enumAllNal(frame, [&](const uint8_t* payload, int64_t length, int32_t kind) {
    // Offsets hold only if the handler gets pointers into the frame's own buffer, so this also
    // checks that nothing is copied.
    units.push_back({payload - base, length, kind});
  });
  return units;
}

TEST(ZoCVideoDecoderUtilTest, SplitsAccessUnitsIntoKindsAndLengths) {
  struct Case {
    std::string name;
    Bytes bytes;
    int32_t frame_type;
    uint32_t codec;
    std::vector<Unit> want;
  };
  // In the first row the codes start at 0, 7 and 13, so payloads begin at 4, 11 and 16. The first
  // unit is 3 bytes long because the leading zero of the next four-byte code is not counted in it.
  const std::vector<Case> cases = {
      {"sps pps idr",
       {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84, 0x21},
       0, 0, {{4, 3, 3}, {11, 2, 4}, {16, 4, 0}}},
      {"zero before a four-byte code", {0, 0, 0, 0, 1, 0x09}, 0, 0, {{5, 1, 0}}},
      {"delimiter of a predicted frame", {0, 0, 0, 0, 1, 0x09, 0xF0}, 1, 0, {{5, 2, 1}}},
      {"three bytes", {0, 0, 1}, 1, 0, {}},
      {"no start code", {0x67, 0x42, 0, 0, 2, 0x65, 0, 0}, 1, 0, {}},
      {"empty unit between codes", {0, 0, 1, 0, 0, 1, 0x41, 0x9A}, 1, 0, {{6, 2, 1}}},
      {"start code at the end", {0x11, 0, 0, 1}, 1, 0, {}},
      {"garbage before the code", {0x55, 0x02, 0, 0, 0, 1, 0x41}, 1, 0, {{6, 1, 1}}},
      {"hevc vps sps pps and slices",
       {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01,
        0, 0, 1, 0x02, 0x01},
       0, 1, {{4, 2, 5}, {10, 2, 3}, {15, 2, 4}, {20, 2, 0}, {25, 2, 0}}},
      // The forbidden bit is ignored; type 1 (a trailing slice) takes the frame's type.
      {"hevc slice with the top bit", {0, 0, 1, 0x82, 0x01}, 1, 1, {{3, 2, 1}}},
      {"empty frame", {}, 1, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Units(c.bytes, c.frame_type, c.codec), c.want) << c.name;
}

TEST(ZoCVideoDecoderUtilTest, StartCodePointerAndLength) {
  struct Case {
    Bytes bytes;
    int64_t want_offset;  // -1: none
    uint64_t want_code;
  };
  // The third row expects offset 6, one past the last byte: getNalPtr accepts a code that ends the
  // data, while getFirstNalu refuses it. In the last row the scan steps 0, 2, 4, 6 and stops, as
  // fewer than three bytes remain.
  for (const Case& c : std::vector<Case>{{{0, 0, 1, 0x65}, 3, 3},
                                         {{0, 0, 0, 1, 0x65}, 4, 4},
                                         {{0, 0, 0, 0, 0, 1}, 6, 4},
                                         {{1, 0, 0, 1}, 4, 3},
                                         {{0, 0, 1}, -1, 0},
                                         {{0, 1, 0, 1, 0, 2, 0, 0}, -1, 0}}) {
    // Starting at 99 shows that a failed search really writes 0.
    uint64_t code = 99;
    const uint8_t* p =
        ZoCVideoDecoderUtil::getNalPtr(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), &code);
    EXPECT_EQ(p == nullptr ? -1 : p - c.bytes.data(), c.want_offset);
    EXPECT_EQ(code, c.want_code);
  }
  // The null check must come before any read, whatever length is claimed, and the length output
  // may be null too.
  EXPECT_EQ(ZoCVideoDecoderUtil::getNalPtr(nullptr, 10, nullptr), nullptr);
}

TEST(ZoCVideoDecoderUtilTest, FirstUnitAnswersOnlyWhatIsAskedFor) {
  const Bytes bytes = {0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68};
  // All three outputs are optional, and leaving them out must not change the returned pointer.
  const uint8_t* p = ZoCVideoDecoderUtil::getFirstNalu(bytes.data(), 10, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(p, bytes.data() + 4);
  int64_t length = 0, code = 0;
  int32_t kind = 99;
  p = ZoCVideoDecoderUtil::getFirstNalu(bytes.data(), 10, &length, &kind, &code, false);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(code, 4);
  // Three bytes are below the minimum of four, so the call returns before it writes any output.
  EXPECT_EQ(ZoCVideoDecoderUtil::getFirstNalu(bytes.data(), 3, &length, &kind, &code, false), nullptr);
}

TEST(ZoCVideoDecoderUtilTest, KindTables) {
  // The index is the H.264 type: 1 gives a slice, 5 an IDR, 7 an SPS and 8 a PPS.
  const std::vector<int32_t> h264 = {-1, 1, -1, -1, -1, 0, -1, 3, 4, -1, -1, -1};
  for (uint8_t t = 0; t < h264.size(); ++t) {
    EXPECT_EQ(ZoCVideoDecoderUtil::Convert264NalTypeValueToEnum(t), h264[t]) << int{t};
  }
  EXPECT_EQ(ZoCVideoDecoderUtil::Convert264NalTypeValueToEnum(31), -1);
  struct Hevc {
    uint8_t header;
    int32_t kind;
  };
  // 0xC0 and 0x41 differ from 0x40 only in the top and the lowest bit, so all three must read as
  // type 32. 0x26 is type 19, which has no kind of its own.
  for (const Hevc& c : std::vector<Hevc>{{0x40, 5}, {0x42, 3}, {0x44, 4}, {0xC0, 5}, {0x41, 5},
                                         {0x02, -1}, {0x26, -1}, {0x4E, -1}}) {
    EXPECT_EQ(ZoCVideoDecoderUtil::Convert265NalTypeValueToEnum(c.header), c.kind) << int{c.header};
  }
}

}  // namespace zo_c_video_decoder_util_test
}  // namespace zomirel
