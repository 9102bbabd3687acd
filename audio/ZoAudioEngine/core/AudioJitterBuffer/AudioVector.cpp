/*
 * Stores 16-bit samples in a circular array that can grow, shrink and be edited at either end or
 * in the middle. The content runs from begin_index_ up to but not including end_index_, wrapping
 * at capacity_, so bulk copies are done in up to two chunks. Growing operations first call
 * Reserve, which may swap the array and reset both indices, so slot positions have to be computed
 * after it. Inserts in the middle are built from pops and pushes: the shorter side is lifted out,
 * the new samples are pushed, and the lifted part is put back.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioVector.h"

#include <algorithm>
#include <cstring>

namespace zomirel {

// The delegated constructor leaves ten zero samples as content; Clear drops them, so the vector
// starts empty but with room for ten.
AudioVector::AudioVector() : AudioVector(10) { Clear(); }

// The vector starts with initial_size zero samples as content, not merely as reserved room. The
// extra slot keeps end_index_ distinct from begin_index_ when the array is full.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]), capacity_(initial_size + 1), begin_index_(0), end_index_(initial_size) {
  std::memset(array_.get(), 0, capacity_ * sizeof(int16_t));
}

AudioVector::~AudioVector() = default;

// Only the indices are reset; the storage and its old samples stay, so capacity is kept for reuse.
void AudioVector::Clear() { end_index_ = begin_index_ = 0; }

void AudioVector::CopyTo(AudioVector* copy_to) const {
  if (copy_to == nullptr) return;
  copy_to->Reserve(Size());
  // The copy is written from slot 0 whatever the source's wrap, so the destination's indices are
  // set afterwards to describe a straight run.
  CopyTo(Size(), 0, copy_to->array_.get());
  copy_to->begin_index_ = 0;
  copy_to->end_index_ = Size();
}

void AudioVector::CopyTo(size_t length, size_t position, int16_t* copy_to) const {
  if (length == 0 || position >= Size()) return;
  // Requests past the end are shortened, so copy_to needs room only for the samples that exist
  // from position on.
  length = std::min(length, Size() - position);
  const size_t copy_index = (begin_index_ + position) % capacity_;
  const size_t first_chunk = std::min(length, capacity_ - copy_index);
  std::memcpy(copy_to, &array_[copy_index], first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(&copy_to[first_chunk], array_.get(), remaining * sizeof(int16_t));
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
  const size_t length = prepend_this.Size();
  if (length == 0) return;
  // Reserve once, then the second chunk, then the first, so the order stays.
  Reserve(Size() + length);
  const size_t first_chunk = std::min(length, prepend_this.capacity_ - prepend_this.begin_index_);
  const size_t remaining = length - first_chunk;
  if (remaining > 0) PushFront(prepend_this.array_.get(), remaining);
  PushFront(&prepend_this.array_[prepend_this.begin_index_], first_chunk);
}

// Fills backwards from begin_index_: the tail of the input goes just before it, and the rest wraps
// to the array's end. With capacity 11, begin 2 and length 5, the last two samples go to slots 0
// and 1, the first three to slots 8 to 10, and begin becomes 8.
void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  const size_t first_chunk = std::min(length, begin_index_);
  std::memcpy(&array_[begin_index_ - first_chunk], &prepend_this[length - first_chunk],
              first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(&array_[capacity_ - remaining], prepend_this, remaining * sizeof(int16_t));
  begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
}

void AudioVector::PushBack(const AudioVector& append_this) { PushBack(append_this, append_this.Size(), 0); }

void AudioVector::PushBack(const AudioVector& append_this, size_t length, size_t position) {
  if (length == 0 || position >= append_this.Size()) return;
  length = std::min(length, append_this.Size() - position);
  const size_t start_index = (append_this.begin_index_ + position) % append_this.capacity_;
  const size_t first_chunk = std::min(length, append_this.capacity_ - start_index);
  PushBack(&append_this.array_[start_index], first_chunk);
  const size_t remaining = length - first_chunk;
  if (remaining > 0) PushBack(append_this.array_.get(), remaining);
}

void AudioVector::PushBack(const int16_t* append_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  const size_t first_chunk = std::min(length, capacity_ - end_index_);
  std::memcpy(&array_[end_index_], append_this, first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(array_.get(), &append_this[first_chunk], remaining * sizeof(int16_t));
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PopFront(size_t length) {
  if (length == 0) return;
  length = std::min(length, Size());
  begin_index_ = (begin_index_ + length) % capacity_;
}

void AudioVector::PopBack(size_t length) {
  if (length == 0) return;
  length = std::min(length, Size());
  // Adding capacity_ before subtracting keeps the unsigned value from wrapping below zero when
  // end_index_ is smaller than length.
  end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::Extend(size_t extra_length) {
  if (extra_length == 0) return;
  InsertZerosByPushBack(extra_length, Size());
}

void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  // Moves whichever side of the insertion point is shorter. With 10 samples and position 3, three
  // samples are moved at the front instead of seven at the back.
  if (position <= Size() - position) {
    InsertByPushFront(insert_this, length, position);
  } else {
    InsertByPushBack(insert_this, length, position);
  }
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  if (position <= Size() - position) {
    InsertZerosByPushFront(length, position);
  } else {
    InsertZerosByPushBack(length, position);
  }
}

void AudioVector::OverwriteAt(const AudioVector& insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  length = std::min(length, insert_this.Size());
  const size_t new_size = std::max(Size(), position + length);
  // Reserving the final size here means neither chunk below has to reallocate.
  Reserve(new_size);
  const size_t source_begin = insert_this.begin_index_;
  const size_t first_chunk = std::min(length, insert_this.capacity_ - source_begin);
  OverwriteAt(&insert_this.array_[source_begin], first_chunk, position);
  const size_t remaining = length - first_chunk;
  if (remaining > 0) OverwriteAt(insert_this.array_.get(), remaining, position + first_chunk);
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  // Overwriting may run past the end and extend the content: 10 samples, position 8 and length 5
  // replace two samples, append three and give size 13.
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  const size_t overwrite_index = (begin_index_ + position) % capacity_;
  const size_t first_chunk = std::min(length, capacity_ - overwrite_index);
  std::memcpy(&array_[overwrite_index], insert_this, first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(array_.get(), &insert_this[first_chunk], remaining * sizeof(int16_t));
  end_index_ = (begin_index_ + new_size) % capacity_;
}

// Blends the last fade_length own samples with the first ones of append_this, then appends what is
// left of it. The result has both sizes added minus the overlap; with no overlap this is a plain
// append.
void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
  fade_length = std::min(fade_length, Size());
  fade_length = std::min(fade_length, append_this.Size());
  const size_t position = Size() - fade_length + begin_index_;
  // Linear weights in Q14 from 1 towards 0 for the own samples.
  const int alpha_step = 16384 / static_cast<int>(fade_length + 1);
  int alpha = 16384;
  for (size_t i = 0; i < fade_length; ++i) {
    // Stepping before use keeps both sources in the mix at each end: a fade of 3 has step 4096 and
    // own weights 12288, 8192 and 4096. The 8192 added below is half of 1 << 14 and rounds the
    // shift.
    alpha -= alpha_step;
    int16_t& own = array_[(position + i) % capacity_];
    own = static_cast<int16_t>((alpha * own + (16384 - alpha) * append_this[i] + 8192) >> 14);
  }
  const size_t samples_to_push_back = append_this.Size() - fade_length;
  if (samples_to_push_back > 0) PushBack(append_this, samples_to_push_back, fade_length);
}

// Capacity is added first so a wrapped range does not underflow: capacity 11, begin 8 and end 2
// give 5.
size_t AudioVector::Size() const { return (end_index_ + capacity_ - begin_index_) % capacity_; }

bool AudioVector::Empty() const { return begin_index_ == end_index_; }

// Afterwards n samples in total fit, not n more. Growth is exact, without headroom, and
// straightens the content to start at slot 0.
void AudioVector::Reserve(size_t n) {
  if (capacity_ > n) return;
  const size_t length = Size();
  // One slot stays free to tell a full array from an empty one.
  std::unique_ptr<int16_t[]> temp_array(new int16_t[n + 1]);
  CopyTo(length, 0, temp_array.get());
  array_.swap(temp_array);
  begin_index_ = 0;
  end_index_ = length;
  capacity_ = n + 1;
}

void AudioVector::ReserveCapacity(size_t n) {
  if (capacity_ > n) return;
  const size_t length = Size();
  // Unlike in Reserve, the new storage is zeroed, so slots beyond the content hold zeros.
  std::unique_ptr<int16_t[]> temp_array(new int16_t[n + 1]());
  CopyTo(length, 0, temp_array.get());
  array_.swap(temp_array);
  begin_index_ = 0;
  end_index_ = length;
  capacity_ = n + 1;
}

// position must not exceed Size(), or the subtraction underflows; InsertAt clamps it beforehand.
void AudioVector::InsertByPushBack(const int16_t* insert_this, size_t length, size_t position) {
  const size_t move_chunk_length = Size() - position;
  std::unique_ptr<int16_t[]> temp_array;
  if (move_chunk_length > 0) {
    temp_array.reset(new int16_t[move_chunk_length]);
    CopyTo(move_chunk_length, position, temp_array.get());
    PopBack(move_chunk_length);
  }
  Reserve(Size() + length + move_chunk_length);
  PushBack(insert_this, length);
  if (move_chunk_length > 0) PushBack(temp_array.get(), move_chunk_length);
}

void AudioVector::InsertByPushFront(const int16_t* insert_this, size_t length, size_t position) {
  std::unique_ptr<int16_t[]> temp_array;
  if (position > 0) {
    temp_array.reset(new int16_t[position]);
    CopyTo(position, 0, temp_array.get());
    PopFront(position);
  }
  Reserve(Size() + length + position);
  // The new samples go in before the saved head, because the last push ends up frontmost.
  PushFront(insert_this, length);
  if (position > 0) PushFront(temp_array.get(), position);
}

void AudioVector::InsertZerosByPushBack(size_t length, size_t position) {
  const size_t move_chunk_length = Size() - position;
  std::unique_ptr<int16_t[]> temp_array;
  if (move_chunk_length > 0) {
    temp_array.reset(new int16_t[move_chunk_length]);
    CopyTo(move_chunk_length, position, temp_array.get());
    PopBack(move_chunk_length);
  }
  Reserve(Size() + length + move_chunk_length);
  const size_t first_zero_chunk = std::min(length, capacity_ - end_index_);
  // Freed slots still hold old samples, so the zeros have to be written, not just covered by
  // moving end_index_.
  std::memset(&array_[end_index_], 0, first_zero_chunk * sizeof(int16_t));
  const size_t remaining = length - first_zero_chunk;
  if (remaining > 0) std::memset(array_.get(), 0, remaining * sizeof(int16_t));
  end_index_ = (end_index_ + length) % capacity_;
  if (move_chunk_length > 0) PushBack(temp_array.get(), move_chunk_length);
}

void AudioVector::InsertZerosByPushFront(size_t length, size_t position) {
  std::unique_ptr<int16_t[]> temp_array;
  if (position > 0) {
    temp_array.reset(new int16_t[position]);
    CopyTo(position, 0, temp_array.get());
    PopFront(position);
  }
  Reserve(Size() + length + position);
  // Mirrors PushFront: zeros fill the slots below begin_index_ first, then wrap to the array's
  // end.
  const size_t first_zero_chunk = std::min(length, begin_index_);
  std::memset(&array_[begin_index_ - first_zero_chunk], 0, first_zero_chunk * sizeof(int16_t));
  const size_t remaining = length - first_zero_chunk;
  if (remaining > 0) std::memset(&array_[capacity_ - remaining], 0, remaining * sizeof(int16_t));
  begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
  if (position > 0) PushFront(temp_array.get(), position);
}

}  // namespace zomirel
