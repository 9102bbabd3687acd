// The camera side of the engine: the local preview (which starts the camera
// and publishes the camera streams), its view, fill mode, rotation and
// mirror, the encoder's mirror and output rotation.
//
// View work goes to the main queue by posting, never by waiting: a main
// thread that waits for the engine queue would otherwise deadlock with it.
#include <utility>

#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/device/ZoCDeviceManager.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/DispatchQueue.h"

namespace zomirel::api {

namespace {

constexpr int kEventCameraState = 4006;
constexpr uint32_t kCameraStarted = 2;
constexpr uint32_t kCameraStopped = 3;
constexpr int kKeyPointCameraCapture = 40046;
constexpr int64_t kMirrorOn = 1;
constexpr int64_t kMirrorOff = 2;

void ReportCameraState(uint32_t state) {
  ZoCEventRecorderProxy::addEventMsg(QumoEngine::kLocalUserId, kEventCameraState, state, 0xFFFFFFFF, "",
                                     QumoEngine::kStreamBig);
}

// Runs `work` with the engine on the main queue, if the engine still lives.
void OnMainQueue(QumoEngine& engine, std::function<void(QumoEngine&)> work) {
  platform::DispatchQueue::MainQueue()->Async([weak = engine.weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

}  // namespace

void QumoEngine::startLocalPreview(std::shared_ptr<platform::View> view) {
  asyncRun([view = std::move(view)](QumoEngine& engine) {
    if (engine.started_preview_) return;
    engine.started_preview_ = true;
    const auto capture = engine.capture_;
    if (engine.enable_custom_video_capture_) {
      engine.local_preview_view_ = view;
      OnMainQueue(engine, [view](QumoEngine& self) {
        if (self.capture_) self.capture_->addRenderView(view);
      });
      engine.apiLog("startLocalPreview failed when enable custom video capture");
      return;
    }
    if (engine.currentRole() == QumoRoleAudience) {
      engine.sendWarningToDelegate(kWarningAudience, kAudiencePreviewIgnored);
      engine.apiLog("startLocalPreview, ignore for role audience");
    }
    // The camera takes the big stream back from a screen shared in it.
    if (engine.startedScreenCapture() && engine.publishesScreenInBigStream()) engine.stopScreenCaptureInternal(true);
    engine.apiLog(StringFormat("startLocalPreview view:%p", static_cast<void*>(view.get())), true);
    ZoCKeyPointReportProxy::setLocalQuality(kKeyPointCameraCapture, 1, kStreamBig);
    auto previous = std::exchange(engine.local_preview_view_, view);
    OnMainQueue(engine, [previous, view](QumoEngine& self) {
      if (!self.capture_) return;
      if (previous) self.capture_->removeRenderView(previous);
      self.capture_->addRenderView(view);
    });
    if (engine.dash_board_) engine.dash_board_->addLocalWithParentView(view);
    if (capture) capture->startVideoCapture();
    engine.addUpStream(kStreamBig);
    if (engine.enable_small_video_) engine.addUpStream(kStreamSmall);
    ReportCameraState(kCameraStarted);
  });
}

void QumoEngine::stopLocalPreview() {
  apiLog("stopLocalPreview", true);
  ReportCameraState(kCameraStopped);
  asyncRun([](QumoEngine& engine) { engine.stopPreviewInternal(); });
}

void QumoEngine::stopPreviewInternal() {
  if (!started_preview_) return;
  started_preview_ = false;
  apiLog("stopPreview");
  if (!enable_custom_video_capture_ && capture_) capture_->stopVideoCapture();
  auto view = std::exchange(local_preview_view_, nullptr);
  OnMainQueue(*this, [view](QumoEngine& self) {
    if (self.capture_) self.capture_->removeRenderView(view);
  });
  if (dash_board_) dash_board_->delLocal();
  if (enable_custom_video_capture_) return;
  ZoCKeyPointReportProxy::setLocalQuality(kKeyPointCameraCapture, 0, kStreamBig);
  if (!enable_black_stream_) removeUpStream(kStreamBig);
  removeUpStream(kStreamSmall);
}

void QumoEngine::updateLocalView(std::shared_ptr<platform::View> view) {
  apiLog(StringFormat("updateLocalView view: %p", static_cast<void*>(view.get())), true);
  asyncRun([view = std::move(view)](QumoEngine& engine) {
    if (engine.dash_board_) engine.dash_board_->addLocalWithParentView(view);
    // The stored view changes here, on the engine queue, where it is read;
    // only the view work itself goes to the main queue.
    auto previous = std::exchange(engine.local_preview_view_, view);
    OnMainQueue(engine, [previous, view](QumoEngine& self) {
      if (!self.capture_) return;
      self.capture_->removeRenderView(previous);
      self.capture_->addRenderView(view);
    });
  });
}

void QumoEngine::setLocalRenderParams(const QumoRenderParams& params) {
  setLocalViewRotation(params.rotation);
  setLocalViewFillMode(params.fillMode);
  _setLocalViewMirror(static_cast<int64_t>(params.mirrorType));
}

void QumoEngine::setLocalViewFillMode(int64_t mode) {
  apiLog(StringFormat("setLocalViewFillMode mode:%u", static_cast<uint32_t>(mode)));
  asyncRun([mode](QumoEngine& engine) {
    engine.config_.renderMode = mode;
    if (engine.capture_) engine.capture_->setRenderMode(mode);
  });
}

void QumoEngine::setLocalViewRotation(int64_t rotation) {
  apiLog(StringFormat("setLocalViewRotation rotation:%u", static_cast<uint32_t>(rotation)));
  asyncRun([rotation](QumoEngine& engine) {
    engine.config_.renderRotation = rotation;
    if (engine.capture_) engine.capture_->setRotation(rotation);
  });
}

void QumoEngine::setLocalViewMirror(bool mirror) { _setLocalViewMirror(mirror ? kMirrorOn : kMirrorOff); }

void QumoEngine::_setLocalViewMirror(int64_t mirrorType) {
  apiLog(StringFormat("setLocalVideoMirror mirror:%u", static_cast<uint32_t>(mirrorType)));
  asyncRun([mirrorType](QumoEngine& engine) {
    if (engine.capture_) engine.capture_->setLocalMirrorMode(mirrorType);
  });
}

void QumoEngine::setVideoEncoderMirror(bool mirror) {
  apiLog(StringFormat("setVideoEncoderMirror mirror:%u", mirror ? 1u : 0u));
  asyncRun([mirror](QumoEngine& engine) {
    if (engine.capture_) engine.capture_->setEnableMirror(mirror);
  });
}

void QumoEngine::setVideoEncoderRotation(int64_t rotation) {
  apiLog(StringFormat("setVideoOutputRotation rotation:%u", static_cast<uint32_t>(rotation)));
  asyncRun([rotation](QumoEngine& engine) {
    engine.config_.outputRotation = rotation;
    // With a gravity sensor in charge the camera's output follows it.
    if (engine.config_.gsensorMode != 0 && !engine.enable_custom_video_capture_) return;
    if (engine.capture_) engine.capture_->setOutputRotation(rotation);
  });
}

int32_t QumoEngine::setCurrentCameraDevice(const std::string& deviceId) {
  // Camera choice belongs to the device manager; whatever it answers, the
  // engine reports success.
  deviceManager()->setCurrentCameraDevice(deviceId);
  return 0;
}

}  // namespace zomirel::api
