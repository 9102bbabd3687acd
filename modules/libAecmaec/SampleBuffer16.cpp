/*
 * Moves 16-bit samples through a caller-owned fixed array in two ways. The queue functions keep
 * their data packed from index 0 and slide the remainder down after each removal, while ring reads
 * and writes leave samples in place and advance wrapping positions. Both families maintain the
 * `written` mark, which bounds the work of a clear. The conditional and combined operations are
 * built from the plain reads and writes, so the limits are enforced there. Nothing here locks, so
 * callers sharing a buffer between threads must serialise access.
 */
#include "modules/libAecmaec/SampleBuffer16.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zomirel {
namespace {

inline int32_t Next(int32_t pos) { return pos + 1 == kSampleBufferSize ? 0 : pos + 1; }
// C++ remainders keep the sign of the dividend, so negative positions need the correction: -1
// becomes 105599. The 64-bit argument lets callers add offsets without overflow.
inline int32_t Wrap(int64_t pos) {
  int64_t m = pos % kSampleBufferSize;
  return static_cast<int32_t>(m < 0 ? m + kSampleBufferSize : m);
}

// The upper bound is applied before the cast because 1.0 scales to 32768, one more than int16_t
// can hold; it becomes 32767.
inline int16_t FloatToSample(float v) {
  float s = v * 32768.0f;
  if (s < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(s, 32767.0f));
}

// Stores get(0), get(1), ... until n are stored or the ring is full.
template <typename Get>
void RingStore(SampleBuffer16* r, int32_t n, Get get) {
  // Ring slots can lie anywhere in the storage, so the mark goes straight to the end, even if
  // nothing ends up stored.
  r->written = kSampleBufferSize;
  for (int32_t i = 0; i < n; ++i) {
    int32_t next = Next(r->writePos);
    // Writing this slot would make both positions equal, which means empty, so one slot is kept
    // free and the remaining input is dropped.
    if (next == r->readPos) return;
    r->samples[next] = get(i);
    r->writePos = next;
  }
}

}  // namespace

void SampleQueue16_Clear(SampleBuffer16* q) {
  // The bound is the highest count ever reached, not the current one, because pops leave stale
  // samples above `count`.
  std::memset(q->samples, 0, sizeof(int16_t) * static_cast<size_t>(std::clamp(q->written, 0, kSampleBufferSize)));
  q->written = 0;
}

void SampleQueue16_Push(SampleBuffer16* q, const int16_t* samples, int32_t n) {
  int32_t room = kSampleBufferSize - q->count;
  int32_t take = std::clamp(n, 0, room);
  std::memcpy(q->samples + q->count, samples, sizeof(int16_t) * take);
  q->count += take;
  // The mark only rises here. After pushing 500 and popping 400, `count` is 100 but `written`
  // stays 500, as slots 100 to 499 still hold old data.
  q->written = std::max(q->written, q->count);
}

void SampleQueue16_PushFloat(SampleBuffer16* q, const float* samples, int32_t n) {
  int32_t take = std::clamp(n, 0, kSampleBufferSize - q->count);
  for (int32_t i = 0; i < take; ++i) q->samples[q->count + i] = FloatToSample(samples[i]);
  q->count += take;
  q->written = std::max(q->written, q->count);
}

int32_t SampleQueue16_Pop(SampleBuffer16* q, int16_t* out, int32_t n) {
  if (n <= 0) return 0;
  int32_t have = std::min(n, q->count);
  std::memmove(out, q->samples, sizeof(int16_t) * have);
  std::fill(out + have, out + n, int16_t{0});
  q->count -= have;
  // `count` already excludes the popped samples, so it is the length of the remainder. The ranges
  // can overlap, hence memmove; each pop costs time proportional to what stays queued.
  std::memmove(q->samples, q->samples + have, sizeof(int16_t) * q->count);
  return n - have;
}

int32_t SampleQueue16_PushPop(SampleBuffer16* q, const int16_t* in, int16_t* out, int32_t n) {
  // The push copies `in` before the pop writes `out`, which is what permits aliasing. On a nearly
  // full queue the push may drop input even though the pop then makes room.
  SampleQueue16_Push(q, in, n);
  return SampleQueue16_Pop(q, out, n);
}

int32_t SampleQueue16_PopIfAvailable(SampleBuffer16* q, int16_t* out, int32_t n) {
  // A request for zero samples succeeds and returns 1 without touching anything.
  if (n < 0 || q->count < n) return 0;
  SampleQueue16_Pop(q, out, n);
  return 1;
}

int32_t SampleQueue16_PopOrSilence(SampleBuffer16* q, int16_t* out, int32_t n) {
  // When the queue is short its partial contents stay queued, so they can be delivered once enough
  // samples have arrived.
  if (SampleQueue16_PopIfAvailable(q, out, n)) return 1;
  if (n > 0) std::fill(out, out + n, int16_t{0});
  return 0;
}

int32_t SampleQueue16_Drop(SampleBuffer16* q, int32_t n) {
  int32_t k = std::clamp(n, 0, q->count);
  q->count -= k;
  std::memmove(q->samples, q->samples + k, sizeof(int16_t) * q->count);
  return q->count;
}

void SampleRing16_Write(SampleBuffer16* r, const int16_t* samples, int32_t n) {
  // Block copies in at most two pieces around the end of the storage.
  const int32_t room = kSampleBufferSize - 1 - SampleRing16_Available(r);
  const int32_t k = std::clamp(n, 0, room);
  const int32_t start = Next(r->writePos);
  // With `writePos` at 105597 and six samples, `start` is 105598, two samples go to the end of the
  // storage and four to index 0, leaving `writePos` at 3.
  const int32_t first = std::min(k, kSampleBufferSize - start);
  r->written = kSampleBufferSize;
  std::memcpy(r->samples + start, samples, sizeof(int16_t) * first);
  std::memcpy(r->samples, samples + first, sizeof(int16_t) * (k - first));
  r->writePos = Wrap(int64_t{r->writePos} + k);
}

void SampleRing16_WriteFirstChannel(SampleBuffer16* r, const int16_t* samples, int32_t n) {
  // Rounding up keeps the last even index of an odd length: n = 5 stores samples 0, 2 and 4.
  RingStore(r, (n + 1) / 2, [samples](int32_t i) { return samples[2 * i]; });
}

void SampleRing16_WriteFloat(SampleBuffer16* r, const float* samples, int32_t n) {
  RingStore(r, n, [samples](int32_t i) { return FloatToSample(samples[i]); });
}

int32_t SampleRing16_Read(SampleBuffer16* r, int16_t* out, int32_t n) {
  if (n <= 0) return 0;
  // The zero padding is not taken from the ring, so `readPos` advances by `k`, not `n`, and never
  // passes `writePos`.
  const int32_t k = std::min(n, SampleRing16_Available(r));
  const int32_t start = Next(r->readPos);
  const int32_t first = std::min(k, kSampleBufferSize - start);
  std::memcpy(out, r->samples + start, sizeof(int16_t) * first);
  std::memcpy(out + first, r->samples, sizeof(int16_t) * (k - first));
  r->readPos = Wrap(int64_t{r->readPos} + k);
  std::fill(out + k, out + n, int16_t{0});
  return n - k;
}

int32_t SampleRing16_ReadIfAvailable(SampleBuffer16* r, int16_t* out, int32_t n) {
  if (n < 0 || SampleRing16_Available(r) < n) return 0;
  SampleRing16_Read(r, out, n);
  return 1;
}

int32_t SampleRing16_ReadOrSilence(SampleBuffer16* r, int16_t* out, int32_t n) {
  if (SampleRing16_ReadIfAvailable(r, out, n)) return 1;
  if (n > 0) std::fill(out, out + n, int16_t{0});
  return 0;
}

int32_t SampleRing16_WriteRead(SampleBuffer16* r, const int16_t* in, int16_t* out, int32_t n) {
  SampleRing16_Write(r, in, n);
  return SampleRing16_Read(r, out, n);
}

int32_t SampleRing16_Available(const SampleBuffer16* r) {
  // Adding the size keeps the difference positive after a wrap: write 2 and read 105597 give 5.
  return (r->writePos - r->readPos + kSampleBufferSize) % kSampleBufferSize;
}

void SampleRing16_Drop(SampleBuffer16* r, int32_t n) {
  int32_t k = std::clamp(n, 0, SampleRing16_Available(r));
  r->readPos = Wrap(int64_t{r->readPos} + k);
}

int32_t SampleRing16_Shift(SampleBuffer16* r, int32_t n) {
  int32_t avail = SampleRing16_Available(r);
  // The limit keeps the old and new ranges together within one turn of the ring, so a wrapped
  // destination cannot land on a sample still to be moved.
  if (int64_t{avail} + std::abs(int64_t{n}) > kSampleRingMaxShifted) return -1;
  int32_t first = Next(r->readPos);
  r->written = kSampleBufferSize;
  // Later: move the newest first so no sample is overwritten before it moves.
  if (n > 0) {
    for (int32_t i = avail - 1; i >= 0; --i)
      r->samples[Wrap(int64_t{first} + i + n)] = r->samples[Wrap(int64_t{first} + i)];
  } else if (n < 0) {
    // Moving earlier needs the opposite order, oldest first, for the same reason.
    for (int32_t i = 0; i < avail; ++i)
      r->samples[Wrap(int64_t{first} + i + n)] = r->samples[Wrap(int64_t{first} + i)];
  }
  r->readPos = Wrap(int64_t{r->readPos} + n);
  r->writePos = Wrap(int64_t{r->writePos} + n);
  return 0;
}

int32_t SampleRing16_PrependFill(SampleBuffer16* r, int32_t n) {
  if (n < 0 || int64_t{SampleRing16_Available(r)} + n > kSampleRingMaxShifted) return -1;
  r->written = kSampleBufferSize;
  for (int32_t i = 0; i < n; ++i) {
    // `readPos` names a slot already consumed, so it can be filled before stepping back. The fill
    // therefore grows backwards from the oldest buffered sample.
    r->samples[r->readPos] = kSampleRingPrependValue;
    r->readPos = Wrap(int64_t{r->readPos} - 1);
  }
  return 0;
}

int32_t SampleRing16_AppendFill(SampleBuffer16* r, int32_t n) {
  if (n < 0 || int64_t{SampleRing16_Available(r)} + n > kSampleRingMaxShifted) return -1;
  r->written = kSampleBufferSize;
  for (int32_t i = 0; i < n; ++i) {
    r->writePos = Next(r->writePos);
    r->samples[r->writePos] = kSampleRingAppendValue;
  }
  return 0;
}

void SampleRing16_CopyFrom(SampleBuffer16* dst, const SampleBuffer16* src) {
  dst->readPos = src->readPos;
  dst->writePos = src->writePos;
  dst->written = kSampleBufferSize;
  // Only the buffered slots are copied, at the same indexes; other slots of `dst` keep their old
  // contents, which is why its mark must cover the whole buffer.
  for (int32_t p = src->readPos; p != src->writePos;) {
    p = Next(p);
    dst->samples[p] = src->samples[p];
  }
}

}  // namespace zomirel
