/*
 * Forwards each lock operation to one POSIX rwlock that exists from construction to destruction; a
 * refused try returns a nonzero code at once instead of blocking.
 */
#include "modules/libAecmaec/RwLock.h"

namespace zomirel {

RwLock::RwLock() { pthread_rwlock_init(&lock_, nullptr); }
RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }
int RwLock::RdLock() { return pthread_rwlock_rdlock(&lock_); }
int RwLock::WrLock() { return pthread_rwlock_wrlock(&lock_); }
int RwLock::TryRdLock() { return pthread_rwlock_tryrdlock(&lock_); }
int RwLock::TryWrLock() { return pthread_rwlock_trywrlock(&lock_); }
int RwLock::Unlock() { return pthread_rwlock_unlock(&lock_); }

}  // namespace zomirel
