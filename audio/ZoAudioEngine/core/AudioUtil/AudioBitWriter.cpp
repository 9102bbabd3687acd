/*
 * Packs bit fields into a fixed buffer by advancing one bit position per stored bit; a null buffer
 * counts as size zero.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioBitWriter.h"

#include <cstring>

namespace zomirel::audio {

AudioBitWriter::AudioBitWriter(uint8_t* buf, int32_t size) : buf_(buf), size_(buf ? size : 0) {
  if (buf_ != nullptr && size_ > 0) std::memset(buf_, 0, static_cast<size_t>(size_));
}

void AudioBitWriter::WriteBits(uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    const int64_t byte = bit_pos_ / 8;
    if (byte >= size_) {
      overflowed_ = true;
      return;
    }
    // Position 10, for example, is byte 1 with shift 7 - 2 = 5.
    const int shift = 7 - static_cast<int>(bit_pos_ % 8);
    if (shift == 7) buf_[byte] = 0;
    if ((value >> i) & 1u) buf_[byte] |= static_cast<uint8_t>(1u << shift);
    ++bit_pos_;
  }
}

}  // namespace zomirel::audio
