/*
 * Cuts incoming frames into fixed pieces, feeds them to the effect a subclass implements and
 * collects the result. Process replaces the frame in place, ProcessTo writes to another one, and
 * both go through ProcessInternal. Bytes too few for a piece wait in the cache for the next frame,
 * so a frame need not hold a whole number of pieces.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffector.h"

#include <cassert>
#include <cstring>

namespace zomirel::audio {

// Two bytes per sample over 1000 ms gives the divisor 500: 10 * 48000 * 1 / 500 = 960 bytes.
AudioEffectorFrameCache::AudioEffectorFrameCache(int32_t piece_ms, int32_t sample_rate, int32_t channels)
    : frame_len_(static_cast<uint32_t>(piece_ms * sample_rate * channels / 500)), buffer_(frame_len_, 0) {}

// With 320 bytes held and a 1920-byte frame, the first piece joins 320 + 640, the second points
// straight into the frame at 640, and the last 320 bytes are stored. A returned piece must be used
// up before the next call, which may overwrite the cache.
const uint8_t* AudioEffectorFrameCache::GetNextFrame(const AudioFrame& frame, uint32_t& offset) {
  // A piece length of 0 would never advance the offset and would keep the caller's loop going for
  // ever.
  if (frame_len_ == 0 || frame.buffer == nullptr || frame.data_size <= 0) return nullptr;
  const uint32_t size = static_cast<uint32_t>(frame.data_size);
  if (offset > size) return nullptr;
  const uint32_t rest = size - offset;
  if (input_buffer_len_ + rest >= frame_len_) {
    if (input_buffer_len_ > 0) {
      const uint32_t take = frame_len_ - input_buffer_len_;
      std::memcpy(buffer_.data() + input_buffer_len_, frame.buffer + offset, take);
      offset += take;
      input_buffer_len_ = 0;
      return buffer_.data();
    }
    const uint8_t* piece = frame.buffer + offset;
    offset += frame_len_;
    return piece;
  }
  StoreRestAudioData(frame, offset);
  return nullptr;
}

void AudioEffectorFrameCache::StoreRestAudioData(const AudioFrame& frame, uint32_t offset) {
  assert(input_buffer_len_ < frame_len_);
  const uint32_t rest = static_cast<uint32_t>(frame.data_size) - offset;
  std::memcpy(buffer_.data() + input_buffer_len_, frame.buffer + offset, rest);
  input_buffer_len_ += rest;
}

AudioEffector::AudioEffector(int32_t sample_rate, int32_t channels)
    : cache_(kPieceMs, sample_rate, channels), output_(static_cast<int32_t>(cache_.frame_len())) {}

AudioEffector::~AudioEffector() = default;

bool AudioEffector::ProcessInternal(const AudioFrame& frame) {
  if (!CanProcess(frame)) return false;
  output_.CopyInfoFrom(frame);
  output_.data_size = 0;
  if (output_.buffer != nullptr) std::memset(output_.buffer, 0, static_cast<size_t>(output_.capacity));
  uint32_t offset = 0;
  while (const uint8_t* piece = cache_.GetNextFrame(frame, offset)) ProcessEffect(piece, cache_.frame_len(), output_);
  return true;
}

void AudioEffector::Process(AudioFrame& frame) {
  if (ProcessInternal(frame)) frame.CopyFrom(output_);
}

void AudioEffector::ProcessTo(const AudioFrame& in, AudioFrame& out) {
  // A refused frame is copied through unchanged.
  out.CopyFrom(ProcessInternal(in) ? output_ : in);
}

bool AudioEffector::EnsureCapacity(AudioFrame& out, int32_t n) {
  if (out.capacity - out.data_size >= n) return true;
  return out.Reserve(out.capacity + n);
}

}  // namespace zomirel::audio
