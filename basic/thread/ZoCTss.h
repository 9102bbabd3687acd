// A per-thread slot: every thread sees its own value, which the slot's
// destructor function frees when the thread ends.
#pragma once

#include <pthread.h>

namespace zomirel {

class ZoCTss {
 public:
  using Destructor = void (*)(void*);

  // `destructor` runs at thread exit for every non-null value left in the
  // slot; none leaves values to their setter.
  explicit ZoCTss(Destructor destructor = nullptr);
  // Deletes the slot; values still held by live threads are not freed.
  ~ZoCTss();
  ZoCTss(const ZoCTss&) = delete;
  ZoCTss& operator=(const ZoCTss&) = delete;

  // False when the system had no key left; get then answers null and set
  // does nothing.
  bool valid() const { return valid_; }
  void* get() const;
  // False when the value could not be stored.
  bool set(void* value);

 private:
  pthread_key_t key_{};
  bool valid_ = false;
};

}  // namespace zomirel
