// The growable sample store of one audio channel: int16 samples in a
// circular array with cheap removal and insertion at both ends. One slot
// always stays free, so begin == end means empty. Growth reserves exactly
// what an operation needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zomirel {

class AudioVector {
 public:
  AudioVector();  // room for 10 samples, empty
  explicit AudioVector(size_t initial_size);  // that many zero samples
  virtual ~AudioVector();

  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  // The destination receives a compact copy of every sample.
  virtual void CopyTo(AudioVector* copy_to) const;
  // Copies min(length, Size() - position) samples from sample `position`.
  virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;
  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
  virtual void PushBack(const int16_t* append_this, size_t length);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  virtual void Extend(size_t extra_length);  // appends zeros
  // Inserts before sample min(position, Size()).
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
  // Writes from sample min(position, Size()), growing past the end.
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Fades the last fade_length samples out while `append_this` fades in, then
  // appends the rest of `append_this`.
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;
  // Room for `n` samples without growing again. The new storage is written
  // through here, so its pages are in place before the audio thread fills
  // it. Samples, size and order stay.
  void ReserveCapacity(size_t n);

  // Unchecked element access.
  const int16_t& operator[](size_t index) const { return array_[(begin_index_ + index) % capacity_]; }
  int16_t& operator[](size_t index) { return array_[(begin_index_ + index) % capacity_]; }

  size_t capacity() const { return capacity_; }
  size_t begin_index() const { return begin_index_; }

 private:
  void Reserve(size_t n);
  void InsertByPushBack(const int16_t* insert_this, size_t length, size_t position);
  void InsertByPushFront(const int16_t* insert_this, size_t length, size_t position);
  void InsertZerosByPushBack(size_t length, size_t position);
  void InsertZerosByPushFront(size_t length, size_t position);

  std::unique_ptr<int16_t[]> array_;
  size_t capacity_;
  size_t begin_index_;
  size_t end_index_;
};

}  // namespace zomirel
