/*
 * Holds both delegates weakly under one mutex and turns event codes into the dictionaries sent to
 * the notify delegate. The getters return a strong reference taken under the lock, so a delegate
 * stays alive while its caller uses it. An event with no live delegate is dropped without building
 * its dictionary.
 */
#include "videoencoder/ZoIVideoEncoder.h"

#include <cstdio>

#include "basic/datareport/monitor_api.h"

namespace zomirel {

void ZoIVideoEncoder::setDelegate(std::weak_ptr<ZoIVideoEncoderDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ZoIVideoEncoderDelegate> ZoIVideoEncoder::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Null once the owner has released the delegate or when none was set, so callers must test the
  // result.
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

void ZoIVideoEncoder::LogStartLine(const void* encoder, const char* type, const ZoSVideoEncoderParam& param) {
  char line[512];
  // snprintf cuts a longer line at 511 characters and still terminates it.
  std::snprintf(line, sizeof line,
                "VideoEncoder[%p]: Start [type:%s][resolution:%u*%u][fps:%u][bitrate:%ukbps][gop:%u]"
                "[rateControl:%s][profile:%s][rps:%s][streamType:%d]",
                encoder, type, param.width, param.height, param.fps, param.bitrate, param.gop,
                RateControlName(param.rateControl), ProfileName(param.profile), param.enableRPS ? "true" : "false",
                param.streamType);
  // 2: the online log's info level.
  mirel::monitor::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub");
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
      // The three escaped bytes are the UTF-8 full-width comma; the last escape ends there because
      // 'U' is not a hex digit.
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
  // A code without a case leaves the message null, which yields the "UNKNOWN event" text.
  ZoEventParams params = MakeEventParams(code, message);
  if (param1 != 0) params["EVT_PARAM1"] = param1;
  return params;
}

void ZoIVideoEncoder::sendNotifyEvent(int32_t code) {
  // The mutex is already released here, so the delegate may call setNotifyDelegate from its
  // callback without deadlocking.
  if (auto delegate = notifyDelegate()) delegate->onNotifyEvent(code, EventParams(code));
}

}  // namespace zomirel
