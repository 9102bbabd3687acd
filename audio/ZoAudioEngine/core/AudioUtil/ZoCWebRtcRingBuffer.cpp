/*
 * Moves elements through a ring on the heap, copying them in at write_pos and handing them out
 * from read_pos. Equal positions mean empty while rw_wrap is 0 and full while it is 1, so the flag
 * has to change together with the positions. A write that passes the end sets it; reads advance
 * through ZoCWebRtc_MoveReadPtr, which clears it when the reader passes the end and sets it when
 * the reader is moved back past the start. A buffer is created, initialised, used and then freed,
 * after which its pointer is dead.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zomirel::audio {

int32_t ZoCWebRtc_CreateBuffer(ZoCWebRtcRingBuffer** handle, size_t element_count, size_t element_size) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  auto* buffer = new (std::nothrow) ZoCWebRtcRingBuffer();
  if (buffer == nullptr) return -1;
  const size_t bytes = element_count * element_size;
  // malloc(0) may return null, which would look like a failed allocation, so an empty ring still
  // asks for one byte. The bytes stay uninitialised until ZoCWebRtc_InitBuffer zeroes them.
  buffer->data = static_cast<uint8_t*>(std::malloc(bytes > 0 ? bytes : 1));
  if (buffer->data == nullptr) {
    delete buffer;
    return -1;
  }
  buffer->element_count = element_count;
  buffer->element_size = element_size;
  *handle = buffer;
  return 0;
}

int32_t ZoCWebRtc_InitBuffer(ZoCWebRtcRingBuffer* buffer) {
  if (buffer == nullptr) return -1;
  buffer->read_pos = 0;
  buffer->write_pos = 0;
  buffer->rw_wrap = 0;
  std::memset(buffer->data, 0, buffer->element_count * buffer->element_size);
  return 0;
}

int32_t ZoCWebRtc_FreeBuffer(ZoCWebRtcRingBuffer* buffer) {
  if (buffer == nullptr) return -1;
  // Both areas come from malloc or realloc and go back through free, while the struct came from
  // new. A scratch area that was never needed is null, which free accepts.
  std::free(buffer->data);
  std::free(buffer->read_scratch);
  delete buffer;
  return 0;
}

int32_t ZoCWebRtc_ResizeBuffer(ZoCWebRtcRingBuffer* buffer, size_t element_count, size_t element_size) {
  if (buffer == nullptr) return -1;
  const size_t bytes = element_count * element_size;
  // A failed realloc leaves the old block alive, so the result goes to a local first and a buffer
  // that gets -1 keeps its old data, count and size.
  auto* data = static_cast<uint8_t*>(std::realloc(buffer->data, bytes > 0 ? bytes : 1));
  if (data == nullptr) return -1;
  buffer->data = data;
  buffer->element_count = element_count;
  buffer->element_size = element_size;
  return 0;
}

size_t ZoCWebRtc_available_read(const ZoCWebRtcRingBuffer* buffer) {
  if (buffer == nullptr) return 0;
  if (buffer->rw_wrap == 0) return buffer->write_pos - buffer->read_pos;
  // The unread run goes from read_pos to the end and on from the start to write_pos: with 8
  // elements, read_pos 5 and write_pos 4, that is 8 - 5 + 4 = 7.
  return buffer->element_count - buffer->read_pos + buffer->write_pos;
}

size_t ZoCWebRtc_available_write(const ZoCWebRtcRingBuffer* buffer) {
  if (buffer == nullptr) return 0;
  return buffer->element_count - ZoCWebRtc_available_read(buffer);
}

size_t ZoCWebRtc_WriteBuffer(ZoCWebRtcRingBuffer* buffer, const void* data, size_t count) {
  if (buffer == nullptr || data == nullptr) return 0;
  const size_t n = std::min(count, ZoCWebRtc_available_write(buffer));
  const auto* src = static_cast<const uint8_t*>(data);
  const size_t es = buffer->element_size;
  // write_pos may rest on element_count after a write that ends exactly there; first is then 0 and
  // the next write goes wholly to the start. With 8 elements, write_pos 6 and n 6, two go to the
  // end and four to the start.
  const size_t first = std::min(n, buffer->element_count - buffer->write_pos);
  if (first > 0) std::memcpy(buffer->data + buffer->write_pos * es, src, first * es);
  if (first < n) {
    // The rest goes to the start, one lap ahead of the reader.
    std::memcpy(buffer->data, src + first * es, (n - first) * es);
    buffer->write_pos = n - first;
    buffer->rw_wrap = 1;
  } else {
    buffer->write_pos += n;
  }
  return n;
}

size_t ZoCWebRtc_ReadBuffer(ZoCWebRtcRingBuffer* buffer, void** data_ptr, void*, size_t count) {
  if (buffer == nullptr || data_ptr == nullptr) return 0;
  const size_t n = std::min(count, ZoCWebRtc_available_read(buffer));
  const size_t es = buffer->element_size;
  if (buffer->read_pos + n > buffer->element_count) {
    const size_t first = buffer->element_count - buffer->read_pos;
    if (buffer->read_scratch == nullptr || buffer->read_scratch_elements < count) {
      auto* scratch = static_cast<uint8_t*>(std::realloc(buffer->read_scratch, count * es));
      // Nothing has been consumed yet, so the same elements can still be read after this failure.
      if (scratch == nullptr) {
        *data_ptr = nullptr;
        return 0;
      }
      buffer->read_scratch = scratch;
      buffer->read_scratch_elements = count;
    }
    std::memcpy(buffer->read_scratch, buffer->data + buffer->read_pos * es, first * es);
    std::memcpy(buffer->read_scratch + first * es, buffer->data, (n - first) * es);
    *data_ptr = buffer->read_scratch;
  } else {
    *data_ptr = buffer->data + buffer->read_pos * es;
  }
  // This comes last because the pointer and the copies above are worked out from the old read_pos.
  ZoCWebRtc_MoveReadPtr(buffer, static_cast<int32_t>(n));
  return n;
}

int32_t ZoCWebRtc_MoveReadPtr(ZoCWebRtcRingBuffer* buffer, int32_t count) {
  if (buffer == nullptr) return 0;
  const auto readable = static_cast<int64_t>(ZoCWebRtc_available_read(buffer));
  const auto free_elements = static_cast<int64_t>(ZoCWebRtc_available_write(buffer));
  const int64_t moved = std::clamp<int64_t>(count, -free_elements, readable);
  int64_t pos = static_cast<int64_t>(buffer->read_pos) + moved;
  const auto total = static_cast<int64_t>(buffer->element_count);
  // Landing exactly on the end is not a wrap. With 10 elements and read_pos 6, moving by 4 gives
  // 10 and leaves rw_wrap alone; one more gives 11 - 10 = 1 and clears it.
  if (pos > total) {
    pos -= total;
    buffer->rw_wrap = 0;
  } else if (pos < 0) {
    // From read_pos 6 of 10, moving by -10 gives -4, which becomes 6 again, now with rw_wrap 1:
    // the ring has gone from empty to full.
    pos += total;
    buffer->rw_wrap = 1;
  }
  buffer->read_pos = static_cast<size_t>(pos);
  return static_cast<int32_t>(moved);
}

int32_t ZoCWebRtc_GetReadPos(const ZoCWebRtcRingBuffer* buffer) {
  return buffer == nullptr ? 0 : static_cast<int32_t>(buffer->read_pos);
}

int32_t ZoCWebRtc_GetWritePos(const ZoCWebRtcRingBuffer* buffer) {
  return buffer == nullptr ? 0 : static_cast<int32_t>(buffer->write_pos);
}

}  // namespace zomirel::audio
