#include "platform/Uuid.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdint>
#include <mutex>
#include <random>

#include "platform/LogSink.h"

namespace zomirel::platform {
namespace {

// Used only when the kernel's generator cannot be read; seeded once and kept
// private, so nothing else in the process disturbs or reseeds it.
void FallbackBytes(uint8_t* out, size_t size) {
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < size; ++i) {
    out[i] = static_cast<uint8_t>(engine());
  }
}

void RandomBytes(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      PLATFORM_LOGW("getrandom failed (errno %d), using the fallback generator", errno);
      FallbackBytes(out + done, size - done);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string NewUuidString() {
  uint8_t bytes[16];
  RandomBytes(bytes, sizeof(bytes));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace zomirel::platform
