/*
 * Walks a byte string from front to back and cuts it into log entries. The byte at the cursor
 * picks the way: 0x03 or 0x05 goes to ParseBlock, which checks the header, the lengths and the end
 * mark, and anything else is bare text up to the next zero byte. A deflate block's chunks are
 * gathered and handed to InflateChunks. The first fault sets error_ and ends the walk, so the
 * entries before it stay readable while the faulty one is dropped.
 */
#include "tests/support/LogFileReader.h"

#include <zlib.h>

#include "tests/support/TestHome.h"

namespace zomirel::test {

namespace {

// Mark (1), sequence (2), two hour bytes (2), payload length (4) and reserved bytes (4) add up to
// 13.
constexpr uint64_t kHeader = 13;

uint8_t At(const std::string& bytes, uint64_t i) { return static_cast<uint8_t>(bytes[i]); }

uint32_t Le32(const std::string& b, uint64_t i) {
  return static_cast<uint32_t>(At(b, i)) | static_cast<uint32_t>(At(b, i + 1)) << 8 |
         static_cast<uint32_t>(At(b, i + 2)) << 16 | static_cast<uint32_t>(At(b, i + 3)) << 24;
}

uint16_t Le16(const std::string& b, uint64_t i) {
  return static_cast<uint16_t>(At(b, i) | At(b, i + 1) << 8);
}

}  // namespace

LogFileReader::LogFileReader(const std::string& bytes) { Parse(bytes); }

LogFileReader LogFileReader::FromFile(const std::string& path) {
  return LogFileReader(ReadFile(path));
}

std::string LogFileReader::Text() const {
  std::string all;
  for (const LogFileEntry& e : entries_) all += e.text;
  return all;
}

bool LogFileReader::InflateChunks(const std::vector<std::string>& chunks, std::string* out) {
  // One z_stream serves all the chunks, since a later chunk may refer back to text inflated from
  // an earlier one.
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return false;
  bool ok = true;
  unsigned char buffer[4096];
  for (const std::string& chunk : chunks) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = static_cast<uInt>(chunk.size());
    // A full output buffer may leave more text pending inside zlib even when the input is used up,
    // so the loop also goes on while avail_out is 0.
    do {
      stream.next_out = buffer;
      stream.avail_out = sizeof(buffer);
      const int rc = inflate(&stream, Z_SYNC_FLUSH);
      // The writer never finishes its stream, so Z_BUF_ERROR only means
      // "nothing more to do with this input".
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        ok = false;
        break;
      }
      out->append(reinterpret_cast<char*>(buffer), sizeof(buffer) - stream.avail_out);
      if (rc == Z_BUF_ERROR) break;
    } while (stream.avail_in > 0 || stream.avail_out == 0);
    if (!ok) break;
  }
  inflateEnd(&stream);
  return ok;
}

bool LogFileReader::ParseBlock(const std::string& bytes, uint64_t offset, LogFileEntry* entry) {
  const uint64_t size = bytes.size();
  // The smallest block is 14 bytes: a header, no payload and the end mark.
  if (offset + kHeader + 1 > size) {
    error_ = "truncated header at " + std::to_string(offset);
    return false;
  }
  const uint8_t mark = At(bytes, offset);
  entry->kind = mark == 0x05 ? LogFileEntry::kDeflateBlock : LogFileEntry::kPlainBlock;
  entry->offset = offset;
  entry->sequence = Le16(bytes, offset + 1);
  entry->begin_hour = static_cast<int8_t>(At(bytes, offset + 3));
  entry->end_hour = static_cast<int8_t>(At(bytes, offset + 4));
  entry->length = Le32(bytes, offset + 5);
  if (Le32(bytes, offset + 9) != 0) {
    error_ = "reserved bytes not zero at " + std::to_string(offset);
    return false;
  }
  const uint64_t payload = offset + kHeader;
  // With offset 6 and length 6, the payload starts at 19 and the end mark sits at 25, so the input
  // needs at least 26 bytes. The sum is 64-bit, so a huge 32-bit length does not wrap round.
  const uint64_t end = payload + entry->length;
  if (end + 1 > size) {
    error_ = "block at " + std::to_string(offset) + " runs past the end";
    return false;
  }
  if (At(bytes, end) != 0x00) {
    error_ = "no end mark after block at " + std::to_string(offset);
    return false;
  }
  entry->size = kHeader + entry->length + 1;
  if (entry->kind == LogFileEntry::kPlainBlock) {
    entry->text = bytes.substr(payload, entry->length);
    return true;
  }
  std::vector<std::string> chunks;
  uint64_t p = payload;
  while (p < end) {
    if (p + 2 > end) {
      error_ = "torn chunk length in block at " + std::to_string(offset);
      return false;
    }
    const uint16_t n = Le16(bytes, p);
    // A chunk may end exactly at the block's end but not beyond; an empty one still moves p on by
    // its two length bytes.
    if (p + 2 + n > end) {
      error_ = "chunk past the block at " + std::to_string(offset);
      return false;
    }
    entry->chunk_sizes.push_back(n);
    chunks.push_back(bytes.substr(p + 2, n));
    p += 2 + n;
  }
  if (!InflateChunks(chunks, &entry->text)) {
    error_ = "inflate failed in block at " + std::to_string(offset);
    return false;
  }
  return true;
}

void LogFileReader::Parse(const std::string& bytes) {
  uint64_t p = 0;
  while (p < bytes.size()) {
    LogFileEntry entry;
    const uint8_t mark = At(bytes, p);
    if (mark == 0x03 || mark == 0x05) {
      if (!ParseBlock(bytes, p, &entry)) return;
    } else {
      const size_t zero = bytes.find('\0', p);
      if (zero == std::string::npos) {
        error_ = "text without end mark at " + std::to_string(p);
        return;
      }
      entry.kind = LogFileEntry::kBareText;
      entry.offset = p;
      // A lone zero byte gives an empty entry of size 1, so the walk still moves forward.
      entry.size = zero - p + 1;
      entry.text = bytes.substr(p, zero - p);
    }
    p += entry.size;
    entries_.push_back(std::move(entry));
  }
}

}  // namespace zomirel::test
