// A read-write lock: many readers share it, a writer holds it alone.
#pragma once

#include <pthread.h>

#include <memory>

namespace zomirel {

class RWLock {
 public:
  // Null when the platform lock cannot be initialised.
  static std::unique_ptr<RWLock> Create();

  virtual ~RWLock();

  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  virtual void WriteLock();
  virtual void WriteUnlock();
  virtual void ReadLock();
  virtual void ReadUnlock();

 protected:
  RWLock() = default;

 private:
  bool Init();

  pthread_rwlock_t _rwlock;
  bool _initialised = false;
};

}  // namespace zomirel
