/*
 * Drives ZoCThread with real threads through immediate, delayed and periodic starts, refusal while
 * running, cancelling, joining, naming and destruction of the object during a run. Gates hold a
 * Run open so that a test can look at a thread known to be running, and conditions are polled up
 * to a bound so that a hang shows up as a failure. Results kept in plain variables are read only
 * after Join, which orders the worker's writes before the test's reads. Since a thread can outlive
 * its object, a test has to see the thread end before the locals its runnable uses go away.
 */
#include "basic/thread/ZoCThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadName.h"

namespace zomirel {
namespace zo_c_thread_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper limit for one poll, not a delay: a condition that comes true earlier ends the wait within
// about a millisecond.
constexpr auto kBound = std::chrono::seconds(5);

// The predicate is tried before the clock is looked at, so a condition that already holds succeeds
// without a sleep. False means the bound passed first.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto deadline = steady_clock::now() + kBound;
  while (!pred()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Holds a runnable inside Run until the test opens it; opens itself when the
// test ends so no thread is left behind, and never holds longer than the bound.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() { _open = true; }
  void Pass() {
    // Set before the wait, so a true answer from Entered proves the runnable is inside Run, either
    // held here or already let through.
    _entered = true;
    WaitUntil([this] { return _open.load(); });
  }
  bool Entered() { return WaitUntil([this] { return _entered.load(); }); }

 private:
  std::atomic<bool> _open{false};
  std::atomic<bool> _entered{false};
};

// The cast drops the fraction: 30.9 ms reads as 30. A result of at least 30 therefore means that
// 30 ms really went by.
int64_t MsSince(steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count();
}

// What a member function bound the way the engine binds them sees of its thread.
struct Worker {
  void Loop(int arg) {
    seen_arg = arg;
    handle = pthread_self();
    kernel_name = platform::CurrentThreadName();
    gate.Pass();
    // Counted after the gate, so the count stays at 0 for as long as the test holds the run.
    ++runs;
  }
  Gate gate;
  std::atomic<int> runs{0};
  // This field and the two below are not atomic: the worker thread writes them and the test reads
  // them after Join has returned.
  int seen_arg = 0;
  pthread_t handle{};
  std::string kernel_name;
};

// A runnable that reports its runs and its destruction.
class CountingRunnable : public ZoCRunnable {
 public:
  // The pointers are borrowed and must stay valid until the runnable is destroyed, which may be
  // after the thread object is gone. Without a gate, Run counts and returns at once.
  CountingRunnable(std::atomic<int>* runs, std::atomic<bool>* destroyed, Gate* gate = nullptr)
      : _runs(runs), _destroyed(destroyed), _gate(gate) {}
  ~CountingRunnable() override { *_destroyed = true; }
  void Run() override {
    if (_gate != nullptr) _gate->Pass();
    ++*_runs;
  }

 private:
  std::atomic<int>* _runs;
  std::atomic<bool>* _destroyed;
  Gate* _gate;
};

TEST(ZoCThreadTest, RunsTheBoundCallableOnItsOwnNamedThreadUntilJoined) {
  Worker worker;
  // The bound callable keeps a pointer to the worker, not a copy, so the worker is declared first
  // and outlives the thread object.
  ZoCThread thread(std::bind(&Worker::Loop, &worker, 7), "EncoderThread");
  EXPECT_EQ("EncoderThread", thread.GetName());

  // Never started: nothing to join, no handle.
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(ZoCThread::Handle{}, thread.GetTid());
  EXPECT_TRUE(thread.Join());

  bool started = false;
  EXPECT_TRUE(thread.Start(&started));
  EXPECT_TRUE(started);
  // Start returns once the thread is created, perhaps before Run begins; waiting here makes the
  // checks on a running thread certain.
  ASSERT_TRUE(worker.gate.Entered());
  EXPECT_TRUE(thread.IsRunning());

  worker.gate.Open();
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(1, worker.runs.load());
  EXPECT_EQ(7, worker.seen_arg);
  EXPECT_EQ("EncoderThread", worker.kernel_name);
  EXPECT_FALSE(pthread_equal(pthread_self(), worker.handle));
  EXPECT_TRUE(pthread_equal(worker.handle, thread.GetTid())) << "the last thread's handle is kept";
}

TEST(ZoCThreadTest, StartWhileRunningIsRefusedAndAfterTheEndRunsAgain) {
  std::atomic<int> runs{0};
  std::atomic<bool> first_destroyed{false};
  // The thread ends up owning the second runnable, so what that one reports
  // into must outlive the thread.
  std::atomic<int> other_runs{0};
  std::atomic<bool> other_destroyed{false};
  Gate gate;
  ZoCThread thread(std::make_unique<CountingRunnable>(&runs, &first_destroyed, &gate), "video_jitter_buffer");

  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(gate.Entered());
  const ZoCThread::Handle first = thread.GetTid();

  // Preset to true so that the refusal has to write false for the check below to pass.
  bool started = true;
  EXPECT_FALSE(thread.Start(&started));
  EXPECT_FALSE(started);
  std::unique_ptr<ZoCRunnable> other = std::make_unique<CountingRunnable>(&other_runs, &other_destroyed);
  // The move only passes a reference. StartThread returns on seeing a running thread before it
  // touches the runnable, so the pointer keeps its object.
  EXPECT_FALSE(thread.Start(&started, std::move(other)));
  EXPECT_NE(nullptr, other) << "a refused start leaves the runnable with the caller";
  EXPECT_FALSE(thread.StartAfter(0));
  EXPECT_FALSE(thread.StartPeriodic(0, 1));
  EXPECT_TRUE(pthread_equal(first, thread.GetTid()));
  EXPECT_EQ(0, runs.load());

  gate.Open();
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(1, runs.load());

  // Ended but never joined: the next start makes a new thread on the same record.
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  ASSERT_TRUE(thread.Join());

  // A start with a runnable replaces the old one.
  EXPECT_TRUE(thread.Start(&started, std::move(other)));
  EXPECT_TRUE(started);
  EXPECT_EQ(nullptr, other);
  ASSERT_TRUE(thread.Join());
  // The old runnable is moved out under the spin lock and freed as StartThread returns, so the
  // flag is already set by now.
  EXPECT_TRUE(first_destroyed.load());
  EXPECT_EQ(1, other_runs.load());
  EXPECT_EQ(2, runs.load());
}

TEST(ZoCThreadTest, ThreadWithoutRunnableStartsAndEnds) {
  // With no runnable, the thread sets its name, skips the Run and marks itself ended.
  ZoCThread thread("Idle");
  EXPECT_TRUE(thread.Start());
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ZoCThreadTest, JoinFromInsideRunIsRefusedWithoutDeadlock) {
  std::unique_ptr<ZoCThread> thread;
  std::atomic<int> inner_answer{-1};
  // The lambda holds a reference to the pointer, which is filled in before Start, so Run can call
  // Join on its own object. Join compares the caller's thread id with the recorded one and answers
  // false instead of waiting for itself.
  thread = std::make_unique<ZoCThread>([&] { inner_answer = thread->Join() ? 1 : 0; }, "SelfJoin");
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return inner_answer.load() != -1; }));
  EXPECT_EQ(0, inner_answer.load());
  // The same call from the test's thread is allowed; it also makes sure the lambda is finished
  // before the locals go away.
  EXPECT_TRUE(thread->Join());
}

TEST(ZoCThreadTest, ObjectKeepsTheFullNameAndTheKernelAWholeCharacterPrefix) {
  const std::string a127(127, 'a');
  const std::string e_acute = "\xC3\xA9";
  std::string main_name = platform::CurrentThreadName();
  // Two limits apply: 127 bytes in the object and 15 in the kernel, and neither may split a
  // character. "jitter_buffer_" takes 14 bytes, so the two-byte letter after it would fill bytes
  // 15 and 16, and the kernel name stops at 14.
  struct Case {
    const char* name;  // may be null
    std::string kept;
    std::string kernel;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"jitter_buffer_\xC3\xA9t\xC3\xA9", "jitter_buffer_\xC3\xA9t\xC3\xA9", "jitter_buffer_"},
      {"", "", main_name},  // an unnamed thread keeps what it inherited
      {nullptr, "", main_name},
  };
  // The cases store bare pointers into these strings, so the strings need names that live until
  // the loop is done.
  const std::string s127 = a127;
  const std::string s128 = a127 + "b";
  const std::string s300 = std::string(300, 'z');
  // 126 letters plus a two-byte character make 128 bytes. A cut at 127 would split that character,
  // so 126 bytes are kept.
  const std::string s126_utf8 = std::string(126, 'a') + e_acute + "tail";
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({s127.c_str(), a127, std::string(15, 'a')});
  all.push_back({s128.c_str(), a127, std::string(15, 'a')});
  all.push_back({s300.c_str(), std::string(127, 'z'), std::string(15, 'z')});
  all.push_back({s126_utf8.c_str(), std::string(126, 'a'), std::string(15, 'a')});

  for (const Case& c : all) {
    SCOPED_TRACE(c.name == nullptr ? "(null)" : c.name);
    std::string kernel_name;
    ZoCThread thread([&] { kernel_name = platform::CurrentThreadName(); }, c.name);
    EXPECT_EQ(c.kept, thread.GetName());
    EXPECT_LE(thread.GetName().size(), ZoCThread::kMaxNameLength);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(c.kernel, kernel_name);
  }
}

TEST(ZoCThreadTest, StartAfterRunsOnceAfterTheDelay) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> ran_after_ms{-1};
  // Taken before the start, so the measured time covers the whole delay.
  const auto start = steady_clock::now();
  ZoCThread thread([&] {
    ran_after_ms = MsSince(start);
    ++runs;
  }, "Delayed");
  ASSERT_TRUE(thread.StartAfter(30));
  EXPECT_FALSE(thread.StartAfter(30));
  // Polling first puts a bound on the wait; Join alone has none and would block the test if the
  // thread never ended.
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(1, runs.load());
  EXPECT_GE(ran_after_ms.load(), 30);
}

TEST(ZoCThreadTest, CancelBeforeTheDelayEndsTheThreadWithoutRunning) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> ran_after_ms{-1};
  // Written by the test only while no thread runs, and read inside Run, so it needs no lock.
  steady_clock::time_point restarted;
  ZoCThread thread([&] {
    ran_after_ms = MsSince(restarted);
    ++runs;
  }, "Delayed");

  for (auto cancel : {&ZoCThread::CancelAfter, &ZoCThread::CancelPeriodic}) {
    // One hour, far beyond the 5 second bound: the poll below can succeed only if the cancel ends
    // the wait.
    ASSERT_TRUE(thread.StartAfter(int64_t{3600} * 1000));
    (thread.*cancel)();
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
    EXPECT_TRUE(thread.Join());
  }
  EXPECT_EQ(0, runs.load());

  // The cancel's wake-up must not cut the next delayed run short.
  restarted = steady_clock::now();
  // A delayed start clears both the stop flag and the pending notify left by the cancel. If either
  // stayed, the run would be skipped or come too early.
  ASSERT_TRUE(thread.StartAfter(30));
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(1, runs.load());
  EXPECT_GE(ran_after_ms.load(), 30);

  // Cancelling an idle thread is harmless and does not leak into a later start.
  thread.CancelAfter();
  // The cancel above returned early because the thread had ended, so it set no flag and left no
  // notify behind.
  restarted = steady_clock::now();
  ASSERT_TRUE(thread.StartAfter(20));
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(2, runs.load());
  EXPECT_GE(ran_after_ms.load(), 20);
}

TEST(ZoCThreadTest, StartPeriodicRepeatsAtThePeriodUntilCancelled) {
  std::mutex mutex;
  std::vector<int64_t> run_times;
  const auto start = steady_clock::now();
  ZoCThread thread([&] {
    // The test reads the vector while the thread is still appending, so both sides take this
    // mutex.
    std::lock_guard<std::mutex> hold(mutex);
    run_times.push_back(MsSince(start));
  }, "Periodic");
  ASSERT_TRUE(thread.StartPeriodic(20, 10));
  EXPECT_FALSE(thread.StartPeriodic(0, 1));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(mutex);
    return run_times.size() >= 3;
  }));
  thread.CancelPeriodic();
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  ASSERT_TRUE(thread.Join());

  std::lock_guard<std::mutex> hold(mutex);
  const std::vector<int64_t> final_times = run_times;
  // More than three runs are possible, because the thread may run again between the poll that saw
  // three and the cancel.
  ASSERT_GE(final_times.size(), 3u);
  EXPECT_GE(final_times[0], 20) << "the first run waits the delay";
  // The period is waited out after each Run returns, so a gap may be longer than 10 ms; only the
  // lower bound is checked.
  for (size_t i = 1; i < final_times.size(); ++i) {
    EXPECT_GE(final_times[i] - final_times[i - 1], 9) << "run " << i;  // ms rounding
  }
}

TEST(ZoCThreadTest, CancelBeforeThePeriodicDelayRunsNothing) {
  std::atomic<int> runs{0};
  ZoCThread thread([&] { ++runs; }, "Periodic");
  ASSERT_TRUE(thread.StartPeriodic(int64_t{3600} * 1000, 1));
  // The thread may not have reached its wait yet. The stop flag and the pending notify cover both
  // orders, so the outcome is the same.
  thread.CancelPeriodic();
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(0, runs.load());
}

TEST(ZoCThreadTest, DestroyingTheObjectLeavesTheThreadRunningToItsEnd) {
  std::atomic<int> runs{0};
  std::atomic<bool> destroyed{false};
  Gate gate;
  auto thread = std::make_unique<ZoCThread>(std::make_unique<CountingRunnable>(&runs, &destroyed, &gate),
                                            "Orphan");
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(gate.Entered());
  // This drops the object's share of the record. ThreadMain holds its own, so the runnable inside
  // Run stays alive.
  thread.reset();
  EXPECT_FALSE(destroyed.load()) << "the running thread still holds the record";

  gate.Open();
  // The last holder frees the record, runnable first.
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  // The runnable is destroyed after its Run has returned, so the count is final once the flag is
  // seen.
  EXPECT_EQ(1, runs.load());
}

}  // namespace
}  // namespace zomirel
