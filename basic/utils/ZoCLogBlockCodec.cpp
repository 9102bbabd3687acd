/*
 * Writes and reads the framing of log blocks, and searches a log file for the blocks that cover a
 * span of hours. A block is built either in one go by EncodePlainBlock or in steps: header,
 * payload with the length kept up to date, then the end mark. The readers share one header check,
 * and FindHourRange applies them at each candidate offset. The only state held between calls is
 * the atomic sequence counter, which deflate headers advance; block memory belongs to the caller
 * and is not locked here.
 */
#include "basic/utils/ZoCLogBlockCodec.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"

namespace zomirel {

namespace {

constexpr size_t kSequenceOffset = 1;
constexpr size_t kBeginHourOffset = 3;
constexpr size_t kEndHourOffset = 4;
constexpr size_t kLengthOffset = 5;

uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

bool IsStartMark(uint8_t mark) {
  return mark == ZoCLogBlockCodec::kMagicPlainStart || mark == ZoCLogBlockCodec::kMagicDeflateStart;
}

bool HeaderValid(const void* data, size_t size) {
  return data != nullptr && size >= ZoCLogBlockCodec::kHeaderLen && IsStartMark(Bytes(data)[0]);
}

uint32_t LoadLe32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to int, where shifting 0x80 or more
  // by 24 would not fit. Going byte by byte also suits a field at the odd offset 5.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint8_t CurrentLocalHour() {
  const int64_t seconds = static_cast<int64_t>(zof_getutctick() / 1000);
  struct tm local {};
  if (!platform::LocalTime(seconds, &local)) return 0;
  return static_cast<uint8_t>(local.tm_hour);
}

// Relies on the strerror_r form that returns a pointer; the text may lie outside the buffer, so
// callers use the result and not the buffer.
const char* ErrorText(int error, char* buffer, size_t size) {
  return strerror_r(error, buffer, size);
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

ZoCLogBlockCodec& ZoCLogBlockCodec::Instance() {
  static ZoCLogBlockCodec codec;
  return codec;
}

uint16_t ZoCLogBlockCodec::NextSequence(uint16_t current) {
  // 65535 + 1 becomes 0 in 16 bits and is turned into 1, because 0 is the number plain blocks
  // carry.
  const uint16_t next = static_cast<uint16_t>(current + 1);
  return next == 0 ? 1 : next;
}

uint16_t ZoCLogBlockCodec::TakeNextSequence() {
  // A failed exchange reloads current, so each retry computes its successor anew; a plain
  // fetch_add could not skip 0. After success current still holds the replaced value, and its
  // successor is the number this call claimed. Relaxed order is enough, since the counter guards
  // no other data.
  uint16_t current = sequence_.load(std::memory_order_relaxed);
  while (
      !sequence_.compare_exchange_weak(current, NextSequence(current), std::memory_order_relaxed)) {
  }
  return NextSequence(current);
}

void ZoCLogBlockCodec::WriteBlockHeader(void* block, bool compress) {
  if (block == nullptr) return;
  uint8_t* p = Bytes(block);
  // Clearing all 13 bytes sets the length and the reserved bytes to 0; a reused block would
  // otherwise keep its old length.
  memset(p, 0, kHeaderLen);
  p[0] = compress ? kMagicDeflateStart : kMagicPlainStart;
  StoreLe16(p + kSequenceOffset, compress ? TakeNextSequence() : 0);
  const uint8_t hour = CurrentLocalHour();
  p[kBeginHourOffset] = hour;
  p[kEndHourOffset] = hour;
}

void ZoCLogBlockCodec::WriteBlockTail(void* position) {
  if (position != nullptr) *Bytes(position) = kMagicEnd;
}

uint32_t ZoCLogBlockCodec::ReadBlockLength(const void* data, size_t size) const {
  return HeaderValid(data, size) ? LoadLe32(Bytes(data) + kLengthOffset) : 0;
}

// No size is passed, so the caller must provide at least nine bytes. The start mark decides
// whether the old field counts: 77 under a mark plus 3 gives 80, without a mark the result is 3.
// The sum wraps at 32 bits.
void ZoCLogBlockCodec::AddBlockLength(void* block, uint32_t count) {
  if (block == nullptr) return;
  uint8_t* p = Bytes(block);
  const uint32_t base = IsStartMark(p[0]) ? LoadLe32(p + kLengthOffset) : 0;
  StoreLe32(p + kLengthOffset, base + count);
}

void ZoCLogBlockCodec::SetBlockLength(void* block, uint32_t length) {
  if (block != nullptr) StoreLe32(Bytes(block) + kLengthOffset, length);
}

bool ZoCLogBlockCodec::__GetLogHour(const void* data, size_t size, int* begin_hour,
                                    int* end_hour) const {
  if (!HeaderValid(data, size)) return false;
  // Hours are read as signed bytes, so 0xFF comes out as -1.
  if (begin_hour != nullptr) *begin_hour = static_cast<int8_t>(Bytes(data)[kBeginHourOffset]);
  if (end_hour != nullptr) *end_hour = static_cast<int8_t>(Bytes(data)[kEndHourOffset]);
  return true;
}

void ZoCLogBlockCodec::TouchBlockEndHour(void* block) {
  if (block != nullptr) Bytes(block)[kEndHourOffset] = CurrentLocalHour();
}

bool ZoCLogBlockCodec::ReadBlockState(const void* data, size_t size, bool* compressed,
                                      uint32_t* length) const {
  if (!HeaderValid(data, size)) return false;
  if (compressed != nullptr) *compressed = Bytes(data)[0] == kMagicDeflateStart;
  if (length != nullptr) *length = LoadLe32(Bytes(data) + kLengthOffset);
  return true;
}

bool ZoCLogBlockCodec::EncodePlainBlock(const void* text, size_t length, void* output,
                                        size_t* output_size) {
  // The minimum of 14 bytes is checked first so that the subtraction below cannot wrap. An output
  // of 20 leaves 20 - 13 - 1 = 6 bytes of text.
  if (output == nullptr || output_size == nullptr || *output_size < kHeaderLen + kTailerLen) {
    return false;
  }
  size_t n = *output_size - kHeaderLen - kTailerLen;
  if (length < n) n = length;
  if (n > UINT32_MAX) n = UINT32_MAX;
  if (text == nullptr) n = 0;
  uint8_t* p = Bytes(output);
  // The text moves before any header byte is written, so it may overlap the output or even start
  // where the header goes.
  if (n > 0) memmove(p + kHeaderLen, text, n);
  p[kHeaderLen + n] = kMagicEnd;
  p[0] = kMagicPlainStart;
  StoreLe16(p + kSequenceOffset, 0);
  const uint8_t hour = CurrentLocalHour();
  p[kBeginHourOffset] = hour;
  p[kEndHourOffset] = hour;
  StoreLe32(p + kLengthOffset, static_cast<uint32_t>(n));
  *output_size = n + kHeaderLen + kTailerLen;
  return true;
}

void ZoCLogBlockCodec::CopyChunk(const void* data, size_t length, void* output,
                                 size_t* output_size) const {
  if (output_size == nullptr) return;
  const size_t n = length < *output_size ? length : *output_size;
  if (n > 0 && data != nullptr && output != nullptr) memmove(output, data, n);
  *output_size = (data != nullptr && output != nullptr) ? n : 0;
}

bool ZoCLogBlockCodec::FindHourRange(const char* path, int begin_hour, int end_hour,
                                     uint64_t* begin_pos, uint64_t* end_pos,
                                     std::string* error) const {
  if (path == nullptr || end_hour <= begin_hour || begin_pos == nullptr || end_pos == nullptr) {
    return false;
  }
  char message[512];
  char reason[128];
  auto append = [error](const char* text) {
    if (error != nullptr) error->append(text);
  };

  std::unique_ptr<FILE, FileCloser> file(fopen(path, "rbe"));
  if (!file) {
    snprintf(message, sizeof(message), "open file fail:%s",
             ErrorText(errno, reason, sizeof(reason)));
    append(message);
    return false;
  }
  if (fseeko(file.get(), 0, SEEK_END) != 0) {
    snprintf(message, sizeof(message), "fseek(file, 0, SEEK_END):%s",
             ErrorText(errno, reason, sizeof(reason)));
    append(message);
    return false;
  }
  const int64_t file_size = ftello(file.get());
  if (file_size < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) {
    snprintf(message, sizeof(message), "fseek(file, 0, SEEK_SET) error:%s",
             ErrorText(errno, reason, sizeof(reason)));
    append(message);
    return false;
  }

  *begin_pos = 0;
  *end_pos = 0;
  bool found = false;
  // -1 lies before hour 0, so the first block can match an hour that precedes its own.
  int last_end_hour = -1;
  uint64_t last_end = 0;
  std::string pending;
  const uint64_t size = static_cast<uint64_t>(file_size);
  uint64_t p = 0;

  while (true) {
    if (p + kHeaderLen + kTailerLen > size) {
      // The scan also ends here after a whole last block; the text is reported only if no range
      // results.
      pending = "ftell(file) + __GetHeaderLen() + sizeof(kMagicEnd)) > file_size error";
      break;
    }
    uint8_t header[kHeaderLen];
    if (fseeko(file.get(), static_cast<off_t>(p), SEEK_SET) != 0) {
      snprintf(message, sizeof(message),
               "fseek(file, before_len+1, SEEK_SET) err:%s, before_len:%ld.",
               ErrorText(errno, reason, sizeof(reason)), static_cast<long>(p));
      pending = message;
      break;
    }
    if (fread(header, 1, kHeaderLen, file.get()) != kHeaderLen) {
      snprintf(message, sizeof(message),
               "fread(buff.Ptr(), 1, __GetHeaderLen(), file) error:%s, before_len:%ld.",
               ErrorText(errno, reason, sizeof(reason)), static_cast<long>(p));
      pending = message;
      break;
    }
    bool compressed = false;
    uint32_t length = 0;
    // 64-bit sums: a garbage length near 4 GiB must not wrap past the check.
    if (!ReadBlockState(header, sizeof(header), &compressed, &length) ||
        p + kHeaderLen + static_cast<uint64_t>(length) + kTailerLen > size) {
      // One byte further, not past the claimed length: a false start mark may sit just ahead of a
      // real block.
      ++p;
      continue;
    }
    if (fseeko(file.get(), static_cast<off_t>(length), SEEK_CUR) != 0) {
      snprintf(message, sizeof(message), "fseek(file, len, SEEK_CUR):%s, before_len:%ld, len:%u.",
               ErrorText(errno, reason, sizeof(reason)), static_cast<long>(p), length);
      pending = message;
      break;
    }
    uint8_t end = 0xFF;
    if (fread(&end, 1, 1, file.get()) != 1) {
      snprintf(message, sizeof(message), "fread(&end, 1, 1, file) err:%s, before_len:%ld, len:%u.",
               ErrorText(errno, reason, sizeof(reason)), static_cast<long>(p), length);
      pending = message;
      break;
    }
    if (end != kMagicEnd) {
      ++p;
      continue;
    }

    int block_begin = 0;
    int block_end = 0;
    __GetLogHour(header, sizeof(header), &block_begin, &block_end);
    // A block that runs over midnight, say 23 to 0, gets low 0 and high 0 and is treated as hour 0
    // alone.
    const int low = block_begin < block_end ? block_begin : block_end;
    const int high = block_end;
    const uint64_t after = p + kHeaderLen + length + kTailerLen;
    // The begin hour falls either inside a block or in the gap before it. Hour 10 is inside a 9 to
    // 10 block; hour 11 falls before a following 12 to 13 block, as 10 < 11 <= 12.
    if (!found) {
      if ((low < begin_hour && begin_hour <= high) ||
          (last_end_hour < begin_hour && begin_hour <= low)) {
        *begin_pos = p;
        found = true;
      }
    }
    // If the end hour falls inside a block, the whole block is kept; if it falls in the gap before
    // one, the range stops after the previous block. A later match replaces an earlier one.
    if (found) {
      if (low < end_hour && end_hour <= high) {
        *end_pos = after;
      } else if (last_end_hour < end_hour && end_hour <= low) {
        *end_pos = last_end;
      }
    }
    last_end = after;
    last_end_hour = high;
    p = after;
  }

  // The last block ended before the end hour, so the range runs to the end of the file, including
  // bytes after that block.
  if (found && last_end_hour < end_hour) *end_pos = size;
  file.reset();

  // An empty range counts as failure, and only now is the reason kept in pending handed out.
  if (*end_pos > *begin_pos) return true;
  append(pending.c_str());
  snprintf(message, sizeof(message),
           "begintpos:%" PRIu64 ", endpos:%" PRIu64 ", filesize:%" PRId64 ".", *begin_pos, *end_pos,
           file_size);
  append(message);
  return false;
}

}  // namespace zomirel
