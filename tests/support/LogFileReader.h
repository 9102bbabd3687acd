// Reads log files back for tests: headed plain and deflate blocks, and the
// header-less text of plain flushes (ended by a 0x00 byte). Written apart
// from the engine's own block code so that tests check the bytes, not the
// engine against itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::test {

struct LogFileEntry {
  enum Kind { kPlainBlock, kDeflateBlock, kBareText };
  Kind kind = kBareText;
  uint64_t offset = 0;    // where the entry starts in the file
  uint64_t size = 0;      // bytes it takes, end mark included
  uint16_t sequence = 0;  // headed blocks only
  int begin_hour = -1;
  int end_hour = -1;
  uint32_t length = 0;                // header's payload length
  std::vector<uint16_t> chunk_sizes;  // deflate blocks
  std::string text;                   // plain payload, or the inflated chunks
};

class LogFileReader {
 public:
  // Parses `bytes` at once; error() is empty when every byte belonged to a
  // well-formed entry.
  explicit LogFileReader(const std::string& bytes);
  static LogFileReader FromFile(const std::string& path);

  const std::vector<LogFileEntry>& entries() const { return entries_; }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  // The text of every entry, in file order.
  std::string Text() const;

  // Inflates the contents of raw-deflate chunks (window bits -15) as one
  // stream; false when zlib rejects them.
  static bool InflateChunks(const std::vector<std::string>& chunks, std::string* out);

 private:
  void Parse(const std::string& bytes);
  bool ParseBlock(const std::string& bytes, uint64_t offset, LogFileEntry* entry);

  std::vector<LogFileEntry> entries_;
  std::string error_;
};

}  // namespace zomirel::test
