// Labelled serial queues and timer sources: the engine's stand-in for the
// platform's dispatch queues. Each queue runs its work one item at a time, in
// the order it was submitted, on a thread of its own named after the label.
// Delayed work and timers read the engine's clock (platform/Clock.h); a queue
// looks at the clock again whenever work is submitted, so a test that moves a
// fake clock and then calls Sync sees every item that has come due run.
//
// Besides the serial queues: queue-specific values, counting semaphores, the
// process-wide global queues and the main queue, which has no thread of its
// own and runs its work wherever the application drains it.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zomirel::platform {

class DispatchQueue {
 public:
  using Work = std::function<void()>;

  // Starts the queue's thread. Null when the thread cannot be started.
  static std::shared_ptr<DispatchQueue> CreateSerial(const std::string& label);

  // A process-wide queue per priority (-2 background .. 2 high; others are
  // clamped), labelled "com.qumo.global.<priority>", made on first use and
  // stopped and joined when the process exits. Serial here: callers rely
  // only on their work running off their own thread.
  static std::shared_ptr<DispatchQueue> GetGlobalQueue(int priority);

  // The main queue: its work runs only inside DrainMainQueue, on the thread
  // that calls it (the application's run loop; the test thread in tests).
  // Each submission calls the installed waker so the run loop knows to drain.
  static std::shared_ptr<DispatchQueue> MainQueue();
  static void SetMainQueueWaker(std::function<void()> waker);
  // Runs the main queue's work that is due now, in order; answers how many
  // items ran.
  static int DrainMainQueue();
  // How long until the main queue's next delayed work is due (0 when some is
  // due now); -1 when it holds none. A run loop arms its timer with it after
  // a drain, since the waker is called when delayed work is queued, not when
  // it comes due.
  static int64_t MainQueueNextDueNanos();

  // Work still queued is dropped unrun; the item running completes first.
  // Dropping the last owner from the queue's own thread cannot wait for that
  // item: the thread is handed to the ThreadReaper, which joins it once the
  // item returns (and which the process's exit waits for).
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(Work work);
  // Runs `work` on the queue and waits for it, however long the queue is
  // busy; a queue that is quitting drops it unrun and Sync returns. Called
  // from the queue itself it runs `work` at once instead of waiting for
  // itself forever.
  void Sync(const Work& work);
  // Runs `work` on the queue once `delay_ms` has passed; answers an id for
  // Cancel (never 0).
  uint64_t After(int64_t delay_ms, Work work);
  uint64_t AfterNanos(int64_t delay_ns, Work work);
  // Drops delayed work that has not started; false when it already ran, was
  // cancelled or was never there.
  bool Cancel(uint64_t id);
  bool IsCurrent() const;
  const std::string& label() const;

  // Queue-specific values: any key address, a shared value (null removes it).
  void SetSpecific(const void* key, std::shared_ptr<void> value);
  std::shared_ptr<void> GetSpecific(const void* key) const;
  // The value the queue running the caller holds under `key`; null off every
  // queue.
  static std::shared_ptr<void> GetCurrentSpecific(const void* key);

 private:
  class Core;
  explicit DispatchQueue(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// A repeating timer bound to a queue: the handler runs on the queue first
// `start_ms` after Start and then every `interval_ms`. The leeway is accepted
// for the platform's shape; this stand-in fires on time.
class DispatchTimer : public std::enable_shared_from_this<DispatchTimer> {
 public:
  using Handler = std::function<void()>;

  static std::shared_ptr<DispatchTimer> Create(std::shared_ptr<DispatchQueue> queue);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // Replaces any earlier schedule. Nothing for a non-positive interval or an
  // empty handler.
  void Start(int64_t start_ms, int64_t interval_ms, int64_t leeway_ms, Handler handler);
  void StartNanos(int64_t start_ns, int64_t interval_ns, int64_t leeway_ns, Handler handler);
  // The interval of the schedule in force, 0 when none.
  int64_t IntervalNanos() const;
  // No handler starts after Cancel returns; one running on the queue at that
  // moment completes.
  void Cancel();
  bool IsCancelled() const;

 private:
  explicit DispatchTimer(std::shared_ptr<DispatchQueue> queue);
  void Fire(uint64_t generation);
  void ScheduleLocked(int64_t delay_ns, uint64_t generation);

  std::weak_ptr<DispatchQueue> queue_;
  struct State;
  std::unique_ptr<State> state_;
};

// A counting semaphore: Wait takes one unit, waiting for a Signal when none
// is left.
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t value = 0) : value_(value) {}
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  void Signal();
  // False when `timeout_ms` (negative: no limit) passed first. Real time, not
  // the engine's clock: it bounds a wait for another thread.
  bool Wait(int64_t timeout_ms = -1);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t value_;
};

}  // namespace zomirel::platform
