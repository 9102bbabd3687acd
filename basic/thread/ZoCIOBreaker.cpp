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
  fd_ = platform::CreateWakeFd();
  if (fd_ < 0) {
    const int err = errno;
    ZOC_LOGE("create breaker failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  pending_ = false;
  return true;
}

void ZoCIOBreaker::CloseDescriptor() {
  if (fd_ >= 0 && close(fd_) != 0) {
    const int err = errno;
    ZOC_LOGE("close breaker failed|error:%d|info:%s", err, strerror(err));
  }
  fd_ = -1;
}

void ZoCIOBreaker::CloseBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Pending from now on, so that Break signals no closed descriptor.
  pending_ = true;
  CloseDescriptor();
}

bool ZoCIOBreaker::Break() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pending_) return true;
  if (!platform::SignalWakeFd(fd_)) {
    const int err = errno;
    ZOC_LOGE("break failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  pending_ = true;
  return true;
}

void ZoCIOBreaker::HandleReadEvent() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!pending_) return;
  if (!platform::DrainWakeFd(fd_)) {
    const int err = errno;
    ZOC_LOGE("clear breaker failed|error:%d|info:%s", err, strerror(err));
    return;
  }
  pending_ = false;
}

void ZoCIOBreaker::HandleError(int32_t error) {
  const int err = errno;
  ZOC_LOGE("ZoCIOBreaker::HandleError|error:%d|info:[%d]%s", error, err, strerror(err));
}

int64_t ZoCIOBreaker::GetFd() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fd_;
}

bool ZoCIOBreaker::IsPending() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_;
}

}  // namespace zomirel
