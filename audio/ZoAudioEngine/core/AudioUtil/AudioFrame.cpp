/*
 * Manages a frame's byte buffer, which is either owned or borrowed, and copies descriptive fields
 * between frames. is_buffer_malloc_by_self decides who frees: an owned buffer is released with
 * free, a borrowed one is left alone. Growing beyond a borrowed buffer moves the frame to a fresh
 * owned one. When an allocation fails in Reserve, AppendData or CopyFrom, the frame stays as it
 * was.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

#include <cstdlib>
#include <cstring>

namespace zomirel {

AudioFrame::AudioFrame(int32_t capacity_bytes) {
  if (capacity_bytes > 0) {
    buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity_bytes), 1));
    if (buffer != nullptr) {
      capacity = capacity_bytes;
      is_buffer_malloc_by_self = true;
    }
  }
}

AudioFrame::~AudioFrame() {
  if (is_buffer_malloc_by_self && buffer != nullptr) std::free(buffer);
}

void AudioFrame::SetBuffer(uint8_t* data, int32_t size, bool owned) {
  // Passing the current buffer again, for instance to change its size or ownership, must not free
  // it. With `owned` set, `data` must come from malloc, calloc or realloc, since free will release
  // it.
  if (is_buffer_malloc_by_self && buffer != nullptr && buffer != data) std::free(buffer);
  buffer = data;
  capacity = size;
  data_size = size;
  frame_size_byte = size;
  is_buffer_malloc_by_self = owned;
}

bool AudioFrame::Reserve(int32_t n) {
  if (n <= capacity) return true;
  if (is_buffer_malloc_by_self && buffer != nullptr) {
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<size_t>(n)));
    if (grown == nullptr) return false;
    // realloc leaves the added bytes undefined; zeroing them matches what calloc gives on the
    // other path.
    std::memset(grown + capacity, 0, static_cast<size_t>(n - capacity));
    buffer = grown;
  } else {
    auto* fresh = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    if (fresh == nullptr) return false;
    if (buffer != nullptr && data_size > 0) std::memcpy(fresh, buffer, static_cast<size_t>(data_size));
    buffer = fresh;
    is_buffer_malloc_by_self = true;
  }
  capacity = n;
  return true;
}

int32_t AudioFrame::AppendData(const uint8_t* data, int32_t n) {
  if (data == nullptr || n < 1) return 0;
  // Written as a subtraction because data_size + n could overflow before the comparison.
  if (data_size > INT32_MAX - n) return 0;
  if (!Reserve(data_size + n)) return 0;
  std::memcpy(buffer + data_size, data, static_cast<size_t>(n));
  data_size += n;
  return n;
}

void AudioFrame::CopyInfoFrom(const AudioFrame& other) {
  sample_rate = other.sample_rate;
  channels = other.channels;
  bits = other.bits;
  frame_size_ms = other.frame_size_ms;
  frame_size_byte = other.frame_size_byte;
  frame_size_desc_byte = other.frame_size_desc_byte;
  samples_per_channel = other.samples_per_channel;
  has_ulvo_header = other.has_ulvo_header;
  timestamp_ms = other.timestamp_ms;
  timestamp_sample = other.timestamp_sample;
  seq_number = other.seq_number;
  packet_type = other.packet_type;
  codec_format = other.codec_format;
  frame_type = other.frame_type;
  stream_format = other.stream_format;
  energy = other.energy;
}

bool AudioFrame::CopyFrom(const AudioFrame& other) {
  if (&other == this) return true;
  // A source without a buffer counts as empty, whatever its data_size says.
  const int32_t n = other.buffer != nullptr ? other.data_size : 0;
  // With enough capacity the bytes go into the present buffer, even a borrowed one.
  if (capacity < n) {
    if (is_buffer_malloc_by_self && buffer != nullptr) {
      auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<size_t>(n)));
      if (grown == nullptr) return false;
      buffer = grown;
    } else {
      auto* fresh = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
      if (fresh == nullptr) return false;
      buffer = fresh;
      is_buffer_malloc_by_self = true;
    }
    capacity = n;
  }
  if (n > 0) std::memmove(buffer, other.buffer, static_cast<size_t>(n));
  data_size = n;
  CopyInfoFrom(other);
  return true;
}

void CopyAudioFrameInfo(const AudioFrame& source, AudioFrame& destination) {
  destination.CopyInfoFrom(source);
}

}  // namespace zomirel
