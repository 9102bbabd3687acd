// Decoded audio between decoding and playout. Everything before next_index
// has been played; from next_index to the end is future. The size stays
// fixed: appending removes as much from the front.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEQAudioFrame.h"

namespace zomirel {

class SyncBuffer : public AudioMultiVector {
 public:
  SyncBuffer(size_t channels, size_t length)
      : AudioMultiVector(channels, length), next_index_(length), end_timestamp_(0), dtmf_index_(0) {}

  size_t FutureLength() const;
  // Appends and removes as many samples from the front; the indices follow.
  void PushBack(const AudioMultiVector& append_this) override;
  // Inserts zeros at `position`, dropping as many from the end.
  virtual void InsertZerosAtIndex(size_t length, size_t position);
  void PushFrontZeros(size_t length);
  // Overwrites from `position` without changing the size.
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);
  // Reads up to requested samples per channel of future into `output`.
  void GetNextAudioInterleaved(size_t requested_len, NetEQAudioFrame* output);
  void IncreaseEndTimestamp(uint32_t increment);
  // Every sample 0, nothing left to play.
  void Flush();

  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);

 private:
  size_t next_index_;
  uint32_t end_timestamp_;
  size_t dtmf_index_;
};

}  // namespace zomirel
