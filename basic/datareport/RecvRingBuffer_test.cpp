/*
 * Compares what comes out of the ring with a generated stream, so that lost, repeated or reordered
 * bytes show as a mismatch. The cases cover overflow, wrapping past the end of the storage, and
 * reads larger than the buffered amount. Each starts from a fresh ring, since earlier traffic
 * would shift the expected counts.
 */
#include "basic/datareport/RecvRingBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace recv_ring_buffer_test {

// Bytes whose value tells their position in the stream written.
std::vector<uint8_t> Stream(size_t n, size_t first = 0) {
  std::vector<uint8_t> bytes(n);
  // Times 7 alone repeats every 256 bytes; the division by 251 adds a drift, so a shift by a whole
  // ring of 4096 also shows.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((first + i) * 7 + (first + i) / 251);
  return bytes;
}

std::vector<uint8_t> ReadAll(RecvRingBuffer& ring) {
  std::vector<uint8_t> out(ring.BufferedBytes());
  EXPECT_TRUE(ring.Read(out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

TEST(RecvRingBufferTest, OverflowKeepsNewestBytesDroppingOldestHalfAtATime) {
  struct Case {
    size_t written;
    uint32_t kept;
  };
  // 4095 fill the ring; each further overflow gives up 2047 of the oldest.
  const Case cases[] = {{4095, 4095}, {4096, 2049}, {5000, 2953}, {6142, 4095}, {6143, 2049}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    RecvRingBuffer ring;
    const std::vector<uint8_t> all = Stream(c.written);
    ring.Write(all.data(), all.size());
    // For 5000 written, 4095 fill the ring, 2047 go, and the last 905 join the 2048 left: 2953.
    ASSERT_EQ(c.kept, ring.BufferedBytes());
    EXPECT_EQ(std::vector<uint8_t>(all.end() - c.kept, all.end()), ReadAll(ring));
  }
}

TEST(RecvRingBufferTest, PiecesWrapAroundTheEndInOrder) {
  RecvRingBuffer ring;
  std::vector<uint8_t> expected;
  size_t position = 0;
  // Writes and reads of odd sizes move both positions across the end many times.
  for (int round = 0; round < 40; ++round) {
    // The 50 bytes left behind each round add up, yet the peak is 1950 + 1507 = 3457 in the last
    // round, below 4095, so nothing is discarded.
    const std::vector<uint8_t> piece = Stream(1000 + round * 13, position);
    position += piece.size();
    ring.Write(piece.data(), piece.size());
    expected.insert(expected.end(), piece.begin(), piece.end());
    std::vector<uint8_t> out(piece.size() - 50);
    ASSERT_TRUE(ring.Read(out.data(), static_cast<uint32_t>(out.size())));
    ASSERT_EQ(std::vector<uint8_t>(expected.begin(), expected.begin() + out.size()), out);
    expected.erase(expected.begin(), expected.begin() + out.size());
    ASSERT_EQ(expected.size(), ring.BufferedBytes());
  }
}

TEST(RecvRingBufferTest, ShortReadTakesNothing) {
  RecvRingBuffer ring;
  const uint8_t three[] = {1, 2, 3};
  ring.Write(three, sizeof(three));
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(ring.Read(out, 4));
  EXPECT_EQ(9, out[0]);
  EXPECT_EQ(3u, ring.BufferedBytes());
  // The count is checked before any copy, so the four-byte array is not overrun.
  EXPECT_FALSE(ring.Read(out, RecvRingBuffer::kSize));
  ASSERT_TRUE(ring.Read(out, 3));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), std::vector<uint8_t>(out, out + 3));
  EXPECT_EQ(0u, ring.BufferedBytes());
}

}  // namespace
}  // namespace zomirel
