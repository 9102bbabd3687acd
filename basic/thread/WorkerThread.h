// A single-thread task runner whose thread starts with the first task. On stop
// it still runs every task already accepted; it has no name, no timers and
// cannot be restarted. An owner stops it before letting go: a running thread
// keeps its worker alive, waiting for work, until it is stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zomirel {

class WorkerThread : public std::enable_shared_from_this<WorkerThread> {
 public:
  // The running thread holds the worker through a strong reference, so a
  // worker is always owned by a shared pointer.
  static std::shared_ptr<WorkerThread> Create();

  // Queued tasks that never ran are destroyed (their futures report a broken
  // promise). A thread that never took its reference is joined here.
  ~WorkerThread();

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Queues `fn(args...)`; the first post starts the thread. The future gets
  // the result or the exception. After a stop, or when no thread can be
  // started, nothing is queued and the future is empty (not valid()).
  template <typename F, typename... Args>
  auto PostTask(F&& fn, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>>;

  // Refuses later posts and lets the thread go on alone: it runs what is
  // queued, then ends and drops its reference. The owner may let go of the
  // worker at once; it is freed by the thread after the last task. The
  // thread is joined by the thread reaper, so the process's exit waits for
  // it.
  void StopAndDetach();
  // Refuses later posts and waits until the queued tasks have run. Called from
  // one of this worker's own tasks it cannot wait; it then only stops.
  void StopAndJoin();

  // Whether the first post has created the thread.
  bool HasThread() const;

  // Runs at the start of every worker thread, before it takes its reference.
  // Lets a test hold a thread at that point; nullptr removes it.
  static void SetThreadStartHookForTesting(std::function<void()> hook);

 private:
  WorkerThread();

  // False when the task was refused.
  bool Enqueue(std::function<void()> task);
  static void ThreadMain(std::weak_ptr<WorkerThread> weak_self);
  void ThreadLoop();

  std::unique_ptr<std::thread> thread_;
  std::deque<std::function<void()>> tasks_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Set when the loop has ended; a detach after that has nothing to keep.
  bool loop_ended_ = false;
  // Held from StopAndDetach until the loop ends, so a thread that has not yet
  // taken its own reference still finds the worker and runs what is queued.
  std::shared_ptr<WorkerThread> keep_alive_;
};

template <typename F, typename... Args>
auto WorkerThread::PostTask(F&& fn, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>> {
  using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>...>;
  // Shared so the queue's copyable std::function can hold the move-only task.
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [fn = std::forward<F>(fn), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
        return std::apply(fn, std::move(bound));
      });
  std::future<Result> future = task->get_future();
  if (!Enqueue([task] { (*task)(); })) return std::future<Result>();
  return future;
}

}  // namespace zomirel
