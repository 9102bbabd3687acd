// Ring buffer of fixed-size elements: the echo canceller keeps its far-end
// samples and its 64-sample core blocks in it. Plain functions over a
// heap-allocated record; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

struct RingBuffer {
  size_t read_pos;
  size_t write_pos;
  size_t element_count;
  size_t element_size;
  int32_t rw_wrap;  // 1 while the writer is one lap ahead of the reader
  char* data;
};

// Allocates the record and element_count * element_size bytes; the positions
// are left for RingBuffer_Init. 0, or -1 for a null handle, a size that does
// not fit in memory or a failed allocation (the handle is then null).
int32_t RingBuffer_Create(RingBuffer** handle, size_t element_count, size_t element_size);
// Positions to 0, same lap, data cleared. -1 for null, else 0.
int32_t RingBuffer_Init(RingBuffer* self);
// -1 for null, else frees data and record and returns 0.
int32_t RingBuffer_Free(RingBuffer* self);

// Reads up to element_count elements. When they lie in one piece, *data_ptr
// points into the buffer and data is untouched; when they wrap, they are
// copied into data in order and *data_ptr points to data. Returns the
// elements read, 0 when any pointer is null.
size_t RingBuffer_Read(RingBuffer* self, void** data_ptr, void* data, size_t element_count);
// Writes up to element_count elements (no more than fit); returns how many.
size_t RingBuffer_Write(RingBuffer* self, const void* data, size_t element_count);
// Moves the read position forward (at most the readable elements) or back
// (at most the writable ones); returns the signed move, 0 for null.
int32_t RingBuffer_MoveReadPtr(RingBuffer* self, int32_t element_count);

size_t RingBuffer_AvailableRead(const RingBuffer* self);
size_t RingBuffer_AvailableWrite(const RingBuffer* self);
void* RingBuffer_GetData(RingBuffer* self);

}  // namespace zomirel
