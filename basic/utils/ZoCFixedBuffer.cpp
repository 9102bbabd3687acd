/*
 * Keeps a cursor and a used length over borrowed memory and clamps each copy to them. The position
 * never exceeds the length, nor the length the maximum, and the unsigned subtractions below rely
 * on that. Writes are limited by the margin through one shared helper, while reads are limited by
 * the length alone. Nothing is allocated or freed here, so the memory must outlive its use through
 * the window.
 */
#include "basic/utils/ZoCFixedBuffer.h"

#include <algorithm>
#include <cstring>

namespace zomirel {

ZoCFixedBuffer::ZoCFixedBuffer(void* data, uint64_t length) { Attach(data, length); }

ZoCFixedBuffer::ZoCFixedBuffer(void* data, uint64_t length, uint64_t max_length) {
  Attach(data, length, max_length);
}

void ZoCFixedBuffer::Attach(void* data, uint64_t length, uint64_t max_length) {
  data_ = static_cast<uint8_t*>(data);
  pos_ = 0;
  max_length_ = max_length;
  // A length past the memory would let Read walk off the end.
  length_ = std::min(length, max_length);
}

// The margin still applies: with a length of 20 only offsets 0 to 3 can be written.
void ZoCFixedBuffer::Attach(void* data, uint64_t length) { Attach(data, length, length); }

void* ZoCFixedBuffer::PosPtr() { return data_ == nullptr ? nullptr : data_ + pos_; }

const void* ZoCFixedBuffer::PosPtr() const { return data_ == nullptr ? nullptr : data_ + pos_; }

uint64_t ZoCFixedBuffer::WritableAt(uint64_t offset) const {
  // Testing the maximum first keeps the subtraction from wrapping. With a maximum of 64, offset 47
  // has room for 1 byte and offset 48 for none.
  if (max_length_ < kMargin || offset >= max_length_ - kMargin) return 0;
  return max_length_ - kMargin - offset;
}

void ZoCFixedBuffer::Write(const void* bytes, uint64_t count) {
  const uint64_t copied = std::min(count, WritableAt(pos_));
  if (copied > 0 && bytes != nullptr && data_ != nullptr) {
    memmove(data_ + pos_, bytes, copied);
    length_ = std::max(length_, pos_ + copied);
  }
  // The step uses the requested count, not the copied one, and compares against the remaining
  // length so that the sum cannot overflow.
  pos_ = count > length_ - pos_ ? length_ : pos_ + count;
}

void ZoCFixedBuffer::WriteAt(const void* bytes, uint64_t count, uint64_t offset) {
  const uint64_t copied = std::min(count, WritableAt(offset));
  // Nothing copied must not stretch the length over a gap past the maximum.
  if (copied == 0 || bytes == nullptr || data_ == nullptr) return;
  memmove(data_ + offset, bytes, copied);
  length_ = std::max(length_, offset + copied);
}

uint64_t ZoCFixedBuffer::Read(void* dest, uint64_t count) {
  const uint64_t copied = std::min(count, length_ - pos_);
  if (copied == 0 || dest == nullptr || data_ == nullptr) return 0;
  memmove(dest, data_ + pos_, copied);
  pos_ += copied;
  return copied;
}

uint64_t ZoCFixedBuffer::ReadAt(void* dest, uint64_t count, uint64_t offset) const {
  if (offset >= length_ || dest == nullptr || data_ == nullptr) return 0;
  const uint64_t copied = std::min(count, length_ - offset);
  memmove(dest, data_ + offset, copied);
  return copied;
}

void ZoCFixedBuffer::Seek(int64_t offset, int origin) {
  uint64_t base = 0;
  switch (origin) {
    case kSeekStart: base = 0; break;
    case kSeekCurrent: base = pos_; break;
    case kSeekEnd: base = length_; break;
    default: return;
  }
  if (offset < 0) {
    // Unsigned negation gives the right magnitude even for INT64_MIN, which has no positive
    // int64_t counterpart.
    const uint64_t back = 0 - static_cast<uint64_t>(offset);
    pos_ = back > base ? 0 : base - back;
  } else {
    const uint64_t forward = static_cast<uint64_t>(offset);
    pos_ = forward > length_ - std::min(base, length_) ? length_ : base + forward;
  }
}

void ZoCFixedBuffer::Length(uint64_t pos, uint64_t length) {
  // The length is set first because the position is clamped against the new value.
  length_ = std::min(length, max_length_);
  pos_ = std::min(pos, length_);
}

}  // namespace zomirel
