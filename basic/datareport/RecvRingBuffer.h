// The bytes the data-report collector sends back, kept in a fixed ring until
// the record keeper reads its replies out of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

// No lock inside: the channel guards it with its receive lock.
class RecvRingBuffer {
 public:
  static constexpr uint32_t kSize = 4096;
  // One byte always stays empty, so that full and empty differ.
  static constexpr uint32_t kCapacity = kSize - 1;
  // What a full ring gives up to make room: the oldest half.
  static constexpr uint32_t kDiscardOnFull = kCapacity / 2;

  RecvRingBuffer();
  virtual ~RecvRingBuffer();
  RecvRingBuffer(const RecvRingBuffer&) = delete;
  RecvRingBuffer& operator=(const RecvRingBuffer&) = delete;

  // Never refuses: a full ring drops its oldest bytes to take the rest.
  void Write(const uint8_t* data, size_t length);
  // Exactly `n` bytes, or nothing (false) when fewer are buffered.
  bool Read(uint8_t* out, uint32_t n);
  uint32_t BufferedBytes() const { return mCapacity - mFree; }

 private:
  uint8_t mStorage[kSize];
  uint32_t mFree = kCapacity;
  const uint32_t mCapacity = kCapacity;
  const uint32_t mSize = kSize;
  uint32_t mWritePos = 0;
  uint32_t mReadPos = 0;
};

}  // namespace zomirel
