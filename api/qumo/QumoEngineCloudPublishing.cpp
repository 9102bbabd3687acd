// Forwarding the room's media beyond the room: publishing a local stream
// under a stream id, relaying it to an address of the application's, and
// mixing members' streams in the cloud. The engine checks and converts each
// request and hands it to the room core's facade; the results come back as
// the publishing callbacks.
#include <cinttypes>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/QumoFacadeRecords.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// The mixing output takes the screen's size when either side is unset.
constexpr int64_t kMixModeScreen = 4;
constexpr uint32_t kMixSizeUnset = std::numeric_limits<uint32_t>::max();

// A relay address may carry its push key in the query: the log keeps the
// address up to it.
std::string RelayUrlForLog(const std::string& url) {
  const size_t query = url.find('?');
  return query == std::string::npos ? url : url.substr(0, query) + "?...";
}

}  // namespace

// ---- publishing under a stream id ----

void QumoEngine::startPublishing(const std::optional<std::string>& streamId, int64_t streamType) {
  apiLog(StringFormat("startPublishing:%s streamType:%" PRId64, streamId ? streamId->c_str() : "(null)", streamType),
         true);
  const bool sub = streamType == QumoVideoStreamTypeSub;
  if (!streamId) {
    ZoCKeyPointReportProxy::setErrorCode(kKeyPointEmptyStreamId);
    onStartPublishing(kErrEmptyStreamId, std::string("Empty streamId! Type: ") + (sub ? "aux" : "main"));
    return;
  }
  const uint32_t internalType = sub ? kStreamSub : kStreamBig;
  asyncRun([id = *streamId, internalType](QumoEngine& engine) {
    if (engine.network_) engine.network_->StartPublishing(id, internalType);
  });
}

void QumoEngine::stopPublishing() {
  apiLog("stopPublishing", true);
  asyncRun([](QumoEngine& engine) {
    if (engine.network_) engine.network_->StopPublishing();
  });
}

// ---- relay ----

void QumoEngine::startPublishCDNStream(std::shared_ptr<const QumoPublishCDNParam> param) {
  if (!param) {
    QUMO_ENGINE_LOG(kZoLogError, "startPublishCDNStream param invalid.");
    return;
  }
  apiLog(StringFormat("startPublishCDNStream bizId:%d appId:%d url:%s", param->bizId, param->appId,
                      RelayUrlForLog(param->url).c_str()));
  // Copied here: the application may change its object once the call returns.
  const QumoPublishCDNParam copy = *param;
  asyncRun([copy](QumoEngine& engine) {
    if (!engine.network_) return;
    engine.network_->StartPublishCDNStream(static_cast<uint32_t>(copy.appId), static_cast<uint32_t>(copy.bizId),
                                           copy.url);
  });
}

void QumoEngine::stopPublishCDNStream() {
  apiLog("stopPublishCDNStream");
  asyncRun([](QumoEngine& engine) {
    if (engine.network_) engine.network_->StopPublishCDNStream();
  });
}

// ---- cloud mixing ----

void QumoEngine::setMixTranscodingConfig(std::shared_ptr<const QumoTranscodingConfig> config) {
  apiLog("setMixTranscodingConfig");
  std::optional<QumoTranscodingConfig> copy;
  if (config) copy = *config;
  asyncRun([copy = std::move(copy)](QumoEngine& engine) {
    if (!copy) {
      engine.apiLog("cancelLiveMixTranscoding", true);
      if (engine.network_) engine.network_->SetMixTranscodingConfig(nullptr);
      return;
    }
    QumoTranscodingConfigInternal record = MakeTranscodingConfigInternal(*copy);
    if (copy->mode == kMixModeScreen) engine.getScreenResolution(&record);
    if (engine.network_) engine.network_->SetMixTranscodingConfig(&record);
  });
}

void QumoEngine::getScreenResolution(QumoTranscodingConfigInternal* record) const {
  const auto unset = [](uint32_t side) { return side == 0 || side == kMixSizeUnset; };
  if (!unset(record->videoWidth) && !unset(record->videoHeight)) return;
  ZoSize screen;
  if (services_.screen_sources.main_screen_size) screen = services_.screen_sources.main_screen_size().value_or(ZoSize{});
  auto width = static_cast<int32_t>(screen.width);
  auto height = static_cast<int32_t>(screen.height);
  calcScreenResolution(&width, &height);
  record->videoWidth = static_cast<uint32_t>(width);
  record->videoHeight = static_cast<uint32_t>(height);
}

}  // namespace zomirel::api
