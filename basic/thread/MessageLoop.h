// A named thread that runs tasks one after another: immediate tasks in the
// order they were posted, delayed tasks once their time has come. It reports
// tasks that waited or ran too long as the online-log line "MessageLoop Busy".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zomirel {

class MessageLoop {
 public:
  using Task = std::function<void()>;

  // Starts the loop's thread, named `name`, or "MessageLoop_" and its thread
  // handle for a null or empty name. Null when the thread cannot be started.
  static std::shared_ptr<MessageLoop> Create(const char* name);

  // Quits and joins the thread; tasks still queued are destroyed unrun.
  virtual ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Both are dropped once Quit has been called. A task posted from the loop
  // itself runs in a later cycle, never inside the call.
  void PostTask(Task task);
  void PostDelayedTask(int32_t delay_ms, Task task);
  // The running task completes; the rest are dropped. Does not wait.
  void Quit();
  // Longest wait of an immediate task before it starts, and longest run of
  // any task, before a busy report (defaults 100 and 60 ms).
  void SetBusyThreshold(uint64_t queuing_ms, uint64_t running_ms);
  bool IsCurrentThread() const;
  // The thread's name once it runs (the given name until then).
  std::string name() const;

 private:
  class Core;
  explicit MessageLoop(std::shared_ptr<Core> core);

  // Shared with the thread, so that a loop dropped by one of its own tasks
  // leaves the thread something to finish on.
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace zomirel
