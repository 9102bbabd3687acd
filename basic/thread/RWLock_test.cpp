/*
 * Exercises RWLock with real threads: readers overlap, a writer excludes everyone else, and paired
 * counters stay equal under load. The first two tests run a second thread against a lock held by
 * the test thread and follow its progress through atomic flags. They poll those flags with a time
 * limit, so a thread that stays blocked shows up as a failed expectation.
 */
#include "basic/thread/RWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zomirel {
namespace rw_lock_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(5);

// Tests the predicate before the clock, so a condition that already holds succeeds even with a
// zero bound.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kBound) {
  const auto deadline = steady_clock::now() + bound;
  while (!pred()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(RWLockTest, ReadersShareTheLock) {
  auto lock = RWLock::Create();
  ASSERT_NE(nullptr, lock);
  lock->ReadLock();
  std::atomic<bool> second_reader_in{false};
  std::thread reader([&] {
    lock->ReadLock();
    second_reader_in = true;
    lock->ReadUnlock();
  });
  // The first reader still holds its share while the second gets in.
  EXPECT_TRUE(WaitUntil([&] { return second_reader_in.load(); }));
  lock->ReadUnlock();
  reader.join();
}

// `holder` takes the lock on this thread, `contender` on another; the
// contender must get in only after the holder let go.
void ExpectContenderWaitsForHolder(bool holder_writes, bool contender_writes) {
  auto lock = RWLock::Create();
  ASSERT_NE(nullptr, lock);
  holder_writes ? lock->WriteLock() : lock->ReadLock();

  std::atomic<bool> trying{false};
  std::atomic<bool> acquired{false};
  std::atomic<bool> released{false};
  // Needs no atomic: the contender writes it, and this thread reads it only after the join.
  bool released_before_acquired = false;
  std::thread contender([&] {
    trying = true;
    contender_writes ? lock->WriteLock() : lock->ReadLock();
    released_before_acquired = released.load();
    acquired = true;
    contender_writes ? lock->WriteUnlock() : lock->ReadUnlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return trying.load(); }));
  // Give a wrong lock the chance to let the contender in.
  EXPECT_FALSE(WaitUntil([&] { return acquired.load(); }, milliseconds(50)));

  // Must come before the unlock. Set afterwards, the contender could get in and still read false
  // from a lock that works.
  released = true;
  holder_writes ? lock->WriteUnlock() : lock->ReadUnlock();
  EXPECT_TRUE(WaitUntil([&] { return acquired.load(); }));
  contender.join();
  EXPECT_TRUE(released_before_acquired);
}

TEST(RWLockTest, WriterExcludesReadersAndWriters) {
  // Reader against reader is left out, since those two may hold the lock together.
  struct Case {
    bool holder_writes;
    bool contender_writes;
  } cases[] = {{true, false}, {true, true}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "holder writes: " << c.holder_writes
                                    << " contender writes: " << c.contender_writes);
    ExpectContenderWaitsForHolder(c.holder_writes, c.contender_writes);
  }
}

TEST(RWLockTest, ReadersNeverSeeAHalfDoneWrite) {
  auto lock = RWLock::Create();
  ASSERT_NE(nullptr, lock);
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int> torn_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock->WriteLock();
        ++first;
        // Widens the gap in which first is one ahead of second, so a reader wrongly let in is
        // likelier to see it.
        std::this_thread::yield();
        ++second;
        lock->WriteUnlock();
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock->ReadLock();
        if (first != second) ++torn_reads;
        lock->ReadUnlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, torn_reads.load());
  // Two writers times 5000 rounds; overlapping writers could lose increments and end below 10000.
  EXPECT_EQ(10000, first);
  EXPECT_EQ(10000, second);
}

}  // namespace
}  // namespace zomirel
