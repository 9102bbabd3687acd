#include "platform/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/LogSink.h"
#include "platform/ThreadName.h"
#include "platform/ThreadReaper.h"

namespace zomirel::platform {

namespace {
// The queue whose work the calling thread is running, for GetCurrentSpecific.
thread_local const void* t_current_queue_core = nullptr;

std::mutex g_main_waker_mutex;
std::function<void()> g_main_waker;

// The global queues by priority. Never destroyed: a queue thread that ends
// during the process's exit may still ask for one.
struct GlobalQueueTable {
  std::mutex mutex;
  std::map<int, std::shared_ptr<DispatchQueue>> queues;
};

GlobalQueueTable& GlobalQueues() {
  static GlobalQueueTable* const table = new GlobalQueueTable;
  return *table;
}

// How long the process's exit waits, at most, for queue threads to finish
// the work they are running: a task that never returns must not hold the
// exit forever. Real time, not the engine's clock, which a test may have
// stopped.
constexpr std::chrono::seconds kExitWait{5};
}  // namespace

class DispatchQueue::Core {
 public:
  explicit Core(std::string label, bool threadless = false) : label_(std::move(label)), threadless_(threadless) {}
  ~Core() {
    if (threadless_) return;
    std::lock_guard<std::mutex> lock(RunningMutex());
    Running().erase(this);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Every queue with a thread, so the process's exit finds the ones still
  // in the middle of a task.
  static void Track(const std::shared_ptr<Core>& core) {
    std::lock_guard<std::mutex> lock(RunningMutex());
    Running()[core.get()] = core;
  }

  // Stops the process's queue threads at exit. A thread may still be running
  // a task that lets go of its own queue's last owner, and so is handed to
  // the reaper only later: each queue mid-task is waited for first, then the
  // handed-over threads are joined, then the global queues stopped, whose
  // last tasks may start the round again. Made with the first queue, so it
  // runs after every static made later has gone and before the ones made
  // earlier (the audio backend's) go.
  static void StopThreadsAtExit() {
    struct AtExit {
      AtExit() = default;
      AtExit(const AtExit&) = delete;
      AtExit& operator=(const AtExit&) = delete;
      ~AtExit() {
        const auto deadline = std::chrono::steady_clock::now() + kExitWait;
        for (;;) {
          FinishRunningWork(deadline);
          ThreadReaper::JoinAll();
          std::map<int, std::shared_ptr<DispatchQueue>> queues;
          {
            std::lock_guard<std::mutex> lock(GlobalQueues().mutex);
            queues.swap(GlobalQueues().queues);
          }
          if (queues.empty()) return;
          // Joined here, outside the lock: their last tasks may ask for a
          // global queue again.
          queues.clear();
        }
      }
    };
    static AtExit at_exit;
  }

  // The main queue's drain: what is due now, on the caller's thread.
  int RunDue() {
    int ran = 0;
    const void* outer = t_current_queue_core;
    t_current_queue_core = this;
    std::unique_lock<std::mutex> lock(mutex_);
    PromoteDueLocked();
    std::deque<std::pair<uint64_t, Work>> batch;
    batch.swap(immediate_);
    lock.unlock();
    for (auto& item : batch) {
      if (item.second) item.second();
      item.second = nullptr;
      ++ran;
    }
    t_current_queue_core = outer;
    return ran;
  }

  int64_t NextDueNanos() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!immediate_.empty()) return 0;
    if (delayed_.empty()) return -1;
    return std::max<int64_t>(delayed_.begin()->first.first - MonotonicNanos(), 0);
  }

  void Run() {
    t_current_queue_core = this;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
      PromoteDueLocked();
      if (!immediate_.empty()) {
        Work work = std::move(immediate_.front().second);
        immediate_.pop_front();
        busy_ = true;
        lock.unlock();
        if (work) work();
        work = nullptr;
        lock.lock();
        busy_ = false;
        idle_.notify_all();
        continue;
      }
      if (delayed_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_for(lock, std::chrono::nanoseconds(delayed_.begin()->first.first - MonotonicNanos()));
      }
    }
  }

  void Push(Work work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
      // Work that came due before this call runs before it.
      PromoteDueLocked();
      immediate_.emplace_back(0, std::move(work));
    }
    wake_.notify_one();
    if (threadless_) WakeMain();
  }

  uint64_t PushDelayed(int64_t delay_ns, Work work) {
    const int64_t due = MonotonicNanos() + std::max<int64_t>(delay_ns, 0);
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = ++last_id_;
      if (quit_) return id;
      delayed_.emplace(std::make_pair(due, id), std::move(work));
    }
    wake_.notify_one();
    if (threadless_) WakeMain();
    return id;
  }

  void SetSpecific(const void* key, std::shared_ptr<void> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value) {
      specifics_[key] = std::move(value);
    } else {
      specifics_.erase(key);
    }
  }

  std::shared_ptr<void> GetSpecific(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = specifics_.find(key);
    return it == specifics_.end() ? nullptr : it->second;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = immediate_.begin(); it != immediate_.end(); ++it) {
      if (id != 0 && it->first == id) {
        immediate_.erase(it);
        return true;
      }
    }
    for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
      if (it->first.second == id) {
        delayed_.erase(it);
        return true;
      }
    }
    return false;
  }

  void Quit() {
    std::deque<std::pair<uint64_t, Work>> dropped;
    std::map<std::pair<int64_t, uint64_t>, Work> dropped_delayed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      dropped.swap(immediate_);
      dropped_delayed.swap(delayed_);
    }
    wake_.notify_all();
    // Destroyed outside the lock: a captured owner may hold another queue.
  }

  const std::string label_;
  const bool threadless_;
  std::thread thread_;

 private:
  static void WakeMain() {
    std::function<void()> waker;
    {
      std::lock_guard<std::mutex> lock(g_main_waker_mutex);
      waker = g_main_waker;
    }
    if (waker) waker();
  }

  void PromoteDueLocked() {
    const int64_t now = MonotonicNanos();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      auto due = delayed_.begin();
      immediate_.emplace_back(due->first.second, std::move(due->second));
      delayed_.erase(due);
    }
  }

  static std::mutex& RunningMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
  }
  // Never destroyed, like the mutex: queues end during the exit too.
  static std::map<const Core*, std::weak_ptr<Core>>& Running() {
    static auto* const running = new std::map<const Core*, std::weak_ptr<Core>>;
    return *running;
  }

  // Waits, until `deadline` at most, for every queue thread that is running
  // a task (the caller's own excepted) to finish it.
  static void FinishRunningWork(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<Core>> cores;
    {
      std::lock_guard<std::mutex> lock(RunningMutex());
      for (const auto& entry : Running()) {
        if (auto core = entry.second.lock()) cores.push_back(std::move(core));
      }
    }
    for (const auto& core : cores) {
      if (core.get() == t_current_queue_core) continue;
      std::unique_lock<std::mutex> lock(core->mutex_);
      const bool idle = core->idle_.wait_until(lock, deadline, [&] { return !core->busy_; });
      if (!idle) PLATFORM_LOGW("queue %s is still running work as the process exits", core->label_.c_str());
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  // Signalled when a task on the queue's thread has returned.
  std::condition_variable idle_;
  bool busy_ = false;
  bool quit_ = false;
  uint64_t last_id_ = 0;
  // Delayed work keeps its id here once due, so that Cancel still finds it.
  std::deque<std::pair<uint64_t, Work>> immediate_;
  // Ordered by due time, then by submission.
  std::map<std::pair<int64_t, uint64_t>, Work> delayed_;
  std::map<const void*, std::shared_ptr<void>> specifics_;
};

std::shared_ptr<DispatchQueue> DispatchQueue::CreateSerial(const std::string& label) {
  Core::StopThreadsAtExit();
  auto core = std::make_shared<Core>(label);
  Core::Track(core);
  try {
    core->thread_ = std::thread([core] { core->Run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // Named by the creator, so the queue's thread carries its label from the
  // moment the queue exists without the creator waiting for it to be
  // scheduled (a main thread making a queue on a loaded machine would).
  SetThreadName(core->thread_.native_handle(), core->label_.c_str());
  return std::shared_ptr<DispatchQueue>(new DispatchQueue(std::move(core)));
}

std::shared_ptr<DispatchQueue> DispatchQueue::GetGlobalQueue(int priority) {
  priority = std::clamp(priority, -2, 2);
  // Registered before the table is first filled, so the exit stops the
  // global queues.
  Core::StopThreadsAtExit();
  GlobalQueueTable& table = GlobalQueues();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto& queue = table.queues[priority];
  if (!queue) queue = CreateSerial("com.qumo.global." + std::to_string(priority));
  return queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::MainQueue() {
  static const std::shared_ptr<DispatchQueue> queue(new DispatchQueue(std::make_shared<Core>("com.qumo.main", true)));
  return queue;
}

void DispatchQueue::SetMainQueueWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(g_main_waker_mutex);
  g_main_waker = std::move(waker);
}

int DispatchQueue::DrainMainQueue() {
  return MainQueue()->core_->RunDue();
}

int64_t DispatchQueue::MainQueueNextDueNanos() {
  return MainQueue()->core_->NextDueNanos();
}

DispatchQueue::DispatchQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DispatchQueue::~DispatchQueue() {
  core_->Quit();
  if (core_->thread_.get_id() == std::this_thread::get_id()) {
    // Let go of by one of its own tasks: the thread ends once that task
    // returns, and is joined from the reaper.
    ThreadReaper::Reap(std::move(core_->thread_));
  } else if (core_->thread_.joinable()) {
    core_->thread_.join();
  }
}

void DispatchQueue::Async(Work work) { core_->Push(std::move(work)); }

void DispatchQueue::Sync(const Work& work) {
  if (IsCurrent() || core_->threadless_) {
    // The main queue has no thread to wait for: its Sync runs in place.
    work();
    return;
  }
  // The item signals when it is destroyed, which is after it ran or when a
  // quitting queue drops it unrun. Waiting for that, and not for a time,
  // keeps `work` (which may point into this frame) from running after the
  // caller has returned.
  struct SyncState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  struct SyncSignal {
    explicit SyncSignal(std::shared_ptr<SyncState> state) : state(std::move(state)) {}
    ~SyncSignal() {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->done_cv.notify_all();
    }
    std::shared_ptr<SyncState> state;
  };
  auto state = std::make_shared<SyncState>();
  auto signal = std::make_shared<SyncSignal>(state);
  core_->Push([signal = std::move(signal), &work] { work(); });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->done_cv.wait(lock, [&] { return state->done; });
}

uint64_t DispatchQueue::After(int64_t delay_ms, Work work) {
  return core_->PushDelayed(std::max<int64_t>(delay_ms, 0) * 1000000, std::move(work));
}

uint64_t DispatchQueue::AfterNanos(int64_t delay_ns, Work work) { return core_->PushDelayed(delay_ns, std::move(work)); }

bool DispatchQueue::Cancel(uint64_t id) { return core_->Remove(id); }

bool DispatchQueue::IsCurrent() const { return t_current_queue_core == core_.get(); }

const std::string& DispatchQueue::label() const { return core_->label_; }

void DispatchQueue::SetSpecific(const void* key, std::shared_ptr<void> value) {
  core_->SetSpecific(key, std::move(value));
}

std::shared_ptr<void> DispatchQueue::GetSpecific(const void* key) const { return core_->GetSpecific(key); }

std::shared_ptr<void> DispatchQueue::GetCurrentSpecific(const void* key) {
  auto* core = static_cast<const Core*>(t_current_queue_core);
  return core ? const_cast<Core*>(core)->GetSpecific(key) : nullptr;
}

struct DispatchTimer::State {
  std::mutex mutex;
  uint64_t generation = 0;
  uint64_t pending_id = 0;
  int64_t interval_ns = 0;
  Handler handler;
  std::atomic<bool> cancelled{false};
};

std::shared_ptr<DispatchTimer> DispatchTimer::Create(std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<DispatchTimer>(new DispatchTimer(std::move(queue)));
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), state_(std::make_unique<State>()) {}

DispatchTimer::~DispatchTimer() { Cancel(); }

void DispatchTimer::Start(int64_t start_ms, int64_t interval_ms, int64_t leeway_ms, Handler handler) {
  StartNanos(start_ms * 1000000, interval_ms * 1000000, leeway_ms * 1000000, std::move(handler));
}

int64_t DispatchTimer::IntervalNanos() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->cancelled ? 0 : state_->interval_ns;
}

void DispatchTimer::StartNanos(int64_t start_ns, int64_t interval_ns, int64_t /*leeway_ns*/, Handler handler) {
  if (interval_ns <= 0 || !handler) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (auto queue = queue_.lock(); queue && state_->pending_id != 0) queue->Cancel(state_->pending_id);
  state_->cancelled = false;
  state_->interval_ns = interval_ns;
  state_->handler = std::move(handler);
  ScheduleLocked(start_ns, ++state_->generation);
}

void DispatchTimer::ScheduleLocked(int64_t delay_ns, uint64_t generation) {
  auto queue = queue_.lock();
  if (!queue) return;
  std::weak_ptr<DispatchTimer> weak = weak_from_this();
  state_->pending_id = queue->AfterNanos(delay_ns, [weak, generation] {
    if (auto self = weak.lock()) self->Fire(generation);
  });
}

void DispatchTimer::Fire(uint64_t generation) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled || generation != state_->generation) return;
    handler = state_->handler;
    ScheduleLocked(state_->interval_ns, generation);
  }
  handler();
}

void DispatchTimer::Cancel() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->cancelled = true;
  ++state_->generation;
  if (auto queue = queue_.lock(); queue && state_->pending_id != 0) queue->Cancel(state_->pending_id);
  state_->pending_id = 0;
  state_->handler = nullptr;
}

bool DispatchTimer::IsCancelled() const { return state_->cancelled; }

void DispatchSemaphore::Signal() {
  // Notified under the lock: a waiter that wakes may destroy the semaphore
  // as soon as it can take the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  ++value_;
  cv_.notify_one();
}

bool DispatchSemaphore::Wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto available = [this] { return value_ > 0; };
  if (timeout_ms < 0) {
    cv_.wait(lock, available);
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), available)) {
    return false;
  }
  --value_;
  return true;
}

}  // namespace zomirel::platform
