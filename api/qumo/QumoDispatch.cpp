/*
 * Passes the application's queue calls straight to platform::DispatchQueue, whose main queue is
 * also the one a new engine starts with for its delegate callbacks.
 */
#include "qumo/QumoDispatch.h"

#include "platform/DispatchQueue.h"

namespace zomirel::api {

std::shared_ptr<QumoDispatchQueue> QumoMainQueue() { return platform::DispatchQueue::MainQueue(); }

std::shared_ptr<QumoDispatchQueue> QumoCreateSerialQueue(const std::string& label) {
  return platform::DispatchQueue::CreateSerial(label);
}

void QumoSetMainQueueWaker(std::function<void()> waker) {
  platform::DispatchQueue::SetMainQueueWaker(std::move(waker));
}

int QumoDrainMainQueue() { return platform::DispatchQueue::DrainMainQueue(); }

}  // namespace zomirel::api
