/*
 * Keeps elements in one circular array and tracks reader and writer by element index plus a lap
 * flag, rw_wrap. RingBuffer_Init has to follow RingBuffer_Create before elements are moved, since
 * the positions are unset until then. A write sets the flag when it passes the end of the array;
 * the reader clears it through RingBuffer_MoveReadPtr when it passes the end in turn. Nothing here
 * locks.
 */
#include "modules/libAecmaec/RingBuffer.h"

#include <cstdlib>
#include <cstring>

namespace zomirel {
namespace {

constexpr int32_t kSameLap = 0;
constexpr int32_t kWriterAhead = 1;

}  // namespace

int32_t RingBuffer_Create(RingBuffer** handle, size_t element_count, size_t element_size) {
  if (handle == nullptr) return -1;
  // A product that wraps around would hand out a buffer smaller than the
  // positions assume.
  if (element_size != 0 && element_count > SIZE_MAX / element_size) {
    *handle = nullptr;
    return -1;
  }
  auto* self = static_cast<RingBuffer*>(std::malloc(sizeof(RingBuffer)));
  if (self == nullptr) return -1;
  self->data = static_cast<char*>(std::malloc(element_count * element_size));
  if (self->data == nullptr) {
    std::free(self);
    *handle = nullptr;  // never leave the caller holding the freed record
    return -1;
  }
  self->element_count = element_count;
  self->element_size = element_size;
  *handle = self;
  return 0;
}

int32_t RingBuffer_Init(RingBuffer* self) {
  if (self == nullptr) return -1;
  self->read_pos = 0;
  self->write_pos = 0;
  self->rw_wrap = kSameLap;
  std::memset(self->data, 0, self->element_count * self->element_size);
  return 0;
}

int32_t RingBuffer_Free(RingBuffer* self) {
  if (self == nullptr) return -1;
  std::free(self->data);
  std::free(self);
  return 0;
}

size_t RingBuffer_AvailableRead(const RingBuffer* self) {
  if (self == nullptr) return 0;
  // Equal positions mean empty on the same lap and full when the writer is ahead: with 4 elements
  // and both positions at 2, the first case gives 0 and the second 4 - 2 + 2 = 4.
  if (self->rw_wrap == kSameLap) return self->write_pos - self->read_pos;
  return self->element_count - self->read_pos + self->write_pos;
}

size_t RingBuffer_AvailableWrite(const RingBuffer* self) {
  if (self == nullptr) return 0;
  return self->element_count - RingBuffer_AvailableRead(self);
}

void* RingBuffer_GetData(RingBuffer* self) { return self == nullptr ? nullptr : self->data; }

size_t RingBuffer_Read(RingBuffer* self, void** data_ptr, void* data, size_t element_count) {
  if (self == nullptr || data_ptr == nullptr || data == nullptr) return 0;
  const size_t readable = RingBuffer_AvailableRead(self);
  const size_t count = readable < element_count ? readable : element_count;
  const size_t to_end = self->element_count - self->read_pos;
  char* first = self->data + self->read_pos * self->element_size;
  if (count > to_end) {
    const size_t head_bytes = to_end * self->element_size;
    std::memcpy(data, first, head_bytes);
    std::memcpy(static_cast<char*>(data) + head_bytes, self->data, (count - to_end) * self->element_size);
    *data_ptr = data;
  } else {
    *data_ptr = first;
  }
  // After this the slots count as writable, so a pointer into the buffer shows the elements read
  // only until a later write reaches them.
  RingBuffer_MoveReadPtr(self, static_cast<int32_t>(count));
  return count;
}

size_t RingBuffer_Write(RingBuffer* self, const void* data, size_t element_count) {
  if (self == nullptr || data == nullptr) return 0;
  const size_t writable = RingBuffer_AvailableWrite(self);
  const size_t count = writable < element_count ? writable : element_count;
  const char* source = static_cast<const char*>(data);
  size_t rest = count;
  const size_t to_end = self->element_count - self->write_pos;
  // A write that stops exactly at the end leaves write_pos at element_count, and the next one
  // comes through here with to_end 0. With 4 slots, write_pos 3 and 3 elements, one goes to slot
  // 3, two go to slots 0 and 1, and write_pos becomes 2.
  if (count > to_end) {
    std::memcpy(self->data + self->write_pos * self->element_size, source, to_end * self->element_size);
    source += to_end * self->element_size;
    rest -= to_end;
    self->write_pos = 0;
    self->rw_wrap = kWriterAhead;
  }
  std::memcpy(self->data + self->write_pos * self->element_size, source, rest * self->element_size);
  self->write_pos += rest;
  return count;
}

int32_t RingBuffer_MoveReadPtr(RingBuffer* self, int32_t element_count) {
  if (self == nullptr) return 0;
  // Signed arithmetic: a negative count moves the reader back.
  const int64_t writable = static_cast<int64_t>(RingBuffer_AvailableWrite(self));
  const int64_t readable = static_cast<int64_t>(RingBuffer_AvailableRead(self));
  int64_t move = element_count;
  // The two clamps keep the reader from overtaking the writer in either direction.
  if (move > readable) move = readable;
  if (move < -writable) move = -writable;
  const int64_t capacity = static_cast<int64_t>(self->element_count);
  int64_t pos = static_cast<int64_t>(self->read_pos) + move;
  // pos may rest at capacity itself. Wrapping it to 0 there, with the writer also at capacity on
  // the same lap, would make an empty buffer look full.
  if (pos > capacity) {
    pos -= capacity;
    self->rw_wrap = kSameLap;
  }
  if (pos < 0) {
    pos += capacity;
    self->rw_wrap = kWriterAhead;
  }
  self->read_pos = static_cast<size_t>(pos);
  return static_cast<int32_t>(move);
}

}  // namespace zomirel
