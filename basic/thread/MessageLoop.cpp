/*
 * Runs posted tasks on one dedicated thread. Posting threads put tasks into one of two containers
 * under a mutex, a queue for immediate tasks and a heap for delayed ones, and wake the loop; its
 * thread takes them out in rounds and runs them with the mutex released. Each run is timed, and
 * one that ran or waited too long leads to a rate-limited busy report. Quitting sets a flag that
 * refuses further posts and makes the thread leave after its current task, dropping what is still
 * queued. The queues and the flag live in a core object owned jointly by the public handle and the
 * thread, so either may go first.
 */
#include "basic/thread/MessageLoop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"

namespace zomirel {
namespace {

constexpr uint64_t kDefaultQueuingThresholdMs = 100;
constexpr uint64_t kDefaultRunningThresholdMs = 60;
// Counted over the whole life of a loop: the counter is not reset, so a loop falls silent for good
// after its eleventh report.
constexpr int32_t kMaxBusyReports = 11;
constexpr uint64_t kBusyReportGapMs = 2000;
constexpr int64_t kNanosPerMs = 1000000;
constexpr uint32_t kOnlineLogInfoLevel = 2;
constexpr const char kBusyMessage[] = "MessageLoop Busy";

struct TaskRecord {
  MessageLoop::Task task;
  uint64_t posted_tick = 0;  // zof_gettickcount ms
};

// Uses two clocks: due_nanos alone decides when the task runs, while posted_tick only feeds the
// waiting time shown in a busy report.
struct DelayedTaskRecord {
  MessageLoop::Task task;
  uint64_t posted_tick = 0;
  int64_t due_nanos = 0;  // platform monotonic clock
};

// Orders the delayed tasks as a min-heap on their due time.
bool DueLater(const DelayedTaskRecord& a, const DelayedTaskRecord& b) {
  // The standard heap functions keep the largest element in front, so the comparison is reversed
  // to bring the earliest due time there. Tasks with equal due times have no guaranteed order.
  return a.due_nanos > b.due_nanos;
}

std::string CurrentHandleText() {
  char text[32];
  snprintf(text, sizeof(text), "%p",
           reinterpret_cast<void*>(static_cast<uintptr_t>(pthread_self())));
  return text;
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// A unity batch includes this file, so GCC takes it for a header and warns
// that a member's type is local to it; the class is used by this file alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
class MessageLoop::Core {
 public:
  explicit Core(std::string name) : name_(std::move(name)) {}

  void MainLoop();
  void PostTask(Task task);
  void PostDelayedTask(int32_t delay_ms, Task task);
  void Quit();
  void SetBusyThreshold(uint64_t queuing_ms, uint64_t running_ms);
  std::string name() const;

 private:
  // Runs one batch of immediate tasks and at most one due delayed task;
  // true when more work is ready.
  bool RunOnce();
  void WaitForWork(std::unique_lock<std::mutex>& lock);
  void RunTask(TaskRecord& record, bool is_delayed);
  void BusyReport(size_t immediate_count, size_t delayed_count, bool is_delayed,
                  uint64_t queuing_ms, uint64_t running_ms);
  // The caller holds mutex_. The heap keeps the earliest task in front, so if that one is not due,
  // no other is.
  bool DelayedTaskDueLocked(int64_t now) const {
    return !delayed_.empty() && delayed_.front().due_nanos <= now;
  }
  void DropQueuedTasks();

  // Guards name_, both queues, the thresholds and the change of quit_. It is not recursive, so no
  // task may run or be destroyed while it is held.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string name_;
  std::deque<TaskRecord> immediate_;
  std::vector<DelayedTaskRecord> delayed_;  // heap ordered by DueLater
  // Goes from false to true once and never back. It is atomic because the loop also reads it
  // between tasks without the mutex.
  std::atomic<bool> quit_{false};
  uint64_t queuing_threshold_ms_ = kDefaultQueuingThresholdMs;
  uint64_t running_threshold_ms_ = kDefaultRunningThresholdMs;

  // Touched only by the loop's thread.
  std::string thread_name_;
  int32_t dump_count_ = 0;
  uint64_t last_dump_tick_ = 0;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void MessageLoop::Core::MainLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The fallback name needs the handle of the loop's own thread, so it is made here and not in
    // the constructor. The lock is for callers of name(); the copy in thread_name_ can then be
    // read on this thread without locking.
    if (name_.empty()) name_ = "MessageLoop_" + CurrentHandleText();
    thread_name_ = name_;
  }
  ZOC_LOGI("MessageLoop running: %s", thread_name_.c_str());
  platform::SetCurrentThreadName(thread_name_.c_str());
  for (;;) {
    const bool more_work = RunOnce();
    // Tested before more_work, because work left in the queues must not keep a loop that has quit
    // going.
    if (quit_.load()) break;
    if (more_work) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForWork(lock);
    // A wait ended by Quit must not lead into another RunOnce, which looks at quit_ only after it
    // has taken a task.
    if (quit_.load()) break;
  }
  ZOC_LOGI("MessageLoop finished: %s", thread_name_.c_str());
  DropQueuedTasks();
}

bool MessageLoop::Core::RunOnce() {
  std::deque<TaskRecord> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole queue at once fixes the extent of this round. Tasks posted meanwhile go
    // into the emptied queue, so a task that keeps reposting itself cannot starve the delayed
    // ones.
    batch.swap(immediate_);
  }
  while (!batch.empty()) {
    // The record lives for one pass, so a task's captures are destroyed on this thread, without
    // the mutex, before the next task starts.
    TaskRecord record = std::move(batch.front());
    batch.pop_front();
    if (record.task) RunTask(record, false);
    // The rest of the batch is destroyed unrun on return.
    if (quit_.load()) return false;
  }

  DelayedTaskRecord due;
  bool have_due = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (DelayedTaskDueLocked(platform::MonotonicNanos())) {
      // pop_heap moves the earliest task to the back of the vector, where it can be moved out and
      // removed without disturbing the heap.
      std::pop_heap(delayed_.begin(), delayed_.end(), DueLater);
      due = std::move(delayed_.back());
      delayed_.pop_back();
      have_due = true;
    }
  }
  if (have_due && due.task) {
    TaskRecord record{std::move(due.task), due.posted_tick};
    RunTask(record, true);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  return !immediate_.empty() || DelayedTaskDueLocked(platform::MonotonicNanos());
}

// Entered and left with the lock held. Only the waits release it, so no post can slip in unnoticed
// between the checks and the sleep.
void MessageLoop::Core::WaitForWork(std::unique_lock<std::mutex>& lock) {
  // The earliest due time is read afresh after every wake-up, so a delayed
  // task posted during a long sleep still runs on time.
  while (!quit_.load() && immediate_.empty()) {
    if (delayed_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const int64_t remaining = delayed_.front().due_nanos - platform::MonotonicNanos();
    if (remaining <= 0) return;
    // The timeout is no proof that the task is due: the platform clock is read again on the next
    // pass, and a shortfall leads to another wait.
    wake_.wait_for(lock, std::chrono::nanoseconds(remaining));
  }
}

// Posted at tick 1000, started at 1150 and finished at 1170, a task has waited 150 ms and run 20
// ms: with the defaults an immediate one is reported, a delayed one is not. Tasks must not throw,
// as nothing on this thread catches it.
void MessageLoop::Core::RunTask(TaskRecord& record, bool is_delayed) {
  const uint64_t t0 = zof_gettickcount();
  record.task();
  const uint64_t t1 = zof_gettickcount();
  const uint64_t running_ms = t1 - t0;
  const uint64_t queuing_ms = t0 - record.posted_tick;

  size_t immediate_count = 0;
  size_t delayed_count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A delayed task is late by design when the loop was busy; only the
    // immediate ones are judged by their wait.
    if (running_ms <= running_threshold_ms_ &&
        (is_delayed || queuing_ms <= queuing_threshold_ms_)) {
      return;
    }
    // Tasks of the current batch that have yet to run are not in this count, since RunOnce has
    // already taken them out of immediate_.
    immediate_count = immediate_.size();
    delayed_count = delayed_.size();
  }
  BusyReport(immediate_count, delayed_count, is_delayed, queuing_ms, running_ms);
}

void MessageLoop::Core::BusyReport(size_t immediate_count, size_t delayed_count,
                                   bool is_delayed, uint64_t queuing_ms, uint64_t running_ms) {
  if (dump_count_ >= kMaxBusyReports) return;
  const uint64_t now = zof_gettickcount();
  // After a report at tick 5000, one at 6999 is discarded and one at 7000 passes. A discarded
  // report neither uses up the allowance nor moves the gap.
  if (now < last_dump_tick_ + kBusyReportGapMs) return;
  last_dump_tick_ = now;
  ++dump_count_;
  // schedule_elapsed carries the running time, not a wait. The tests compare this text as a whole,
  // so its wording must change in both places.
  const std::string text = "thread_name:[" + thread_name_ + "] task_size:[" +
                           std::to_string(immediate_count) + "] delay_task_size:[" +
                           std::to_string(delayed_count) + "], current task: is_delay[" +
                           (is_delayed ? "1" : "0") + "] queuing_elapsed[" +
                           std::to_string(queuing_ms) + "] schedule_elapsed[" +
                           std::to_string(running_ms) + "]";
  mirel::monitor::OnlineLog(kOnlineLogInfoLevel, kBusyMessage, text.c_str(), 0, nullptr);
}

void MessageLoop::Core::PostTask(Task task) {
  const uint64_t posted = zof_gettickcount();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Quit sets the flag under the same mutex, so nothing can enter the queues after that and
    // DropQueuedTasks leaves them empty for good.
    if (quit_.load()) return;
    immediate_.push_back(TaskRecord{std::move(task), posted});
  }
  // One wake-up is enough, as only the loop's thread waits. It is sent after unlocking so that the
  // thread finds the mutex free.
  wake_.notify_one();
}

void MessageLoop::Core::PostDelayedTask(int32_t delay_ms, Task task) {
  const int64_t now = platform::MonotonicNanos();
  const uint64_t posted = zof_gettickcount();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_.load()) return;
    // The delay is widened to 64 bits before the multiplication, since in 32 bits anything above
    // 2147 ms would overflow. A negative delay gives a due time in the past, so -5 sorts ahead of
    // 0 posted at the same instant.
    delayed_.push_back(
        DelayedTaskRecord{std::move(task), posted, now + int64_t{delay_ms} * kNanosPerMs});
    std::push_heap(delayed_.begin(), delayed_.end(), DueLater);
  }
  wake_.notify_one();
}

void MessageLoop::Core::Quit() {
  {
    // Without the lock the flag could change between WaitForWork's check and its sleep; the
    // notification would be lost and the thread might never wake.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_.store(true);
  }
  wake_.notify_all();
}

void MessageLoop::Core::SetBusyThreshold(uint64_t queuing_ms, uint64_t running_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  queuing_threshold_ms_ = queuing_ms;
  running_threshold_ms_ = running_ms;
}

std::string MessageLoop::Core::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void MessageLoop::Core::DropQueuedTasks() {
  std::deque<TaskRecord> immediate;
  std::vector<DelayedTaskRecord> delayed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    immediate.swap(immediate_);
    delayed.swap(delayed_);
  }
  // Destroyed here, outside the lock: a task's captures may post or quit.
}

// ------------------------------------------------------------ MessageLoop

std::shared_ptr<MessageLoop> MessageLoop::Create(const char* name) {
  auto core = std::make_shared<Core>(name != nullptr ? name : "");
  try {
    // The constructor is private, which rules out make_shared. Starting the thread in it may throw
    // system_error, which becomes a null result here.
    return std::shared_ptr<MessageLoop>(new MessageLoop(core));
  } catch (const std::system_error& error) {
    ZOC_LOGE("MessageLoop %s: thread constructor failed: %s", name != nullptr ? name : "",
             error.what());
    return nullptr;
  }
}

// The thread's lambda captures the core and not `this`, so the loop never touches a MessageLoop
// that may already be gone.
MessageLoop::MessageLoop(std::shared_ptr<Core> core)
    : core_(core), thread_([core] { core->MainLoop(); }) {}

MessageLoop::~MessageLoop() {
  // Must come before the join, which would otherwise wait for a loop that has no reason to end.
  core_->Quit();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // One of the loop's own tasks let go of it last: the thread cannot wait
    // for itself; it ends once that task returns and the reaper joins it.
    ZOC_LOGW("MessageLoop %s released on its own thread", core_->name().c_str());
    // Destroying a std::thread that is still joinable terminates the process, so the handle has to
    // be given away before the members are destroyed.
    platform::ThreadReaper::Reap(std::move(thread_));
    return;
  }
  thread_.join();
}

void MessageLoop::PostTask(Task task) { core_->PostTask(std::move(task)); }

void MessageLoop::PostDelayedTask(int32_t delay_ms, Task task) {
  core_->PostDelayedTask(delay_ms, std::move(task));
}

void MessageLoop::Quit() { core_->Quit(); }

void MessageLoop::SetBusyThreshold(uint64_t queuing_ms, uint64_t running_ms) {
  core_->SetBusyThreshold(queuing_ms, running_ms);
}

bool MessageLoop::IsCurrentThread() const {
  return thread_.get_id() == std::this_thread::get_id();
}

std::string MessageLoop::name() const { return core_->name(); }

}  // namespace zomirel
