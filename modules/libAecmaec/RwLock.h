// Read-write lock over a POSIX rwlock, with scope guards.
#pragma once

#include <pthread.h>

namespace zomirel {

// The guards below call the lock through this interface, so they work with any implementation, and
// the virtual destructor lets one be deleted through a base pointer.
class IRwLock {
 public:
  virtual ~IRwLock() = default;
  virtual int RdLock() = 0;
  virtual int WrLock() = 0;
  virtual int TryRdLock() = 0;
  virtual int TryWrLock() = 0;
  virtual int Unlock() = 0;
};

// Each operation returns the POSIX result code.
class RwLock final : public IRwLock {
 public:
  RwLock();
  ~RwLock() override;
  // Copying is disabled because a POSIX rwlock must stay the object that was initialised; a
  // bitwise copy is not a usable lock.
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  int RdLock() override;
  int WrLock() override;
  int TryRdLock() override;
  int TryWrLock() override;
  int Unlock() override;

 private:
  pthread_rwlock_t lock_;
};

// Holds a reference, so the lock must outlive the guard. The destructor unlocks on every exit from
// the scope, early returns included.
class ReadLockGuard {
 public:
  explicit ReadLockGuard(IRwLock& lock) : lock_(lock) { lock_.RdLock(); }
  ~ReadLockGuard() { lock_.Unlock(); }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

 private:
  IRwLock& lock_;
};

// A guard cannot be copied, since two destructors would then unlock one acquisition.
class WriteLockGuard {
 public:
  explicit WriteLockGuard(IRwLock& lock) : lock_(lock) { lock_.WrLock(); }
  ~WriteLockGuard() { lock_.Unlock(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

 private:
  IRwLock& lock_;
};

}  // namespace zomirel
