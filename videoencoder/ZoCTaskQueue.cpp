/*
 * Tasks are appended and removed under one mutex but run after it is released, so a running task
 * can itself post to the queue or stop it.
 */
#include "videoencoder/ZoCTaskQueue.h"

namespace zomirel {

bool ZoCTaskQueue::post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_.load(std::memory_order_relaxed) || !task) return false;
  tasks_.push_back(std::move(task));
  return true;
}

void ZoCTaskQueue::runPending(bool discard) {
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_.load(std::memory_order_relaxed) || tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (!discard) task();
  }
}

void ZoCTaskQueue::stop() {
  // Declared before the lock, so it is destroyed after the unlock and the tasks' destructors run
  // outside the mutex.
  std::deque<Task> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_.store(true, std::memory_order_release);
  dropped.swap(tasks_);
}

size_t ZoCTaskQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace zomirel
