#include "basic/thread/WorkerThread.h"

#include <system_error>
#include <utility>

#include "basic/utils/zog_logger.h"
#include "platform/ThreadReaper.h"

namespace zomirel {
namespace {

std::mutex g_hook_mutex;
std::function<void()> g_thread_start_hook;

void RunThreadStartHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_thread_start_hook;
  }
  if (hook) hook();
}

}  // namespace

std::shared_ptr<WorkerThread> WorkerThread::Create() {
  return std::shared_ptr<WorkerThread>(new WorkerThread());
}

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  if (thread_ == nullptr || !thread_->joinable()) return;
  if (thread_->get_id() == std::this_thread::get_id()) {
    // The thread dropped the last reference on its way out; it touches
    // nothing of the worker after this, and the reaper joins it.
    platform::ThreadReaper::Reap(std::move(*thread_));
  } else {
    // The thread never got its reference (the owner let go first): it finds
    // the worker gone and returns at once.
    thread_->join();
  }
}

void WorkerThread::SetThreadStartHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_thread_start_hook = std::move(hook);
}

bool WorkerThread::Enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
    if (thread_ == nullptr) {
      try {
        thread_ = std::make_unique<std::thread>(&WorkerThread::ThreadMain, weak_from_this());
      } catch (const std::system_error& error) {
        ZOC_LOGE("WorkerThread %p cannot start a thread: %s", static_cast<void*>(this),
                 error.what());
        return false;
      }
    }
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void WorkerThread::StopAndDetach() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_ != nullptr && thread_->joinable()) {
      thread = std::move(*thread_);
      if (!loop_ended_) keep_alive_ = shared_from_this();
    }
    stop_ = true;
    wake_.notify_all();
  }
  // Not left detached: a thread still tearing down what its last task held
  // (sockets, TLS) while the process exits would race the libraries' own
  // exit-time cleanup. The reaper joins it, and the exit waits for that.
  platform::ThreadReaper::Reap(std::move(thread));
}

void WorkerThread::StopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // Only the stopping thread joins; posts are refused now, so the field no
  // longer changes under us.
  if (thread_ == nullptr || !thread_->joinable()) return;
  if (thread_->get_id() == std::this_thread::get_id()) {
    ZOC_LOGE("WorkerThread %p: StopAndJoin from its own task, not waiting",
             static_cast<void*>(this));
    return;
  }
  thread_->join();
}

bool WorkerThread::HasThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_ != nullptr;
}

void WorkerThread::ThreadMain(std::weak_ptr<WorkerThread> weak_self) {
  RunThreadStartHook();
  std::shared_ptr<WorkerThread> self = weak_self.lock();
  if (self == nullptr) return;
  self->ThreadLoop();
  // May free the worker; nothing of it is used past this point.
  self.reset();
}

void WorkerThread::ThreadLoop() {
  std::shared_ptr<WorkerThread> kept;  // let go of after unlocking
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::function<void()> task;
    if (tasks_.empty() && !stop_) {
      wake_.wait(lock, [this] { return !tasks_.empty() || stop_; });
    }
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    lock.unlock();
    if (task) task();
    // Destroyed unlocked too: what the task captured may post again.
    task = nullptr;
    lock.lock();
    if (stop_ && tasks_.empty()) break;
  }
  stop_ = true;
  loop_ended_ = true;
  kept = std::move(keep_alive_);
  lock.unlock();
}

}  // namespace zomirel
