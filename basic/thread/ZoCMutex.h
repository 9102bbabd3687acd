// The lock every engine object guards its state with: plain or recursive,
// chosen once at construction. Meets the standard Lockable requirements, so
// it is held through std::lock_guard / std::unique_lock.
#pragma once

#include <memory>
#include <mutex>

namespace zomirel {

class ZoCMutex {
 public:
  explicit ZoCMutex(bool recursive = false);
  ~ZoCMutex();

  ZoCMutex(const ZoCMutex&) = delete;
  ZoCMutex& operator=(const ZoCMutex&) = delete;

  void lock();
  void unlock();
  // True when it took the lock.
  bool try_lock();

  // Whether the lock could be taken right now; leaves it free either way.
  bool IsLockable();

  bool IsRecursive() const { return _recursive; }

 private:
  bool _recursive;
  // Exactly one of the two exists for the object's whole life.
  std::unique_ptr<std::recursive_mutex> _recursive_mutex;
  std::unique_ptr<std::mutex> _mutex;
};

}  // namespace zomirel
