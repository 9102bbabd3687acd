// The 32-bit form of SampleBuffer16 (same size, queue and ring conventions);
// the auxiliary echo filter keeps its fingerprint-word histories in it as
// queues (oldest word first).
//
// Older names: WordHistory_Append = SampleQueue32_Push, WordHistory_Clear =
// SampleQueue32_Clear, WordHistory_DropFront = SampleQueue32_Drop.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/SampleBuffer16.h"

namespace zomirel {

struct SampleBuffer32 {
  int32_t samples[kSampleBufferSize];
  int32_t count;
  int32_t readPos;
  int32_t writePos;
  int32_t written;  // as in SampleBuffer16
};

// Zeroes the storage only; the caller resets count.
void SampleQueue32_Clear(SampleBuffer32* q);
// Appends as many of the n values as fit below 105,600.
void SampleQueue32_Push(SampleBuffer32* q, const int32_t* values, int32_t n);
// Removes up to n values from the front; returns the new count.
int32_t SampleQueue32_Drop(SampleBuffer32* q, int32_t n);

// Stores values until n are stored or the ring is full.
void SampleRing32_Write(SampleBuffer32* r, const int32_t* values, int32_t n);
// Advances the read position by up to n, stopping when empty.
void SampleRing32_Drop(SampleBuffer32* r, int32_t n);

}  // namespace zomirel
