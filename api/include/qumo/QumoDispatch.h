// The queues an application hands the engine: its own serial queues and the
// main queue, on which delegate callbacks run by default.
//
// The main queue has no thread of its own. The application installs a waker
// (called from any thread whenever work is queued there) and then drains the
// queue on its main thread: a Qt program from its event loop, a test from
// the test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zomirel::platform {
class DispatchQueue;
}

namespace zomirel::api {

// Opaque to the application: it only creates, keeps and hands them over.
using QumoDispatchQueue = ::zomirel::platform::DispatchQueue;

std::shared_ptr<QumoDispatchQueue> QumoMainQueue();
// A serial queue that runs its work in order on a thread of its own; null
// when the thread cannot be started.
std::shared_ptr<QumoDispatchQueue> QumoCreateSerialQueue(const std::string& label);
void QumoSetMainQueueWaker(std::function<void()> waker);
// Runs the main queue's work that is due, on the calling thread; answers how
// many items ran.
int QumoDrainMainQueue();

}  // namespace zomirel::api
