// Repeats a callback on a message loop at a fixed rate: every run aims at the
// planned schedule, so a slow callback does not push the later runs back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "basic/thread/MessageLoop.h"

namespace zomirel {

class PeriodicTimer : public std::enable_shared_from_this<PeriodicTimer> {
 public:
  static std::shared_ptr<PeriodicTimer> Create(std::weak_ptr<MessageLoop> loop);

  virtual ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // First run one interval from now; replaces any earlier Start. Ignored for
  // an interval of 0 or less or an empty callback. May be called from the
  // callback.
  void Start(int32_t interval_ms, std::function<void()> callback);
  // The run already scheduled finds no callback and ends the chain.
  void Stop();

 private:
  explicit PeriodicTimer(std::weak_ptr<MessageLoop> loop);
  void Run(uint32_t generation);
  // Posts the run of `generation` after `delay_ms`; called under the mutex.
  void ScheduleLocked(MessageLoop& loop, int32_t delay_ms, uint32_t generation);

  const std::weak_ptr<MessageLoop> loop_;
  std::mutex mutex_;
  std::function<void()> callback_;
  int32_t interval_ms_ = 0;
  // A run of an older generation does nothing: Start supersedes earlier chains.
  uint32_t generation_ = 0;
  uint64_t next_due_tick_ = 0;  // zof_gettickcount ms
};

}  // namespace zomirel
