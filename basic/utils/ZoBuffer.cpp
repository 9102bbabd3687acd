#include "basic/utils/ZoBuffer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace zomirel {

namespace {

// Storage is always one byte longer than the capacity, zero-filled when made.
std::unique_ptr<uint8_t[]> AllocateZeroed(uint64_t capacity) {
  return std::unique_ptr<uint8_t[]>(new uint8_t[capacity + 1]());
}

}  // namespace

ZoBuffer::ZoBuffer() = default;

ZoBuffer::ZoBuffer(uint64_t size) : ZoBuffer(size, size) {}

ZoBuffer::ZoBuffer(uint64_t size, uint64_t capacity)
    : size_(size), capacity_(std::max(size, capacity)), data_(AllocateZeroed(capacity_)) {}

ZoBuffer::ZoBuffer(CopyOf, const void* bytes, uint64_t size, uint64_t capacity)
    : size_(size), capacity_(std::max(size, capacity)), data_(new uint8_t[capacity_ + 1]) {
  // Zero only what the copy leaves: zeroing the copied part first would
  // double the memory traffic of every copied frame.
  if (size > 0) std::memcpy(data_.get(), bytes, size);
  std::memset(data_.get() + size, 0, capacity_ + 1 - size);
}

ZoBuffer::ZoBuffer(ZoBuffer&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_), data_(std::move(other.data_)) {
  other.MarkMovedFrom();
}

ZoBuffer& ZoBuffer::operator=(ZoBuffer&& other) noexcept {
  if (this == &other) return *this;
  size_ = other.size_;
  capacity_ = other.capacity_;
  data_ = std::move(other.data_);
  other.MarkMovedFrom();
  return *this;
}

ZoBuffer::~ZoBuffer() = default;

void ZoBuffer::MarkMovedFrom() {
  data_.reset();
  capacity_ = 0;
  // A size of 1 without storage makes any later use show up as inconsistent.
  size_ = 1;
}

bool ZoBuffer::operator==(const ZoBuffer& other) const {
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return std::memcmp(data(), other.data(), size_) == 0;
}

bool ZoBuffer::Contains(const void* p) const {
  if (!data_ || p == nullptr) return false;
  const auto* b = static_cast<const uint8_t*>(p);
  std::less_equal<const uint8_t*> le;
  std::less<const uint8_t*> lt;
  return le(data_.get(), b) && lt(b, data_.get() + capacity_ + 1);
}

void ZoBuffer::EnsureCapacityWithHeadroom(uint64_t n, bool headroom) {
  if (n <= capacity_) return;
  uint64_t new_capacity = headroom ? std::max(n, capacity_ + capacity_ / 2) : n;
  std::unique_ptr<uint8_t[]> storage = AllocateZeroed(new_capacity);
  // Without storage there is nothing to keep (a moved-from buffer says size 1).
  if (data_ && size_ > 0) std::memcpy(storage.get(), data_.get(), std::min(size_, capacity_));
  data_ = std::move(storage);
  capacity_ = new_capacity;
}

void ZoBuffer::SetData(const void* bytes, uint64_t count) {
  if (Contains(bytes)) {
    // Growing would free the source before the copy.
    ZoBuffer copy(bytes, count);
    SetData(copy.data(), count);
    return;
  }
  size_ = 0;
  EnsureCapacityWithHeadroom(count, true);
  if (count > 0) std::memcpy(data_.get(), bytes, count);
  size_ = count;
}

void ZoBuffer::AppendData(const void* bytes, uint64_t count) {
  if (Contains(bytes)) {
    ZoBuffer copy(bytes, count);
    AppendData(copy.data(), count);
    return;
  }
  EnsureCapacityWithHeadroom(size_ + count, true);
  if (count > 0) std::memcpy(data_.get() + size_, bytes, count);
  size_ += count;
}

void ZoBuffer::SetSize(uint64_t n) {
  EnsureCapacityWithHeadroom(n, true);
  size_ = n;
}

void ZoBuffer::EnsureCapacity(uint64_t n) { EnsureCapacityWithHeadroom(n, false); }

void ZoBuffer::swap(ZoBuffer& other) noexcept {
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(data_, other.data_);
}

bool ZoBuffer::IsConsistent() const {
  if (data_) return capacity_ >= size_;
  return size_ == 0 && capacity_ == 0;
}

}  // namespace zomirel
