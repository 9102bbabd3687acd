// One AudioVector per channel, all of equal size, with interleaved input and
// output. Every operation that changes the channels changes all of them
// alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioVector.h"

namespace zomirel {

class AudioMultiVector {
 public:
  explicit AudioMultiVector(size_t num_channels);  // 0 is taken as 1
  AudioMultiVector(size_t num_channels, size_t initial_size);
  virtual ~AudioMultiVector();

  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  virtual void Zeros(size_t length);
  // Nothing for a null destination; it must have at least as many channels.
  virtual void CopyTo(AudioMultiVector* copy_to) const;
  // Appends `length` interleaved samples (length / channels per channel).
  virtual void PushBackInterleaved(const int16_t* append_this, size_t length);
  // Nothing unless the channel counts match.
  virtual void PushBack(const AudioMultiVector& append_this);
  virtual void PushBackFromIndex(const AudioMultiVector& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // The read operations return the number of int16 values written.
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
  virtual size_t Channels() const;
  virtual size_t Size() const;
  // Extends every channel with zeros up to required_size.
  virtual void AssertSize(size_t required_size);
  virtual bool Empty() const;
  // Every channel gets room for `n` samples ahead of time (see
  // AudioVector::ReserveCapacity).
  void ReserveCapacity(size_t n);
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  // Unchecked channel access.
  const AudioVector& operator[](size_t index) const { return *channels_[index]; }
  AudioVector& operator[](size_t index) { return *channels_[index]; }

 protected:
  std::vector<std::unique_ptr<AudioVector>> channels_;
  size_t num_channels_;
};

}  // namespace zomirel
