// Queues that run GL work. EGL binds a context to the thread that made it
// current, so a GL queue is a serial queue that keeps one thread for its
// whole life; work submitted synchronously from the queue itself runs inline.
// A context is made current only on the queue that owns it, and the thread
// gives its EGL state back when the queue ends.
#pragma once

#include <memory>
#include <string>

#include "platform/DispatchQueue.h"

namespace zomirel::platform::gl {

// Null when the thread cannot be started.
std::shared_ptr<DispatchQueue> CreateGLQueue(const std::string& label);

}  // namespace zomirel::platform::gl
