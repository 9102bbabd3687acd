// Kernel names of threads. Linux keeps at most 15 bytes of a thread name and
// refuses a longer one outright, so names are cut before they are set.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zomirel::platform {

// Bytes of a thread name the kernel keeps (its 16-byte buffer less the NUL).
inline constexpr size_t kKernelThreadNameMaxBytes = 15;

// The longest prefix of `name` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character. Stops at an embedded NUL.
std::string_view CutThreadName(std::string_view name, size_t max_bytes);

// Names the calling thread, cutting the name to what the kernel keeps.
// False (nothing set) for a null name or when the kernel refuses it.
bool SetCurrentThreadName(const char* name);

// Names another thread of this process the same way, so its creator can name
// it without waiting for it to run.
bool SetThreadName(pthread_t thread, const char* name);

// The calling thread's kernel name; empty when it cannot be read.
std::string CurrentThreadName();

}  // namespace zomirel::platform
