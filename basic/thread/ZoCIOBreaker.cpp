#include "basic/thread/ZoCIOBreaker.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basic/utils/zog_logger.h"
#include "platform/WakeFd.h"

namespace zomirel {

ZoCIOBreaker::ZoCIOBreaker() {
  CreateBreaker();
  AddEventFlag(kZoIOEventRead, false);
}

ZoCIOBreaker::~ZoCIOBreaker() { CloseBreaker(); }

bool ZoCIOBreaker::CreateBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseBreaker();
  const int fd = platform::CreateWakeFd();
  if (fd < 0) {
    const int err = errno;
    ZOC_LOGE("create breaker failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  fd_.store(fd);
  pending_.store(false, std::memory_order_release);
  return true;
}

void ZoCIOBreaker::CloseDescriptor() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0 && close(fd) != 0) {
    const int err = errno;
    ZOC_LOGE("close breaker failed|error:%d|info:%s", err, strerror(err));
  }
}

void ZoCIOBreaker::CloseBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Pending from now on, so that Break signals no closed descriptor.
  pending_.store(true, std::memory_order_release);
  CloseDescriptor();
}

bool ZoCIOBreaker::Break() {
  // A wake-up on its way needs no second one.
  if (pending_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pending_.exchange(true, std::memory_order_acq_rel)) return true;
  if (!platform::SignalWakeFd(fd_.load())) {
    const int err = errno;
    pending_.store(false, std::memory_order_release);
    ZOC_LOGE("break failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  return true;
}

void ZoCIOBreaker::HandleReadEvent() {
  ++read_events_;
  if (deferred_) {
    woken_ = true;
    return;
  }
  Drain();
}

bool ZoCIOBreaker::FinishWake() {
  if (!woken_) return false;
  woken_ = false;
  Drain();
  return true;
}

void ZoCIOBreaker::Drain() {
  if (!pending_.load(std::memory_order_acquire)) return;
  if (!platform::DrainWakeFd(fd_.load())) {
    const int err = errno;
    ZOC_LOGE("clear breaker failed|error:%d|info:%s", err, strerror(err));
    return;
  }
  // Tasks posted before a Break that found the flag still set are taken by
  // the loop's next pass over its queue, which follows the drain.
  pending_.store(false, std::memory_order_release);
}

void ZoCIOBreaker::HandleError(int32_t error) {
  const int err = errno;
  ZOC_LOGE("ZoCIOBreaker::HandleError|error:%d|info:[%d]%s", error, err, strerror(err));
}

int64_t ZoCIOBreaker::GetFd() { return fd_.load(); }

bool ZoCIOBreaker::IsPending() { return pending_.load(std::memory_order_acquire); }

}  // namespace zomirel
