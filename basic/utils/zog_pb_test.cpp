/*
 * Exercises a protobuf wire-format encoder and decoder that share PbBuffer, a data pointer with a
 * size and a position. Encoding appends at the position and decoding consumes from it, so a
 * typical test writes into local storage, copies out the written prefix, and reopens that copy at
 * position 0 for reading. Results are compared with hand-written bytes, with values read back, and
 * in two tests with the text protoc prints, which needs protoc on the PATH. Refused calls matter
 * as much as successful ones: many tests also pin where the position stands and whether outputs
 * changed after a false return.
 */
#include "basic/utils/zog_pb.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zog_pb_test {

using Bytes = std::vector<uint8_t>;

// Copies just the bytes before the position, so the unused tail of the storage stays out of
// comparisons and later writes to the buffer don't alter the result.
Bytes Written(const PbBuffer& b) { return Bytes(b.data, b.data + b.position); }

// The buffer borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The non-const reference rejects temporaries and const case tables, which is why tests
// copy a case's input into a local first.
PbBuffer ReaderOver(Bytes& input) {
  return PbBuffer{input.data(), static_cast<uint32_t>(input.size()), 0};
}

// Decodes bytes with protoc, an implementation independent of ours; returns
// its text, or "protoc failed: ..." when it refuses the input.
std::string DecodeRaw(const Bytes& bytes) {
  std::string path = ::testing::TempDir() + "/pb_decode_raw_XXXXXX";
  // mkstemp overwrites the six X characters in place, so it needs the string's mutable storage;
  // afterwards path holds the real file name used by the command and by unlink.
  int fd = mkstemp(path.data());
  if (fd < 0) return "protoc failed: no temporary file";
  bool wrote = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string out;
  if (wrote) {
    // The quotes keep a temporary directory with spaces in one piece, and 2>&1 puts protoc's own
    // error text into the returned string, where a failed comparison will show it.
    std::string command = "protoc --decode_raw < '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
      // pclose waits for the shell and gives its wait status. A protoc that isn't installed makes
      // the shell exit with a non-zero code, so it ends up under the same failure prefix as
      // refused input.
      int status = pclose(pipe);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "protoc failed: " + out;
    } else {
      out = "protoc failed: popen";
    }
  }
  unlink(path.c_str());
  return out;
}

// Payload of a bytes field 1 that makes a nested message of `size` bytes
// (tag, one or two length bytes, payload); sizes 127 to 129 and 131 up.
std::string PayloadFor(uint32_t size) { return std::string(size - 2 < 128 ? size - 2 : size - 3, 'g'); }

// Builds a submessage whose content is exactly `size` bytes. For 127 the payload is 125 bytes, 1 +
// 1 + 125; for 200 it is 197, and 1 + 2 + 197 gives 200. The && chain stops at the first failure,
// so the submessage is not closed with a start that was never set.
bool WriteNestedOfSize(PbBuffer* b, uint32_t field, uint32_t size) {
  std::string payload = PayloadFor(size);
  uint32_t start = 0;
  return PbEncoder_BeginSubMessage(b, field, &start) &&
         PbEncoder_WriteBytesField(b, 1, payload.data(), static_cast<uint32_t>(payload.size())) &&
         PbEncoder_EndSubMessage(b, start);
}

TEST(PbWireTest, VarintEncodings) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {150, {0x96, 0x01}},
      {300, {0xAC, 0x02}},
      {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      // An int32 -1 widened by sign extension.
      {static_cast<uint64_t>(int64_t{-1}), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    // PbEncodeVarint is given no size to check against, so the array has to fit the longest
    // encoding, the ten bytes of UINT64_MAX.
    uint8_t scratch[kPbMaxVarintBytes];
    // Seven bits go into each byte, lowest group first, with the top bit set on all but the last.
    // For 300 the low group is 0x2C, stored as 0xAC, and the remaining 2 follows as 0x02.
    uint32_t n = PbEncodeVarint(scratch, c.value);
    EXPECT_EQ(Bytes(scratch, scratch + n), c.bytes) << c.value;

    uint8_t storage[16];
    PbBuffer out{storage, sizeof(storage), 0};
    ASSERT_TRUE(PbEncoder_WriteVarint(&out, c.value));
    Bytes input = Written(out);
    PbBuffer in = ReaderOver(input);
    uint64_t back = 0;
    ASSERT_TRUE(PbDecoder_ReadUInt64(&in, &back));
    EXPECT_EQ(back, c.value);
    // Equal position and size show that the reader took the final byte and stopped there.
    EXPECT_EQ(in.position, in.size);
  }
}

TEST(PbWireTest, FieldsDecodeWithProtoc) {
  uint8_t storage[512];
  PbBuffer b{storage, sizeof(storage), 0};
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 1, 150));
  EXPECT_EQ(Written(b), (Bytes{0x08, 0x96, 0x01}));
  int32_t negative = -2;
  // -2 becomes 2^64 - 2, which takes ten varint bytes. protoc has no schema here and so prints it
  // as the unsigned 18446744073709551614.
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 2, static_cast<uint64_t>(int64_t{negative})));
  EXPECT_EQ(b.position, 3u + 1u + 10u);
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 3, UINT64_MAX));
  ASSERT_TRUE(PbEncoder_WriteBytesField(&b, 4, "hello", 5));
  ASSERT_TRUE(PbEncoder_WriteBytesField(&b, 5, nullptr, 0));  // present and empty
  // 536870911 is 2^29 - 1: the tag is a 32-bit value whose low three bits hold the wire type,
  // which leaves 29 for the field number.
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 536870911, 7));  // largest field number
  uint32_t outer = 0, inner = 0;
  ASSERT_TRUE(PbEncoder_BeginSubMessage(&b, 6, &outer));
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 1, 1));
  ASSERT_TRUE(PbEncoder_BeginSubMessage(&b, 2, &inner));
  std::string text(140, 'g');  // pushes both lengths to two bytes
  // The inner content is 1 + 2 + 140 = 143 bytes and the outer one 2 + 1 + 2 + 143 = 148, so
  // neither length fits in one byte.
  ASSERT_TRUE(PbEncoder_WriteBytesField(&b, 3, text.data(), static_cast<uint32_t>(text.size())));
  // The inner message has to be closed first. Its length grows to two bytes and moves its content,
  // and the outer length must count that extra byte.
  ASSERT_TRUE(PbEncoder_EndSubMessage(&b, inner));
  ASSERT_TRUE(PbEncoder_EndSubMessage(&b, outer));
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 7, 0));

  const std::string expected = "1: 150\n"
                               "2: 18446744073709551614\n"
                               "3: 18446744073709551615\n"
                               "4: \"hello\"\n"
                               "5: \"\"\n"
                               "536870911: 7\n"
                               "6 {\n"
                               "  1: 1\n"
                               "  2 {\n"
                               "    3: \"" + text + "\"\n"
                               "  }\n"
                               "}\n"
                               "7: 0\n";
  EXPECT_EQ(DecodeRaw(Written(b)), expected);
}

TEST(PbWireTest, NegativeInt32ReadsBackThroughUInt32) {
  uint8_t storage[16];
  PbBuffer b{storage, sizeof(storage), 0};
  ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 1, static_cast<uint64_t>(int64_t{-1})));
  // One tag byte and ten varint bytes. A 32-bit read of such a value has to accept the full
  // ten-byte form and keep the low 32 bits, 0xFFFFFFFF, which is -1 again as an int32.
  EXPECT_EQ(b.position, 11u);
  Bytes input = Written(b);
  PbBuffer in = ReaderOver(input);
  uint32_t field = 0, type = 0, value = 0;
  bool end = false;
  ASSERT_TRUE(PbDecoder_ReadTag(&in, &field, &type, &end));
  EXPECT_EQ(field, 1u);
  EXPECT_EQ(type, kPbWireVarint);
  ASSERT_TRUE(PbDecoder_ReadUInt32(&in, &value));
  EXPECT_EQ(static_cast<int32_t>(value), -1);
}

TEST(PbWireTest, VarintWidthsAndMalformedVarints) {
  Bytes ten = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  PbBuffer in = ReaderOver(ten);
  bool flag = false;
  ASSERT_TRUE(PbDecoder_ReadBool(&in, &flag));
  EXPECT_TRUE(flag);

  Bytes two = {0x80, 0x02};  // 256: a bool keeps the low 8 bits
  in = ReaderOver(two);
  // Set to true beforehand so that the false checked below has to come from the read.
  flag = true;
  ASSERT_TRUE(PbDecoder_ReadBool(&in, &flag));
  EXPECT_FALSE(flag);

  Bytes small = {0x05};
  in = ReaderOver(small);
  uint16_t odd = 0;
  // The last argument is the width of the destination in bytes. Two is refused even though the
  // value 5 would fit, and by then the varint has been consumed.
  EXPECT_FALSE(PbDecoder_ReadVarint(&in, &odd, 2));
  EXPECT_EQ(in.position, 1u);  // read, then refused

  // Ten bytes with the continuation bit set, then a terminator. A 64-bit varint ends within ten
  // bytes, so reading stops there and the eleventh byte stays unread.
  Bytes eleven(10, 0x80);
  eleven.push_back(0x01);
  in = ReaderOver(eleven);
  uint64_t value = 0;
  EXPECT_FALSE(PbDecoder_ReadUInt64(&in, &value));
  EXPECT_EQ(in.position, 10u);
  in.position = 0;
  // The outputs start at values the call must replace: an overlong tag gives field 0 and end
  // false, which lets a decode loop tell malformed input from the end of the message.
  uint32_t field = 9, type = 9;
  bool end = true;
  EXPECT_FALSE(PbDecoder_ReadTag(&in, &field, &type, &end));
  EXPECT_FALSE(end);
  EXPECT_EQ(field, 0u);

  Bytes cut = {0x08, 0x96};  // ends inside the value's varint
  in = ReaderOver(cut);
  // Steps over the tag 0x08 so that the read begins at 0x96, whose continuation bit promises a
  // byte that isn't there.
  in.position = 1;
  EXPECT_FALSE(PbDecoder_ReadUInt64(&in, &value));
}

TEST(PbWireTest, TagEndOfMessage) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"zero tag", {0x00, 0x08, 0x01}},
      {"empty input", {}},
      {"input ends inside the tag", {0x80, 0x80}},
  };
  for (const Case& c : cases) {
    Bytes input = c.input;
    PbBuffer in = ReaderOver(input);
    uint32_t field = 0, type = 0;
    bool end = false;
    // A false return with end set means the message is over, and input cut inside a tag counts as
    // that too. The decode loop further down treats end as success.
    EXPECT_FALSE(PbDecoder_ReadTag(&in, &field, &type, &end)) << c.name;
    EXPECT_TRUE(end) << c.name;
  }
}

TEST(PbWireTest, SkipField) {
  struct Case {
    uint32_t wire_type;
    Bytes input;
    bool ok;
    // Expected position after the call, on failure as well. A cut varint is consumed up to the
    // end, a refused length-delimited field loses just its length byte, and a short fixed-width
    // field or an unsupported wire type leaves the position alone.
    uint32_t position;
  };
  const Case cases[] = {
      {0, {0x96, 0x01, 0xAA}, true, 2},
      {0, {0x96, 0x81}, false, 2},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9}, true, 8},
      {1, {1, 2, 3, 4, 5, 6, 7}, false, 0},
      {2, {0x03, 'a', 'b', 'c', 'd'}, true, 4},
      {2, {0x05, 'a', 'b'}, false, 1},
      {5, {1, 2, 3, 4}, true, 4},
      {5, {1, 2, 3}, false, 0},
      {3, {0x00, 0x00}, false, 0},
      {4, {0x00, 0x00}, false, 0},
      {6, {0x00}, false, 0},
      {7, {0x00}, false, 0},
  };
  for (const Case& c : cases) {
    Bytes input = c.input;
    PbBuffer in = ReaderOver(input);
    EXPECT_EQ(PbDecoder_SkipField(&in, c.wire_type), c.ok) << c.wire_type;
    EXPECT_EQ(in.position, c.position) << c.wire_type;
  }
}

// A decoder loop as message classes write it: known fields read, others
// skipped, which walks the whole input for every skippable wire type.
TEST(PbWireTest, DecodeLoopSkipsUnknownFields) {
  Bytes input = {0x08, 0x2A,                           // 1: 42 (known)
                 0x11, 1, 2, 3, 4, 5, 6, 7, 8,         // 2: fixed64
                 0x1A, 0x02, 'h', 'i',                 // 3: bytes
                 0x25, 1, 2, 3, 4,                     // 4: fixed32
                 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F,   // 5: varint
                 0x32, 0x03, 'a', 'b', 'c'};           // 6: bytes (known)
  PbBuffer in = ReaderOver(input);
  uint32_t one = 0;
  char six[8] = {};
  uint32_t six_length = 0;
  bool ok = false;
  for (;;) {
    uint32_t field = 0, type = 0;
    bool end = false;
    if (!PbDecoder_ReadTag(&in, &field, &type, &end)) {
      // ok turns true just here, when the tag reader reports the end. A malformed tag, or a field
      // that fails to read or skip, leaves the loop with ok still false.
      ok = end;
      break;
    }
    bool read = field == 1   ? PbDecoder_ReadUInt32(&in, &one)
                : field == 6 ? PbDecoder_ReadBytes(&in, six, sizeof(six), &six_length)
                             : PbDecoder_SkipField(&in, type);
    if (!read) break;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(one, 42u);
  EXPECT_EQ(std::string(six, six_length), "abc");
}

TEST(PbWireTest, FullBufferRefusesWholePieces) {
  uint8_t storage[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  PbBuffer b{storage, 4, 2};
  // Two of the four bytes are free. The refused varint must leave both the position and the filler
  // bytes alone, after which 300 fills the space exactly.
  EXPECT_FALSE(PbEncoder_WriteVarint(&b, 1u << 14));  // needs 3 bytes
  EXPECT_EQ(b.position, 2u);
  EXPECT_EQ(storage[2], 0xEE);
  EXPECT_TRUE(PbEncoder_WriteVarint(&b, 300));
  EXPECT_EQ(b.position, 4u);
  EXPECT_FALSE(PbEncoder_WriteVarint(&b, 0));
  EXPECT_FALSE(PbBuffer_WriteRaw(&b, "x", 1));
  EXPECT_TRUE(PbBuffer_WriteRaw(&b, "x", 0));

  // Room for the tag and the length but not the bytes: those two stay.
  uint8_t small[4];
  PbBuffer f{small, sizeof(small), 0};
  EXPECT_FALSE(PbEncoder_WriteBytesField(&f, 2, "abcd", 4));
  EXPECT_EQ(Written(f), (Bytes{0x12, 0x04}));

  // A tag that fits with a value that does not.
  PbBuffer g{small, 2, 0};
  // The tag takes one of the two bytes and 300 needs two more. A refused field can thus leave its
  // tag behind, so a caller that wants to carry on has to restore the position itself.
  EXPECT_FALSE(PbEncoder_WriteUInt64Field(&g, 1, 300));
  EXPECT_EQ(g.position, 1u);

  // A position already past the size never wraps into room.
  PbBuffer past{small, 2, 3};
  // In 32-bit unsigned arithmetic 2 - 3 is 4294967295, so computing the free space by plain
  // subtraction would make this full buffer look almost endless.
  EXPECT_FALSE(PbBuffer_WriteRaw(&past, "x", 1));
  EXPECT_FALSE(PbBuffer_ReadRaw(&past, nullptr, 1));
  uint32_t start = 0;
  EXPECT_FALSE(PbEncoder_BeginSubMessage(&past, 1, &start));
}

TEST(PbWireTest, ReadBytesRespectsDestinationAndInput) {
  Bytes input = {0x05, 'h', 'e', 'l', 'l', 'o'};
  PbBuffer in = ReaderOver(input);
  char dest[4] = {'-', '-', '-', '-'};
  uint32_t length = 99;
  EXPECT_FALSE(PbDecoder_ReadBytes(&in, dest, sizeof(dest), &length));
  EXPECT_EQ(in.position, 1u);  // the length was consumed
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(std::string(dest, 4), "----");

  // The refused read had already consumed the length byte, so a retry with a larger destination
  // must rewind first.
  in.position = 0;
  char wide[8];
  ASSERT_TRUE(PbDecoder_ReadBytes(&in, wide, sizeof(wide), &length));
  EXPECT_EQ(std::string(wide, length), "hello");

  Bytes truncated = {0x09, 'a', 'b'};
  in = ReaderOver(truncated);
  length = 99;
  EXPECT_FALSE(PbDecoder_ReadBytes(&in, wide, sizeof(wide), &length));
  EXPECT_EQ(length, 99u);
}

TEST(PbWireTest, SubMessageIsAViewWithinTheInput) {
  Bytes input = {0x03, 0x08, 0x07, 0xFF, 0x10};
  PbBuffer in = ReaderOver(input);
  PbBuffer sub{};
  ASSERT_TRUE(PbDecoder_ReadSubMessage(&in, &sub));
  // The submessage points into the input and copies nothing, so the input has to stay alive while
  // it is read. The parent moves past the whole message at once.
  EXPECT_EQ(sub.data, input.data() + 1);
  EXPECT_EQ(sub.size, 3u);
  EXPECT_EQ(sub.position, 0u);
  EXPECT_EQ(in.position, 4u);

  // Lengths beyond the input, the largest 32-bit one included, never wrap.
  for (Bytes bad : {Bytes{0x05, 0x01}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01},
                    Bytes{0xFB, 0xFF, 0xFF, 0xFF, 0x0F, 0x01}}) {
    // The large lengths are chosen for a 32-bit sum of position and length: 5 + 0xFFFFFFFF wraps
    // to 4 and 5 + 0xFFFFFFFB wraps to 0, both of which would pass as inside the six bytes.
    PbBuffer b = ReaderOver(bad);
    PbBuffer view{};
    EXPECT_FALSE(PbDecoder_ReadSubMessage(&b, &view));
    EXPECT_EQ(view.data, nullptr);
    b.position = 0;
    EXPECT_FALSE(PbDecoder_SkipLengthDelimited(&b));
  }
}

// A length prefix over 32 bits must not pass for its low 32 bits: 2^32 + 3
// read as 3 would take "abc" as the field and the next bytes as new fields.
TEST(PbWireTest, LengthsAreReadAtFullWidth) {
  const Bytes huge_length = {0x83, 0x80, 0x80, 0x80, 0x10};  // 2^32 + 3
  Bytes input = huge_length;
  for (char c : std::string("abc")) input.push_back(static_cast<uint8_t>(c));
  input.insert(input.end(), {0x08, 0x01});  // what would be read as field 1 next

  PbBuffer in = ReaderOver(input);
  EXPECT_FALSE(PbDecoder_SkipField(&in, kPbWireLengthDelimited));
  EXPECT_EQ(in.position, huge_length.size());

  in = ReaderOver(input);
  PbBuffer view{};
  EXPECT_FALSE(PbDecoder_ReadSubMessage(&in, &view));
  EXPECT_EQ(view.data, nullptr);

  in = ReaderOver(input);
  char dest[16];
  uint32_t length = 99;
  EXPECT_FALSE(PbDecoder_ReadBytes(&in, dest, sizeof(dest), &length));
  EXPECT_EQ(length, 99u);

  // A length that fits is still read as before, up to the last byte left.
  Bytes exact = {0x05, 'a', 'b', 'c', 'd', 'e'};
  in = ReaderOver(exact);
  ASSERT_TRUE(PbDecoder_ReadSubMessage(&in, &view));
  EXPECT_EQ(view.size, 5u);
  EXPECT_EQ(in.position, exact.size());
}

TEST(PbWireTest, EmbeddedMessageLengthBytes) {
  struct Case {
    uint32_t content;
    Bytes length_bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}},
      {16384, {0x80, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    // The 16 spare bytes cover the tag and the longest length prefix used here, three bytes for
    // 16384.
    std::vector<uint8_t> storage(c.content + 16);
    PbBuffer b{storage.data(), static_cast<uint32_t>(storage.size()), 0};
    uint32_t start = 0;
    ASSERT_TRUE(PbEncoder_BeginSubMessage(&b, 3, &start));
    for (uint32_t i = 0; i < c.content; ++i) {
      // A counting pattern exposes content that was moved by the wrong distance when the length
      // prefix grew; a constant filler would look the same after such a mistake.
      uint8_t byte = static_cast<uint8_t>(i);
      ASSERT_TRUE(PbBuffer_WriteRaw(&b, &byte, 1));
    }
    ASSERT_TRUE(PbEncoder_EndSubMessage(&b, start)) << c.content;

    Bytes expected = {0x1A};
    expected.insert(expected.end(), c.length_bytes.begin(), c.length_bytes.end());
    for (uint32_t i = 0; i < c.content; ++i) expected.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(Written(b), expected) << c.content;
  }
}

TEST(PbWireTest, NestedMessagesDecodeAtBothLengthBoundaries) {
  for (uint32_t size : {127u, 128u, 200u}) {
    uint8_t storage[512];
    PbBuffer b{storage, sizeof(storage), 0};
    ASSERT_TRUE(WriteNestedOfSize(&b, 2, size));
    ASSERT_TRUE(PbEncoder_WriteUInt64Field(&b, 3, 9));
    // Tag, length prefix, content, then two bytes for field 3. For 200 that is 1 + 2 + 200 + 2 =
    // 205.
    EXPECT_EQ(b.position, 1 + (size < 128 ? 1u : 2u) + size + 2) << size;

    Bytes input = Written(b);
    PbBuffer in = ReaderOver(input);
    uint32_t field = 0, type = 0;
    bool end = false;
    ASSERT_TRUE(PbDecoder_ReadTag(&in, &field, &type, &end));
    PbBuffer sub{};
    ASSERT_TRUE(PbDecoder_ReadSubMessage(&in, &sub));
    EXPECT_EQ(sub.size, size);
    ASSERT_TRUE(PbDecoder_ReadTag(&sub, &field, &type, &end));
    EXPECT_EQ(field, 1u);
    EXPECT_TRUE(PbDecoder_SkipField(&sub, type));
    EXPECT_EQ(sub.position, sub.size);
    uint64_t nine = 0;
    // Reading the submessage already moved the parent past it, so the next tag here is field 3
    // however much of the view was consumed.
    ASSERT_TRUE(PbDecoder_ReadTag(&in, &field, &type, &end));
    ASSERT_TRUE(PbDecoder_ReadUInt64(&in, &nine));
    EXPECT_EQ(nine, 9u);

    EXPECT_EQ(DecodeRaw(input), "2 {\n  1: \"" + PayloadFor(size) + "\"\n}\n3: 9\n") << size;
  }
}

TEST(PbWireTest, EmbeddedMessageWithoutRoomForItsLengthFails) {
  // 128 content bytes fill the buffer exactly; the second length byte has
  // nowhere to go.
  std::vector<uint8_t> storage(2 + 128);
  PbBuffer b{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  uint32_t start = 0;
  ASSERT_TRUE(PbEncoder_BeginSubMessage(&b, 1, &start));
  // A null source still advances the position by the given length. With one tag byte and one
  // reserved length byte that makes 130, the whole buffer; the content of those bytes is not
  // checked.
  ASSERT_TRUE(PbBuffer_WriteRaw(&b, nullptr, 128));
  EXPECT_FALSE(PbEncoder_EndSubMessage(&b, start));
  EXPECT_EQ(b.position, storage.size());

  PbBuffer bogus{storage.data(), 8, 4};
  EXPECT_FALSE(PbEncoder_EndSubMessage(&bogus, 6));  // start past the position
  EXPECT_FALSE(PbEncoder_EndSubMessage(&bogus, 0));  // no placeholder before it
}

}  // namespace

namespace zog_pb_test {

// The same bytes and results whether a varint lies well inside the buffer or
// runs up against its end, where the checked way takes over.
TEST(PbWireTest, VarintsNearTheEndOfTheBufferActAsInside) {
  const std::vector<uint64_t> values = {0,          1,           127,         128,
                                        300,        16383,       16384,       0xFFFFFFFFull,
                                        1ull << 35, 1ull << 63,  UINT64_MAX,
                                        static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN))};
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    uint8_t expected[kPbMaxVarintBytes];
    const uint32_t length = PbEncodeVarint(expected, value);
    // Runs from no room at all to more than the ten bytes of the longest varint, so each value is
    // tried both close to the end and well inside.
    for (uint32_t room = 0; room <= 12; ++room) {
      SCOPED_TRACE(room);
      Bytes storage(4 + room, 0xEE);
      PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 4};
      const bool fits = room >= length;
      ASSERT_EQ(PbEncoder_WriteVarint(&out, value), fits);
      EXPECT_EQ(out.position, fits ? 4 + length : 4u);
      if (fits) {
        EXPECT_EQ(Bytes(storage.begin() + 4, storage.begin() + 4 + length),
                  Bytes(expected, expected + length));
      }
      // The filler after the varint, or the whole free part after a refusal, must survive, which
      // catches a writer that stores more bytes than it reports.
      for (size_t i = 4 + (fits ? length : 0); i < storage.size(); ++i) EXPECT_EQ(storage[i], 0xEE);

      // Reading the encoded bytes followed by `room` more bytes, or cut short.
      Bytes input(expected, expected + length);
      // 0x81 has its continuation bit set, so a reader that runs past the varint's last byte keeps
      // going and ends with a wrong value or position.
      input.resize(length + room, 0x81);
      PbBuffer in = ReaderOver(input);
      uint64_t back = 0;
      ASSERT_TRUE(PbDecoder_ReadUInt64(&in, &back));
      EXPECT_EQ(back, value);
      EXPECT_EQ(in.position, length);
      // Keeps at most length - 1 bytes, so the final byte is missing whatever the room. For 300,
      // two bytes long, a room of 12 leaves just 0xAC; a one-byte varint leaves empty input.
      Bytes cut(expected, expected + (room < length ? room : length - 1));
      PbBuffer short_in = ReaderOver(cut);
      EXPECT_FALSE(PbDecoder_ReadUInt64(&short_in, &back));
    }
  }
  // Eleven bytes that all go on: refused after ten, inside or at the end.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{20}}) {
    Bytes overlong(11 + extra, 0x80);
    PbBuffer in = ReaderOver(overlong);
    uint64_t v = 0;
    EXPECT_FALSE(PbDecoder_ReadUInt64(&in, &v));
    EXPECT_EQ(in.position, 10u);
  }
}

}  // namespace
