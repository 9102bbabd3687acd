// A serial operation queue: operations run one at a time, in the order they
// were added, on a thread named after the queue, and every operation that
// has not started yet can be dropped at once. Built over a serial dispatch
// queue; an operation added after a cancel runs as usual.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"

namespace zomirel::platform {

class OperationQueue {
 public:
  using Operation = std::function<void()>;

  // Null when the queue's thread cannot be started.
  static std::unique_ptr<OperationQueue> CreateSerial(const std::string& name);

  // Operations not yet started are dropped; the running one completes.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void AddOperation(Operation operation);
  // Every operation added before the call that has not started never runs.
  void CancelAllOperations();
  // Waits until every operation added before the call has run or been
  // dropped; false when that did not happen within `limit`. Called from the
  // queue itself it answers false at once.
  bool WaitUntilAllOperationsAreFinished(std::chrono::milliseconds limit);
  bool IsCurrent() const;
  const std::string& name() const;

 private:
  explicit OperationQueue(std::shared_ptr<DispatchQueue> queue);

  std::shared_ptr<DispatchQueue> queue_;
  // An operation runs only while the generation it was added in is current.
  std::shared_ptr<std::atomic<uint64_t>> generation_;
};

}  // namespace zomirel::platform
