#include "basic/utils/ZoCLogBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBlockCodec.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogFileReader.h"

namespace zomirel {
namespace zo_c_log_buffer_test {

using test::LogFileEntry;
using test::LogFileReader;

std::string Out(const ZoCGrowBuffer& out) {
  return std::string(static_cast<const char*>(out.Ptr()), out.Length());
}

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

bool AllZero(const std::vector<uint8_t>& memory) {
  for (uint8_t b : memory) {
    if (b != 0) return false;
  }
  return true;
}

TEST(ZoCLogBufferTest, DeflateFlushGivesHeaderChunksAndEndMarkThatInflateToTheLines) {
  test::FakeClock clock;
  clock.SetUtcOffsetSeconds(0);  // start time 22:13 UTC
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), true);
  const std::vector<std::string> lines = {"[I][first line]\n", "[W][second line, second]\n",
                                          "[E][third line third line third line]\n"};
  for (const std::string& line : lines) ASSERT_TRUE(buffer.Write(line.data(), line.size()));
  clock.AdvanceMs(3600 * 1000);  // closes in the next hour

  ZoCGrowBuffer out;
  buffer.Flush(out);
  const std::string bytes = Out(out);
  ASSERT_GE(bytes.size(), 14u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x05);
  EXPECT_EQ(static_cast<uint8_t>(bytes.back()), 0x00);

  LogFileReader reader(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 1u);
  const LogFileEntry& block = reader.entries()[0];
  EXPECT_EQ(block.kind, LogFileEntry::kDeflateBlock);
  EXPECT_NE(block.sequence, 0);
  EXPECT_EQ(block.begin_hour, 22);
  EXPECT_EQ(block.end_hour, 23);
  EXPECT_EQ(block.length, bytes.size() - 14);
  // One chunk per line, each sync-flushed so the reader could stop after any.
  ASSERT_EQ(block.chunk_sizes.size(), lines.size());
  EXPECT_EQ(block.text, lines[0] + lines[1] + lines[2]);

  // The window is empty and zeroed; the next block gets the next number.
  EXPECT_EQ(buffer.Data().Length(), 0u);
  EXPECT_TRUE(AllZero(memory));
  ASSERT_TRUE(buffer.Write("again\n", 6));
  ZoCGrowBuffer second;
  buffer.Flush(second);
  LogFileReader next(Out(second));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next.entries()[0].sequence, ZoCLogBlockCodec::NextSequence(block.sequence));
  EXPECT_EQ(next.Text(), "again\n");
}

TEST(ZoCLogBufferTest, PlainFlushIsTheLinesAndOneEndByteWithoutHeader) {
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), false);
  ASSERT_TRUE(buffer.Write("one\n", 4));
  ASSERT_TRUE(buffer.Write("two\n", 4));
  ZoCGrowBuffer out;
  buffer.Flush(out);
  EXPECT_EQ(Out(out), std::string("one\ntwo\n\0", 9));

  // Nothing written: nothing handed out.
  ZoCGrowBuffer empty;
  buffer.Flush(empty);
  EXPECT_EQ(empty.Length(), 0u);
}

TEST(ZoCLogBufferTest, RefusesEmptyInputAndWindowsTooSmallForABlock) {
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), true);
  EXPECT_FALSE(buffer.Write(nullptr, 4));
  EXPECT_FALSE(buffer.Write("x", 0));

  uint8_t tiny[20] = {};
  ZoCLogBuffer small(tiny, sizeof(tiny), false);
  EXPECT_FALSE(small.Write("line\n", 5));
  ZoCGrowBuffer out;
  small.Flush(out);
  EXPECT_EQ(out.Length(), 0u);
}

TEST(ZoCLogBufferTest, TakesOverABlockAnEarlierRunLeftInTheWindow) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "deflate" : "plain");
    std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
    {
      // A crash: lines written, never flushed.
      ZoCLogBuffer crashed(memory.data(), memory.size(), compress);
      ASSERT_TRUE(crashed.Write("before the crash\n", 17));
      ASSERT_TRUE(crashed.Write("last words\n", 11));
    }
    // The next run opens with the other mode; the block keeps its own.
    ZoCLogBuffer buffer(memory.data(), memory.size(), !compress);
    EXPECT_EQ(buffer.IsCompress(), compress);
    ZoCGrowBuffer out;
    buffer.Flush(out);
    const std::string bytes = Out(out);
    if (compress) {
      LogFileReader reader(bytes);
      ASSERT_TRUE(reader.ok()) << reader.error();
      EXPECT_EQ(reader.Text(), "before the crash\nlast words\n");
    } else {
      EXPECT_EQ(bytes, std::string("before the crash\nlast words\n\0", 29));
    }
  }
}

TEST(ZoCLogBufferTest, RecoveryIgnoresGarbageAndClampsAnOversizedLength) {
  std::vector<uint8_t> garbage(4096, 0x41);
  ZoCLogBuffer nothing(garbage.data(), garbage.size(), false);
  EXPECT_EQ(nothing.Data().Length(), 0u);
  ZoCGrowBuffer none;
  nothing.Flush(none);
  EXPECT_EQ(none.Length(), 0u);

  for (uint8_t mark : {uint8_t{0x03}, uint8_t{0x05}}) {
    SCOPED_TRACE(static_cast<int>(mark));
    std::vector<uint8_t> memory(4096, 0x42);
    const uint8_t header[13] = {mark, 0, 0, 1, 1, 0x00, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    memcpy(memory.data(), header, sizeof(header));
    ZoCLogBuffer buffer(memory.data(), memory.size(), false);
    // Everything short of the margin, and the header says the same.
    const uint64_t kept = memory.size() - ZoCFixedBuffer::kMargin - 13;
    EXPECT_EQ(buffer.Data().Length(), 13 + kept);
    EXPECT_EQ(ZoCLogBlockCodec::Instance().ReadBlockLength(memory.data(), 13), kept);
    ZoCGrowBuffer out;
    buffer.Flush(out);
    const uint64_t expected = mark == 0x05 ? 13 + kept + 1 : kept + 1;
    ASSERT_EQ(out.Length(), expected);
    EXPECT_EQ(static_cast<const uint8_t*>(out.Ptr())[out.Length() - 1], 0x00);
  }
}

TEST(ZoCLogBufferTest, LongLinesStayOneConsistentStream) {
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), true);
  // Incompressible, so chunks grow past any small staging area.
  const std::string big = Random(100000, 7);
  ASSERT_TRUE(buffer.Write(big.data(), big.size()));
  const uint64_t after_big = buffer.Data().Length();

  // A line whose worst case no longer fits is refused whole, and the block
  // and the stream carry on as if it never came.
  const std::string too_big = Random(60000, 8);
  EXPECT_FALSE(buffer.Write(too_big.data(), too_big.size()));
  EXPECT_EQ(buffer.Data().Length(), after_big);
  EXPECT_EQ(ZoCLogBlockCodec::Instance().ReadBlockLength(memory.data(), memory.size()),
            after_big - 13);
  ASSERT_TRUE(buffer.Write("tail\n", 5));

  ZoCGrowBuffer out;
  buffer.Flush(out);
  LogFileReader reader(Out(out));
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 1u);
  bool over_staging = false;
  for (uint16_t n : reader.entries()[0].chunk_sizes) over_staging |= n > 4096;
  EXPECT_TRUE(over_staging);
  EXPECT_EQ(reader.Text(), big + "tail\n");
}

TEST(ZoCLogBufferTest, PlainLineThatDoesNotFitIsRefusedWholeAndTheLengthCountsWhatWasStored) {
  std::vector<uint8_t> memory(4096, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), false);
  const uint64_t room = memory.size() - ZoCFixedBuffer::kMargin - 13;
  EXPECT_FALSE(buffer.Write(std::string(room + 1, 'x').data(), room + 1));
  const std::string line = std::string(999, 'x') + "\n";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(buffer.Write(line.data(), line.size()));
  EXPECT_FALSE(buffer.Write(line.data(), line.size()));  // 67 bytes left: nothing stored
  const std::string last = std::string(room - 4000 - 1, 'y') + "\n";
  ASSERT_TRUE(buffer.Write(last.data(), last.size()));  // exactly the room left
  EXPECT_FALSE(buffer.Write("z\n", 2));
  EXPECT_EQ(ZoCLogBlockCodec::Instance().ReadBlockLength(memory.data(), memory.size()), room);
  ZoCGrowBuffer out;
  buffer.Flush(out);
  EXPECT_EQ(Out(out), line + line + line + line + last + std::string(1, '\0'));
}

TEST(ZoCLogBufferTest, BlocksAfterTheFirstClearOnlyWhatWasWrittenAndStartAFreshStream) {
  // Whatever an earlier run left past the block is cleared once; later
  // blocks of a reused stream inflate on their own, like the first.
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0xEE);
  ZoCLogBuffer buffer(memory.data(), memory.size(), true);
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    const std::string line = "[I][block " + std::to_string(block) + " line, said twice twice]\n";
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(buffer.Write(line.data(), line.size()));
    ZoCGrowBuffer out;
    buffer.Flush(out);
    EXPECT_TRUE(AllZero(memory));
    LogFileReader reader(Out(out));
    ASSERT_TRUE(reader.ok()) << reader.error();
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += line;
    EXPECT_EQ(reader.Text(), expected);
  }
}

std::vector<ZoCLogBuffer::Text> Texts(const std::vector<std::string>& lines) {
  std::vector<ZoCLogBuffer::Text> texts;
  for (const std::string& line : lines) texts.push_back({line.data(), line.size()});
  return texts;
}

TEST(ZoCLogBufferTest, ARunOfLinesIsOneChunkThatACrashLeavesReadable) {
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  std::vector<std::string> lines;
  std::string expected = "[I][alone first]\n";
  for (int i = 0; i < 300; ++i) {
    lines.push_back("[I][12:00:00." + std::to_string(i) + "][run line " + std::to_string(i) + "]\n");
  }
  const std::vector<ZoCLogBuffer::Text> texts = Texts(lines);
  {
    ZoCLogBuffer buffer(memory.data(), memory.size(), true);
    ASSERT_TRUE(buffer.Write(expected.data(), expected.size()));
    size_t done = 0;
    while (done < texts.size()) {
      const size_t n = buffer.WriteLines(texts.data() + done, texts.size() - done, UINT64_MAX);
      ASSERT_GT(n, 0u);
      done += n;
    }
    for (const std::string& line : lines) expected += line;
    ASSERT_TRUE(buffer.Write("[F][alone last]\n", 16));
    expected += "[F][alone last]\n";
    // Never flushed: the next run takes the block over as it is.
  }
  ZoCLogBuffer next(memory.data(), memory.size(), true);
  ZoCGrowBuffer out;
  next.Flush(out);
  LogFileReader reader(Out(out));
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 1u);
  EXPECT_EQ(reader.Text(), expected);
  // The single lines and the run: three chunks, not one per line.
  EXPECT_EQ(reader.entries()[0].chunk_sizes.size(), 3u);
}

TEST(ZoCLogBufferTest, ARunStopsAtTheLimitAtItsInputCapAndBeforeALineItCannotTake) {
  const std::string line = std::string(99, 'a') + "\n";
  const std::string huge = Random(ZoCLogBuffer::kBatchInput + 1, 3);
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "deflate" : "plain");
    std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
    ZoCLogBuffer buffer(memory.data(), memory.size(), compress);
    // The worst case of 10 lines (whatever deflate makes of them) must stay
    // under the limit, so a limit of 500 bytes past the header takes fewer.
    const std::vector<std::string> ten(10, line);
    const std::vector<ZoCLogBuffer::Text> texts = Texts(ten);
    const size_t limited = buffer.WriteLines(texts.data(), texts.size(), 13 + 500);
    EXPECT_GT(limited, 0u);
    EXPECT_LE(limited, 5u);
    if (compress) EXPECT_LT(limited, 5u);
    EXPECT_LE(buffer.Data().Length(), 13u + 500);
    // Nothing fits under a limit already reached, and the block is as it was.
    uint64_t held = buffer.Data().Length();
    EXPECT_EQ(buffer.WriteLines(texts.data(), texts.size(), held), 0u);
    EXPECT_EQ(buffer.Data().Length(), held);

    // No more than the input cap in one run.
    const std::vector<std::string> many(ZoCLogBuffer::kBatchInput / line.size() + 10, line);
    const std::vector<ZoCLogBuffer::Text> lots = Texts(many);
    const size_t capped = buffer.WriteLines(lots.data(), lots.size(), UINT64_MAX);
    if (compress) {
      EXPECT_EQ(capped, ZoCLogBuffer::kBatchInput / line.size());
    } else {
      EXPECT_EQ(capped, lots.size());
    }
    held = buffer.Data().Length();

    // A line longer than the cap is left to Write in deflate mode.
    const ZoCLogBuffer::Text big{huge.data(), huge.size()};
    if (compress) {
      EXPECT_EQ(buffer.WriteLines(&big, 1, UINT64_MAX), 0u);
      EXPECT_EQ(buffer.Data().Length(), held);
      EXPECT_TRUE(buffer.Write(huge.data(), huge.size()));
    }
    // An empty line ends a run.
    const ZoCLogBuffer::Text with_empty[] = {{line.data(), line.size()}, {line.data(), 0}};
    EXPECT_EQ(buffer.WriteLines(with_empty, 2, UINT64_MAX), 1u);

    ZoCGrowBuffer out;
    buffer.Flush(out);
    std::string text = Out(out);
    if (compress) {
      LogFileReader reader(text);
      ASSERT_TRUE(reader.ok()) << reader.error();
      text = reader.Text();
    } else {
      text.pop_back();
    }
    std::string expected;
    for (size_t i = 0; i < limited + capped + 1; ++i) expected += line;
    if (compress) expected.insert(line.size() * (limited + capped), huge);
    EXPECT_EQ(text, expected);
  }
}

TEST(ZoCLogBufferTest, TheFastLevelTakesEffectWithTheNextBlockAndReadsTheSame) {
  std::vector<uint8_t> memory(BUFFER_BLOCK_LENTH, 0);
  ZoCLogBuffer buffer(memory.data(), memory.size(), true);
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    lines.push_back("[I][2026-12-17 +0.0 22:51:43." + std::to_string(i % 1000) +
                    "][4242, 4243][][call.cpp, Run, 112][line " + std::to_string(i * 7919) +
                    " with some payload|uid:" + std::to_string(i % 13) + "]\n");
    text += lines.back();
  }
  const std::vector<ZoCLogBuffer::Text> texts = Texts(lines);
  // Writes one block of all the lines; what the reader makes of it.
  const auto block = [&](bool fast_midway) {
    size_t done = 0;
    while (done < texts.size()) {
      const size_t n = buffer.WriteLines(texts.data() + done, std::min<size_t>(50, texts.size() - done), UINT64_MAX);
      EXPECT_GT(n, 0u);
      if (n == 0) break;
      done += n;
      if (fast_midway && done == 200) buffer.SetFastDeflate(true);
    }
    ZoCGrowBuffer out;
    buffer.Flush(out);
    return Out(out);
  };

  const std::string best = block(true);
  // Asked for in the middle of a block, the fast level waits for the next.
  EXPECT_EQ(buffer.DeflateLevel(), 9);
  const std::string fast = block(false);
  EXPECT_EQ(buffer.DeflateLevel(), 1);
  buffer.SetFastDeflate(false);
  const std::string again = block(false);
  EXPECT_EQ(buffer.DeflateLevel(), 9);

  for (const std::string* bytes : {&best, &fast, &again}) {
    LogFileReader reader(*bytes);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader.Text(), text);
  }
  // The same text, deflated otherwise; and the best level back as before
  // (apart from the header's sequence number).
  EXPECT_NE(fast.substr(13), best.substr(13));
  EXPECT_EQ(again.substr(13), best.substr(13));
}

}  // namespace
}  // namespace zomirel
