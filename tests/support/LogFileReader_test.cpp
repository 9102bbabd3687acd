/*
 * Builds log bytes by hand and checks what LogFileReader makes of them. Header and DeflateChunks
 * lay out the bytes that ParseBlock expects; one test joins the three entry kinds into a single
 * input, and the other feeds in one broken input per case.
 */
#include "tests/support/LogFileReader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zomirel::test {
namespace log_file_reader_test {

// Numbers go in low byte first, and bytes 9 to 12 stay zero, as the parser demands. The hours are
// fixed at 4 and 5.
std::string Header(uint8_t mark, uint16_t sequence, uint32_t length) {
  std::string h(13, '\0');
  h[0] = static_cast<char>(mark);
  h[1] = static_cast<char>(sequence & 0xFF);
  h[2] = static_cast<char>(sequence >> 8);
  h[3] = 4;
  h[4] = 5;
  for (int i = 0; i < 4; ++i) h[5 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return h;
}

// Two lines deflated with zlib directly, one sync-flushed chunk each.
std::string DeflateChunks(const std::string& a, const std::string& b) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string payload;
  for (const std::string& line : {a, b}) {
    unsigned char out[256];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(line.data()));
    s.avail_in = static_cast<uInt>(line.size());
    s.next_out = out;
    s.avail_out = sizeof(out);
    // The sync flush ends each chunk on a byte boundary without finishing the stream, so the
    // second chunk still belongs to the first one's stream.
    EXPECT_EQ(deflate(&s, Z_SYNC_FLUSH), Z_OK);
    const size_t n = sizeof(out) - s.avail_out;
    payload += static_cast<char>(n & 0xFF);
    payload += static_cast<char>(n >> 8);
    payload.append(reinterpret_cast<char*>(out), n);
  }
  deflateEnd(&s);
  return payload;
}

TEST(LogFileReaderTest, ReadsBareTextPlainAndDeflateBlocks) {
  const std::string deflated = DeflateChunks("alpha\n", "beta\n");
  // The explicit length 6 keeps the zero byte that ends the bare text. The plain block then starts
  // at offset 6 and takes 20 bytes, and the deflate block starts at 26.
  const std::string bytes = std::string("bare\n\0", 6) + Header(0x03, 0, 6) + "plain\n" +
                            std::string(1, '\0') + Header(0x05, 9, deflated.size()) + deflated +
                            std::string(1, '\0');
  LogFileReader reader(bytes);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_EQ(reader.entries().size(), 3u);
  EXPECT_EQ(reader.entries()[0].kind, LogFileEntry::kBareText);
  EXPECT_EQ(reader.entries()[1].kind, LogFileEntry::kPlainBlock);
  EXPECT_EQ(reader.entries()[1].begin_hour, 4);
  EXPECT_EQ(reader.entries()[1].end_hour, 5);
  EXPECT_EQ(reader.entries()[2].kind, LogFileEntry::kDeflateBlock);
  EXPECT_EQ(reader.entries()[2].sequence, 9);
  EXPECT_EQ(reader.entries()[2].chunk_sizes.size(), 2u);
  EXPECT_EQ(reader.Text(), "bare\nplain\nalpha\nbeta\n");
}

TEST(LogFileReaderTest, ReportsMalformedInput) {
  const std::string deflated = DeflateChunks("alpha\n", "beta\n");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text without end mark", "dangling"},
      {"block past the end", Header(0x03, 0, 50) + "short"},
      {"wrong end mark", Header(0x03, 0, 2) + "ab" + "X"},
      {"chunk past the block",
       Header(0x05, 1, 3) + std::string("\x09\x00z", 3) + std::string(1, '\0')},
      {"truncated header", std::string("\x05\x01", 2)},
  };
  // In the chunk case the block's payload ends at 13 + 3 = 16, but the chunk claims 9 bytes after
  // its length, up to 13 + 2 + 9 = 24.
  for (const auto& c : cases) {
    EXPECT_FALSE(LogFileReader(c.bytes).ok()) << c.name;
  }
}

}  // namespace
}  // namespace zomirel::test
