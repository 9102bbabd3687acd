// Heap bytes that grow in steps of an allocation unit; the log appender
// gathers flushed blocks in one before writing them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zomirel {

class ZoCGrowBuffer {
 public:
  // Memory is malloc'ed so that Release can hand it to code that frees it.
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  using Memory = std::unique_ptr<uint8_t[], FreeDeleter>;
  // Same contract as std::realloc; tests put a failing one in.
  using Reallocator = void* (*)(void*, size_t);

  static constexpr uint64_t kDefaultUnit = 128;

  enum SeekOrigin : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

  explicit ZoCGrowBuffer(uint64_t unit = kDefaultUnit, Reallocator reallocator = &std::realloc);
  ~ZoCGrowBuffer() = default;
  ZoCGrowBuffer(const ZoCGrowBuffer&) = delete;
  ZoCGrowBuffer& operator=(const ZoCGrowBuffer&) = delete;

  // Frees the memory; the unit stays.
  void Clear();

  // Every call that may need more memory returns false when it cannot get
  // it; the buffer is then left exactly as it was.
  bool Reserve(uint64_t size);
  bool Grow(uint64_t count);
  bool Prepare(uint64_t count, bool extend_length);
  bool Append(const void* bytes, uint64_t count);
  bool WriteAt(uint64_t offset, const void* bytes, uint64_t count);
  // As above; with `advance`, `offset` moves past the written bytes.
  bool WriteAt(uint64_t& offset, const void* bytes, uint64_t count, bool advance);
  // Writes at 0, at the position or at the length; the position stays.
  bool WriteFrom(int origin, const void* bytes, uint64_t count);

  // Reads return the number of bytes copied. A grow-buffer destination
  // receives them at its position, as Append would.
  uint64_t Read(void* dest, uint64_t count);
  uint64_t Read(ZoCGrowBuffer& dest, uint64_t count);
  uint64_t ReadAt(uint64_t offset, void* dest, uint64_t count) const;
  uint64_t ReadAt(uint64_t& offset, void* dest, uint64_t count, bool advance) const;
  uint64_t ReadAt(uint64_t offset, ZoCGrowBuffer& dest, uint64_t count) const;
  uint64_t ReadAt(uint64_t& offset, ZoCGrowBuffer& dest, uint64_t count, bool advance) const;

  // Clamped to 0..length; an unknown origin leaves the position.
  void Seek(int64_t offset, int origin);
  // Negative: drops bytes from the front. Positive: opens a zeroed gap there.
  bool Shift(int64_t count);

  // Hands the memory over and leaves the buffer empty.
  Memory Release(uint64_t* capacity = nullptr);

  void* Ptr(uint64_t offset = 0);
  const void* Ptr(uint64_t offset = 0) const;
  void* PosPtr() { return Ptr(pos_); }
  const void* PosPtr() const { return Ptr(pos_); }

  uint64_t Pos() const { return pos_; }
  uint64_t Length() const { return length_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t Remaining() const { return length_ - pos_; }
  uint64_t Unit() const { return unit_; }

  // The length is cut to the capacity, the position to the length.
  void Length(uint64_t pos, uint64_t length);

 private:
  uint64_t CopyOut(uint64_t offset, void* dest, uint64_t count) const;
  uint64_t CopyOut(uint64_t offset, ZoCGrowBuffer& dest, uint64_t count) const;

  Memory data_;
  uint64_t pos_ = 0;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
  uint64_t unit_;
  Reallocator reallocator_;
};

}  // namespace zomirel
