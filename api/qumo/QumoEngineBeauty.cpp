// Beauty and filter through the camera module's beauty manager, the
// watermark straight on the capture modules, and the application's
// background state.
#include <cinttypes>
#include <memory>
#include <utility>

#include "api/common/ZoBeautyManager.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr uint32_t kNoSecondEventParam = 0xFFFFFFFF;

// The camera module's manager, with this engine as its trait control;
// null without a camera module (sub clouds).
std::shared_ptr<ZoBeautyManager> CameraBeautyManager(QumoEngine& engine) {
  if (!engine.capture()) return nullptr;
  return engine.capture()->beautyManagerWithControl(engine.weak_from_this());
}

}  // namespace

void QumoEngine::setBeautyStyle(int64_t style, int64_t beautyLevel, int64_t whitenessLevel, int64_t ruddinessLevel) {
  asyncRun([style, beautyLevel, whitenessLevel, ruddinessLevel](QumoEngine& engine) {
    auto manager = CameraBeautyManager(engine);
    if (!manager) return;
    manager->setBeautyStyle(style);
    manager->setBeautyLevel(static_cast<float>(beautyLevel));
    manager->setWhitenessLevel(static_cast<float>(whitenessLevel));
    manager->setRuddyLevel(static_cast<float>(ruddinessLevel));
  });
}

void QumoEngine::setFilter(std::shared_ptr<platform::Image> image) {
  apiLog(StringFormat("setFilter image:%p", static_cast<const void*>(image.get())));
  asyncRun([image = std::move(image)](QumoEngine& engine) {
    if (auto manager = CameraBeautyManager(engine)) manager->setFilter(image);
  });
}

void QumoEngine::setFilterConcentration(float concentration) {
  apiLog(StringFormat("setFilterConcentration concentration:%.2f", concentration));
  asyncRun([concentration](QumoEngine& engine) {
    if (auto manager = CameraBeautyManager(engine)) manager->setFilterStrength(concentration);
  });
}

void QumoEngine::setWatermark(std::shared_ptr<platform::Image> image, int64_t streamType, const QumoRect& rect) {
  apiLog(StringFormat("addWatermark image:%p, rect:[%.2f %.2f %.2f %.2f]", static_cast<const void*>(image.get()),
                      rect.x, rect.y, rect.width, rect.height));
  const ZoRect normalization{rect.x, rect.y, rect.width, rect.height};
  asyncRun([image = std::move(image), streamType, normalization](QumoEngine& engine) {
    // The small stream is cut from the camera picture, so it takes the
    // camera's watermark.
    if (streamType == QumoVideoStreamTypeSub) {
      if (auto screen = engine.screenCapture()) {
        screen->setWatermarkNormalization(normalization);
        screen->setWatermark(image);
      }
      return;
    }
    if (auto capture = engine.capture()) {
      capture->setWatermarkNormalization(normalization);
      capture->setWatermark(image);
    }
  });
}

std::shared_ptr<ZoBeautyManager> QumoEngine::getBeautyManager() {
  if (!capture_) return nullptr;
  return capture_->beautyManagerWithControl(weak_from_this());
}

void QumoEngine::onAppEnterBackground(const void* /*notification*/) {
  apiLog(StringFormat("onAppEnterBackground self:%p", static_cast<const void*>(this)), true);
  handleAppStateChangeToBackground(true);
}

void QumoEngine::onAppEnterForeground(const void* /*notification*/) {
  apiLog(StringFormat("onAppEnterForeground self:%p", static_cast<const void*>(this)), true);
  handleAppStateChangeToBackground(false);
}

void QumoEngine::handleAppStateChangeToBackground(bool background) {
  // Queued, not waited for: the caller is usually the main thread, which
  // the engine queue may itself be waiting for.
  asyncRun([background](QumoEngine& engine) {
    if (engine.roomState() != kInRoom) return;
    if (auto capture = engine.capture()) capture->notifyAppStateInBackground(background);
  });
  const int32_t state = background ? 1 : 0;
  if (self_status_module_) self_status_module_->SetStatusValue(kStatusAppBackground, static_cast<int64_t>(state));
  ZoCEventRecorderProxy::addEventMsg(kLocalUserId, kEventAppBackground, static_cast<unsigned>(state),
                                     kNoSecondEventParam, "", 0);
  ZoCKeyPointReportModule::getInstance()->setReportValue(ZoCKeyPointReportModule::kReportInBackground,
                                                         static_cast<uint32_t>(state));
}

}  // namespace zomirel::api
