// Reader and writer of hand-made big-endian binary formats, over storage it
// owns or storage attached from somebody else (a received datagram, or the
// capacity of a copy-on-write buffer being filled in place).
#pragma once

#include <cstdint>
#include <memory>

namespace zomirel {

class ZoCByteStream {
 public:
  ZoCByteStream();
  // Owned storage of n + 1 bytes, not cleared.
  explicit ZoCByteStream(uint32_t n);
  ZoCByteStream(const void* bytes, uint32_t n);
  // Copies hold only the other's unread bytes.
  ZoCByteStream(const ZoCByteStream& other);
  ZoCByteStream& operator=(const ZoCByteStream& other);
  ZoCByteStream(ZoCByteStream&& other) noexcept;
  ZoCByteStream& operator=(ZoCByteStream&& other) noexcept;
  virtual ~ZoCByteStream();

  // Frees owned storage, forgets attached storage.
  void Reset();
  // A private copy of n bytes (with a zero byte after them).
  void Assign(const void* bytes, uint32_t n);
  // The stream reads the n bytes at p, or writes into them; p must outlive
  // that use. A write that outgrows attached storage moves the unread bytes
  // into owned storage and leaves p alone.
  void AttachForRead(const void* bytes, uint32_t n);
  void AttachForWrite(void* bytes, uint32_t n);

  uint32_t Length() const { return length_; }
  const uint8_t* Data() const { return data_ ? data_ + offset_ : nullptr; }
  uint8_t* Data() { return data_ ? data_ + offset_ : nullptr; }
  uint32_t FreeSpace() const;
  uint32_t Offset() const { return offset_; }
  uint32_t Capacity() const { return capacity_; }
  bool IsAttached() const { return attached_; }
  // True while the stream still works on the attached storage starting at p.
  bool IsAttachedTo(const void* storage) const;

  // Writes grow the storage as needed; false (and nothing written) only when
  // the result would not fit the 32-bit sizes.
  bool WriteUInt8(uint8_t v);
  bool WriteUInt16BE(uint16_t v);
  bool WriteUInt32BE(uint32_t v);
  bool WriteUInt64BE(uint64_t v);
  bool WriteBytes(const void* bytes, uint32_t n);
  // Makes n bytes the caller wrote straight after the unread bytes readable.
  bool CommitWrite(uint32_t n);

  // A read longer than the unread bytes returns 0 and consumes nothing;
  // callers that must tell that from a value check Length() first.
  uint8_t ReadUInt8();
  uint16_t ReadUInt16BE();
  uint32_t ReadUInt32BE();
  uint64_t ReadUInt64BE();
  // Consumes at most Length() bytes; returns how many it consumed.
  uint32_t Skip(uint32_t n);
  // Copies out and consumes the first min(n, Length()) unread bytes.
  std::unique_ptr<ZoCByteStream> ReadStream(uint32_t n);
  void ReadInto(uint32_t n, ZoCByteStream* stream);

  static void PutUInt16BE(void* p, uint16_t v);
  static void PutUInt32BE(void* p, uint32_t v);
  static void PutUInt64BE(void* p, uint64_t v);
  static uint16_t GetUInt16BE(const void* p);
  static uint32_t GetUInt32BE(const void* p);
  static uint64_t GetUInt64BE(const void* p);

 private:
  // Makes room for the unread bytes to reach `needed`, keeping one byte
  // spare; false when that cannot be expressed in 32 bits.
  bool EnsureSpace(uint64_t needed);
  void Forget();

  uint8_t* data_ = nullptr;  // owned_.get() or attached storage
  std::unique_ptr<uint8_t[]> owned_;
  uint32_t length_ = 0;
  uint32_t offset_ = 0;
  uint32_t capacity_ = 0;
  bool attached_ = false;
};

}  // namespace zomirel
