// Counts the threads of this process by the name the kernel keeps (at most
// 15 bytes, see platform/ThreadName.h), for tests that check that a thread
// was started under its name and is gone after its owner stopped.
#pragma once

#include <string>

namespace zomirel::test {

// Threads of this process with exactly this name; -1 when they cannot be read.
int ThreadsNamed(const std::string& name);

}  // namespace zomirel::test
