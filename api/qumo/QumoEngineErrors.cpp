// Errors, warnings and the network core's publishing, role and first-frame
// results, all delivered on the delegate queue.
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {
using Method = QumoCloudDelegate::Method;
}  // namespace

// Every report is logged, even when no delegate is set or it does not implement onError.
void QumoEngine::sendErrorToDelegate(int32_t code, const std::string& message) {
  // The delegate of the moment of the report, not of its delivery.
  auto delegate = currentDelegate();
  // The block shares ownership of the captured delegate, so it stays alive until delivery even if
  // the application replaces it meanwhile.
  asyncRunOnDelegateQueue([this, delegate, code, message] {
    QUMO_ENGINE_LOG(kZoLogError, "qumocloud onerror:err:%d msg%s self:%p", code, message.c_str(),
                    static_cast<void*>(this));
    if (delegate && delegate->implements(Method::onError)) delegate->onError(code, message, nullptr);
  });
}

// Picks its delegate at the call, as sendErrorToDelegate does, but writes no log line.
void QumoEngine::sendWarningToDelegate(int32_t code, const std::string& message) {
  auto delegate = currentDelegate();
  asyncRunOnDelegateQueue([delegate, code, message] {
    if (delegate && delegate->implements(Method::onWarning)) delegate->onWarning(code, message, nullptr);
  });
}

// Shared path for the publishing and transcoding results. method is what the delegate is asked
// about and call is what gets invoked, so a caller must pass a pair naming the same callback.
// Unlike errors and warnings, the delegate is looked up at delivery.
void QumoEngine::reportPublishingResult(const char* name, Method method,
                                        void (QumoCloudDelegate::*call)(int32_t, const std::string&),
                                        int32_t code, const std::string& msg, bool logAlways) {
  // Only the pointer of name is copied, so it must outlive the queued block; the callers here pass
  // string literals. The message is copied whole.
  asyncRunOnDelegateQueue([this, name, method, call, code, msg, logAlways] {
    auto delegate = currentDelegate();
    const bool answers = delegate && delegate->implements(method);
    // The delegate is dereferenced first because shared_ptr has no operator for calling through a
    // member pointer.
    if (answers) ((*delegate).*call)(code, msg);
    // A result nobody answered is dropped without a log line unless logAlways is set. With no
    // delegate, onStartPublishing leaves no trace and onStopPublishing is still logged.
    if (answers || logAlways) apiLog(StringFormat("%s err:%d, msg:%s", name, code, msg.c_str()), true);
  });
}

void QumoEngine::onStreamPublished(int32_t code, const std::string& msg) {
  reportPublishingResult("onStreamPublished", Method::onStartPublishCDNStream,
                         &QumoCloudDelegate::onStartPublishCDNStream, code, msg, false);
}

void QumoEngine::onStreamUnpublished(int32_t code, const std::string& msg) {
  reportPublishingResult("onStreamUnpublished", Method::onStopPublishCDNStream,
                         &QumoCloudDelegate::onStopPublishCDNStream, code, msg, false);
}

void QumoEngine::onTranscodingUpdated(int32_t code, const std::string& msg) {
  reportPublishingResult("onTranscodingUpdated", Method::onSetMixTranscodingConfig,
                         &QumoCloudDelegate::onSetMixTranscodingConfig, code, msg, false);
}

// Ends in the same delegate callback as onTranscodingUpdated, so the application cannot tell the
// two apart by callback; only the logged name differs.
void QumoEngine::onCancelTranscoding(int32_t code, const std::string& msg) {
  reportPublishingResult("onCancelTranscoding", Method::onSetMixTranscodingConfig,
                         &QumoCloudDelegate::onSetMixTranscodingConfig, code, msg, false);
}

void QumoEngine::onStartPublishing(int32_t code, const std::string& msg) {
  reportPublishingResult("onStartPublishing", Method::onStartPublishing, &QumoCloudDelegate::onStartPublishing,
                         code, msg, false);
}

// The one result here that passes true for logAlways.
void QumoEngine::onStopPublishing(int32_t code, const std::string& msg) {
  reportPublishingResult("onStopPublishing", Method::onStopPublishing, &QumoCloudDelegate::onStopPublishing, code,
                         msg, true);
}

// The roles are settled before the delegate is told, so a delegate that looks at the engine's role
// inside onSwitchRole finds the outcome. Code 0 makes the requested role current; any other code
// sets both roles to audience.
void QumoEngine::onChangeRole(int32_t code, const std::string& msg) {
  asyncRunOnDelegateQueue([this, code, msg] {
    if (code != 0) {
      // A refused change leaves the engine an audience member, whatever was
      // asked for.
      current_role_.store(QumoRoleAudience);
      target_role_.store(QumoRoleAudience);
    } else {
      current_role_.store(target_role_.load());
    }
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(Method::onSwitchRole)) {
      delegate->onSwitchRole(code, msg);
      apiLog(StringFormat("onChangeRole err:%d, msg:%s", code, msg.c_str()));
    }
    // Written whether or not a delegate answered, unlike the apiLog line above.
    appendLocalDashboardLog(code, "change role err:%d", code);
  });
}

void QumoEngine::onSendFirstLocalVideoFrame(int32_t streamType) {
  asyncRunOnDelegateQueue([this, streamType] {
    QUMO_ENGINE_LOG(kZoLogInfo, "qumoEngine onSendFirstLocalVideoFrame streamType:%d self:%p", streamType,
                    static_cast<void*>(this));
    // The delegate and the dashboard get the public stream type, while the log line above keeps
    // the internal number. Compare the two only after conversion.
    const int64_t publicType = QumoStreamTypeFromInternal(streamType);
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(Method::onSendFirstLocalVideoFrame)) {
      delegate->onSendFirstLocalVideoFrame(publicType);
    }
    appendLocalDashboardLog(0, "onSendFirstLocalVideoFrame:%d", static_cast<int32_t>(publicType));
  });
}

void QumoEngine::onSendFirstLocalAudioFrame() {
  asyncRunOnDelegateQueue([this] {
    QUMO_ENGINE_LOG(kZoLogInfo, "qumoEngine onSendFirstLocalAudioFrame self:%p", static_cast<void*>(this));
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(Method::onSendFirstLocalAudioFrame)) {
      delegate->onSendFirstLocalAudioFrame();
    }
    appendLocalDashboardLog(0, "onSendFirstLocalAudioFrame");
  });
}

// Takes the warning path, so a failed write reaches the application through onWarning, not
// onError.
void QumoEngine::onLocalAudioWriteFail() {
  sendWarningToDelegate(kWarningAudioWriteFail, "write file failed when recording audio");
}

// True means the call was refused and the caller should stop; the warning follows later on the
// delegate queue. For any other role it returns false and sends nothing. text must not be null, as
// it is turned into a std::string.
bool QumoEngine::refusedForAudience(const char* text) {
  if (currentRole() != QumoRoleAudience) return false;
  sendWarningToDelegate(kWarningAudience, text);
  return true;
}

}  // namespace zomirel::api
