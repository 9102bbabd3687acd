// A fixed-capacity FIFO of fixed-size elements. A read that wraps past the
// end is copied into a scratch area so the caller always gets one run.
// Not synchronised: each owner serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel::audio {

struct ZoCWebRtcRingBuffer {
  size_t read_pos = 0;
  size_t write_pos = 0;
  size_t element_count = 0;
  size_t element_size = 0;
  int32_t rw_wrap = 0;  // 1 when the writer is one lap ahead of the reader
  uint8_t* data = nullptr;
  uint8_t* read_scratch = nullptr;
  size_t read_scratch_elements = 0;
};

// 0, or -1 for a null handle pointer or a failed allocation (handle null).
int32_t ZoCWebRtc_CreateBuffer(ZoCWebRtcRingBuffer** handle, size_t element_count, size_t element_size);
int32_t ZoCWebRtc_InitBuffer(ZoCWebRtcRingBuffer* buffer);
int32_t ZoCWebRtc_FreeBuffer(ZoCWebRtcRingBuffer* buffer);
// Keeps the first bytes and the positions; -1 when the reallocation fails.
int32_t ZoCWebRtc_ResizeBuffer(ZoCWebRtcRingBuffer* buffer, size_t element_count, size_t element_size);
// Writes what fits; returns the elements written.
size_t ZoCWebRtc_WriteBuffer(ZoCWebRtcRingBuffer* buffer, const void* data, size_t count);
// Points *data_ptr at up to `count` readable elements and consumes them; the
// pointer is valid until the next call on the buffer.
size_t ZoCWebRtc_ReadBuffer(ZoCWebRtcRingBuffer* buffer, void** data_ptr, void* unused, size_t count);
// Moves the read position by `count`, clamped to -free .. readable.
int32_t ZoCWebRtc_MoveReadPtr(ZoCWebRtcRingBuffer* buffer, int32_t count);
size_t ZoCWebRtc_available_read(const ZoCWebRtcRingBuffer* buffer);
size_t ZoCWebRtc_available_write(const ZoCWebRtcRingBuffer* buffer);
int32_t ZoCWebRtc_GetReadPos(const ZoCWebRtcRingBuffer* buffer);
int32_t ZoCWebRtc_GetWritePos(const ZoCWebRtcRingBuffer* buffer);

}  // namespace zomirel::audio
