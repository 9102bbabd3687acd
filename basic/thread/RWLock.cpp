/*
 * Wraps a pthread read-write lock whose setup can fail: Create hands out an object only after Init
 * has succeeded, so the lock and unlock calls need no check of their own.
 */
#include "basic/thread/RWLock.h"

#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel {

std::unique_ptr<RWLock> RWLock::Create() {
  std::unique_ptr<RWLock> lock(new RWLock());
  if (!lock->Init()) return nullptr;
  return lock;
}

bool RWLock::Init() {
  const int rc = pthread_rwlock_init(&_rwlock, nullptr);
  if (rc != 0) {
    ZOC_LOGE("RWLock: init failed|err:%d|%s", rc, strerror(rc));
    return false;
  }
  _initialised = true;
  return true;
}

RWLock::~RWLock() {
  // Skipped after a failed Init, because destroying an uninitialised pthread lock is undefined.
  if (_initialised) pthread_rwlock_destroy(&_rwlock);
}

void RWLock::WriteLock() { pthread_rwlock_wrlock(&_rwlock); }

void RWLock::WriteUnlock() { pthread_rwlock_unlock(&_rwlock); }

void RWLock::ReadLock() { pthread_rwlock_rdlock(&_rwlock); }

void RWLock::ReadUnlock() { pthread_rwlock_unlock(&_rwlock); }

}  // namespace zomirel
