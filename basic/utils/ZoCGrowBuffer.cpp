/*
 * Holds an owned block that grows through a realloc-style function, with a cursor and a used
 * length inside it. Writes reserve space first and then copy, so a failed reservation leaves
 * contents, cursor and length as they were. Reads go through the two CopyOut forms, which stop at
 * the length. The order cursor <= length <= capacity holds after each operation, and the
 * subtractions depend on it.
 */
#include "basic/utils/ZoCGrowBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zomirel {

namespace {
constexpr uint64_t kMaxSize = std::numeric_limits<uint64_t>::max();
}  // namespace

ZoCGrowBuffer::ZoCGrowBuffer(uint64_t unit, Reallocator reallocator)
    // A zero unit would divide by zero on the first Reserve.
    : unit_(unit == 0 ? 1 : unit), reallocator_(reallocator != nullptr ? reallocator : &std::realloc) {}

void ZoCGrowBuffer::Clear() {
  data_.reset();
  pos_ = 0;
  length_ = 0;
  capacity_ = 0;
}

bool ZoCGrowBuffer::Reserve(uint64_t size) {
  if (capacity_ >= size) return true;
  // Guards the rounding below, which would otherwise wrap to a small capacity. With a unit of 16,
  // a size of 17 becomes (17 + 15) / 16 * 16 = 32.
  if (size > kMaxSize - (unit_ - 1)) return false;
  const uint64_t new_capacity = (size + unit_ - 1) / unit_ * unit_;
  if (new_capacity > std::numeric_limits<size_t>::max()) return false;
  void* grown = reallocator_(data_.get(), static_cast<size_t>(new_capacity));
  // On failure realloc leaves the old block alone, and so do we.
  if (grown == nullptr) return false;
  static_cast<void>(data_.release());  // realloc already took the old block
  data_.reset(static_cast<uint8_t*>(grown));
  // realloc leaves the added tail uninitialised; zeroing it makes a gap left by a write past the
  // length read as zeros there.
  memset(data_.get() + capacity_, 0, new_capacity - capacity_);
  capacity_ = new_capacity;
  return true;
}

bool ZoCGrowBuffer::Grow(uint64_t count) {
  // Growth counts from the capacity, not from the used length, so it asks for a larger block even
  // when there is spare room.
  if (count > kMaxSize - capacity_) return false;
  return Reserve(capacity_ + count);
}

// Makes room for count bytes at the cursor, for a caller that fills them through a pointer. The
// cursor stays put; extending the length makes those bytes readable at once.
bool ZoCGrowBuffer::Prepare(uint64_t count, bool extend_length) {
  if (count > kMaxSize - pos_) return false;
  if (!Reserve(pos_ + count)) return false;
  if (extend_length) length_ = std::max(length_, pos_ + count);
  return true;
}

bool ZoCGrowBuffer::Append(const void* bytes, uint64_t count) {
  // The write starts at the cursor, so after a Seek backwards it overwrites existing bytes instead
  // of adding at the end.
  if (!WriteAt(pos_, bytes, count)) return false;
  pos_ += count;
  return true;
}

bool ZoCGrowBuffer::WriteAt(uint64_t offset, const void* bytes, uint64_t count) {
  // An empty write succeeds even with a null source and allocates nothing.
  if (count == 0) return true;
  if (bytes == nullptr || count > kMaxSize - offset) return false;
  if (!Reserve(offset + count)) return false;
  memmove(data_.get() + offset, bytes, count);
  length_ = std::max(length_, offset + count);
  return true;
}

bool ZoCGrowBuffer::WriteAt(uint64_t& offset, const void* bytes, uint64_t count, bool advance) {
  const uint64_t at = offset;
  if (!WriteAt(at, bytes, count)) return false;
  // The caller's offset moves only after a successful write, so a failed one can be retried from
  // the same place.
  if (advance) offset = at + count;
  return true;
}

// None of these writes moves the cursor, not even the one that starts at it.
bool ZoCGrowBuffer::WriteFrom(int origin, const void* bytes, uint64_t count) {
  switch (origin) {
    case kSeekStart: return WriteAt(uint64_t{0}, bytes, count);
    case kSeekCurrent: return WriteAt(pos_, bytes, count);
    case kSeekEnd: return WriteAt(length_, bytes, count);
    default: return false;
  }
}

uint64_t ZoCGrowBuffer::CopyOut(uint64_t offset, void* dest, uint64_t count) const {
  if (offset >= length_ || dest == nullptr) return 0;
  const uint64_t n = std::min(count, length_ - offset);
  memmove(dest, data_.get() + offset, n);
  return n;
}

uint64_t ZoCGrowBuffer::CopyOut(uint64_t offset, ZoCGrowBuffer& dest, uint64_t count) const {
  // Reading a buffer into itself would move its own cursor under us.
  if (offset >= length_ || &dest == this) return 0;
  const uint64_t n = std::min(count, length_ - offset);
  // Bytes land at the destination's cursor, which then advances. If it cannot grow, 0 is returned
  // and the source cursor stays where it was.
  if (n == 0 || !dest.WriteAt(dest.pos_, data_.get() + offset, n)) return 0;
  dest.pos_ += n;
  return n;
}

uint64_t ZoCGrowBuffer::Read(void* dest, uint64_t count) {
  const uint64_t n = CopyOut(pos_, dest, count);
  pos_ += n;
  return n;
}

uint64_t ZoCGrowBuffer::Read(ZoCGrowBuffer& dest, uint64_t count) {
  const uint64_t n = CopyOut(pos_, dest, count);
  pos_ += n;
  return n;
}

uint64_t ZoCGrowBuffer::ReadAt(uint64_t offset, void* dest, uint64_t count) const {
  return CopyOut(offset, dest, count);
}

uint64_t ZoCGrowBuffer::ReadAt(uint64_t& offset, void* dest, uint64_t count, bool advance) const {
  const uint64_t n = CopyOut(offset, dest, count);
  if (advance) offset += n;
  return n;
}

uint64_t ZoCGrowBuffer::ReadAt(uint64_t offset, ZoCGrowBuffer& dest, uint64_t count) const {
  return CopyOut(offset, dest, count);
}

uint64_t ZoCGrowBuffer::ReadAt(uint64_t& offset, ZoCGrowBuffer& dest, uint64_t count,
                               bool advance) const {
  const uint64_t n = CopyOut(offset, dest, count);
  if (advance) offset += n;
  return n;
}

void ZoCGrowBuffer::Seek(int64_t offset, int origin) {
  uint64_t base = 0;
  switch (origin) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = pos_; break;
    case kSeekEnd: base = length_; break;
    default: return;
  }
  if (offset < 0) {
    const uint64_t back = 0 - static_cast<uint64_t>(offset);
    pos_ = back > base ? 0 : base - back;
  } else {
    const uint64_t forward = static_cast<uint64_t>(offset);
    // The cursor cannot pass the length: from 4 of 10, a step of 7 exceeds the 6 left and lands on
    // 10.
    pos_ = forward > length_ - base ? length_ : base + forward;
  }
}

// A negative count drops bytes from the front, a positive one inserts zeros there, and the cursor
// follows its byte. With length 10 and cursor 5, -3 gives 7 and 2, while 4 gives 14 and 9.
bool ZoCGrowBuffer::Shift(int64_t count) {
  if (count < 0) {
    const uint64_t n = std::min(0 - static_cast<uint64_t>(count), length_);
    if (n == 0) return true;
    memmove(data_.get(), data_.get() + n, length_ - n);
    length_ -= n;
    // A cursor inside the dropped part has no byte left to follow and goes to the front.
    pos_ = pos_ > n ? pos_ - n : 0;
    return true;
  }
  const uint64_t n = static_cast<uint64_t>(count);
  if (n == 0) return true;
  if (n > kMaxSize - length_ || !Reserve(length_ + n)) return false;
  memmove(data_.get() + n, data_.get(), length_);
  memset(data_.get(), 0, n);
  length_ += n;
  pos_ += n;
  return true;
}

ZoCGrowBuffer::Memory ZoCGrowBuffer::Release(uint64_t* capacity) {
  // The capacity is read before Clear sets it to zero.
  if (capacity != nullptr) *capacity = capacity_;
  Memory out = std::move(data_);
  Clear();
  return out;
}

// The offset is not checked against the capacity, and the pointer holds only until the block is
// next reallocated, cleared or released.
void* ZoCGrowBuffer::Ptr(uint64_t offset) {
  return data_ == nullptr ? nullptr : data_.get() + offset;
}

const void* ZoCGrowBuffer::Ptr(uint64_t offset) const {
  return data_ == nullptr ? nullptr : data_.get() + offset;
}

void ZoCGrowBuffer::Length(uint64_t pos, uint64_t length) {
  // A length past the memory would let reads walk off its end.
  length_ = std::min(length, capacity_);
  pos_ = std::min(pos, length_);
}

}  // namespace zomirel
