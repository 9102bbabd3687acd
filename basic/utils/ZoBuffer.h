// Growable byte array: the storage under ZoCopyOnWriteBuffer, also used on
// its own as a plain owned array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace zomirel {

class ZoBuffer {
 public:
  ZoBuffer();
  explicit ZoBuffer(uint64_t size);
  ZoBuffer(uint64_t size, uint64_t capacity);
  // Byte pointers only (a template, so that ZoBuffer(0, n) means sizes).
  template <typename T>
    requires(std::is_void_v<T> || sizeof(T) == 1)
  ZoBuffer(const T* bytes, uint64_t size) : ZoBuffer(CopyOf{}, bytes, size, size) {}
  template <typename T>
    requires(std::is_void_v<T> || sizeof(T) == 1)
  ZoBuffer(const T* bytes, uint64_t size, uint64_t capacity) : ZoBuffer(CopyOf{}, bytes, size, capacity) {}
  ZoBuffer(ZoBuffer&& other) noexcept;
  ZoBuffer& operator=(ZoBuffer&& other) noexcept;
  ZoBuffer(const ZoBuffer&) = delete;
  ZoBuffer& operator=(const ZoBuffer&) = delete;
  virtual ~ZoBuffer();

  virtual uint8_t* data() { return data_.get(); }
  virtual const uint8_t* data() const { return data_.get(); }
  virtual uint64_t size() const { return size_; }
  // Growing keeps headroom: the larger of n and one and a half times the old
  // capacity. Bytes between the old and the new size are left as they are.
  virtual void SetSize(uint64_t n);
  // Grows to exactly n when n is above the capacity.
  virtual void EnsureCapacity(uint64_t n);

  uint64_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }

  // Not bounds-checked: index must be below size().
  uint8_t& operator[](uint64_t index) { return data_[index]; }
  uint8_t operator[](uint64_t index) const { return data_[index]; }

  bool operator==(const ZoBuffer& other) const;
  bool operator!=(const ZoBuffer& other) const { return !(*this == other); }

  void SetData(const void* bytes, uint64_t count);
  void AppendData(const void* bytes, uint64_t count);
  void Clear() { size_ = 0; }
  void swap(ZoBuffer& other) noexcept;

  bool IsConsistent() const;

  // True when p points into this buffer's storage (the spare byte included).
  bool Contains(const void* p) const;

 private:
  struct CopyOf {};
  ZoBuffer(CopyOf, const void* bytes, uint64_t size, uint64_t capacity);
  void EnsureCapacityWithHeadroom(uint64_t n, bool headroom);
  // Frees the storage and leaves the moved-from marker (size 1, capacity 0).
  void MarkMovedFrom();

  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  // capacity_ + 1 bytes when present.
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace zomirel
