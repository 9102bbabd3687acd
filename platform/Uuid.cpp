#include "platform/Uuid.h"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>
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

// Kernel random bytes drawn a page at a time for ids: a new id for every
// data report would otherwise cost a system call each. Bytes are wiped as
// they are handed out. A forked child starts with an empty pool, so parent
// and child never hand out the same ids; the lock is held across the fork,
// so the child's copy of it is free.
class IdRandomPool {
 public:
  static IdRandomPool& Get() {
    static IdRandomPool* pool = [] {
      auto* made = new IdRandomPool();
      pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                     [] {
                       IdRandomPool& child = Get();
                       std::memset(child.bytes_, 0, sizeof(child.bytes_));
                       child.left_ = 0;
                       child.mutex_.unlock();
                     });
      return made;
    }();
    return *pool;
  }

  void Take(uint8_t* out, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size > sizeof(bytes_)) {
      RandomBytes(out, size);
      return;
    }
    if (left_ < size) {
      RandomBytes(bytes_, sizeof(bytes_));
      left_ = sizeof(bytes_);
    }
    uint8_t* from = bytes_ + sizeof(bytes_) - left_;
    std::memcpy(out, from, size);
    std::memset(from, 0, size);
    left_ -= size;
  }

 private:
  std::mutex mutex_;
  uint8_t bytes_[4096] = {};
  size_t left_ = 0;
};

}  // namespace

std::string NewUuidString() {
  uint8_t bytes[16];
  IdRandomPool::Get().Take(bytes, sizeof(bytes));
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
