// Video capture settings the service pushes at room entry: the highest
// camera frame rate it allows, and whether the beauty filter should run in
// its low-complexity form.
#include "api/common/ZoBeautyManager.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "qumo/src/QumoNetwork/QumoVideoServerConfig.h"

namespace zomirel::api {

namespace {

// A cap at or above the highest rate a camera is asked for lowers nothing,
// so the camera keeps its rate; the cap still bounds later settings.
constexpr uint32_t kHighestCappedFps = 59;

}  // namespace

void QumoEngine::onRecvVideoServerConfig(const QumoVideoServerConfig* config) {
  if (!config) return;
  asyncRun([copy = *config](QumoEngine& engine) {
    if (auto target = engine.serverConfigTarget()) target->applyVideoCaptureServerConfig(copy);
  });
}

void QumoEngine::applyVideoCaptureServerConfig(const QumoVideoServerConfig& config) {
  QUMO_ENGINE_LOG(kZoLogInfo, "onRecvVideoServerConfig fps:%u lowComplexityBeauty:%u", config.video_max_capture_fps,
                  config.ios_using_low_complexity_beauty);
  camera_max_capture_fps_ = config.video_max_capture_fps;
  if (config.video_max_capture_fps >= 1 && config.video_max_capture_fps <= kHighestCappedFps && capture_) {
    capture_->setVideoFPS(getBigStreamVideoFPS());
  }
  flushBigVideoEncodeConfig();
  flushSmallVideoEncodeConfig();
  if (auto beauty = getBeautyManager()) beauty->setBeautyLowComplexity(config.ios_using_low_complexity_beauty == 1);
}

}  // namespace zomirel::api
