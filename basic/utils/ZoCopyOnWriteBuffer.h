// Byte buffer handle passed by value between threads: copies share one
// ZoBuffer, and every changing operation first takes a private copy when the
// buffer is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "basic/utils/ZoBuffer.h"

namespace zomirel {

class ZoCopyOnWriteBuffer {
 public:
  ZoCopyOnWriteBuffer();
  explicit ZoCopyOnWriteBuffer(uint64_t size);
  ZoCopyOnWriteBuffer(uint64_t size, uint64_t capacity);
  // Byte pointers only (a template, so that (0, n) means sizes); a size of 0
  // gives an empty handle unless a capacity is asked for.
  template <typename T>
    requires(std::is_void_v<T> || sizeof(T) == 1)
  ZoCopyOnWriteBuffer(const T* bytes, uint64_t size) {
    Init(bytes, size, size);
  }
  template <typename T>
    requires(std::is_void_v<T> || sizeof(T) == 1)
  ZoCopyOnWriteBuffer(const T* bytes, uint64_t size, uint64_t capacity) {
    Init(bytes, size, capacity);
  }
  ZoCopyOnWriteBuffer(const ZoCopyOnWriteBuffer& other);
  ZoCopyOnWriteBuffer(ZoCopyOnWriteBuffer&& other) noexcept;
  ZoCopyOnWriteBuffer& operator=(const ZoCopyOnWriteBuffer& other);
  ZoCopyOnWriteBuffer& operator=(ZoCopyOnWriteBuffer&& other) noexcept;
  ~ZoCopyOnWriteBuffer();

  // Never un-shares. Writing through it (a producer that holds the only
  // handle) is seen by every handle sharing the buffer.
  const uint8_t* cdata() const { return buffer_ ? buffer_->data() : nullptr; }
  uint64_t size() const { return buffer_ ? buffer_->size() : 0; }
  uint64_t capacity() const { return buffer_ ? buffer_->capacity() : 0; }
  bool empty() const { return !buffer_ || buffer_->empty(); }

  // Both need a buffer and an index below size(); the writable one un-shares.
  uint8_t& operator[](uint64_t index);
  uint8_t operator[](uint64_t index) const { return buffer_->data()[index]; }

  void SetData(const void* bytes, uint64_t count);
  void SetData(const ZoCopyOnWriteBuffer& other) { *this = other; }
  void AppendData(const void* bytes, uint64_t count);
  void AppendData(const ZoCopyOnWriteBuffer& other);
  void SetSize(uint64_t n);
  void EnsureCapacity(uint64_t n);
  void Clear();

  ZoCopyOnWriteBuffer CloneWithCapacity(uint64_t capacity) const;
  // Moves the storage out when this handle is the only one, copies otherwise;
  // the handle is left empty.
  ZoBuffer TakeBuffer();

  // Same buffer, or equal bytes; an empty handle only equals an empty handle.
  bool operator==(const ZoCopyOnWriteBuffer& other) const;
  bool operator!=(const ZoCopyOnWriteBuffer& other) const { return !(*this == other); }

  void swap(ZoCopyOnWriteBuffer& other) noexcept { buffer_.swap(other.buffer_); }
  bool IsConsistent() const;

  // How many handles share the buffer (0 for an empty handle).
  long UseCount() const { return buffer_.use_count(); }

 private:
  void Init(const void* bytes, uint64_t size, uint64_t capacity);
  bool IsUnique() const { return buffer_.use_count() == 1; }
  // Gives this handle a buffer of its own with at least the given capacity.
  void CloneDataIfReferenced(uint64_t capacity);

  std::shared_ptr<ZoBuffer> buffer_;
};

}  // namespace zomirel
