/*
 * Keeps one AudioVector per channel and applies each operation to the channels in turn, converting
 * between interleaved samples and separate channels at the edges. Size and emptiness are read from
 * channel 0 alone, so the channels have to stay equally long. Operations that combine two objects
 * pair their channels by index; apart from CopyTo they do nothing when the channel counts differ.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"

#include <algorithm>

namespace zomirel {

AudioMultiVector::AudioMultiVector(size_t num_channels) {
  // At least one channel must exist, because Size and Empty read channels_[0] without a check.
  if (num_channels == 0) num_channels = 1;
  for (size_t i = 0; i < num_channels; ++i) channels_.push_back(std::make_unique<AudioVector>());
  num_channels_ = num_channels;
}

AudioMultiVector::AudioMultiVector(size_t num_channels, size_t initial_size) {
  if (num_channels == 0) num_channels = 1;
  for (size_t i = 0; i < num_channels; ++i) channels_.push_back(std::make_unique<AudioVector>(initial_size));
  num_channels_ = num_channels;
}

AudioMultiVector::~AudioMultiVector() = default;

void AudioMultiVector::Clear() {
  for (auto& channel : channels_) channel->Clear();
}

void AudioMultiVector::ReserveCapacity(size_t n) {
  for (auto& channel : channels_) channel->ReserveCapacity(n);
}

void AudioMultiVector::Zeros(size_t length) {
  for (auto& channel : channels_) {
    // Extend appends to what is there, so the old samples have to go first for the result to be
    // exactly `length` zeros.
    channel->Clear();
    channel->Extend(length);
  }
}

void AudioMultiVector::CopyTo(AudioMultiVector* copy_to) const {
  if (copy_to == nullptr) return;
  // Stops at the smaller channel count: surplus source channels are left out, and surplus
  // destination channels would keep their old content and length.
  for (size_t i = 0; i < num_channels_ && i < copy_to->num_channels_; ++i) channels_[i]->CopyTo(&(*copy_to)[i]);
}

void AudioMultiVector::PushBackInterleaved(const int16_t* append_this, size_t length) {
  if (num_channels_ == 1) {
    channels_[0]->PushBack(append_this, length);
    return;
  }
  // A remainder is dropped to keep the channels equal: 7 values for 2 channels append 3 to each.
  const size_t length_per_channel = length / num_channels_;
  // Deinterleaved a chunk at a time through the stack: this runs on every
  // decode cycle, which should not allocate.
  constexpr size_t kChunk = 480;
  int16_t temp[kChunk];
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    // Room for the whole append is reserved once, so the chunks below need not grow the vector
    // step by step.
    channels_[channel]->ReserveCapacity(channels_[channel]->Size() + length_per_channel);
    for (size_t done = 0; done < length_per_channel; done += kChunk) {
      const size_t n = std::min(kChunk, length_per_channel - done);
      // With 3 channels, sample 1 of channel 1 comes from index 1 + 1 * 3 = 4.
      for (size_t i = 0; i < n; ++i) temp[i] = append_this[channel + (done + i) * num_channels_];
      channels_[channel]->PushBack(temp, n);
    }
  }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
  if (num_channels_ != append_this.num_channels_ || num_channels_ == 0) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i]);
}

void AudioMultiVector::PushBackFromIndex(const AudioMultiVector& append_this, size_t index) {
  if (append_this.Size() == 0) return;  // nothing to take, and no index below 0
  // An index past the end is pulled back to the last sample, so a non-empty source always gives at
  // least one: size 3 and index 99 append 1 sample.
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  if (num_channels_ != append_this.num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i], length, index);
}

void AudioMultiVector::PopFront(size_t length) {
  for (auto& channel : channels_) channel->PopFront(length);
}

void AudioMultiVector::PopBack(size_t length) {
  for (auto& channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedFromIndex(0, length, destination);
}

// `length` counts samples per channel, unlike in PushBackInterleaved, and the result counts values
// over all channels. With 3 channels of 4 samples, start 3 and length 50 are cut to 1 sample and
// return 3. The destination needs room for length * channels values.
size_t AudioMultiVector::ReadInterleavedFromIndex(size_t start_index, size_t length, int16_t* destination) const {
  if (destination == nullptr) return 0;
  start_index = std::min(start_index, Size());
  if (length + start_index > Size()) length = Size() - start_index;
  if (num_channels_ == 1) {
    channels_[0]->CopyTo(length, start_index, destination);
    return length;
  }
  size_t index = 0;
  for (size_t i = 0; i < length; ++i) {
    for (size_t channel = 0; channel < num_channels_; ++channel) {
      destination[index++] = (*channels_[channel])[i + start_index];
    }
  }
  return index;
}

size_t AudioMultiVector::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
  // Clamped before the subtraction, which would otherwise wrap around for a length above Size().
  length = std::min(length, Size());
  return ReadInterleavedFromIndex(Size() - length, length, destination);
}

void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position) {
  length = std::min(length, insert_this.Size());
  if (num_channels_ != insert_this.num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->OverwriteAt(insert_this[i], length, position);
}

void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
  if (num_channels_ != append_this.num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CrossFade(append_this[i], fade_length);
}

size_t AudioMultiVector::Channels() const { return num_channels_; }

size_t AudioMultiVector::Size() const { return channels_[0]->Size(); }

// Grows only; a vector that is already long enough is left alone.
void AudioMultiVector::AssertSize(size_t required_size) {
  if (Size() < required_size) {
    // Computed before the loop, since Size() reads channel 0 and changes as soon as that channel
    // is extended.
    const size_t extend_length = required_size - Size();
    for (auto& channel : channels_) channel->Extend(extend_length);
  }
}

bool AudioMultiVector::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
  if (from_channel >= num_channels_ || to_channel >= num_channels_) return;
  channels_[from_channel]->CopyTo(channels_[to_channel].get());
}

}  // namespace zomirel
