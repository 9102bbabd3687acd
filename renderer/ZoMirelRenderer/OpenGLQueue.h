// The GL queue of the render views: every drawing step of every view runs on
// "com.opengl.queue", one thread for the life of the process, so the views'
// contexts are only ever current there.
#pragma once

#include <functional>
#include <memory>

#include "platform/DispatchQueue.h"

namespace zomirel {

inline constexpr char kOpenGLQueueLabel[] = "com.opengl.queue";

class OpenGLQueue {
 public:
  // Made on first use; its queue is stopped and joined when the process ends.
  static std::shared_ptr<OpenGLQueue> shareInstance();
  // Null when the queue's thread could not start.
  const std::shared_ptr<platform::DispatchQueue>& openGLQueue() const { return queue_; }
  // Whether the caller runs on the GL queue (the queue-specific key word
  // holds the queue's OpenGLQueue).
  static bool IsCurrent();

 private:
  OpenGLQueue() = default;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

// Runs `block` on the GL queue and waits for it; from the queue itself it
// runs at once. Nothing when there is no queue.
void run_sync_on_opengl_queue(const std::function<void()>& block);
void run_async_on_opengl_queue(std::function<void()> block);

}  // namespace zomirel
