/*
 * Logs each audio engine callback and then passes it, arguments unchanged, to the matching method
 * of the delegate. Logging comes first and does not depend on the delegate, so calls that arrive
 * after it has gone still leave a trace.
 */
#include "api/common/audio/ZoCAudioEventCallback.h"

#include <utility>

#include "basic/utils/zog_logger.h"

namespace zomirel::api {

// A macro, so that the line and function logged are those of the calling method.
#define ZOC_AUDIO_EVENT_LOG(level, ...) \
  zof_logger_print((level), "ZoCAudioEventCallback", __LINE__, __FUNCTION__, __VA_ARGS__)

// Held weakly: the bridge does not keep its delegate alive.
ZoCAudioEventCallback::ZoCAudioEventCallback(std::weak_ptr<ZoCAudioEventDelegate> delegate)
    : delegate_(std::move(delegate)) {}

ZoCAudioEventCallback::~ZoCAudioEventCallback() = default;

void ZoCAudioEventCallback::OnEvent(const std::string& id, int32_t code, const std::string& message,
                                    const std::string& params) {
  ZOC_AUDIO_EVENT_LOG(kZoLogInfo, "OnEvent => id:%s code:%d msg:%s params:%s", id.c_str(), code, message.c_str(),
                      params.c_str());
  // The locked pointer keeps the delegate alive until the call returns, even if its last other
  // owner lets go meanwhile.
  if (auto delegate = delegate_.lock()) delegate->onAudioEngineEvent(id, code, message, params);
}

void ZoCAudioEventCallback::OnWarning(const std::string& id, int32_t code, const std::string& message,
                                      const std::string& params) {
  // Warnings are logged at the error level too, so only the text tells them from errors.
  ZOC_AUDIO_EVENT_LOG(kZoLogError, "OnWarning => id:%s code:%d msg:%s params:%s", id.c_str(), code,
                      message.c_str(), params.c_str());
  if (auto delegate = delegate_.lock()) delegate->onAudioEngineWarning(id, code, message, params);
}

void ZoCAudioEventCallback::OnError(const std::string& id, int32_t code, const std::string& message,
                                    const std::string& params) {
  ZOC_AUDIO_EVENT_LOG(kZoLogError, "OnError => id:%s code:%d msg:%s params:%s", id.c_str(), code, message.c_str(),
                      params.c_str());
  if (auto delegate = delegate_.lock()) delegate->onAudioEngineError(id, code, message, params);
}

#undef ZOC_AUDIO_EVENT_LOG

}  // namespace zomirel::api
