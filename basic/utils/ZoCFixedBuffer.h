// A window over memory someone else owns: the logger's stack lines, the
// appender's cache mapping. It never grows and keeps a margin at its end.
#pragma once

#include <cstdint>

namespace zomirel {

class ZoCFixedBuffer {
 public:
  // Writes stop this many bytes short of the maximum.
  static constexpr uint64_t kMargin = 16;

  enum SeekOrigin : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

  ZoCFixedBuffer() = default;
  ZoCFixedBuffer(void* data, uint64_t length);
  ZoCFixedBuffer(void* data, uint64_t length, uint64_t max_length);

  // Not owning, so copying would only make two cursors over one window:
  // callers pass it by reference.
  ZoCFixedBuffer(const ZoCFixedBuffer&) = delete;
  ZoCFixedBuffer& operator=(const ZoCFixedBuffer&) = delete;

  void Attach(void* data, uint64_t length, uint64_t max_length);
  void Attach(void* data, uint64_t length);

  void* Ptr() { return data_; }
  const void* Ptr() const { return data_; }
  void* PosPtr();
  const void* PosPtr() const;

  uint64_t Pos() const { return pos_; }
  uint64_t Length() const { return length_; }
  uint64_t MaxLength() const { return max_length_; }
  uint64_t Remaining() const { return length_ - pos_; }

  // Copies what fits before the margin at the position; the position then
  // moves by `count`, clamped to the length.
  void Write(const void* bytes, uint64_t count);
  // Copies what fits before the margin at `offset`; the position stays.
  void WriteAt(const void* bytes, uint64_t count, uint64_t offset);

  // Both return the number of bytes copied.
  uint64_t Read(void* dest, uint64_t count);
  uint64_t ReadAt(void* dest, uint64_t count, uint64_t offset) const;

  // Moves the position, clamped to 0..length; an unknown origin leaves it.
  void Seek(int64_t offset, int origin);
  // Length is cut to the maximum, the position to the length.
  void Length(uint64_t pos, uint64_t length);

 private:
  // Room for a write at `offset`: 0 when the offset is already inside the margin.
  uint64_t WritableAt(uint64_t offset) const;

  uint8_t* data_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t length_ = 0;
  uint64_t max_length_ = 0;
};

}  // namespace zomirel
