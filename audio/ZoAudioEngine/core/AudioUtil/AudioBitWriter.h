// Writes bit fields most significant bit first into a caller's buffer.
#pragma once

#include <cstdint>

namespace zomirel::audio {

class AudioBitWriter {
 public:
  // Zeroes the buffer.
  AudioBitWriter(uint8_t* buf, int32_t size);

  // Appends the low `n` bits (n <= 32) of `value`; bits past the end of the
  // buffer are dropped and counted in overflowed().
  void WriteBits(uint32_t value, int n);
  // Bytes used so far, the last one counted when partly written.
  int32_t BytesUsed() const { return static_cast<int32_t>((bit_pos_ + 7) / 8); }
  bool overflowed() const { return overflowed_; }

 private:
  uint8_t* buf_;
  int32_t size_;
  int64_t bit_pos_ = 0;
  bool overflowed_ = false;
};

}  // namespace zomirel::audio
