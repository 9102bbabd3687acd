// Local previews, watermark placement, the camera controls of the public API
// and snapshots of the module's own video.
#include <algorithm>

#include "api/common/ZoCCaptureAndEnc.h"
#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"

namespace zomirel::api {

namespace {

// The preview gets a surface of its own, with the container's size and scale at this moment: on
// the same native window for a window container, otherwise off-screen and of the same kind. Later
// size changes reach it only through the observer set up in AddRenderViewOnMain.
std::shared_ptr<platform::View> CaePreviewSurface(const platform::View& container) {
  return container.kind() == platform::View::Kind::kWindow
             ? platform::View::CreateWindow(container.native_window(), container.width(), container.height(),
                                            container.scale())
             : platform::View::CreateOffscreen(container.kind(), container.width(), container.height(),
                                               container.scale());
}

// A preview belongs to the container its surface sits in; no other record of the pairing is kept.
// A surface taken out of its container therefore matches nothing.
bool CaeSitsIn(const ZoCRenderView& view, const std::shared_ptr<platform::View>& container) {
  auto surface = view.platformView();
  return surface && surface->superview() == container;
}

}  // namespace

// ---- previews ----

void ZoCCaptureAndEnc::addRenderView(const std::shared_ptr<platform::View>& container) {
  auto main = platform::DispatchQueue::MainQueue();
  if (!main->IsCurrent()) {
    // The queued block holds the module weakly, so a pending add does not keep it alive, but it
    // holds the container strongly. Off the main queue the preview does not exist yet when this
    // call returns.
    std::weak_ptr<ZoCCaptureAndEnc> weak = weak_from_this();
    main->Async([weak, container] {
      if (auto self = weak.lock()) self->AddRenderViewOnMain(container);
    });
    return;
  }
  AddRenderViewOnMain(container);
}

// Runs on the main queue and holds `previewMutex_` from the search to the insertion, so two adds
// of one container cannot both miss the existing preview.
void ZoCCaptureAndEnc::AddRenderViewOnMain(const std::shared_ptr<platform::View>& container) {
  if (!container) return;
  std::lock_guard<std::mutex> lock(previewMutex_);
  for (const auto& view : renderViews_) {
    if (CaeSitsIn(*view, container)) {
      container->AddSubview(view->platformView(), platform::View::Place::kAbove);
      return;
    }
  }
  std::shared_ptr<platform::View> surface = CaePreviewSurface(*container);
  std::shared_ptr<ZoCRenderView> view = ZoCRenderView::initWithFrame(surface);
  if (!view) {
    ZOC_LOGE("addRenderView: no render view for container %p", static_cast<const void*>(container.get()));
    return;
  }
  view->setDelegate(std::static_pointer_cast<ZoIRenderViewDelegate>(shared_from_this()));
  view->setNotifyDelegate(std::static_pointer_cast<ZoINotifyDelegate>(shared_from_this()));
  {
    // `mutex_` is taken while `previewMutex_` is held. Code that holds `mutex_` must not go on to
    // take `previewMutex_`, or the two orders can deadlock.
    std::lock_guard<std::mutex> objects(mutex_);
    if (renderStats_) view->setRenderStats(renderStats_);
  }
  view->setRenderMode(renderMode_);
  // The surface is a view of its own on the container's window: it takes
  // the container's size whenever that changes (a layout that gives the tile
  // less room), or the preview would be laid out for the old size.
  previewSizeObservers_[view.get()] = platform::FollowContainerSize(container, surface);
  // Listed only after the delegates, statistics, mode and size observer are set, so whoever finds
  // the view in the list finds it ready.
  renderViews_.push_back(view);
  container->AddSubview(surface, platform::View::Place::kAbove);
}

void ZoCCaptureAndEnc::removeRenderView(const std::shared_ptr<platform::View>& container) {
  auto main = platform::DispatchQueue::MainQueue();
  // Sync would wait for itself if called on the main queue, so that case runs directly. Elsewhere
  // the call blocks until the removal is done, which is why the block can use `this` and a
  // reference to the container.
  if (!main->IsCurrent()) {
    // The caller may drop the container once this returns.
    main->Sync([this, &container] { RemoveRenderViewOnMain(container); });
    return;
  }
  RemoveRenderViewOnMain(container);
}

// Works in two steps: the view and its size observer are taken out of the lists under the lock,
// then detached without it. The local pointer keeps the view alive in between. A container without
// a preview changes nothing.
void ZoCCaptureAndEnc::RemoveRenderViewOnMain(const std::shared_ptr<platform::View>& container) {
  if (!container) return;
  std::shared_ptr<ZoCRenderView> removed;
  platform::NotificationCenter::Token sizeObserver = 0;
  {
    std::lock_guard<std::mutex> lock(previewMutex_);
    auto it = std::find_if(renderViews_.begin(), renderViews_.end(),
                           [&container](const std::shared_ptr<ZoCRenderView>& v) { return CaeSitsIn(*v, container); });
    if (it == renderViews_.end()) return;
    removed = std::move(*it);
    renderViews_.erase(it);
    // The map is keyed by the view's address, so its entry has to go together with the view. A
    // later view at the same address would otherwise meet a stale observer.
    const auto observer = previewSizeObservers_.find(removed.get());
    if (observer != previewSizeObservers_.end()) {
      sizeObserver = observer->second;
      previewSizeObservers_.erase(observer);
    }
  }
  // Out of the lock: the removal waits for a call of it in progress.
  if (sizeObserver != 0) platform::NotificationCenter::Default().RemoveObserver(sizeObserver);
  // A copy from previewViews() can outlive the removal, so the links back to this module are cut
  // here.
  removed->setDelegate(nullptr);
  removed->setNotifyDelegate(nullptr);
  if (auto surface = removed->platformView()) surface->RemoveFromSuperview();
}

// Returns a copy, so the caller can go through the views without holding the lock.
std::vector<std::shared_ptr<ZoCRenderView>> ZoCCaptureAndEnc::previewViews() const {
  std::lock_guard<std::mutex> lock(previewMutex_);
  return renderViews_;
}

void ZoCCaptureAndEnc::setLocalRenderView(std::shared_ptr<ZoCRenderView> view) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  renderView_ = std::move(view);
}

// Existing views take the mode now; `renderMode_` keeps it for views that AddRenderViewOnMain
// makes later.
void ZoCCaptureAndEnc::setRenderMode(int64_t mode) {
  {
    std::lock_guard<std::mutex> lock(previewMutex_);
    for (const auto& view : renderViews_) view->setRenderMode(mode);
    if (renderView_) renderView_->setRenderMode(mode);
  }
  renderMode_ = mode;
}

void ZoCCaptureAndEnc::SetLocalViewRenderable(bool renderable) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  if (renderView_) renderView_->setRenderable(renderable);
}

void ZoCCaptureAndEnc::ResetPreviewStats() {
  std::lock_guard<std::mutex> lock(previewMutex_);
  for (const auto& view : renderViews_) view->resetStats();
}

bool ZoCCaptureAndEnc::HasPreviewView() const {
  std::lock_guard<std::mutex> lock(previewMutex_);
  return !renderViews_.empty();
}

// Sets the rotation before each draw, so the view follows the frame and not a rotation left from
// earlier. Only container previews are drawn here, not `renderView_`.
void ZoCCaptureAndEnc::DrawRenderBranchInPreviews(platform::SampleBuffer* sample, int64_t rotation) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  for (const auto& view : renderViews_) {
    view->setRotation(rotation);
    view->renderFrame(sample);
  }
}

bool ZoCCaptureAndEnc::wantsWatermarkHook() const {
  // With custom processing the previews are drawn by DrawRenderBranchInPreviews, and drawing from
  // this hook as well would show each frame twice.
  if (enableCustomProcess_) return false;
  std::lock_guard<std::mutex> lock(previewMutex_);
  return renderView_ != nullptr || !renderViews_.empty();
}

void ZoCCaptureAndEnc::willAddWatermark(ZoSVFrame* frame) {
  // The null test has to come first because the index is read from the frame. Frames below the
  // first drawn index are skipped by their own number, not by how many were seen.
  if (frame == nullptr || lockOutput_ || frame->frameIndex < kFirstDrawnFrameIndex || enableCustomProcess_) return;
  std::lock_guard<std::mutex> lock(previewMutex_);
  if (renderView_) renderView_->renderVFrame(*frame);
  for (const auto& view : renderViews_) view->renderVFrame(*frame);
}

// ---- watermark ----

ZoRect ZoCCaptureAndEnc::WatermarkFrame(const platform::Image* image, double posX, double posY, ZoRect normalization,
                                        ZoSize videoSize) {
  // Also rules out a zero width, which is the divisor further down.
  if (image == nullptr || image->width <= 0 || image->height <= 0) return ZoRect{};
  if (normalization.IsZero()) {
    return ZoRect{posX, posY, static_cast<double>(image->width), static_cast<double>(image->height)};
  }
  // The width is a share of the video's width, and the height follows from the image's shape;
  // `normalization.height` is not used. A 200x100 image with {0.1, 0.1, 0.2, 0.9} on 1280x720
  // becomes 256 wide and 256 * 100 / 200 = 128 high, at (128, 72).
  const double width = normalization.width * videoSize.width;
  return ZoRect{normalization.x * videoSize.width, normalization.y * videoSize.height, width,
                width * image->height / image->width};
}

void ZoCCaptureAndEnc::setWatermark(std::shared_ptr<platform::Image> image) {
  RunOnCameraQueue([image = std::move(image)](ZoCCaptureAndEnc& self) {
    {
      std::lock_guard<std::mutex> lock(self.previewMutex_);
      self.watermark_ = image;
    }
    self.PlaceWatermark();
  });
}

// Stores the position only. It shows once PlaceWatermark runs again, as setWatermark makes it do;
// the same holds for setWatermarkNormalization.
void ZoCCaptureAndEnc::setWatermarkPos(double x, double y) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  watermarkPosX_ = x;
  watermarkPosY_ = y;
}

void ZoCCaptureAndEnc::setWatermarkNormalization(ZoRect rect) {
  std::lock_guard<std::mutex> lock(previewMutex_);
  watermarkNormalization_ = rect;
}

// Image and rectangle are read together under the lock, so they belong to the same settings. The
// pre-processor is called after the lock is released. A null image is passed on with an empty
// rectangle.
void ZoCCaptureAndEnc::PlaceWatermark() {
  auto preprocessor = videoPreproccessor();
  if (!preprocessor) return;
  std::shared_ptr<platform::Image> image;
  ZoRect frame;
  {
    std::lock_guard<std::mutex> lock(previewMutex_);
    image = watermark_;
    frame = WatermarkFrame(image.get(), watermarkPosX_, watermarkPosY_, watermarkNormalization_, videoSize());
  }
  preprocessor->setWaterMarkImage(image, image ? frame : ZoRect{});
}

// Accepts either orientation: 1280x720 passes through the landscape half, while 640x480 fails
// both.
bool ZoCCaptureAndEnc::isSharpnessAllowed(ZoSize size) {
  return (size.width >= 540 && size.height >= 960) || (size.width >= 960 && size.height >= 540);
}

// ---- camera controls ----

void ZoCCaptureAndEnc::setFrontCamera(bool front) {
  // Stored before the block is queued, and the block reads the field and not the argument. After
  // two quick calls both blocks therefore apply the latest choice.
  enableFrontCamera_ = front;
  RunOnCameraQueue([](ZoCCaptureAndEnc& self) {
    ZOC_LOGI("setFrontCamera: %d", self.enableFrontCamera_ ? 1 : 0);
    self.cameraCapturer_->setFront(self.enableFrontCamera_);
  });
}

void ZoCCaptureAndEnc::setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> device) {
  RunOnCameraQueue([device = std::move(device)](ZoCCaptureAndEnc& self) { self.cameraCapturer_->setSelectedCamera(device); });
}

std::shared_ptr<platform::capture::CameraDevice> ZoCCaptureAndEnc::currentCamera() const {
  return cameraCapturer_->inputCamera();
}

void ZoCCaptureAndEnc::setEnableFlash(bool enable, bool* result) {
  const bool done = cameraCapturer_->setFlashEnable(enable);
  if (result != nullptr) *result = done;
}

void ZoCCaptureAndEnc::setEnableFaceDetect(bool enable) {
  enableFaceDetect_ = enable;
  cameraCapturer_->setFaceDetect(enable);
}

void ZoCCaptureAndEnc::setEnableTouchFocus(bool enable) {
  enableTouchFocus_ = enable;
  std::lock_guard<std::mutex> lock(previewMutex_);
  if (renderView_) renderView_->setFocusable(enable);
}

void ZoCCaptureAndEnc::setFocusPosition(double x, double y) {
  // The cameras here report no face detection to turn off first.
  {
    std::lock_guard<std::mutex> lock(previewMutex_);
    if (renderView_) renderView_->focusAtPoint(x, y);
  }
  cameraCapturer_->setFocusPosition(ZoRect{x, y, 0, 0});
}

void ZoCCaptureAndEnc::setEnableZoom(bool enable) {
  // Only a real change resets the zoom to 1.0, whether turned on or off. Repeating the current
  // value keeps the zoom the user has set.
  if (enableZoom_.exchange(enable) == enable) return;
  cameraCapturer_->setZoomScale(1.0);
}

void ZoCCaptureAndEnc::setZoom(double scale) { cameraCapturer_->setZoomScale(scale); }

void ZoCCaptureAndEnc::setEnableGSensor(bool enable) {
  enableGSensor_ = enable;
  cameraCapturer_->setEnableGSensor(enable);
}

void ZoCCaptureAndEnc::setLocalMirrorMode(int64_t mode) { cameraCapturer_->setRenderMirrorMode(mode); }

void ZoCCaptureAndEnc::setCameraPreviewOrientation(int64_t orientation) {
  cameraCapturer_->setCameraPreviewOrientation(orientation);
}

bool ZoCCaptureAndEnc::isCameraZoomSupported() const { return cameraCapturer_->isCameraZoomSupported(); }
bool ZoCCaptureAndEnc::isCameraTorchSupported() const { return ZoCCameraCapturer::isCameraTorchSupported(); }
bool ZoCCaptureAndEnc::isCameraFocusPositionInPreviewSupported() const {
  return cameraCapturer_->isCameraFocusPositionInPreviewSupported();
}
bool ZoCCaptureAndEnc::isCameraAutoFocusFaceModeSupported() const {
  return cameraCapturer_->isCameraAutoFocusFaceModeSupported();
}

void ZoCCaptureAndEnc::onRenderViewFocusAtPoint(double x, double y) {
  cameraCapturer_->setFocusPosition(ZoRect{x, y, 0, 0});
}

void ZoCCaptureAndEnc::onRenderViewPinchScale(double scale) {
  if (!enableZoom_) return;
  // The gesture multiplies the current zoom, and only the upper end is limited here: at 2, a pinch
  // of 3 gives 6 and is cut to the maximum, while 1.5 gives 3.
  cameraCapturer_->setZoomScale(std::min(cameraCapturer_->zoomScale() * scale, kMaxZoomScale));
}

// ---- snapshots ----

void ZoCCaptureAndEnc::snapshotFrom(uint64_t source,
                                    std::function<void(std::shared_ptr<platform::PixelBuffer>)> completion) {
  if (!completion) return;
  if (source == kSnapshotFromView) {
    // The view is copied out under the lock and asked after it is released. The mutex is not
    // recursive, so a completion that ran under it and called previewViews() would deadlock.
    // Without a preview the completion gets null before this call returns.
    std::shared_ptr<ZoCRenderView> view;
    {
      std::lock_guard<std::mutex> lock(previewMutex_);
      if (!renderViews_.empty()) view = renderViews_.front();
    }
    if (view) {
      view->snapshotFromView(std::move(completion));
    } else {
      completion(nullptr);
    }
    return;
  }
  // Any other source value goes to the snapshot manager, which gets the camera processing queue
  // along with the completion.
  RunOnCameraQueue([completion = std::move(completion)](ZoCCaptureAndEnc& self) {
    self.snapshotManager_->addSnapshotCallback(completion, self.cameraCapturer_->cameraProcessingQueue());
  });
}

}  // namespace zomirel::api
