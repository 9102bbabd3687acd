#include "renderer/ZoMirelRenderer/OpenGLQueue.h"

#include "platform/gl/GLQueue.h"

namespace zomirel {

namespace {
// The queue-specific key word: a static whose value is its own address.
const void* const kOpenGLQueueKey = &kOpenGLQueueKey;
}  // namespace

std::shared_ptr<OpenGLQueue> OpenGLQueue::shareInstance() {
  // Never destroyed: views' display-link threads may still ask for it while
  // the program's statics are being destroyed at exit.
  static const std::shared_ptr<OpenGLQueue>* const instance = [] {
    std::shared_ptr<OpenGLQueue> made(new OpenGLQueue());
    made->queue_ = platform::gl::CreateGLQueue(kOpenGLQueueLabel);
    // Held weakly by the queue: a strong value would keep the queue alive
    // through itself.
    if (made->queue_) made->queue_->SetSpecific(kOpenGLQueueKey, std::make_shared<std::weak_ptr<OpenGLQueue>>(made));
    return new std::shared_ptr<OpenGLQueue>(std::move(made));
  }();
  return *instance;
}

bool OpenGLQueue::IsCurrent() { return platform::DispatchQueue::GetCurrentSpecific(kOpenGLQueueKey) != nullptr; }

void run_sync_on_opengl_queue(const std::function<void()>& block) {
  if (OpenGLQueue::IsCurrent()) {
    block();
    return;
  }
  const auto& queue = OpenGLQueue::shareInstance()->openGLQueue();
  if (queue) queue->Sync(block);
}

void run_async_on_opengl_queue(std::function<void()> block) {
  const auto& queue = OpenGLQueue::shareInstance()->openGLQueue();
  if (queue) queue->Async(std::move(block));
}

}  // namespace zomirel
