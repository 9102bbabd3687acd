/*
 * Forwards each call to the one standard mutex built for the constructor's flag, which never
 * changes afterwards, so an unlock reaches the mutex that was locked.
 */
#include "basic/thread/ZoCMutex.h"

namespace zomirel {

ZoCMutex::ZoCMutex(bool recursive) : _recursive(recursive) {
  if (_recursive) {
    _recursive_mutex = std::make_unique<std::recursive_mutex>();
  } else {
    _mutex = std::make_unique<std::mutex>();
  }
}

ZoCMutex::~ZoCMutex() = default;

void ZoCMutex::lock() {
  if (_recursive) {
    _recursive_mutex->lock();
  } else {
    _mutex->lock();
  }
}

void ZoCMutex::unlock() {
  if (_recursive) {
    _recursive_mutex->unlock();
  } else {
    _mutex->unlock();
  }
}

bool ZoCMutex::try_lock() {
  return _recursive ? _recursive_mutex->try_lock() : _mutex->try_lock();
}

bool ZoCMutex::IsLockable() {
  // A thread holding the plain mutex must not ask: try_lock is undefined there.
  if (!try_lock()) return false;
  unlock();
  return true;
}

}  // namespace zomirel
