// Labelled serial queues and timer sources: the engine's stand-in for the
// platform's dispatch queues. Each queue runs its work one item at a time, in
// the order it was submitted, on a thread of its own named after the label.
// Delayed work and timers read the engine's clock (platform/Clock.h); a queue
// looks at the clock again whenever work is submitted, so a test that moves a
// fake clock and then calls Sync sees every item that has come due run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zomirel::platform {

class DispatchQueue {
 public:
  using Work = std::function<void()>;

  // Starts the queue's thread. Null when the thread cannot be started.
  static std::shared_ptr<DispatchQueue> CreateSerial(const std::string& label);

  // Work still queued is dropped unrun; the item running completes first.
  // Dropping the last owner from the queue's own thread lets that thread
  // finish by itself.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void Async(Work work);
  // Runs `work` on the queue and waits for it. Called from the queue itself
  // it runs `work` at once instead of waiting for itself forever.
  void Sync(const Work& work);
  // Runs `work` on the queue once `delay_ms` has passed; answers an id for
  // Cancel (never 0).
  uint64_t After(int64_t delay_ms, Work work);
  // Drops delayed work that has not started; false when it already ran, was
  // cancelled or was never there.
  bool Cancel(uint64_t id);
  bool IsCurrent() const;
  const std::string& label() const;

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
  // No handler starts after Cancel returns; one running on the queue at that
  // moment completes.
  void Cancel();
  bool IsCancelled() const;

 private:
  explicit DispatchTimer(std::shared_ptr<DispatchQueue> queue);
  void Fire(uint64_t generation);
  void ScheduleLocked(int64_t delay_ms, uint64_t generation);

  std::weak_ptr<DispatchQueue> queue_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zomirel::platform
