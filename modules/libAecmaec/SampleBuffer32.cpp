/*
 * Applies the queue and ring rules of the 16-bit buffer to 32-bit values. Queue removal slides the
 * remainder to index 0, while ring removal only advances `readPos`. Pushes and ring writes raise
 * `written`, which tells a clear how far to zero.
 */
#include "modules/libAecmaec/SampleBuffer32.h"

#include <algorithm>
#include <cstring>

namespace zomirel {

void SampleQueue32_Clear(SampleBuffer32* q) {
  std::memset(q->samples, 0, sizeof(int32_t) * static_cast<size_t>(std::clamp(q->written, 0, kSampleBufferSize)));
  q->written = 0;
}

void SampleQueue32_Push(SampleBuffer32* q, const int32_t* values, int32_t n) {
  int32_t take = std::clamp(n, 0, kSampleBufferSize - q->count);
  std::memcpy(q->samples + q->count, values, sizeof(int32_t) * take);
  q->count += take;
  // Drops never lower this mark, because the values they leave above `count` must still be zeroed
  // by a clear.
  q->written = std::max(q->written, q->count);
}

int32_t SampleQueue32_Drop(SampleBuffer32* q, int32_t n) {
  int32_t k = std::clamp(n, 0, q->count);
  q->count -= k;
  std::memmove(q->samples, q->samples + k, sizeof(int32_t) * q->count);
  return q->count;
}

void SampleRing32_Write(SampleBuffer32* r, const int32_t* values, int32_t n) {
  r->written = kSampleBufferSize;
  for (int32_t i = 0; i < n; ++i) {
    int32_t next = r->writePos + 1 == kSampleBufferSize ? 0 : r->writePos + 1;
    // Filling the slot before `readPos` would make a full ring look empty.
    if (next == r->readPos) return;
    r->samples[next] = values[i];
    r->writePos = next;
  }
}

void SampleRing32_Drop(SampleBuffer32* r, int32_t n) {
  // The added size keeps the distance nonnegative when `writePos` has wrapped below `readPos`.
  int32_t avail = (r->writePos - r->readPos + kSampleBufferSize) % kSampleBufferSize;
  int32_t k = std::clamp(n, 0, avail);
  r->readPos = (r->readPos + k) % kSampleBufferSize;
}

}  // namespace zomirel
