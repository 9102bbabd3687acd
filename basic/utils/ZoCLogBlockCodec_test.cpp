/*
 * Checks the block codec against bytes laid out by hand, against its limits on size and marks, and
 * against log files with known hour ranges. Block and Plain build blocks without the codec, the
 * fixture writes them to a file in a test home, and Find runs the scanner and keeps positions and
 * error text in members. The tests share the process-wide codec, so its sequence counter carries
 * over from one test to the next; error_ likewise gathers text until a test resets it.
 */
#include "basic/utils/ZoCLogBlockCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "basic/utils/ZoCLogBuffer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_log_block_codec_test {

using Bytes = std::vector<uint8_t>;

int64_t UtcMs(int year, int month, int day, int hour, int minute) {
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
  // result does not depend on the machine's time zone.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

// A block written by hand, so the scanner is checked against the format
// rather than against the codec's own writer.
std::string Block(uint8_t mark, int begin_hour, int end_hour, const std::string& payload,
                  uint32_t length_field, uint8_t end = 0x00) {
  std::string b;
  b += static_cast<char>(mark);
  b += '\0';
  b += '\0';
  b += static_cast<char>(begin_hour);
  b += static_cast<char>(end_hour);
  // The length is a parameter of its own, stored least significant byte first, so a test can claim
  // a length the payload does not have.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((length_field >> (8 * i)) & 0xFF);
  b += std::string(4, '\0');
  b += payload;
  b += static_cast<char>(end);
  return b;
}

std::string Plain(int begin_hour, int end_hour, const std::string& text) {
  return Block(0x03, begin_hour, end_hour, text, static_cast<uint32_t>(text.size()));
}

// 07:30 UTC plus two hours gives the 9 in both hour bytes, and 13 + 5 + 1 makes 19. The output is
// zeroed because the encoder leaves bytes 9 to 12 as it finds them.
TEST(ZoCLogBlockCodecTest, EncodePlainBlockOfFiveBytesIsTheNineteenByteBlock) {
  test::FakeClock clock;
  clock.SetUtcMs(UtcMs(2021, 3, 29, 7, 30));
  clock.SetUtcOffsetSeconds(2 * 3600);  // local 09:30
  std::vector<uint8_t> out(16384, 0);
  size_t size = out.size();
  ASSERT_TRUE(ZoCLogBlockCodec::Instance().EncodePlainBlock("hello", 5, out.data(), &size));
  const Bytes expected = {0x03, 0x00, 0x00, 9,   9,   0x05, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 'h', 'e', 'l',  'l',  'o',  0x00};
  ASSERT_EQ(size, 19u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 19), expected);
}

// 20 - 13 - 1 leaves room for 6 of the 10 characters; 13 bytes are one short of an empty block.
TEST(ZoCLogBlockCodecTest, EncodePlainBlockCutsTheTextToTheOutput) {
  uint8_t out[20] = {};
  size_t size = sizeof(out);
  ASSERT_TRUE(ZoCLogBlockCodec::Instance().EncodePlainBlock("0123456789", 10, out, &size));
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(ZoCLogBlockCodec::Instance().ReadBlockLength(out, size), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 13, 6), "012345");
  EXPECT_EQ(out[19], 0x00);

  size = 13;
  EXPECT_FALSE(ZoCLogBlockCodec::Instance().EncodePlainBlock("x", 1, out, &size));
}

TEST(ZoCLogBlockCodecTest, WriteSingleBlockRefusesWhatCannotMakeABlock) {
  uint8_t out[64] = {};
  struct Case {
    const char* text;
    size_t length;
    uint8_t* output;
    size_t size;
    bool ok;
  } cases[] = {
      {nullptr, 3, out, sizeof(out), false},
      {"abc", 3, nullptr, sizeof(out), false},
      {"abc", 0, out, sizeof(out), false},
      {"abc", 3, out, 13, false},
      {"abc", 3, out, 14, true},  // room for the header and the end mark only
      {"abc", 3, out, sizeof(out), true},
  };
  for (const Case& c : cases) {
    size_t size = c.size;
    EXPECT_EQ(ZoCLogBuffer::WriteSingleBlock(c.text, c.length, c.output, &size), c.ok)
        << "length " << c.length << " size " << c.size;
  }
}

TEST(ZoCLogBlockCodecTest, DeflateSequenceSkipsZeroAndPlainBlocksCarryZero) {
  ZoCLogBlockCodec& codec = ZoCLogBlockCodec::Instance();
  uint8_t header[13];
  auto sequence = [&] { return static_cast<uint16_t>(header[1] | header[2] << 8); };

  codec.WriteBlockHeader(header, false);
  EXPECT_EQ(header[0], 0x03);
  EXPECT_EQ(sequence(), 0);

  codec.WriteBlockHeader(header, true);
  EXPECT_EQ(header[0], 0x05);
  // The counter starts wherever earlier tests left it, so the walk begins from the number just
  // taken. 70000 exceeds the 65535 possible numbers and bounds the loop if 65535 never comes.
  uint16_t previous = sequence();
  // Walk the process-wide counter round once.
  for (int i = 0; i < 70000 && previous != 65535; ++i) {
    codec.WriteBlockHeader(header, true);
    ASSERT_EQ(sequence(), ZoCLogBlockCodec::NextSequence(previous));
    previous = sequence();
  }
  ASSERT_EQ(previous, 65535);
  codec.WriteBlockHeader(header, true);
  EXPECT_EQ(sequence(), 1);
  EXPECT_EQ(ZoCLogBlockCodec::NextSequence(0), 1);
}

TEST(ZoCLogBlockCodecTest, HeaderReadersAcceptOnlyAWholeHeaderWithAStartMark) {
  ZoCLogBlockCodec& codec = ZoCLogBlockCodec::Instance();
  std::string good = Block(0x05, 23, -1 & 0xFF, "", 77);
  bool compressed = false;
  uint32_t length = 0;
  int begin = 0, end = 0;
  ASSERT_TRUE(codec.ReadBlockState(good.data(), 13, &compressed, &length));
  EXPECT_TRUE(compressed);
  EXPECT_EQ(length, 77u);
  ASSERT_TRUE(codec.__GetLogHour(good.data(), 13, &begin, &end));
  EXPECT_EQ(begin, 23);
  EXPECT_EQ(end, -1);  // hours are signed bytes

  // One byte short, or any other first byte, is no header.
  EXPECT_EQ(codec.ReadBlockLength(good.data(), 12), 0u);
  EXPECT_FALSE(codec.ReadBlockState(good.data(), 12, &compressed, &length));
  std::string bad = good;
  bad[0] = 0x04;
  EXPECT_EQ(codec.ReadBlockLength(bad.data(), bad.size()), 0u);
  EXPECT_FALSE(codec.__GetLogHour(bad.data(), bad.size(), &begin, &end));
  EXPECT_EQ(codec.ReadBlockLength(nullptr, 13), 0u);

  // AddBlockLength adds under a start mark and overwrites without one.
  codec.AddBlockLength(good.data(), 3);
  EXPECT_EQ(codec.ReadBlockLength(good.data(), 13), 80u);
  // The 0x04 in front is no start mark, so the 77 still in the field is replaced rather than
  // raised to 80. Putting 0x03 there touches only the first byte and lets the reader accept the
  // header.
  codec.AddBlockLength(bad.data(), 3);
  bad[0] = 0x03;
  EXPECT_EQ(codec.ReadBlockLength(bad.data(), 13), 3u);
}

TEST(ZoCLogBlockCodecTest, CopyChunkCopiesAtMostTheOutputSize) {
  char out[4] = {};
  size_t size = sizeof(out);
  ZoCLogBlockCodec::Instance().CopyChunk("abcdef", 6, out, &size);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");
  size = sizeof(out);
  ZoCLogBlockCodec::Instance().CopyChunk("xy", 2, out, &size);
  EXPECT_EQ(size, 2u);
}

class FindHourRangeTest : public test::TestWithHome {
 protected:
  std::string Write(const std::string& content) {
    const std::string path = home_.root() + "/range.vurk";
    EXPECT_TRUE(test::WriteFile(path, content));
    size_ = content.size();
    return path;
  }
  bool Find(const std::string& path, int begin, int end) {
    return ZoCLogBlockCodec::Instance().FindHourRange(path.c_str(), begin, end, &begin_pos_,
                                                      &end_pos_, &error_);
  }
  uint64_t size_ = 0;
  // Starting at 99 makes the 0 stored by a failed scan visible.
  uint64_t begin_pos_ = 99;
  uint64_t end_pos_ = 99;
  std::string error_;
};

TEST_F(FindHourRangeTest, SkipsGarbageAndFindsBlocksAtOddOffsets) {
  const std::string a = Plain(9, 10, "nine to ten\n");
  const std::string b = Plain(11, 11, "eleven\n");
  const std::string c = Plain(12, 13, "noon\n");
  // Garbage that looks like headers: a start mark with a length far past the
  // file, and a block whose end mark is wrong.
  const std::string huge = Block(0x05, 1, 2, "", 0xFFFFFFF0u).substr(0, 13);
  const std::string torn = Block(0x03, 10, 10, "xx", 2, 0x7F);
  // The pieces measure 3, 26, 13, 1, 16, 21 and 19 bytes, so the block of hour 11 ends at 80 and
  // the file at 99. The scanner steps through the garbage byte by byte and picks up the next block
  // wherever it starts.
  const std::string content = "xyz" + a + huge + "q" + torn + b + c;
  const uint64_t a_at = 3;
  const uint64_t b_end = a_at + a.size() + huge.size() + 1 + torn.size() + b.size();
  const std::string path = Write(content);

  // Hour 10 lies inside the 9 to 10 block, so the range starts there at 3. Hour 12 begins the last
  // block, so the range ends behind the one before it, and the garbage between the two is
  // included.
  ASSERT_TRUE(Find(path, 10, 12)) << error_;
  EXPECT_EQ(begin_pos_, a_at);
  EXPECT_EQ(end_pos_, b_end);

  // An end hour past the last block's end hour runs to the end of the file.
  ASSERT_TRUE(Find(path, 12, 14)) << error_;
  EXPECT_EQ(begin_pos_, b_end);
  EXPECT_EQ(end_pos_, size_);
  EXPECT_TRUE(error_.empty());
}

TEST_F(FindHourRangeTest, FailuresAreAppendedToTheErrorText) {
  const std::string path = Write("ab" + Plain(9, 10, "line\n"));

  // No block reaches hour 20, so both positions come out as 0. The text set beforehand shows that
  // the message is added and not assigned.
  error_ = "before;";
  EXPECT_FALSE(Find(path, 20, 22));
  EXPECT_EQ(error_,
            "before;ftell(file) + __GetHeaderLen() + sizeof(kMagicEnd)) > file_size error"
            "begintpos:0, endpos:0, filesize:" +
                std::to_string(size_) + ".");

  // No range to look for: the error text is left alone.
  error_.clear();
  EXPECT_FALSE(Find(path, 10, 10));
  EXPECT_FALSE(
      ZoCLogBlockCodec::Instance().FindHourRange(nullptr, 1, 2, &begin_pos_, &end_pos_, &error_));
  EXPECT_TRUE(error_.empty());

  EXPECT_FALSE(Find(home_.root() + "/missing.vurk", 1, 2));
  // rfind from 0 can match only at the start, which leaves the system's wording after the prefix
  // open.
  EXPECT_EQ(error_.rfind("open file fail:", 0), 0u) << error_;
}

}  // namespace
}  // namespace zomirel
