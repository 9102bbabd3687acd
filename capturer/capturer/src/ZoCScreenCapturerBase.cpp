/*
 * Holds the capture settings and delegates that one mutex covers, and sends the first-frame event
 * and the measured rate. Sizes and rectangles go in and out by value under the lock, so a reader
 * never gets half of a new one. Delegates are kept weakly and locked on reading: the caller gets a
 * strong pointer, or null once the owner is gone.
 */
#include "capturer/capturer/src/ZoCScreenCapturerBase.h"

#include <cstdio>
#include <string>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

ZoCScreenCapturerBase::ZoCScreenCapturerBase(std::shared_ptr<platform::DispatchQueue> work_queue)
    : workQueue_(std::move(work_queue)) {}

void ZoCScreenCapturerBase::setVideoSize(ZoSize size) {
  std::lock_guard<std::mutex> lock(mutex_);
  videoSize_ = size;
}

ZoSize ZoCScreenCapturerBase::videoSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return videoSize_;
}

void ZoCScreenCapturerBase::setCropRect(ZoRect rect) {
  std::lock_guard<std::mutex> lock(mutex_);
  cropRect_ = rect;
}

ZoRect ZoCScreenCapturerBase::cropRect() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cropRect_;
}

void ZoCScreenCapturerBase::setDelegate(std::weak_ptr<ZoIMediaCapturerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZoIMediaCapturerDelegate> ZoCScreenCapturerBase::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<ZoINotifyDelegate> ZoCScreenCapturerBase::notifyDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifyDelegate_.lock();
}

void ZoCScreenCapturerBase::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(delegate);
}

// The delegate is fetched first and called after the mutex is released, so its handler can use the
// setters and getters here without deadlocking.
void ZoCScreenCapturerBase::sendCaptureEvent(int32_t code) {
  std::shared_ptr<ZoINotifyDelegate> target = notifyDelegate();
  if (!target) return;
  ZoEventParams params;
  if (code == 1003) {
    params["EVT_MSG"] = std::string("First video frame has been captured");
  } else {
    // Long enough: 14 characters of text and at most 20 for a 64-bit long.
    char text[64];
    std::snprintf(text, sizeof(text), "UNKNOWN event %ld", static_cast<long>(code));
    params["EVT_MSG"] = std::string(text);
  }
  // One reading for both keys, so the two times can't differ.
  const uint64_t now = zof_getutctick();
  params["EVT_TIME"] = now;
  params["EVT_UTC_TIME"] = now;
  target->onNotifyEvent(code, params);
}

void ZoCScreenCapturerBase::publishRate(double rate) {
  setStatusValue(rate, kZoCaptureFrameRateStatusKey, static_cast<uint16_t>(streamType_.load()));
}

}  // namespace zomirel
