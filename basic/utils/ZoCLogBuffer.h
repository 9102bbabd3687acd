// Collects log lines into one open block inside a fixed window (the
// appender's crash-surviving cache mapping, or a heap block), deflating them
// as they arrive when compression is on: a single line in a chunk of its own,
// a run of lines (WriteLines) in one chunk ending with one sync flush, so
// that a batch pays for one flush instead of one per line.
//
// No lock of its own: the appender calls Write and Flush under its buffer lock.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "basic/utils/ZoCFixedBuffer.h"

namespace zomirel {

class ZoCGrowBuffer;

// The window the appender gives every log buffer.
constexpr uint64_t BUFFER_BLOCK_LENTH = 153600;

class ZoCLogBuffer {
 public:
  // Attaches `memory` (owned by the caller, which keeps it alive) and takes
  // over a block an earlier run left in it, so it can be flushed first.
  ZoCLogBuffer(void* memory, uint64_t size, bool compress);
  ~ZoCLogBuffer();
  ZoCLogBuffer(const ZoCLogBuffer&) = delete;
  ZoCLogBuffer& operator=(const ZoCLogBuffer&) = delete;

  ZoCFixedBuffer& Data() { return window_; }
  bool IsCompress() const { return compress_; }

  // Appends one line to the open block, opening one when the window is
  // empty. A line that does not fit is refused whole, in deflate mode (a cut
  // deflate chunk would break every later line of the block) as in plain
  // mode (a cut line would have no end).
  bool Write(const void* data, size_t length);

  struct Text {
    const void* data = nullptr;
    size_t length = 0;
  };
  // Appends the longest leading run of `lines` that fits, whole lines only,
  // such that the window's length stays at most `limit` whatever deflate
  // makes of them; deflated, the run is one chunk of at most kBatchInput
  // bytes of input. Returns how many lines were written: 0 when the first
  // one does not fit (or is longer than kBatchInput), which Write may still
  // take.
  size_t WriteLines(const Text* lines, size_t count, uint64_t limit);
  // From the next block on, deflate at a fast level (true) or the usual
  // best one; a block keeps the level it began with. Readers cannot tell.
  void SetFastDeflate(bool fast) { fast_ = fast; }
  // The level of the current stream, 0 when none is open.
  int DeflateLevel() const { return stream_open_ ? level_ : 0; }

  // The most input one chunk of WriteLines takes in.
  static constexpr size_t kBatchInput = 32768;
  // Closes the open block and appends it to `output`: deflate blocks whole,
  // plain blocks without their header. Always leaves the window empty.
  void Flush(ZoCGrowBuffer& output);

  // Wraps one text in a plain block at `output`; `output_size` goes in as
  // the room and comes out as the block size.
  static bool WriteSingleBlock(const void* text, size_t length, void* output, size_t* output_size);

 private:
  bool Reset();
  void Clear();
  void EndStream();
  bool WriteDeflate(const uint8_t* data, size_t length);
  // Deflates `length` (at most kBatchInput) bytes with a sync flush into one
  // chunk; the caller checked the room with ChunkBound.
  bool DeflateChunk(const uint8_t* data, size_t length);
  uint64_t ChunkBound(size_t length);
  bool OpenStream();
  bool WritePlain(const uint8_t* data, size_t length);
  // Notes how far the window has been written since the last clear.
  void MarkWritten();
  // Bytes a write may still use: everything short of the window's margin.
  uint64_t Room() const;

  ZoCFixedBuffer window_;
  bool compress_;
  z_stream stream_{};
  bool stream_open_ = false;
  bool fast_ = false;
  int level_ = 0;
  // WriteLines gathers a run of lines here before deflating it in one go.
  std::unique_ptr<uint8_t[]> batch_;
  // Everything past this is zero; the whole window until the first clear,
  // as an earlier run may have left anything in it.
  uint64_t dirty_end_ = UINT64_MAX;
};

}  // namespace zomirel
