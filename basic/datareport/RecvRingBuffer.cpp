/*
 * Copies bytes into and out of the ring in pieces that stop at the end of the storage, with mFree
 * as the one record of how much is buffered, so whatever moves a position must adjust it too.
 */
#include "basic/datareport/RecvRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace zomirel {

RecvRingBuffer::RecvRingBuffer() { memset(mStorage, 0, sizeof(mStorage)); }

RecvRingBuffer::~RecvRingBuffer() = default;

void RecvRingBuffer::Write(const uint8_t* data, size_t length) {
  if (data == nullptr) return;
  while (length > 0) {
    if (mFree == 0) {
      // Skipping the read position ahead is the whole discard: one byte written to 4095 buffered
      // leaves 2048 + 1 = 2049.
      mReadPos = (mReadPos + kDiscardOnFull) % mSize;
      mFree += kDiscardOnFull;
    }
    const uint32_t chunk = static_cast<uint32_t>(
        std::min<size_t>({length, static_cast<size_t>(mFree), static_cast<size_t>(mSize - mWritePos)}));
    memcpy(mStorage + mWritePos, data, chunk);
    mWritePos = (mWritePos + chunk) % mSize;
    mFree -= chunk;
    data += chunk;
    length -= chunk;
  }
}

bool RecvRingBuffer::Read(uint8_t* out, uint32_t n) {
  if (n > BufferedBytes() || (n > 0 && out == nullptr)) return false;
  uint32_t done = 0;
  while (done < n) {
    const uint32_t chunk = std::min(n - done, mSize - mReadPos);
    memcpy(out + done, mStorage + mReadPos, chunk);
    mReadPos = (mReadPos + chunk) % mSize;
    done += chunk;
  }
  mFree += n;
  return true;
}

}  // namespace zomirel
