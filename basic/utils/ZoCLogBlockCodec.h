// The block format of the log files: a 13-byte header, a payload of plain
// text or raw deflate chunks, and a one-byte end mark.
//
//   0   start mark: 0x03 plain, 0x05 deflate
//   1   sequence number, LE16 (0 in plain blocks)
//   3   begin hour (local), 4 end hour (local)
//   5   payload length, LE32
//   9   reserved, zero
//   13  payload, then 0x00
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zomirel {

class ZoCLogBlockCodec {
 public:
  static constexpr uint8_t kMagicPlainStart = 0x03;
  static constexpr uint8_t kMagicDeflateStart = 0x05;
  static constexpr uint8_t kMagicEnd = 0x00;
  static constexpr uint32_t kHeaderLen = 13;
  static constexpr uint32_t kTailerLen = 1;

  // The process-wide codec; its deflate sequence counter starts at 0 with
  // every run.
  static ZoCLogBlockCodec& Instance();

  ZoCLogBlockCodec() = default;
  virtual ~ZoCLogBlockCodec() = default;
  ZoCLogBlockCodec(const ZoCLogBlockCodec&) = delete;
  ZoCLogBlockCodec& operator=(const ZoCLogBlockCodec&) = delete;

  static uint32_t __GetHeaderLen() { return kHeaderLen; }
  static uint32_t __GetTailerLen() { return kTailerLen; }

  // A fresh header at `block` (13 bytes): deflate blocks take the next
  // sequence number, both hours are the current local hour.
  void WriteBlockHeader(void* block, bool compress);
  void WriteBlockTail(void* position);
  // The length field when `data` holds a valid header, else 0.
  uint32_t ReadBlockLength(const void* data, size_t size) const;
  // With a start mark the count is added; without one it becomes the length.
  void AddBlockLength(void* block, uint32_t count);
  // Overwrites the length field, whatever the start mark.
  void SetBlockLength(void* block, uint32_t length);
  bool __GetLogHour(const void* data, size_t size, int* begin_hour, int* end_hour) const;
  void TouchBlockEndHour(void* block);
  bool ReadBlockState(const void* data, size_t size, bool* compressed, uint32_t* length) const;

  // Wraps text in a plain block; as much text as the output leaves room for
  // is kept. `output_size` goes in as the room and comes out as the block
  // size. The reserved bytes keep what the output held, so callers pass
  // zeroed memory. False when the output cannot hold an empty block.
  bool EncodePlainBlock(const void* text, size_t length, void* output, size_t* output_size);
  // Copies at most `*output_size` bytes and stores the count copied.
  void CopyChunk(const void* data, size_t length, void* output, size_t* output_size) const;

  // Finds the byte range of a log file holding the lines logged from
  // `begin_hour` up to `end_hour`, resynchronising byte by byte over
  // anything that is not a whole block. Failures are appended to `error`.
  bool FindHourRange(const char* path, int begin_hour, int end_hour, uint64_t* begin_pos,
                     uint64_t* end_pos, std::string* error) const;

  // The sequence number the next deflate block gets after `current`.
  static uint16_t NextSequence(uint16_t current);

 private:
  uint16_t TakeNextSequence();

  std::atomic<uint16_t> sequence_{0};
};

}  // namespace zomirel
