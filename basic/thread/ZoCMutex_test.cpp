/*
 * Probes the lock from a second thread, because the holder's own try_lock says nothing about
 * others: it is undefined on a plain mutex and succeeds on a recursive one. One test covers each
 * kind, and the last takes both through the standard lock types.
 */
#include "basic/thread/ZoCMutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace zomirel {
namespace zo_c_mutex_test {

bool LockableFromAnotherThread(ZoCMutex& mutex) {
  bool lockable = false;
  // The join comes before the read, so the flag needs no lock of its own.
  std::thread other([&] { lockable = mutex.IsLockable(); });
  other.join();
  return lockable;
}

TEST(ZoCMutexTest, PlainLockExcludesOtherThreadsAndIsLockableLeavesItFree) {
  ZoCMutex mutex;
  EXPECT_FALSE(mutex.IsRecursive());
  EXPECT_TRUE(mutex.IsLockable());
  EXPECT_TRUE(mutex.IsLockable());  // the probe released what it took

  mutex.lock();
  EXPECT_FALSE(LockableFromAnotherThread(mutex));
  bool other_took_it = true;
  std::thread([&] { other_took_it = mutex.try_lock(); }).join();
  EXPECT_FALSE(other_took_it);
  mutex.unlock();

  EXPECT_TRUE(LockableFromAnotherThread(mutex));
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(ZoCMutexTest, RecursiveLockIsFreeAfterAsManyUnlocksAsLocks) {
  ZoCMutex mutex(true);
  EXPECT_TRUE(mutex.IsRecursive());

  mutex.lock();
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());  // third hold by the same thread
  EXPECT_FALSE(LockableFromAnotherThread(mutex));

  // Three holds need three unlocks: after two, one remains and keeps other threads out.
  mutex.unlock();
  mutex.unlock();
  EXPECT_FALSE(LockableFromAnotherThread(mutex)) << "one hold is left";
  mutex.unlock();
  EXPECT_TRUE(LockableFromAnotherThread(mutex));
}

TEST(ZoCMutexTest, StandardLockTypesKeepACounterConsistent) {
  for (bool recursive : {false, true}) {
    ZoCMutex mutex(recursive);
    int64_t counter = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < kRounds; ++n) {
          // Even threads use lock_guard and odd ones unique_lock on the same mutex. Four threads
          // of 20000 rounds must give 80000; a lost increment shows as less.
          if (i % 2 == 0) {
            std::lock_guard<ZoCMutex> hold(mutex);
            ++counter;
          } else {
            std::unique_lock<ZoCMutex> hold(mutex);
            ++counter;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(int64_t{kThreads} * kRounds, counter) << "recursive: " << recursive;
  }
}

}  // namespace
}  // namespace zomirel
