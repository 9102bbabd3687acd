// The event loop that carries the engine's network work: one named thread that
// waits in a kqueue listener for descriptor events, runs one-shot tasks posted
// from any thread, and runs period tasks (repeating, or once after a delay) by
// id. Whoever creates a looper owns it and hands it to its users; it is always
// owned through a shared reference, and its thread holds one while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "basic/thread/ZoCIOBreaker.h"
#include "basic/thread/ZoCIOEventDispatcher.h"
#include "basic/thread/ZoCIOListener.h"

namespace zomirel {

// Where a task was posted from; shown when a post is refused. It keeps the
// texts it is given, not copies, so that a post costs no allocation: they
// must outlive it (string literals, as ZOC_FROM_HERE gives).
struct Location {
  // "Unknown" for both texts, and no line.
  Location() = default;
  // A null text stands for "Unknown".
  Location(const char* function, const char* file, int line)
      : function_name(function), file_name(file), line_number(line), has_line(true) {}

  // "<function>@<file name>:<line>", the folders of the file dropped, at most
  // 255 characters.
  static std::string ToString(const Location& location);

  const char* function_name = nullptr;
  const char* file_name = nullptr;
  int line_number = 0;
  bool has_line = false;
};

#define ZOC_FROM_HERE ::zomirel::Location(__FUNCTION__, __FILE__, __LINE__)

class IOLooper : public std::enable_shared_from_this<IOLooper> {
 public:
  using Task = std::function<void()>;

  // A null or empty name lets the thread name the looper after its handle.
  // `io_mode` keeps the loop polling its descriptors while tasks are queued;
  // loopers that carry socket traffic use it.
  IOLooper(const char* name, bool io_mode);
  ~IOLooper();
  IOLooper(const IOLooper&) = delete;
  IOLooper& operator=(const IOLooper&) = delete;

  // True when a new thread was started. False when one is running already
  // (a pending stop request is withdrawn then), or when the looper is not
  // owned by a shared reference.
  bool Start();
  // Asks the loop to end once its queue is drained and every dispatcher has
  // left; joins it unless called on the loop thread. False when not running.
  bool Stop();

  bool IsRunning() const { return m_LoopRunning.load(std::memory_order_acquire); }
  std::string name() const;
  bool IsCurrentThread() const;

  // Always queued, also from the loop thread. Refused after Stop.
  void PostTask(const Location& location, Task task);
  // Runs inside the call on the loop thread, else as PostTask. Does nothing
  // after Stop.
  void RunOrPostTask(const Location& location, Task task);

  // First run one period from now; with `repeat` every period after that
  // until cancelled. The id (from 1), or -1 after Stop.
  int32_t PostPeriodTask(const Location& location, int32_t period_ms, Task task, bool repeat);
  // True when the task was running now or was waiting; it will not run again.
  bool CancelPeriodTask(int32_t id);

  // Loop thread only (false elsewhere): act on the task now running.
  bool PostCurrentTask();
  bool PostCurrentPeriodTask(int32_t period_ms, bool repeat);
  bool CancelCurrentPeriodTask();

  // Registration with the loop's listener happens on the loop thread: at once
  // when called there, else through a task. A removal is accepted after Stop,
  // so that dispatchers can leave a stopping looper, and with an expired
  // reference it drops the entry the dispatcher left under `fd`.
  void AddIODispatcher(std::weak_ptr<ZoCIOEventDispatcher> dispatcher);
  // `then` runs on the loop thread right after the removal, in the same task,
  // so that nothing the loop still has queued for `fd` runs after it: a
  // socket closes its descriptor there.
  void RemoveIODispatcher(std::weak_ptr<ZoCIOEventDispatcher> dispatcher, int64_t fd,
                          Task then = nullptr);

  // Loop thread only (0 elsewhere): the tasks, period tasks and descriptor
  // events the loop has started so far, its own wake-ups left out. Two
  // readings from tasks posted one after the other differ by one exactly
  // when the loop did nothing else in between, which is how a test learns
  // that a group of loopers has run everything that was due.
  uint64_t WorkCount() const;

 private:
  struct TaskRecord {
    Task task;
    Location location;
  };
  struct PeriodRecord {
    int32_t id = -1;
    int64_t next_run_ns = 0;
    int64_t period_ns = 0;
    // Shared so that a running task can be put back into the list while the
    // loop still holds it.
    std::shared_ptr<const Task> task;
    Location location;
  };

  static constexpr int64_t kUnbounded = INT64_MAX;

  void Run(std::weak_ptr<IOLooper> weak, std::mutex* start_mutex,
           std::condition_variable* start_cv, bool* started);
  // Runs at most one due period task; answers the next due time.
  int64_t PeriodStep(int64_t now);
  // Runs at most one queued task; answers whether the queue is empty now.
  bool TaskStep();
  bool ShouldExit(int64_t next, bool queue_empty);

  void PostTaskInternal(const Location& location, Task task, bool force);
  void Wake(const char* error_text);
  void EmplacePeroidTask(PeriodRecord record);
  static void AdvanceNextRunTime(PeriodRecord& record, int64_t now);
  static void ClearCurrentPeriod(PeriodRecord& record);

  void AddOnLoop(const std::weak_ptr<ZoCIOEventDispatcher>& dispatcher);
  void RemoveOnLoop(const std::shared_ptr<ZoCIOEventDispatcher>& dispatcher, int64_t fd);
  void DropExpiredEntry(int64_t fd);
  void DropAllExpiredEntries();

  const bool io_mode_;
  std::atomic<bool> m_LoopRunning{false};
  std::atomic<std::thread::id> thread_id_{};

  mutable std::mutex name_mutex_;
  std::string name_;

  std::shared_ptr<ZoCIOBreaker> m_IOBreaker;
  std::shared_ptr<ZoCIOListener> listener_;
  // What this looper registered, by number, so that entries whose dispatcher
  // vanished without leaving can be told apart and dropped. Loop thread only.
  std::map<int64_t, std::weak_ptr<ZoCIOEventDispatcher>> registered_;

  std::atomic<bool> stop_requested_{false};

  std::recursive_mutex task_mutex_;
  std::deque<TaskRecord> tasks_;

  std::recursive_mutex period_mutex_;
  uint32_t next_period_id_ = 1;
  std::list<PeriodRecord> periods_;
  PeriodRecord current_period_;

  // Loop thread only.
  TaskRecord current_task_;
  bool task_running_ = false;
  uint64_t tasks_started_ = 0;
  uint64_t periods_started_ = 0;

  std::recursive_mutex join_mutex_;
  bool joining_ = false;
  std::unique_ptr<std::thread> thread_;
};

// Which looper runs on the calling thread.
class IOLooperManager {
 public:
  // The calling thread's slot, made on first use.
  static IOLooperManager& Instance();
  // The looper running on the calling thread, or null.
  static std::shared_ptr<IOLooper> GetCurrent();

 private:
  friend class IOLooper;
  IOLooper* current_ = nullptr;
};

}  // namespace zomirel
