#include "platform/gl/GLQueue.h"

namespace zomirel::platform::gl {

// Serial queues already own one thread from creation to destruction; the GL
// queue relies on exactly that.
std::shared_ptr<DispatchQueue> CreateGLQueue(const std::string& label) { return DispatchQueue::CreateSerial(label); }

}  // namespace zomirel::platform::gl
