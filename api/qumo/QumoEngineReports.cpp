// The network core's reports whose handling belongs to the member, stream,
// message and server-configuration parts of the engine. Until those parts
// take them over, each report is logged with what it carried and dropped.
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"

namespace zomirel::api {

namespace {

#define QUMO_DROPPED_REPORT(format, ...) \
  QUMO_ENGINE_LOG(kZoLogDebug, "%s " format " not handled", __FUNCTION__, __VA_ARGS__)

}  // namespace

void QumoEngine::onVideoQosChange(const VideoQosPara* para) { QUMO_DROPPED_REPORT("%p", static_cast<const void*>(para)); }

void QumoEngine::onAudioQosChange(const AudioQosPara* para) { QUMO_DROPPED_REPORT("%p", static_cast<const void*>(para)); }

void QumoEngine::onIdrFpsChanged(int32_t fps) { QUMO_DROPPED_REPORT("fps:%d", fps); }

void QumoEngine::onVideoConfigChanged(const ZoVideoConfig* config) {
  QUMO_DROPPED_REPORT("%p", static_cast<const void*>(config));
}

void QumoEngine::onRecvVideoServerConfig(const QumoVideoServerConfig* config) {
  QUMO_DROPPED_REPORT("%p", static_cast<const void*>(config));
}


#undef QUMO_DROPPED_REPORT

}  // namespace zomirel::api
