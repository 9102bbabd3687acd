// Fixed-size 16-bit sample buffer of 105,600 samples (2.2 s at 48 kHz),
// embedded by value in its user's state. A user treats one buffer either as
// a linear queue (count samples held from index 0) or as a circular ring
// (readPos and writePos name the last slot read and the last slot written:
// empty when equal, full when the slot after writePos is readPos, so a ring
// holds at most 105,599 samples). Nothing here allocates; full buffers drop
// the excess silently, short ones deliver zeros or refuse.
//
// Operations other parts of the library know under older names:
//   SampleRing_Append = SampleQueue16_Push, SampleRing_TakeFront =
//   SampleQueue16_PopIfAvailable, SampleRing_Read = SampleRing16_ReadOrSilence,
//   SampleRing_ReadOrZero = SampleRing16_Read, SampleRing_Write =
//   SampleRing16_Write, SampleRing_WriteLeft = SampleRing16_WriteFirstChannel,
//   SampleRing_Clear = SampleQueue16_Clear, SampleRing_Available =
//   SampleRing16_Available.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kSampleBufferSize = 105600;
// A shift or fill must leave two free slots in a ring.
constexpr int32_t kSampleRingMaxShifted = kSampleBufferSize - 2;
// Marker values of the ring fills; a reader can tell filled slots from audio.
constexpr int16_t kSampleRingPrependValue = -440;
constexpr int16_t kSampleRingAppendValue = -40;

struct SampleBuffer16 {
  int16_t samples[kSampleBufferSize];
  int32_t count;     // queue: samples held from index 0
  int32_t readPos;   // ring: last slot read
  int32_t writePos;  // ring: last slot written
  // Slots from here on have held nothing since the buffer was last zeroed,
  // so a clear stops here: the storage a queue never reached is never
  // touched, and stays unmapped. A buffer starts zeroed (value-initialised
  // or calloc'd); any ring write sets this to the whole buffer.
  int32_t written;
};

// Queue operations.

// Zeroes the storage only; the caller resets count.
void SampleQueue16_Clear(SampleBuffer16* q);
// Appends as many of the n samples as fit below 105,600.
void SampleQueue16_Push(SampleBuffer16* q, const int16_t* samples, int32_t n);
// The same from floats in -1..1: x 32768, saturated, truncated toward zero.
void SampleQueue16_PushFloat(SampleBuffer16* q, const float* samples, int32_t n);
// Takes n samples from the front, zeros where the queue runs short; returns
// the number of zeros supplied.
int32_t SampleQueue16_Pop(SampleBuffer16* q, int16_t* out, int32_t n);
// Push n, then pop n; returns the zeros supplied. in and out may alias.
int32_t SampleQueue16_PushPop(SampleBuffer16* q, const int16_t* in, int16_t* out, int32_t n);
// With at least n samples held: pops them and returns 1; otherwise returns 0
// and leaves out untouched.
int32_t SampleQueue16_PopIfAvailable(SampleBuffer16* q, int16_t* out, int32_t n);
// As above, but a short queue writes n zeros to out.
int32_t SampleQueue16_PopOrSilence(SampleBuffer16* q, int16_t* out, int32_t n);
// Removes up to n samples from the front; returns the new count.
int32_t SampleQueue16_Drop(SampleBuffer16* q, int32_t n);

// Ring operations.

// Stores samples one by one until n are stored or the ring is full.
void SampleRing16_Write(SampleBuffer16* r, const int16_t* samples, int32_t n);
// Stores samples 0, 2, 4, ... below n: the first channel of a stereo block.
void SampleRing16_WriteFirstChannel(SampleBuffer16* r, const int16_t* samples, int32_t n);
void SampleRing16_WriteFloat(SampleBuffer16* r, const float* samples, int32_t n);
// Reads n samples, zeros once the ring is empty; returns the zeros supplied.
int32_t SampleRing16_Read(SampleBuffer16* r, int16_t* out, int32_t n);
int32_t SampleRing16_ReadIfAvailable(SampleBuffer16* r, int16_t* out, int32_t n);
int32_t SampleRing16_ReadOrSilence(SampleBuffer16* r, int16_t* out, int32_t n);
// Write n, then read n; returns the zeros supplied. in and out may alias.
int32_t SampleRing16_WriteRead(SampleBuffer16* r, const int16_t* in, int16_t* out, int32_t n);
int32_t SampleRing16_Available(const SampleBuffer16* r);
// Advances the read position by up to n, stopping when empty.
void SampleRing16_Drop(SampleBuffer16* r, int32_t n);
// Moves the buffered samples n slots later (earlier for n < 0) with both
// positions; 0, or -1 (nothing moved) when buffered + |n| exceeds 105,598.
int32_t SampleRing16_Shift(SampleBuffer16* r, int32_t n);
// n samples of -440 before the next sample to read; same limit.
int32_t SampleRing16_PrependFill(SampleBuffer16* r, int32_t n);
// n samples of -40 after the last sample written; same limit.
int32_t SampleRing16_AppendFill(SampleBuffer16* r, int32_t n);
// Copies the other ring's positions and its buffered samples.
void SampleRing16_CopyFrom(SampleBuffer16* dst, const SampleBuffer16* src);

}  // namespace zomirel
