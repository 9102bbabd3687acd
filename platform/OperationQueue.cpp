/*
 * Adds bulk cancelling and a bounded wait to a serial dispatch queue. Each operation is wrapped
 * with the generation number current when it was added, and runs only if the number is unchanged
 * when its turn comes. Cancelling just raises the number: the wrappers stay queued and do nothing
 * when reached.
 */
#include "platform/OperationQueue.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace zomirel::platform {

std::unique_ptr<OperationQueue> OperationQueue::CreateSerial(const std::string& name) {
  auto queue = DispatchQueue::CreateSerial(name);
  if (!queue) return nullptr;
  return std::unique_ptr<OperationQueue>(new OperationQueue(std::move(queue)));
}

OperationQueue::OperationQueue(std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), generation_(std::make_shared<std::atomic<uint64_t>>(0)) {}

OperationQueue::~OperationQueue() {
  CancelAllOperations();
  queue_.reset();
}

void OperationQueue::AddOperation(Operation operation) {
  if (!operation) return;
  const uint64_t generation = generation_->load(std::memory_order_acquire);
  // Captures the shared counter and not the queue object, so a wrapper can still check it after
  // that object is gone. An operation added at generation 0 is skipped once a cancel has made it
  // 1.
  queue_->Async([current = generation_, generation, operation = std::move(operation)] {
    if (current->load(std::memory_order_acquire) == generation) operation();
  });
}

void OperationQueue::CancelAllOperations() { generation_->fetch_add(1, std::memory_order_acq_rel); }

bool OperationQueue::WaitUntilAllOperationsAreFinished(std::chrono::milliseconds limit) {
  // A wait on the queue's own thread would hold up the marker it is waiting for.
  if (queue_->IsCurrent()) return false;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the marker because a wait that times out returns first, and the marker still needs
  // the mutex and flag later.
  auto done = std::make_shared<Done>();
  // Not an operation: a cancel must not drop the marker itself.
  queue_->Async([done] {
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  // The predicate covers a marker that ran before the wait began, whose notification would
  // otherwise be missed.
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

bool OperationQueue::IsCurrent() const { return queue_->IsCurrent(); }

const std::string& OperationQueue::name() const { return queue_->label(); }

}  // namespace zomirel::platform
