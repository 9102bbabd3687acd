// A first-in first-out queue of work that one thread runs at moments of its
// own choosing (the software encoder runs one before each frame and one
// inside x264's pre-encode step). Posting never waits; once stopped, the
// queue takes no more work and runs none.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace zomirel {

class ZoCTaskQueue {
 public:
  using Task = std::function<void()>;

  ZoCTaskQueue() = default;
  ZoCTaskQueue(const ZoCTaskQueue&) = delete;
  ZoCTaskQueue& operator=(const ZoCTaskQueue&) = delete;

  // False, and the task dropped unrun, once the queue is stopped.
  bool post(Task task);
  // Runs the tasks queued so far and any they post, in order, each outside
  // the lock; with `discard` they are destroyed unrun instead. Returns at
  // once when the queue is stopped.
  void runPending(bool discard = false);
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Task> tasks_;
  std::atomic<bool> stopped_{false};
};

}  // namespace zomirel
