/*
 * Runs one thread that alternates between timed tasks, queued tasks and descriptor events. Other
 * threads append to a queue or a time-sorted list under that container's mutex and then trip the
 * breaker, a dispatcher in the loop's own listener, to end its wait. Each cycle runs due work
 * within a time budget, drains the wake-up, then waits in the listener for a bounded time.
 * Descriptor registration is done only on the loop thread, so calls from elsewhere become tasks.
 * Stop lets queued tasks finish and keeps the loop going until the breaker is the only dispatcher
 * left, so owners must remove theirs for the thread to end.
 */
#include "basic/thread/ZoCIOLooper.h"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "basic/util/zog_platform_util.h"
#include "basic/utils/zog_logger.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"

namespace zomirel {

namespace {

constexpr int64_t kNanosPerMs = 1000000;
// A cycle stops taking work after this, so descriptors are polled under load.
constexpr int64_t kCycleBudgetNs = 24999999;
// Period of a task posted with a period of 0 or less.
constexpr int64_t kDefaultPeriodNs = 10 * kNanosPerMs;
// Bounds of the kqueue wait: without I/O mode, and with it (queue drained,
// queue still holding work).
constexpr int64_t kPlainWaitMinMs = 20;
constexpr int64_t kPlainWaitMaxMs = 75;
constexpr int64_t kIOWaitMinMs = 30;
constexpr int64_t kIOWaitMaxMs = 75;
constexpr int64_t kIOBusyWaitMaxMs = 50;
constexpr size_t kPeriodListWarnCount = 11;
constexpr size_t kLocationTextMax = 256;
// Logged when the thread starts.
constexpr int kLooperStartMark = 192;

int64_t Now() { return platform::MonotonicNanos(); }

// Stands for a dispatcher that vanished without leaving, so that the listener
// can drop its entry. Asks for no events: the kernel forgot the registration
// when the descriptor was closed.
class VanishedDispatcher : public ZoCIOEventDispatcher {
 public:
  explicit VanishedDispatcher(int64_t fd) : fd_(fd) {}
  void HandleReadEvent() override {}
  void HandleWriteEvent() override {}
  void HandleError(int32_t) override {}
  void HandleEof() override {}
  int64_t GetFd() override { return fd_; }

 private:
  int64_t fd_;
};

// pthread_t is an integer on some platforms and a pointer on others. The constexpr branch compiles
// only the cast that is valid for the type at hand.
template <typename Handle>
void* HandleAsPointer(Handle handle) {
  if constexpr (std::is_pointer_v<Handle>) {
    return reinterpret_cast<void*>(handle);
  } else {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  }
}

std::string CurrentHandleText() {
  char text[32];
  snprintf(text, sizeof(text), "%p", HandleAsPointer(pthread_self()));
  return text;
}

}  // namespace

// ---------------------------------------------------------------- Location

std::string Location::ToString(const Location& location) {
  const char* function = location.function_name != nullptr ? location.function_name : "Unknown";
  const char* base = location.file_name != nullptr ? location.file_name : "Unknown";
  for (const char* p = base; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  char text[kLocationTextMax];
  if (location.has_line) {
    snprintf(text, sizeof(text), "%s@%s:%d", function, base, location.line_number);
  } else {
    snprintf(text, sizeof(text), "%s@%s", function, base);
  }
  return text;
}

// ---------------------------------------------------------- IOLooperManager

IOLooperManager& IOLooperManager::Instance() {
  // Trivially destructible, so a thread's slot needs no clean-up at its end.
  thread_local IOLooperManager slot;
  thread_local bool made = false;
  if (!made) {
    zog_ensure_multithreaded();
    made = true;
  }
  return slot;
}

// Gives null on a thread that runs no looper, and also once the last owner has let go, so a caller
// never gets a reference to an object under destruction.
std::shared_ptr<IOLooper> IOLooperManager::GetCurrent() {
  IOLooper* looper = Instance().current_;
  return looper != nullptr ? looper->weak_from_this().lock() : nullptr;
}

// ------------------------------------------------------------------ IOLooper

IOLooper::IOLooper(const char* name, bool io_mode)
    : io_mode_(io_mode),
      name_(name != nullptr ? name : ""),
      m_IOBreaker(std::make_shared<ZoCIOBreaker>()),
      listener_(std::make_shared<ZoCIOListener>()) {
  ClearCurrentPeriod(current_period_);
}

// The running thread holds its own reference, so for a started looper this comes after the loop
// has ended, possibly on that very thread. The thread is dealt with before tasks, listener and
// breaker are torn down.
IOLooper::~IOLooper() {
  Stop();
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::recursive_mutex> lock(join_mutex_);
    thread = std::move(thread_);
  }
  if (thread && thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      // The loop let go of itself on its way out: the reaper joins it.
      platform::ThreadReaper::Reap(std::move(*thread));
    } else {
      thread->join();
    }
  }
  // Destroyed outside the locks: a task's captures may call back in.
  std::deque<TaskRecord> tasks;
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex_);
    tasks.swap(tasks_);
  }
  tasks.clear();
  std::list<PeriodRecord> periods;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex_);
    periods.swap(periods_);
  }
  periods.clear();
  listener_->CloseListener();
  m_IOBreaker->CloseBreaker();
}

std::string IOLooper::name() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return name_;
}

bool IOLooper::IsCurrentThread() const {
  return thread_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// The counters have no lock, so only the loop thread gets a real answer and others get 0. The
// breaker's own reads are taken off because they are wake-ups, not work.
uint64_t IOLooper::WorkCount() const {
  if (!IsCurrentThread()) return 0;
  return tasks_started_ + periods_started_ + listener_->events_handled() -
         m_IOBreaker->read_events();
}

bool IOLooper::Start() {
  stop_requested_.store(false, std::memory_order_release);
  // The exchange claims the run in one step, so of two simultaneous calls only one creates a
  // thread. Each failure below gives the claim back, so that a later Start can try again.
  if (m_LoopRunning.exchange(true, std::memory_order_acq_rel)) return false;

  std::weak_ptr<IOLooper> weak = weak_from_this();
  // Run needs a shared reference to keep the object alive; an object on the stack or held by a
  // unique_ptr cannot supply one.
  if (weak.expired()) {
    ZOC_LOGE("IOLooper: Start %s refused: not owned by a shared reference", name().c_str());
    m_LoopRunning.store(false, std::memory_order_release);
    return false;
  }

  std::mutex start_mutex;
  std::condition_variable start_cv;
  bool started = false;
  {
    std::lock_guard<std::recursive_mutex> lock(join_mutex_);
    joining_ = false;
    // A thread of an earlier run that has not let go of its object yet is
    // ending on its own.
    if (thread_ && thread_->joinable()) thread_->detach();
    try {
      thread_ = std::make_unique<std::thread>(&IOLooper::Run, this, weak, &start_mutex, &start_cv,
                                              &started);
    } catch (const std::system_error& error) {
      ZOC_LOGE("IOLooper: Start %s failed to create its thread|error:%d|info:%s", name().c_str(),
               error.code().value(), error.what());
      thread_.reset();
      m_LoopRunning.store(false, std::memory_order_release);
      return false;
    }
  }
  std::unique_lock<std::mutex> lock(start_mutex);
  // The flag covers the case where the new thread signals before this wait begins. Once it
  // returns, the loop's thread id is set, so IsCurrentThread already answers correctly.
  start_cv.wait(lock, [&started] { return started; });
  return true;
}

// Called from another thread, it waits for the loop to finish; called from the loop itself, it
// only leaves the request, since a thread cannot join itself. Returns false when no loop is
// running.
bool IOLooper::Stop() {
  const std::string looper_name = name();
  if (!m_LoopRunning.load(std::memory_order_acquire)) {
    ZOC_LOGW("IOLooper: Stop %s m_LoopRunning.load() false", looper_name.c_str());
    return false;
  }
  const bool join = !IsCurrentThread();
  if (join) {
    // Before the stop request: a loop that ends at once must find the
    // joining flag set, or it would detach and the stopper would not wait.
    std::lock_guard<std::recursive_mutex> lock(join_mutex_);
    joining_ = true;
  }
  stop_requested_.store(true, std::memory_order_release);
  ZOC_LOGW("IOLooper: Stop %s", looper_name.c_str());
  // Ends a wait in progress, so the request is noticed at once and not at the timeout.
  if (m_IOBreaker) m_IOBreaker->Break();

  if (join) {
    // Taking the thread out under the lock lets only one caller join it. The join itself must be
    // outside, because Run takes join_mutex_ near its end and would otherwise deadlock with the
    // stopper.
    std::unique_ptr<std::thread> thread;
    {
      std::lock_guard<std::recursive_mutex> lock(join_mutex_);
      if (thread_ && thread_->joinable() && thread_->get_id() != std::this_thread::get_id()) {
        thread = std::move(thread_);
      }
    }
    if (thread) thread->join();
  }
  return true;
}

void IOLooper::Run(std::weak_ptr<IOLooper> weak, std::mutex* start_mutex,
                   std::condition_variable* start_cv, bool* started) {
  // Keeps the looper alive until the thread is done with it.
  std::shared_ptr<IOLooper> self = weak.lock();
  const std::thread::id my_id = std::this_thread::get_id();
  // Stored before the starter is released, so calls made right after Start can tell the threads
  // apart.
  thread_id_.store(my_id, std::memory_order_release);
  IOLooperManager::Instance().current_ = this;

  ZOC_LOGI("IOLooper: %s %d", name().c_str(), kLooperStartMark);
  {
    // The starter's mutex and condition live on its stack: not touched after.
    std::lock_guard<std::mutex> lock(*start_mutex);
    *started = true;
    // Notifying with the mutex held keeps the starter from returning, and so destroying the
    // condition, while this call is still using it.
    start_cv->notify_one();
  }

  std::string looper_name;
  {
    std::lock_guard<std::mutex> lock(name_mutex_);
    if (name_.empty()) name_ = "IOLooper_" + CurrentHandleText();
    looper_name = name_;
  }
  ZOC_LOGI("IOLooper: looper start work|name:%s", looper_name.c_str());
  // An earlier run's removal cleared the breaker's bits.
  m_IOBreaker->AddEventFlag(kZoIOEventRead, false);
  m_IOBreaker->SetDeferredDrain(true);
  // From here the listener's count includes the breaker, which is why ShouldExit accepts a count
  // of 1.
  listener_->AddEventDispatcher(m_IOBreaker);
  platform::SetCurrentThreadName(looper_name.c_str());

  for (;;) {
    // The platform's object runtime would want a pool around each cycle;
    // nothing here needs one.
    int64_t next = kUnbounded;
    bool queue_empty = true;
    const int64_t start = Now();
    int64_t now = start;
    for (;;) {
      // One timed task and one queued task at most per pass, so neither kind can starve the other.
      next = PeriodStep(now);
      queue_empty = TaskStep();
      now = Now();
      // Ends when nothing is due, when the budget is used up or when a stop is asked for. After a
      // stop each cycle makes a single pass, so the remaining queue is drained one task per cycle.
      if ((queue_empty && next > now) || now - start > kCycleBudgetNs ||
          stop_requested_.load(std::memory_order_acquire)) {
        break;
      }
    }

    // With nothing scheduled the value is huge and the clamps below cut it to the upper bound; an
    // overdue task gives 0 and gets the lower one. A task due in 45 ms gives a wait of 45 in
    // either mode, while one due in 5 ms gives 20 without I/O mode and 30 with it. Timed tasks can
    // therefore run late by the difference.
    const int64_t wait_ms = next == kUnbounded ? INT32_MAX : std::max<int64_t>(0, (next - now) / kNanosPerMs);
    bool wait = true;
    int64_t bounded_ms = 0;
    if (!io_mode_) {
      // Without I/O mode a cycle that left work in the queue goes straight on without polling.
      wait = queue_empty;
      bounded_ms = std::clamp(wait_ms, kPlainWaitMinMs, kPlainWaitMaxMs);
    } else if (queue_empty) {
      bounded_ms = std::clamp(wait_ms, kIOWaitMinMs, kIOWaitMaxMs);
    } else {
      bounded_ms = std::clamp(wait_ms, kIOWaitMinMs, kIOBusyWaitMaxMs);
    }
    // A wake-up already served by the pass above is drained before the next
    // wait, and the queue looked at once more.
    if (m_IOBreaker->FinishWake()) continue;
    if (wait) listener_->Listen(static_cast<int32_t>(bounded_ms));

    if (ShouldExit(next, queue_empty)) break;
  }

  // Run on the loop thread while it still counts as current. The object can then be started again,
  // with the breaker registered anew.
  listener_->RemoveEventDispatcher(m_IOBreaker, m_IOBreaker->GetFd());
  m_IOBreaker->FinishWake();
  m_IOBreaker->SetDeferredDrain(false);
  m_LoopRunning.store(false, std::memory_order_release);
  ZOC_LOGW("IOLooper: looper stop work|name:%s", looper_name.c_str());
  IOLooperManager::Instance().current_ = nullptr;
  std::thread::id mine = my_id;
  // Once the running flag is down, another Start may already have stored its own thread's id. The
  // exchange clears the field only if it still holds this thread's.
  thread_id_.compare_exchange_strong(mine, std::thread::id(), std::memory_order_acq_rel);
  {
    std::lock_guard<std::recursive_mutex> lock(join_mutex_);
    // When a stopper has announced a join, the handle is left for it. Otherwise the thread
    // detaches itself, after checking that the handle is not that of a newer run.
    if (!joining_) {
      ZOC_LOGW("IOLooper: looper detach name:%s", looper_name.c_str());
      if (thread_ && thread_->joinable() && thread_->get_id() == my_id) thread_->detach();
    }
  }
  ZOC_LOGW("IOLooper: looper end:%s", looper_name.c_str());
  // May be the last reference and so run the destructor here; no member may be used after it.
  self.reset();
}

// Runs at most one due task and returns the time of the next one, or kUnbounded when there is none
// or a stop was requested. Pending timed tasks therefore do not hold up the exit.
int64_t IOLooper::PeriodStep(int64_t now) {
  std::unique_lock<std::recursive_mutex> lock(period_mutex_);
  if (stop_requested_.load(std::memory_order_acquire) || periods_.empty()) return kUnbounded;
  if (now >= periods_.front().next_run_ns) {
    // The running record moves into a member so that the cancel and repost calls can find it while
    // it is off the list.
    current_period_ = std::move(periods_.front());
    periods_.pop_front();
    ++periods_started_;
    // This extra reference keeps the callable alive while it runs without the lock, whatever
    // happens to the record meanwhile. Running unlocked lets other threads post or cancel during a
    // long task.
    std::shared_ptr<const Task> task = current_period_.task;
    lock.unlock();
    if (task && *task) (*task)();
    task.reset();
    lock.lock();

    PeriodRecord spent;
    // Looked at only after the run: a cancel or a repost made in the meantime sets the period to
    // 0, and the record is then dropped here.
    if (current_period_.period_ns > 0) {
      PeriodRecord again = std::move(current_period_);
      // Uses the time after the run, so a task that overran its period skips the missed turns and
      // does not run several times in a row.
      AdvanceNextRunTime(again, Now());
      EmplacePeroidTask(std::move(again));
    } else {
      spent = std::move(current_period_);
    }
    ClearCurrentPeriod(current_period_);
    // The task's captures go outside the lock.
    lock.unlock();
    spent.task.reset();
    lock.lock();
  }
  return periods_.empty() ? kUnbounded : periods_.front().next_run_ns;
}

// Runs at most one task and tells whether the queue was empty once that task was taken out. A task
// the running one posts is not seen in that answer; the wake-up it causes brings the loop round
// again.
bool IOLooper::TaskStep() {
  bool empty;
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex_);
    if (!tasks_.empty()) {
      // Kept in a member so PostCurrentTask can copy it while it runs.
      current_task_ = std::move(tasks_.front());
      tasks_.pop_front();
      task_running_ = true;
      ++tasks_started_;
    }
    empty = tasks_.empty();
  }
  if (task_running_) {
    if (current_task_.task) current_task_.task();
    task_running_ = false;
    // Destroys the captures on the loop thread with no lock held, so their destructors may post
    // again.
    current_task_ = TaskRecord();
  }
  return empty;
}

bool IOLooper::ShouldExit(int64_t next, bool queue_empty) {
  // If the stop arrived after PeriodStep in this pass, next may still hold a real time. Another
  // cycle then turns it into kUnbounded.
  if (!stop_requested_.load(std::memory_order_acquire) || next != kUnbounded || !queue_empty) {
    return false;
  }
  {
    // A removal may have been posted while the loop waited.
    std::lock_guard<std::recursive_mutex> lock(task_mutex_);
    if (!tasks_.empty()) return false;
  }
  // The breaker stays; an entry whose dispatcher is gone does not hold the
  // loop.
  if (listener_->GetDispatcherCount() > 1) DropAllExpiredEntries();
  return listener_->GetDispatcherCount() <= 1;
}

void IOLooper::PostTask(const Location& location, Task task) {
  PostTaskInternal(location, std::move(task), false);
}

void IOLooper::RunOrPostTask(const Location& location, Task task) {
  // Dropped without a log line once a stop is requested, even on the loop thread.
  if (stop_requested_.load(std::memory_order_acquire)) return;
  // On the loop thread the task runs inside this call, ahead of all that is queued.
  if (IsCurrentThread()) {
    if (task) task();
    return;
  }
  PostTaskInternal(location, std::move(task), false);
}

// With force the task is queued even after a stop request. Removals need that, since a stopping
// loop waits for its dispatchers to leave.
void IOLooper::PostTaskInternal(const Location& location, Task task, bool force) {
  if (!force && stop_requested_.load(std::memory_order_acquire)) {
    ZOC_LOGE("IOLooper: PostTask after looper has been stop %s", Location::ToString(location).c_str());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex_);
    tasks_.push_back(TaskRecord{std::move(task), location});
  }
  // Comes after the task is in the queue, so a loop woken by it is sure to find the task.
  Wake("IOLooper: PostTask ERROR m_IOBreaker null !!!!");
}

void IOLooper::Wake(const char* error_text) {
  if (m_IOBreaker) {
    m_IOBreaker->Break();
  } else {
    ZOC_LOGE("%s", error_text);
  }
}

int32_t IOLooper::PostPeriodTask(const Location& location, int32_t period_ms, Task task,
                                 bool repeat) {
  if (stop_requested_.load(std::memory_order_acquire)) {
    ZOC_LOGE("IOLooper: PostPeriodTask after looper has been stop");
    return -1;
  }
  int32_t id;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex_);
    // Ids stay positive: -1 is the failure answer and marks "none running".
    if (next_period_id_ == 0 || next_period_id_ > static_cast<uint32_t>(INT32_MAX)) {
      next_period_id_ = 1;
    }
    id = static_cast<int32_t>(next_period_id_++);
    PeriodRecord record;
    record.id = id;
    record.next_run_ns = Now();
    record.period_ns = static_cast<int64_t>(period_ms) * kNanosPerMs;
    record.task = std::make_shared<const Task>(std::move(task));
    record.location = location;
    // The due time equals now, so this moves it one full period ahead: with 50 ms the first run
    // comes 50 ms from now.
    AdvanceNextRunTime(record, record.next_run_ns);
    // Cleared only after the delay was worked out from it. A period of 0 or less also ends as a
    // single run, 10 ms from now, because PeriodStep puts back only positive periods.
    if (!repeat) record.period_ns = 0;
    EmplacePeroidTask(std::move(record));
  }
  Wake("IOLooper: PostPeriodTask ERROR m_IOBreaker null !!!!");
  return id;
}

// May be called from any thread. A task in the middle of its run is not interrupted; it just does
// not come back. Returns false for an id that is neither running nor waiting.
bool IOLooper::CancelPeriodTask(int32_t id) {
  bool found = false;
  // Declared outside the locked block, so the cancelled task's captures are destroyed after the
  // mutex is released.
  PeriodRecord removed;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex_);
    if (current_period_.task && current_period_.id == id) {
      current_period_.period_ns = 0;
      found = true;
    }
    // Also when it is the running one: it may have been put back already.
    for (auto it = periods_.begin(); it != periods_.end(); ++it) {
      if (it->id == id) {
        removed = std::move(*it);
        periods_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) ZOC_LOGD("IOLooper: cancel period task|id:%d", id);
  return found;
}

bool IOLooper::PostCurrentTask() {
  // The thread check comes first because the running task's fields are not locked and belong to
  // the loop thread.
  if (!IsCurrentThread()) return false;
  if (!task_running_) {
    ZOC_LOGE("IOLooper: PostCurrentTask is called when there has not running task");
    return false;
  }
  // A draining looper must not be kept alive by a task that posts itself.
  if (stop_requested_.load(std::memory_order_acquire)) {
    ZOC_LOGE("IOLooper: PostTask after looper has been stop %s",
             Location::ToString(current_task_.location).c_str());
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(task_mutex_);
    // A copy, since the original is still executing. It goes to the back of the queue, behind
    // tasks already waiting.
    tasks_.push_back(current_task_);
  }
  Wake("IOLooper: PostCurrentTask ERROR m_IOBreaker null !!!!");
  return true;
}

// Puts the running timed task back with a new period and its old id, so the id its poster holds
// still cancels it.
bool IOLooper::PostCurrentPeriodTask(int32_t period_ms, bool repeat) {
  if (!IsCurrentThread()) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex_);
    if (!current_period_.task) {
      ZOC_LOGE("IOLooper: PostCurrentPeriodTask is called when there has not running period task");
      return false;
    }
    PeriodRecord again = current_period_;
    again.period_ns = static_cast<int64_t>(period_ms) * kNanosPerMs;
    // Counts from the time this run was due, not from now: due at 100 ms, called at 105 ms with a
    // period of 50 ms, it runs next at 150 ms.
    AdvanceNextRunTime(again, Now());
    if (!repeat) again.period_ns = 0;
    EmplacePeroidTask(std::move(again));
    // Put back here; the loop must not put it back a second time.
    current_period_.period_ns = 0;
  }
  Wake("IOLooper: PostCurrentPeriodTask ERROR m_IOBreaker null !!!!");
  return true;
}

bool IOLooper::CancelCurrentPeriodTask() {
  if (!IsCurrentThread()) return false;
  PeriodRecord removed;
  {
    std::lock_guard<std::recursive_mutex> lock(period_mutex_);
    if (!current_period_.task) {
      ZOC_LOGE("IOLooper: period task not exists|id:current|action:cancel");
      return false;
    }
    current_period_.period_ns = 0;
    // Also takes out the entry that PostCurrentPeriodTask may have put back during this same run.
    for (auto it = periods_.begin(); it != periods_.end(); ++it) {
      if (it->id == current_period_.id) {
        removed = std::move(*it);
        periods_.erase(it);
        break;
      }
    }
  }
  ZOC_LOGD("IOLooper: cancel period task|id:current");
  return true;
}

// The caller must hold period_mutex_. The list stays sorted by due time, which lets PeriodStep
// look only at its front.
void IOLooper::EmplacePeroidTask(PeriodRecord record) {
  if (periods_.size() >= kPeriodListWarnCount) {
    ZOC_LOGW("IOLooper: period task list count:%u>10", static_cast<unsigned>(periods_.size()));
  }
  auto it = std::find_if(periods_.begin(), periods_.end(), [&record](const PeriodRecord& other) {
    // Strictly later, so a record goes behind those due at the same time and equal ones run in the
    // order they were added.
    return other.next_run_ns > record.next_run_ns;
  });
  periods_.insert(it, std::move(record));
}

void IOLooper::AdvanceNextRunTime(PeriodRecord& record, int64_t now) {
  if (now < record.next_run_ns) return;
  const int64_t period = record.period_ns > 0 ? record.period_ns : kDefaultPeriodNs;
  // Skips the runs that were missed and stays on the task's phase.
  const int64_t steps = (now - record.next_run_ns) / period + 1;
  record.next_run_ns += steps * period;
}

void IOLooper::ClearCurrentPeriod(PeriodRecord& record) {
  record.id = -1;
  record.next_run_ns = 0;
  record.period_ns = 0;
  record.task.reset();
  record.location = Location();
}

void IOLooper::AddIODispatcher(std::weak_ptr<ZoCIOEventDispatcher> dispatcher) {
  if (IsCurrentThread()) {
    AddOnLoop(dispatcher);
    return;
  }
  // Holds both looper and dispatcher weakly, so the waiting task prolongs neither life; if one is
  // gone by then, nothing is added.
  std::weak_ptr<IOLooper> weak = weak_from_this();
  PostTaskInternal(
      Location("AddIODispatcher", __FILE__, __LINE__),
      [weak, dispatcher] {
        if (std::shared_ptr<IOLooper> self = weak.lock()) self->AddOnLoop(dispatcher);
      },
      false);
}

void IOLooper::RemoveIODispatcher(std::weak_ptr<ZoCIOEventDispatcher> dispatcher, int64_t fd,
                                  Task then) {
  if (IsCurrentThread()) {
    RemoveOnLoop(dispatcher.lock(), fd);
    if (then) then();
    return;
  }
  std::weak_ptr<IOLooper> weak = weak_from_this();
  // Held strongly, unlike in AddIODispatcher, so the dispatcher lives at least until the loop has
  // removed it. If it is already gone, the null pointer makes RemoveOnLoop go by number.
  std::shared_ptr<ZoCIOEventDispatcher> strong = dispatcher.lock();
  PostTaskInternal(
      Location("RemoveIODispatcher", __FILE__, __LINE__),
      [weak, strong, fd, then = std::move(then)] {
        if (std::shared_ptr<IOLooper> self = weak.lock()) self->RemoveOnLoop(strong, fd);
        // Runs after the removal, on the loop thread, so the caller can use it to close the
        // descriptor once the loop no longer watches it.
        if (then) then();
      },
      true);
}

void IOLooper::AddOnLoop(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher) {
  std::shared_ptr<ZoCIOEventDispatcher> d = dispatcher.lock();
  if (!d) return;
  const int64_t fd = d->GetFd();
  // A number left behind by a vanished dispatcher is free again.
  DropExpiredEntry(fd);
  const size_t before = listener_->GetDispatcherCount();
  listener_->AddEventDispatcher(d);
  // The count shows whether the listener took the dispatcher. A conflict or a failed registration
  // leaves it unchanged, and nothing is recorded. The map is used only on the loop thread and so
  // has no lock.
  if (listener_->GetDispatcherCount() > before) registered_[fd] = d;
}

void IOLooper::RemoveOnLoop(const std::shared_ptr<ZoCIOEventDispatcher>& dispatcher, int64_t fd) {
  if (!dispatcher) {
    DropExpiredEntry(fd);
    return;
  }
  listener_->RemoveEventDispatcher(dispatcher, fd);
  // Searches by object because the given number may be wrong. A dead entry under the same number
  // is cleared as well, while a live one of another dispatcher stays.
  for (auto it = registered_.begin(); it != registered_.end();) {
    std::shared_ptr<ZoCIOEventDispatcher> known = it->second.lock();
    if (known == dispatcher || (it->first == fd && !known)) {
      it = registered_.erase(it);
    } else {
      ++it;
    }
  }
}

void IOLooper::DropExpiredEntry(int64_t fd) {
  auto it = registered_.find(fd);
  // Does nothing for an unknown number or one whose dispatcher still lives, so callers need not
  // check first.
  if (it == registered_.end() || !it->second.expired()) return;
  registered_.erase(it);
  listener_->RemoveEventDispatcher(std::make_shared<VanishedDispatcher>(fd), fd);
}

void IOLooper::DropAllExpiredEntries() {
  // The numbers are collected first because DropExpiredEntry erases from the map, which would
  // invalidate the iterator of the loop above it.
  std::vector<int64_t> expired;
  for (const auto& entry : registered_) {
    if (entry.second.expired()) expired.push_back(entry.first);
  }
  for (int64_t fd : expired) DropExpiredEntry(fd);
}

}  // namespace zomirel
