#include "platform/ThreadReaper.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/LogSink.h"
#include "platform/ThreadName.h"

namespace zomirel::platform {

namespace {

constexpr char kReaperThreadName[] = "qumo.reaper";

class Reaper {
 public:
  void Reap(std::thread thread) {
    if (!thread.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ids_.push_back(thread.get_id());
    waiting_.push_back(std::move(thread));
    ++handed_;
    if (running_) return;
    // The reaper that ran last has left its loop: joined before the next one
    // starts, so whatever it joined is ordered before what the next one
    // joins, and before the exit that joins the last one.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([this] { Run(); });
      running_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: the caller's thread is left to end on its own.
      PLATFORM_LOGE("thread reaper cannot start; %zu threads end unjoined", waiting_.size());
      for (auto& waiting : waiting_) waiting.detach();
      joined_ += waiting_.size();
      waiting_.clear();
      waiting_ids_.clear();
      joined_cv_.notify_all();
    }
  }

  void JoinAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const std::thread::id id : waiting_ids_) {
      if (id == std::this_thread::get_id()) return;
    }
    const uint64_t target = handed_;
    joined_cv_.wait(lock, [&] { return joined_ >= target && !running_; });
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    SetCurrentThreadName(kReaperThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
      std::thread next = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      next.join();
      lock.lock();
      waiting_ids_.pop_front();
      ++joined_;
    }
    running_ = false;
    joined_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable joined_cv_;
  std::deque<std::thread> waiting_;
  // The ids of the threads handed over and not yet joined, oldest first.
  std::deque<std::thread::id> waiting_ids_;
  uint64_t handed_ = 0;
  uint64_t joined_ = 0;
  bool running_ = false;
  std::thread thread_;
};

// Never destroyed: threads are handed over during the process's exit too.
Reaper& TheReaper() {
  static Reaper* const reaper = new Reaper;
  return *reaper;
}

// Joins what is still handed over when the process exits, and the reaper
// thread, in a process whose only such threads are loopers'. Made before
// main, so it runs late in the exit: after the handlers registered since
// (the queues' exit among them), whose work may still hand threads over.
struct JoinAllAtExit {
  JoinAllAtExit() = default;
  JoinAllAtExit(const JoinAllAtExit&) = delete;
  JoinAllAtExit& operator=(const JoinAllAtExit&) = delete;
  ~JoinAllAtExit() { TheReaper().JoinAll(); }
};
JoinAllAtExit g_join_all_at_exit;

}  // namespace

void ThreadReaper::Reap(std::thread thread) { TheReaper().Reap(std::move(thread)); }

void ThreadReaper::JoinAll() { TheReaper().JoinAll(); }

}  // namespace zomirel::platform
