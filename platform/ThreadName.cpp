#include "platform/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace zomirel::platform {

namespace {

bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string_view CutThreadName(std::string_view name, size_t max_bytes) {
  const size_t nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= max_bytes) return name;
  size_t end = max_bytes;
  // The byte at `end` is the first one dropped; while it continues a character,
  // that character started inside the kept part and must go too.
  while (end > 0 && IsUtf8Continuation(static_cast<unsigned char>(name[end]))) --end;
  return name.substr(0, end);
}

bool SetCurrentThreadName(const char* name) { return SetThreadName(pthread_self(), name); }

bool SetThreadName(pthread_t thread, const char* name) {
  if (name == nullptr) return false;
  const std::string_view cut = CutThreadName(name, kKernelThreadNameMaxBytes);
  char buffer[kKernelThreadNameMaxBytes + 1] = {};
  std::memcpy(buffer, cut.data(), cut.size());
  return pthread_setname_np(thread, buffer) == 0;
}

std::string CurrentThreadName() {
  char buffer[kKernelThreadNameMaxBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) return std::string();
  return std::string(buffer);
}

}  // namespace zomirel::platform
