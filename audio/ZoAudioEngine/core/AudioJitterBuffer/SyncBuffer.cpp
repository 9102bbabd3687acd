/*
 * Keeps a fixed-length window of decoded audio with a play position inside it. New audio enters at
 * the end and pushes the oldest out, while reading only moves the position forward. Each operation
 * that shifts samples also shifts both indices, and the setters cap them at the size, which keeps
 * the future length from wrapping below zero.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

#include <algorithm>

namespace zomirel {

size_t SyncBuffer::FutureLength() const { return Size() - next_index_; }

void SyncBuffer::PushBack(const AudioMultiVector& append_this) {
  const size_t samples_added = append_this.Size();
  AudioMultiVector::PushBack(append_this);
  AudioMultiVector::PopFront(samples_added);
  // With size 100 and position 60, appending 30 moves the position to 30. Appending 80 stops it at
  // 0, and 20 unplayed samples are lost.
  next_index_ = samples_added <= next_index_ ? next_index_ - samples_added : 0;
  dtmf_index_ -= std::min(dtmf_index_, samples_added);
}

void SyncBuffer::InsertZerosAtIndex(size_t length, size_t position) {
  position = std::min(position, Size());
  // Position is limited first because the room left depends on it: size 100, position 90 and
  // length 30 insert only 10 zeros.
  length = std::min(length, Size() - position);
  AudioMultiVector::PopBack(length);
  for (size_t channel = 0; channel < Channels(); ++channel) channels_[channel]->InsertZerosAt(length, position);
  if (next_index_ >= position) set_next_index(next_index_ + length);
  // A dtmf_index_ of 0 is left alone, even for an insertion at the front.
  if (dtmf_index_ > 0 && dtmf_index_ >= position) set_dtmf_index(dtmf_index_ + length);
}

void SyncBuffer::PushFrontZeros(size_t length) { InsertZerosAtIndex(length, 0); }

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position) {
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  AudioMultiVector::OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position) {
  ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

void SyncBuffer::GetNextAudioInterleaved(size_t requested_len, NetEQAudioFrame* output) {
  if (output == nullptr) return;
  output->Reset();
  const size_t samples_to_read = std::min(FutureLength(), requested_len);
  // Never more than the block holds.
  const size_t per_channel_limit = NetEQAudioFrame::kMaxDataSizeSamples / Channels();
  const size_t read = std::min(samples_to_read, per_channel_limit);
  const size_t total = ReadInterleavedFromIndex(next_index_, read, output->data);
  const size_t samples_read_per_channel = total / Channels();
  // Advances by what was really read, which may be less than requested.
  next_index_ += samples_read_per_channel;
  output->num_channels = Channels();
  output->samples_per_channel = samples_read_per_channel;
}

void SyncBuffer::IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }

void SyncBuffer::Flush() {
  Zeros(Size());
  next_index_ = Size();
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

void SyncBuffer::set_next_index(size_t value) { next_index_ = std::min(value, Size()); }

void SyncBuffer::set_dtmf_index(size_t value) { dtmf_index_ = std::min(value, Size()); }

}  // namespace zomirel
