#include "basic/thread/ZoCIOBreaker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basic/utils/zog_logger.h"

namespace zomirel {

namespace {
constexpr size_t kDrainBytes = 128;
}

ZoCIOBreaker::ZoCIOBreaker() {
  CreateBreaker();
  AddEventFlag(kZoIOEventRead, false);
}

ZoCIOBreaker::~ZoCIOBreaker() { CloseBreaker(); }

bool ZoCIOBreaker::CreateBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CloseBreaker();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ZOC_LOGE("create breaker failed|error:%d|info:%s", err, strerror(err));
    return false;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];

  const int read_status = fcntl(read_fd_, F_GETFL);
  const int write_status = read_status < 0 ? -1 : fcntl(write_fd_, F_GETFL);
  if (read_status < 0 || write_status < 0) {
    const int err = errno;
    ZOC_LOGE("create breaker failed|fcntl:GETGL|error:%d|info:%s", err, strerror(err));
    ClosePipe();
    return false;
  }
  if (fcntl(read_fd_, F_SETFL, read_status | O_NONBLOCK) != 0 ||
      fcntl(write_fd_, F_SETFL, write_status | O_NONBLOCK) != 0) {
    const int err = errno;
    ZOC_LOGE("create breaker failed|fcntl:SETGL|error:%d|info:%s", err, strerror(err));
    ClosePipe();
    return false;
  }
  pending_ = false;
  return true;
}

void ZoCIOBreaker::ClosePipe() {
  for (int* fd : {&read_fd_, &write_fd_}) {
    if (*fd >= 0 && close(*fd) != 0) {
      const int err = errno;
      ZOC_LOGE("close breaker failed|error:%d|info:%s", err, strerror(err));
    }
    *fd = -1;
  }
}

void ZoCIOBreaker::CloseBreaker() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Pending from now on, so that Break writes to no closed pipe.
  pending_ = true;
  ClosePipe();
}

bool ZoCIOBreaker::Break() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pending_) return true;
  const char wake = '1';
  if (write(write_fd_, &wake, 1) != 1) {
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
  char buffer[kDrainBytes];
  if (read(read_fd_, buffer, sizeof(buffer)) < 0) {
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
  return read_fd_;
}

bool ZoCIOBreaker::IsPending() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_;
}

}  // namespace zomirel
