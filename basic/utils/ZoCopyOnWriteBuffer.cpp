/*
 * Implements a handle over a shared_ptr to a ZoBuffer, where a null pointer is the empty handle.
 * Writers first deal with the null case, then un-share through CloneDataIfReferenced, or replace
 * the buffer outright, and leave the byte work to ZoBuffer. The use count alone decides whether a
 * write happens in place or in a private copy.
 */
#include "basic/utils/ZoCopyOnWriteBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zomirel {

ZoCopyOnWriteBuffer::ZoCopyOnWriteBuffer() = default;

ZoCopyOnWriteBuffer::ZoCopyOnWriteBuffer(uint64_t size) : ZoCopyOnWriteBuffer(size, size) {}

ZoCopyOnWriteBuffer::ZoCopyOnWriteBuffer(uint64_t size, uint64_t capacity) {
  if (size > 0 || capacity > 0) buffer_ = std::make_shared<ZoBuffer>(size, capacity);
}

void ZoCopyOnWriteBuffer::Init(const void* bytes, uint64_t size, uint64_t capacity) {
  if (size > 0 || capacity > 0) buffer_ = std::make_shared<ZoBuffer>(bytes, size, capacity);
}

ZoCopyOnWriteBuffer::ZoCopyOnWriteBuffer(const ZoCopyOnWriteBuffer& other) = default;

ZoCopyOnWriteBuffer::ZoCopyOnWriteBuffer(ZoCopyOnWriteBuffer&& other) noexcept
    : buffer_(std::move(other.buffer_)) {
  other.buffer_.reset();
}

ZoCopyOnWriteBuffer& ZoCopyOnWriteBuffer::operator=(const ZoCopyOnWriteBuffer& other) {
  if (this != &other) buffer_ = other.buffer_;
  return *this;
}

ZoCopyOnWriteBuffer& ZoCopyOnWriteBuffer::operator=(ZoCopyOnWriteBuffer&& other) noexcept {
  if (this != &other) {
    buffer_ = std::move(other.buffer_);
    other.buffer_.reset();
  }
  return *this;
}

ZoCopyOnWriteBuffer::~ZoCopyOnWriteBuffer() = default;

// With no buffer and a capacity of 0 the handle stays null, so callers must not dereference
// buffer_ on the strength of this call alone.
void ZoCopyOnWriteBuffer::CloneDataIfReferenced(uint64_t capacity) {
  if (!buffer_) {
    if (capacity > 0) buffer_ = std::make_shared<ZoBuffer>(0, capacity);
    return;
  }
  if (IsUnique()) {
    buffer_->EnsureCapacity(capacity);
    return;
  }
  // The new buffer is complete before the assignment drops this handle's share of the old one, so
  // the source bytes outlive the copy. The max keeps a small capacity request from falling below
  // the content.
  buffer_ = std::make_shared<ZoBuffer>(buffer_->data(), buffer_->size(),
                                       std::max(buffer_->size(), capacity));
}

uint8_t& ZoCopyOnWriteBuffer::operator[](uint64_t index) {
  // Passing the present capacity keeps the spare room in the private copy; passing 0 would cut it
  // to size().
  CloneDataIfReferenced(capacity());
  return buffer_->data()[index];
}

void ZoCopyOnWriteBuffer::SetData(const void* bytes, uint64_t count) {
  if (!buffer_) {
    if (count > 0) buffer_ = std::make_shared<ZoBuffer>(bytes, count);
    return;
  }
  if (IsUnique()) {
    buffer_->SetData(bytes, count);
    return;
  }
  // The old buffer stays alive with the other handles, so bytes taken from
  // it remain valid for the copy.
  buffer_ = std::make_shared<ZoBuffer>(bytes, count, std::max(count, buffer_->capacity()));
}

void ZoCopyOnWriteBuffer::AppendData(const void* bytes, uint64_t count) {
  if (!buffer_) {
    // Unlike SetData, this makes a buffer even for a count of 0.
    buffer_ = std::make_shared<ZoBuffer>(bytes, count);
    return;
  }
  if (buffer_->Contains(bytes)) {
    // Un-sharing or growing may free the storage the bytes come from.
    ZoBuffer copy(bytes, count);
    AppendData(copy.data(), count);
    return;
  }
  // Asks for exactly what is needed: 10 bytes in a capacity of 10 plus 1 more gives 11, without
  // headroom.
  CloneDataIfReferenced(std::max(buffer_->capacity(), buffer_->size() + count));
  buffer_->AppendData(bytes, count);
}

void ZoCopyOnWriteBuffer::AppendData(const ZoCopyOnWriteBuffer& other) {
  AppendData(other.cdata(), other.size());
}

void ZoCopyOnWriteBuffer::SetSize(uint64_t n) {
  if (!buffer_) {
    if (n > 0) buffer_ = std::make_shared<ZoBuffer>(n);
    return;
  }
  CloneDataIfReferenced(buffer_->capacity());
  buffer_->SetSize(n);
}

void ZoCopyOnWriteBuffer::EnsureCapacity(uint64_t n) {
  if (!buffer_) {
    if (n > 0) buffer_ = std::make_shared<ZoBuffer>(0, n);
    return;
  }
  // Tested before un-sharing, so a reserve that already fits costs no copy.
  if (buffer_->capacity() >= n) return;
  CloneDataIfReferenced(std::max(buffer_->capacity(), n));
  buffer_->EnsureCapacity(n);
}

void ZoCopyOnWriteBuffer::Clear() {
  if (!buffer_) return;
  CloneDataIfReferenced(buffer_->capacity());
  buffer_->Clear();
}

ZoCopyOnWriteBuffer ZoCopyOnWriteBuffer::CloneWithCapacity(uint64_t capacity) const {
  ZoCopyOnWriteBuffer clone;
  if (!buffer_) {
    if (capacity > 0) clone.buffer_ = std::make_shared<ZoBuffer>(0, capacity);
    return clone;
  }
  // The clone never has less capacity than the source: asking for 2 on a capacity of 10 gives 10.
  clone.buffer_ = std::make_shared<ZoBuffer>(buffer_->data(), buffer_->size(),
                                             std::max(capacity, buffer_->capacity()));
  return clone;
}

ZoBuffer ZoCopyOnWriteBuffer::TakeBuffer() {
  if (!buffer_) return ZoBuffer();
  ZoBuffer out = IsUnique() ? std::move(*buffer_) : ZoBuffer(buffer_->data(), buffer_->size());
  // Makes the handle null rather than leaving it on a moved-from ZoBuffer.
  buffer_.reset();
  return out;
}

bool ZoCopyOnWriteBuffer::operator==(const ZoCopyOnWriteBuffer& other) const {
  if (buffer_ == other.buffer_) return true;
  // Two null handles were equal above, so here exactly one is null, and it differs even from a
  // buffer of zero bytes.
  if (!buffer_ || !other.buffer_) return false;
  return *buffer_ == *other.buffer_;
}

bool ZoCopyOnWriteBuffer::IsConsistent() const { return !buffer_ || buffer_->capacity() > 0; }

}  // namespace zomirel
