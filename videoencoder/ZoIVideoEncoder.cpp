#include "videoencoder/ZoIVideoEncoder.h"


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
  const char* message = nullptr;
  int64_t param1 = 0;
  switch (code) {
    case kZoEvtHardwareEncoding:
      message = "Enables hardware encoding";
      param1 = 1;
      break;
    case kZoEvtSoftwareEncoding:
      message = "Enables software encoding";
      param1 = 2;
      break;
    case kZoEvtHardwareStartFailed:
      message = "Hardware encoding start failed\xEF\xBC\x8CUse software encoding";
      break;
    case kZoEvtSoftwareStartFailed:
      message = "Failed to enable software encoding";
      break;
    case kZoEvtEncodeFailed:
      message = "Encoding failed";
      break;
    default:
      break;
  }
  ZoEventParams params = MakeEventParams(code, message);
  if (param1 != 0) params["EVT_PARAM1"] = param1;
  return params;
}

void ZoIVideoEncoder::sendNotifyEvent(int32_t code) {
  if (auto delegate = notifyDelegate()) delegate->onNotifyEvent(code, EventParams(code));
}

}  // namespace zomirel
