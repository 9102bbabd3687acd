#include "basic/thread/ZoCCondition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace zomirel {
namespace zo_c_condition_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(5);

// Runs `body` on its own thread. A test asks whether it finished within the
// bound; `unstick` is called until it does, so a failing test still ends.
class Waiter {
 public:
  Waiter(std::function<void()> body, std::function<void()> unstick)
      : _unstick(std::move(unstick)), _thread([this, body = std::move(body)] {
          body();
          _done = true;
        }) {}
  ~Waiter() {
    while (!_done) {
      _unstick();
      std::this_thread::sleep_for(milliseconds(1));
    }
    _thread.join();
  }
  // Calls `poke` (may be empty) repeatedly until the body has finished.
  bool FinishesWithinBound(const std::function<void()>& poke = {}) {
    const auto deadline = steady_clock::now() + kBound;
    while (!_done && steady_clock::now() < deadline) {
      if (poke) poke();
      std::this_thread::sleep_for(milliseconds(1));
    }
    return _done;
  }

 private:
  std::function<void()> _unstick;
  std::atomic<bool> _done{false};
  std::thread _thread;
};

int64_t ElapsedMs(steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count();
}

TEST(ZoCConditionTest, PendingWakeUpMakesTheNextWaitReturnAtOnce) {
  ZoCCondition condition;
  auto unstick = [&] { condition.NotifyAll(false); };

  condition.NotifyAll(true);
  {
    Waiter waiter([&] { condition.Wait(); }, unstick);
    EXPECT_TRUE(waiter.FinishesWithinBound());
  }
  EXPECT_FALSE(condition.CancelPendingNotify()) << "the wait consumed it";

  ZoCMutex mutex;
  condition.NotifyAll(true);
  bool answer = true;
  bool relocked = false;
  {
    Waiter waiter(
        [&] {
          std::unique_lock<ZoCMutex> lock(mutex);
          answer = condition.WaitFor(lock, 60000);
          relocked = lock.owns_lock();
        },
        unstick);
    EXPECT_TRUE(waiter.FinishesWithinBound());
  }
  EXPECT_FALSE(answer) << "a consumed pending wake-up answers false";
  EXPECT_TRUE(relocked);
}

TEST(ZoCConditionTest, OnlyOneWaitConsumesAPendingWakeUp) {
  ZoCCondition condition;
  condition.NotifyAll(true);
  EXPECT_FALSE(condition.WaitFor(60000));

  const auto start = steady_clock::now();
  EXPECT_FALSE(condition.WaitFor(20));
  EXPECT_GE(ElapsedMs(start), 20) << "the second wait must time out, not consume the same wake-up";
}

TEST(ZoCConditionTest, NotifiesWithoutPendingAreLostWhenNobodyWaits) {
  struct Case {
    const char* label;
    std::function<void(ZoCCondition&)> notify;
  } cases[] = {
      {"NotifyAll(false)", [](ZoCCondition& c) { c.NotifyAll(false); }},
      {"NotifyOne", [](ZoCCondition& c) { c.NotifyOne(); }},
      {"NotifyAll(true) then cancel", [](ZoCCondition& c) {
         c.NotifyAll(true);
         EXPECT_TRUE(c.CancelPendingNotify());
       }},
  };
  for (const Case& c : cases) {
    ZoCCondition condition;
    c.notify(condition);
    EXPECT_FALSE(condition.CancelPendingNotify()) << c.label;
    const auto start = steady_clock::now();
    EXPECT_FALSE(condition.WaitFor(20)) << c.label;
    EXPECT_GE(ElapsedMs(start), 20) << c.label;
  }
}

TEST(ZoCConditionTest, ZeroAndNegativeTimeOutsDoNotSleep) {
  ZoCCondition condition;
  ZoCMutex mutex;
  std::unique_lock<ZoCMutex> lock(mutex);
  EXPECT_FALSE(condition.WaitFor(lock, 0));
  EXPECT_FALSE(condition.WaitFor(lock, -5));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(ZoCConditionTest, SleepingWaiterIsWokenAndHoldsTheLockAgain) {
  struct Case {
    const char* label;
    std::function<void(ZoCCondition&, std::unique_lock<ZoCMutex>&)> notify;
  } cases[] = {
      {"NotifyOne", [](ZoCCondition& c, std::unique_lock<ZoCMutex>&) { c.NotifyOne(); }},
      {"NotifyAll(false)", [](ZoCCondition& c, std::unique_lock<ZoCMutex>&) { c.NotifyAll(false); }},
      {"NotifyAll(lock, false)", [](ZoCCondition& c, std::unique_lock<ZoCMutex>& l) { c.NotifyAll(l, false); }},
  };
  for (const Case& c : cases) {
    ZoCCondition condition;
    ZoCMutex mutex;
    bool answer = false;
    bool other_could_lock = true;
    {
      Waiter waiter(
          [&] {
            std::unique_lock<ZoCMutex> lock(mutex);
            answer = condition.WaitFor(lock, 60000);
            std::thread([&] { other_could_lock = mutex.IsLockable(); }).join();
          },
          [&] { condition.NotifyAll(false); });
      // The notifier can only take the lock while the waiter sleeps on it.
      EXPECT_TRUE(waiter.FinishesWithinBound([&] {
        std::unique_lock<ZoCMutex> lock(mutex, std::try_to_lock);
        if (lock.owns_lock()) c.notify(condition, lock);
      })) << c.label;
    }
    EXPECT_TRUE(answer) << c.label;
    EXPECT_FALSE(other_could_lock) << c.label;
  }
}

TEST(ZoCConditionTest, LongestTimeOutStillWaitsForTheNotify) {
  ZoCCondition condition;
  bool answer = false;
  {
    Waiter waiter([&] { answer = condition.WaitFor(std::numeric_limits<int64_t>::max()); },
                  [&] { condition.NotifyAll(false); });
    EXPECT_TRUE(waiter.FinishesWithinBound([&] { condition.NotifyOne(); }));
  }
  EXPECT_TRUE(answer);
}

// How long a thread that waits for the other spins (some tens of
// microseconds) before it sleeps.
constexpr int kSpins = 20000;

// Meets the other of two threads at `target` arrivals: spins for a while, so
// that on an idle machine both leave within nanoseconds of each other, then
// sleeps on the counter, so that a loaded machine slows the meeting down but
// cannot starve the thread that is late.
void Meet(std::atomic<int>& arrived, int target) {
  int seen = arrived.fetch_add(1) + 1;
  if (seen >= target) {
    arrived.notify_all();
    return;
  }
  for (int i = 0; i < kSpins && seen < target; ++i) seen = arrived.load();
  while (seen < target) {
    arrived.wait(seen);
    seen = arrived.load();
  }
}

// Only a wake-up that never comes runs into this: the threads block rather
// than spin while they wait for each other, so a slow round is one that got
// no core for this long.
constexpr auto kLostWakeUpBound = std::chrono::seconds(60);

TEST(ZoCConditionTest, PendingNotifyRacingTheWaitIsNeverLost) {
  ZoCCondition condition;
  std::atomic<int> arrived{0};
  std::mutex finished_mutex;
  std::condition_variable finished_changed;
  std::atomic<int> finished{0};
  std::atomic<bool> quit{false};
  std::atomic<bool> exited{false};
  constexpr int kRounds = 2000;

  std::thread waiter([&] {
    for (int r = 1; r <= kRounds; ++r) {
      Meet(arrived, 2 * r);
      if (quit) break;
      condition.Wait();
      {
        std::lock_guard<std::mutex> lock(finished_mutex);
        finished = r;
      }
      finished_changed.notify_one();
    }
    exited = true;
  });

  for (int r = 1; r <= kRounds; ++r) {
    Meet(arrived, 2 * r);
    // Vary where the notify lands relative to the waiter's check and sleep.
    for (int spin = 0; spin < (r * 7) % 300; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    condition.NotifyAll(true);
    bool woke = false;
    for (int i = 0; i < kSpins && !woke; ++i) woke = finished.load() >= r;
    if (!woke) {
      std::unique_lock<std::mutex> lock(finished_mutex);
      woke = finished_changed.wait_for(lock, kLostWakeUpBound, [&] { return finished.load() >= r; });
    }
    if (!woke) {
      ADD_FAILURE() << "wake-up lost in round " << r;
      break;
    }
    // A waiter that was already asleep leaves the flag set; start clean.
    condition.CancelPendingNotify();
  }
  quit = true;
  // Lets a waiter that stopped between rounds leave its meeting.
  arrived.fetch_add(2);
  arrived.notify_all();
  while (!exited) {
    condition.NotifyAll(true);
    std::this_thread::sleep_for(milliseconds(1));
  }
  waiter.join();
}

}  // namespace
}  // namespace zomirel
