#include "basic/utils/ZoCLogBuffer.h"

#include <cstring>
#include <new>

#include "basic/utils/ZoCGrowBuffer.h"
#include "basic/utils/ZoCLogBlockCodec.h"

namespace zomirel {

namespace {

constexpr int kDeflateLevel = 9;
// Three times the speed for a few percent more bytes on log text: what a
// backlog of queued lines gets, so that they are kept rather than dropped.
constexpr int kFastDeflateLevel = 1;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 9;
constexpr uint64_t kChunkLengthSize = 2;
constexpr uint64_t kMaxChunk = 0xFFFF;
// A line is deflated in slices small enough that each one's output always
// fits the 16-bit chunk length.
constexpr size_t kDeflateSlice = ZoCLogBuffer::kBatchInput;
// deflateBound covers the data; a sync flush adds its empty stored block.
constexpr uint64_t kSyncFlushSlack = 16;

constexpr uint64_t kHeaderLen = ZoCLogBlockCodec::kHeaderLen;
constexpr uint64_t kTailerLen = ZoCLogBlockCodec::kTailerLen;

ZoCLogBlockCodec& Codec() { return ZoCLogBlockCodec::Instance(); }

uint8_t* WindowBytes(ZoCFixedBuffer& window) { return static_cast<uint8_t*>(window.Ptr()); }

}  // namespace

ZoCLogBuffer::ZoCLogBuffer(void* memory, uint64_t size, bool compress) : compress_(compress) {
  window_.Attach(memory, size);
  bool compressed = false;
  uint32_t length = 0;
  const uint64_t max = window_.MaxLength();
  if (memory != nullptr && max > kHeaderLen + ZoCFixedBuffer::kMargin &&
      Codec().ReadBlockState(memory, max, &compressed, &length)) {
    compress_ = compressed;
    // A length past the window can only come from a torn or foreign header;
    // keep the block inside what writes could have filled, and say so in
    // the header so that what gets flushed stays parseable.
    const uint64_t limit = max - ZoCFixedBuffer::kMargin - kHeaderLen;
    if (length > limit) {
      length = static_cast<uint32_t>(limit);
      Codec().SetBlockLength(memory, length);
    }
    window_.Length(0, kHeaderLen + length);
  } else {
    window_.Length(0, 0);
  }
}

ZoCLogBuffer::~ZoCLogBuffer() { EndStream(); }

uint64_t ZoCLogBuffer::Room() const {
  const uint64_t usable = window_.MaxLength() > ZoCFixedBuffer::kMargin
                              ? window_.MaxLength() - ZoCFixedBuffer::kMargin
                              : 0;
  return usable > window_.Length() ? usable - window_.Length() : 0;
}

void ZoCLogBuffer::EndStream() {
  if (!stream_open_) return;
  deflateEnd(&stream_);
  stream_ = z_stream{};
  stream_open_ = false;
}

void ZoCLogBuffer::Clear() {
  // Past the furthest byte written since the last clear the window is zero
  // already; clearing only up to there keeps the flush short.
  const uint64_t dirty = dirty_end_ < window_.MaxLength() ? dirty_end_ : window_.MaxLength();
  if (window_.Ptr() != nullptr) memset(window_.Ptr(), 0, dirty);
  window_.Length(0, 0);
  dirty_end_ = 0;
}

void ZoCLogBuffer::MarkWritten() {
  if (window_.Length() > dirty_end_) dirty_end_ = window_.Length();
}

bool ZoCLogBuffer::Reset() {
  Clear();
  if (window_.Ptr() == nullptr ||
      window_.MaxLength() < kHeaderLen + kTailerLen + ZoCFixedBuffer::kMargin) {
    return false;
  }
  if (compress_) {
    // A stream kept from the last block starts over as a new one would,
    // without giving back and asking again for its memory.
    if (stream_open_ && deflateReset(&stream_) != Z_OK) EndStream();
    if (!OpenStream()) return false;
    // A fresh stream has taken no input yet, so its level may change here
    // without a flush.
    const int wanted = fast_ ? kFastDeflateLevel : kDeflateLevel;
    if (level_ != wanted && deflateParams(&stream_, wanted, Z_DEFAULT_STRATEGY) == Z_OK) {
      level_ = wanted;
    }
  }
  Codec().WriteBlockHeader(window_.Ptr(), compress_);
  window_.Length(kHeaderLen, kHeaderLen);
  MarkWritten();
  return true;
}

bool ZoCLogBuffer::Write(const void* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  if (window_.Length() == 0 && !Reset()) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  return compress_ ? WriteDeflate(bytes, length) : WritePlain(bytes, length);
}

bool ZoCLogBuffer::WritePlain(const uint8_t* data, size_t length) {
  // Whole lines only: a cut one would leave the file with a line that has no
  // end, and the next line glued to it.
  if (length > Room()) return false;
  const uint64_t before = window_.Length();
  memcpy(WindowBytes(window_) + before, data, length);
  window_.Length(before + length, before + length);
  MarkWritten();
  Codec().AddBlockLength(window_.Ptr(), static_cast<uint32_t>(length));
  return true;
}

bool ZoCLogBuffer::OpenStream() {
  if (stream_open_) return true;
  // A block taken over from an earlier run ended on a sync flush, so a
  // fresh stream may continue it.
  const int level = fast_ ? kFastDeflateLevel : kDeflateLevel;
  if (deflateInit2(&stream_, level, Z_DEFLATED, kRawWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    stream_ = z_stream{};
    return false;
  }
  stream_open_ = true;
  level_ = level;
  return true;
}

uint64_t ZoCLogBuffer::ChunkBound(size_t length) {
  return kChunkLengthSize + deflateBound(&stream_, length) + kSyncFlushSlack;
}

bool ZoCLogBuffer::DeflateChunk(const uint8_t* data, size_t length) {
  const uint64_t before = window_.Length();
  uint64_t capacity = deflateBound(&stream_, length) + kSyncFlushSlack;
  if (capacity > kMaxChunk) capacity = kMaxChunk;
  uint8_t* out = WindowBytes(window_) + before + kChunkLengthSize;
  // deflate may write anywhere in the room it is given, even when it fails.
  const uint64_t reach = before + kChunkLengthSize + capacity;
  if (reach > dirty_end_) dirty_end_ = reach;

  stream_.next_in = const_cast<Bytef*>(data);
  stream_.avail_in = static_cast<uInt>(length);
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(capacity);
  const int rc = deflate(&stream_, Z_SYNC_FLUSH);
  if (rc != Z_OK || stream_.avail_in != 0 || stream_.avail_out == 0) {
    // Nothing of this call is kept; a reset stream makes no reference to
    // it, so later chunks still inflate after the ones already stored.
    deflateReset(&stream_);
    return false;
  }
  const uint64_t produced = capacity - stream_.avail_out;
  uint8_t* chunk = WindowBytes(window_) + before;
  chunk[0] = static_cast<uint8_t>(produced);
  chunk[1] = static_cast<uint8_t>(produced >> 8);
  window_.Length(before + kChunkLengthSize + produced, before + kChunkLengthSize + produced);
  Codec().AddBlockLength(window_.Ptr(), static_cast<uint32_t>(produced + kChunkLengthSize));
  return true;
}

bool ZoCLogBuffer::WriteDeflate(const uint8_t* data, size_t length) {
  if (!OpenStream()) return false;

  // Check the worst case first: once deflate has run, its output cannot be
  // dropped without breaking the stream.
  uint64_t needed = 0;
  for (size_t done = 0; done < length; done += kDeflateSlice) {
    const size_t slice = length - done < kDeflateSlice ? length - done : kDeflateSlice;
    needed += ChunkBound(slice);
  }
  if (needed > Room()) return false;

  for (size_t done = 0; done < length; done += kDeflateSlice) {
    const size_t slice = length - done < kDeflateSlice ? length - done : kDeflateSlice;
    if (!DeflateChunk(data + done, slice)) return false;
  }
  return true;
}

size_t ZoCLogBuffer::WriteLines(const Text* lines, size_t count, uint64_t limit) {
  if (lines == nullptr || count == 0) return 0;
  if (window_.Length() == 0 && !Reset()) return 0;
  const uint64_t room = Room();
  const uint64_t held = window_.Length();
  const uint64_t allowed = limit > held ? limit - held : 0;
  const uint64_t budget = allowed < room ? allowed : room;

  if (!compress_) {
    // Plain text goes in as it is: copied line by line, counted once.
    uint64_t used = 0;
    size_t taken = 0;
    uint8_t* at = WindowBytes(window_) + held;
    while (taken < count && lines[taken].data != nullptr && lines[taken].length > 0 &&
           used + lines[taken].length <= budget) {
      memcpy(at + used, lines[taken].data, lines[taken].length);
      used += lines[taken].length;
      ++taken;
    }
    if (taken == 0) return 0;
    window_.Length(held + used, held + used);
    MarkWritten();
    Codec().AddBlockLength(window_.Ptr(), static_cast<uint32_t>(used));
    return taken;
  }

  if (!OpenStream()) return 0;
  if (!batch_) {
    batch_.reset(new (std::nothrow) uint8_t[kBatchInput]);
    if (!batch_) return 0;
  }
  size_t input = 0;
  size_t taken = 0;
  while (taken < count && lines[taken].data != nullptr && lines[taken].length > 0) {
    const size_t next = input + lines[taken].length;
    // The bound grows with the input, so the first line that breaks it ends
    // the run.
    if (next > kBatchInput || ChunkBound(next) > budget) break;
    memcpy(batch_.get() + input, lines[taken].data, lines[taken].length);
    input = next;
    ++taken;
  }
  if (taken == 0 || !DeflateChunk(batch_.get(), input)) return 0;
  return taken;
}

void ZoCLogBuffer::Flush(ZoCGrowBuffer& output) {
  // The stream is kept for the next block; Reset starts it afresh.
  const uint64_t used = window_.Length();
  bool compressed = false;
  uint32_t length = 0;
  if (used >= kHeaderLen && Codec().ReadBlockState(window_.Ptr(), used, &compressed, &length) &&
      length != 0) {
    Codec().TouchBlockEndHour(window_.Ptr());
    Codec().WriteBlockTail(WindowBytes(window_) + used);
    const uint64_t closed = used + kTailerLen;
    if (closed > dirty_end_) dirty_end_ = closed;
    const uint64_t skip = compressed ? 0 : kHeaderLen;
    output.Append(WindowBytes(window_) + skip, closed - skip);
  }
  Clear();
}

bool ZoCLogBuffer::WriteSingleBlock(const void* text, size_t length, void* output,
                                    size_t* output_size) {
  if (text == nullptr || output == nullptr || output_size == nullptr || length == 0 ||
      *output_size <= kHeaderLen) {
    return false;
  }
  return Codec().EncodePlainBlock(text, length, output, output_size);
}

}  // namespace zomirel
