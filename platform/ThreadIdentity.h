// Process and thread identities as the engine prints and compares them.
#pragma once

#include <cstdint>

namespace zomirel::platform {

// The process id, read from the kernel once and kept.
int64_t CurrentProcessId();
// The kernel thread id of the calling thread.
int64_t CurrentThreadId();
// The main thread is the one whose thread id is the process id.
int64_t MainThreadId();
bool IsMainThread();

}  // namespace zomirel::platform
