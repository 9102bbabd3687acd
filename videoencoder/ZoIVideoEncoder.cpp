#include "videoencoder/ZoIVideoEncoder.h"

#include <cstdio>

#include "basic/utils/zog_time_util.h"

namespace zomirel {

void ZoIVideoEncoder::setDelegate(std::weak_ptr<ZoIVideoEncoderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZoIVideoEncoderDelegate> ZoIVideoEncoder::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void ZoIVideoEncoder::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  notify_delegate_ = std::move(delegate);
}

std::shared_ptr<ZoINotifyDelegate> ZoIVideoEncoder::notifyDelegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return notify_delegate_.lock();
}

ZoEventParams ZoIVideoEncoder::EventParams(int32_t code) {
  ZoEventParams params;
  switch (code) {
    case kZoEvtHardwareEncoding:
      params["EVT_MSG"] = std::string("Enables hardware encoding");
      params["EVT_PARAM1"] = int64_t{1};
      break;
    case kZoEvtSoftwareEncoding:
      params["EVT_MSG"] = std::string("Enables software encoding");
      params["EVT_PARAM1"] = int64_t{2};
      break;
    case kZoEvtHardwareStartFailed:
      params["EVT_MSG"] = std::string("Hardware encoding start failed\xEF\xBC\x8CUse software encoding");
      break;
    case kZoEvtSoftwareStartFailed:
      params["EVT_MSG"] = std::string("Failed to enable software encoding");
      break;
    case kZoEvtEncodeFailed:
      params["EVT_MSG"] = std::string("Encoding failed");
      break;
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "UNKNOWN event %d", code);
      params["EVT_MSG"] = std::string(text);
      break;
    }
  }
  const uint64_t now = zof_getutctick();
  params["EVT_TIME"] = now;
  params["EVT_UTC_TIME"] = now;
  return params;
}

void ZoIVideoEncoder::sendNotifyEvent(int32_t code) {
  if (auto delegate = notifyDelegate()) delegate->onNotifyEvent(code, EventParams(code));
}

}  // namespace zomirel
