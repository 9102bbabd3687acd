/*
 * Takes video frames, as sample buffers or GL textures, and draws them into a platform view
 * through a GL context that is made lazily on the GL queue. The public render calls hop to that
 * queue and wait; there DrawSampleBuffer or DrawTexture makes sure a context exists, hands the
 * picture to its drawing helper and ends in renderToOutput, which places, draws, answers a
 * snapshot, presents and counts. GL objects and pacing flags are touched on that queue without a
 * lock, while state set from other threads sits behind mutex_ and is copied out before use. mutex_
 * is not recursive, so callbacks, events and the accessors that lock it must run after it has been
 * released.
 */
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "basic/datareport/ZoCMonitorAPI.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/GLDisplay.h"
#include "platform/gl/GL.h"
#include "renderer/ZoMirelRenderer/OpenGLQueue.h"
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"

namespace zomirel {

namespace {
constexpr int32_t kQualityFirstFrameDrawn = 40022;
constexpr uint32_t kKeyPointRenderFirstFrame = 32004;
constexpr int32_t kBigStream = 2;

// An id that is empty or still holds the unset text belongs to nobody, so statisticFrame makes no
// monitor log or key-point entry for it.
bool IsMemberId(const std::string& id) { return !id.empty() && id != kZoUnsetTinyIdText; }

// Texture coordinates by rotation mode: bottom-left, bottom-right, top-left,
// top-right; a frame's first row is the top of the picture.
constexpr float kTextureCoordinates[8][8] = {
    {0, 1, 1, 1, 0, 0, 1, 0},  // 0
    {0, 0, 0, 1, 1, 0, 1, 1},  // 1
    {1, 1, 1, 0, 0, 1, 0, 0},  // 2
    {0, 0, 1, 0, 0, 1, 1, 1},  // 3
    {1, 1, 0, 1, 1, 0, 0, 0},  // 4
    {1, 0, 1, 1, 0, 0, 0, 1},  // 5
    {0, 1, 0, 0, 1, 1, 1, 0},  // 6
    {1, 0, 0, 0, 1, 1, 0, 1},  // 7
};

// These modes exchange the picture's width and height on screen: a 1280x720 frame in mode 2 is
// laid out as 720x1280. The list must agree with kTextureCoordinates, where just these rows have u
// changing along the view's vertical edges.
bool TurnsQuarter(int64_t mode) { return mode == 1 || mode == 2 || mode == 5 || mode == 6; }

// Maps a pixel buffer's format to the code the drawing helper takes. Zero means the format cannot
// be drawn, and DrawSampleBuffer then drops the frame.
int DrawingFormat(uint32_t pixel_format) {
  switch (pixel_format) {
    case platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange:
    case platform::kPixelFormat_420YpCbCr8BiPlanarFullRange:
      return kZoRenderFormatNV12;
    case platform::kPixelFormat_420YpCbCr8Planar:
    case platform::kPixelFormat_420YpCbCr8PlanarFullRange:
      return kZoRenderFormatI420;
    case platform::kPixelFormat_32BGRA:
    case platform::kPixelFormat_32ARGB:
      return kZoRenderFormatBGRA;
    default:
      return 0;
  }
}

// Holds a pixel buffer's planes readable for the upload, whatever happens.
class PlaneLock {
 public:
  explicit PlaneLock(platform::PixelBuffer* buffer) : buffer_(buffer) {
    locked_ = buffer_->Lock(platform::kPixelBufferLock_ReadOnly) == platform::kMediaSuccess;
  }
  // Unlocks with the same read-only flag used for locking, and not at all if the lock failed, so
  // lock and unlock calls stay paired on every early return.
  ~PlaneLock() {
    if (locked_) buffer_->Unlock(platform::kPixelBufferLock_ReadOnly);
  }
  bool locked() const { return locked_; }

 private:
  platform::PixelBuffer* buffer_;
  bool locked_ = false;
};
}  // namespace

std::shared_ptr<ZoCRenderView> ZoCRenderView::initWithFrame(const std::shared_ptr<platform::View>& view) {
  return initWithFrame(view, nullptr);
}

std::shared_ptr<ZoCRenderView> ZoCRenderView::initWithFrame(const std::shared_ptr<platform::View>& view,
                                                            const std::shared_ptr<platform::gl::GLContext>&) {
  if (!view) return nullptr;
  // Set up here, not on the GL queue: the caller is usually the main thread,
  // which must not wait behind GL work (or a driver still starting).
  std::shared_ptr<ZoCRenderView> made(new ZoCRenderView(view));
  // Runs after the shared_ptr has taken ownership, because setup() calls weak_from_this(), which
  // would yield an empty pointer inside the constructor.
  made->setup();
  return made;
}

std::shared_ptr<ZoCRenderView> ZoCRenderView::initRemoteViewWithFrame(const std::shared_ptr<platform::View>& view) {
  std::shared_ptr<ZoCRenderView> made = initWithFrame(view, nullptr);
  if (!made) return nullptr;
  // Made on the GL queue without waiting for it. While the display is still
  // opening the first frame after the open makes it instead.
  // The step does not own the view, so that the view still goes away on its
  // owner's thread. One whose destruction has begun is left alone; any
  // other outlives the step, since its destructor waits for this queue.
  std::weak_ptr<ZoCRenderView> weak = made;
  ZoCRenderView* self = made.get();
  run_async_on_opengl_queue([weak, self] {
    if (weak.expired() || self->openGLContext() || self->pixel_format_failed_ || !self->displayReady()) return;
    // A failure is remembered here just as in setupContext, so later frames do not try to make the
    // context again.
    if (!self->createContextWithSharedContext(nullptr)) self->pixel_format_failed_ = true;
  });
  return made;
}

// Needs a non-null view, which initWithFrame checks first. The size is read now so that viewSize()
// has a value before the first layout().
ZoCRenderView::ZoCRenderView(std::shared_ptr<platform::View> view)
    : view_(std::move(view)), module_(std::make_unique<ZoCModule>()) {
  view_size_ = ZoSize{static_cast<double>(view_->width()), static_cast<double>(view_->height())};
  key_points_ = ZoCKeyPointReportModule::getInstance();
}

// Sets the drawing defaults and watches for frame changes of the platform view. The observer holds
// a weak pointer, so it neither keeps the view alive nor calls into one that is gone.
void ZoCRenderView::setup() {
  need_render_ = true;
  stream_type_ = 0;
  render_mode_ = kRenderModeFit;
  render_logger_ = MakeBackoffThrottleBlock({1, 5, 10, 30});
  std::weak_ptr<ZoCRenderView> weak = weak_from_this();
  const platform::View* watched = view_.get();
  frame_observer_ = platform::NotificationCenter::Default().AddObserver(
      platform::kViewGlobalFrameDidChangeNotification, [weak, watched](const platform::Notification& notification) {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing.
        // Notifications are posted for other views too, so the sender is compared by address and
        // foreign ones are ignored.
        const auto* sender = std::any_cast<const platform::View*>(&notification.object);
        if (sender == nullptr || *sender != watched) return;
        if (std::shared_ptr<ZoCRenderView> self = weak.lock()) self->layout();
      });
}

// The order matters: the sources of new work, observer and ticker, are cut off first, then GL
// objects go on the GL queue. The module is kept until that step has finished, since work on the
// queue reads the id through it. Steps still queued that hold a weak pointer find it expired and
// do nothing.
ZoCRenderView::~ZoCRenderView() {
  platform::NotificationCenter::Default().RemoveObserver(frame_observer_);
  if (ticker_) ticker_->Unsubscribe(display_link_.exchange(0));
  run_sync_on_opengl_queue([this] { releaseContext(); });
  module_.reset();
  // No frame will answer it any more.
  if (snapshot_block_) {
    platform::DispatchQueue::MainQueue()->Async([block = std::move(snapshot_block_)] { block(nullptr); });
  }
}

// Must run on the GL queue. The drawing helpers are destroyed before the context they were made
// from is let go. The context is swapped out under the lock but released after it, so its
// destruction does not hold up threads that read openGLContext(). Afterwards the next frame of
// either kind builds everything again.
void ZoCRenderView::releaseContext() {
  if (own_context_) own_context_->destroy();
  if (preprocess_context_) preprocess_context_->destroy();
  own_context_.reset();
  preprocess_context_.reset();
  std::shared_ptr<platform::gl::GLContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context.swap(gl_context_);
  }
  ref_context_.reset();
  // Released on the thread it is current on, so EGL frees it now.
  if (context) platform::gl::GLContext::ClearCurrent();
}

bool ZoCRenderView::createContextWithSharedContext(const std::shared_ptr<platform::gl::GLContext>& share) {
  pixel_format_ = platform::gl::GLPixelFormat::Create(
      {platform::gl::kGLPixelFormatDoubleBuffer, platform::gl::kGLPixelFormatAccelerated, 0}, view_->kind());
  if (!pixel_format_) {
    ZOC_LOGE("no opengl pixel format");
    return false;
  }
  // Without a context of its own to share with, the view still shares with
  // the image-processing context, whose textures it is handed.
  const std::shared_ptr<platform::gl::GLContext> shared = share ? share : platform::gl::GLContext::ProcessShareContext();
  std::shared_ptr<platform::gl::GLContext> context = platform::gl::GLContext::Create(pixel_format_, shared);
  if (!context) {
    ZOC_LOGE("no opengl context for the view");
    return false;
  }
  // DrawTexture compares this with the caller's context to tell whether the view can see the
  // caller's textures. It is weak, so the view does not prolong the life of a context it merely
  // shares with.
  ref_context_ = shared;
  // Attached at once: EGL surfaces are not bound to the main thread, and the
  // first frame needs the surface.
  if (!context->SetView(view_)) ZOC_LOGE("view surface could not be attached");
  std::lock_guard<std::mutex> lock(mutex_);
  gl_context_ = std::move(context);
  return true;
}

bool ZoCRenderView::displayReady() {
  using platform::gl::GLDisplay;
  // Answers true both when the display is open and when it has failed, so true means \"do not wait
  // any longer\", not \"GL works\". The wait is logged once per view rather than for each skipped
  // frame.
  if (GLDisplay::GetIfOpen() != nullptr) return true;
  // A display that failed to open lets the context fail, once, for good.
  if (GLDisplay::state() == GLDisplay::State::kFailed) return true;
  if (!display_wait_logged_) {
    display_wait_logged_ = true;
    ZOC_LOGI("[VideoRender] userID: %s, the GL display is still opening; frames are skipped until it is open",
             getID().c_str());
  }
  return false;
}

// Makes the context if there is none, then makes it current and sets its state. `share` matters
// only when a context is created here; an existing one keeps the sharing it was made with, which
// is why DrawTexture releases it first when the source changes.
bool ZoCRenderView::setupContext(const std::shared_ptr<platform::gl::GLContext>& share) {
  std::shared_ptr<platform::gl::GLContext> context = openGLContext();
  if (!context) {
    if (pixel_format_failed_ || !displayReady()) return false;
    if (!createContextWithSharedContext(share)) {
      // Remembered: every later frame would only fail the same way.
      pixel_format_failed_ = true;
      return false;
    }
    context = openGLContext();
  }
  // Unlike a failed creation, this failure is not remembered, so the next frame tries again.
  if (!context->MakeCurrent()) return false;
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_TEXTURE_2D);
  // Drawing is paced by the display link (needRender), not by the swap.
  context->SetSwapInterval(0);
  // Called on every pass through here, but a non-zero token makes it return at once, so the view
  // subscribes to the ticker a single time even when its context is remade.
  setupDisplayLink();
  return true;
}

void ZoCRenderView::setupDisplayLink() {
  if (display_link_ != 0) return;
  ticker_ = platform::gl::DisplayLinkTicker::Default();
  std::weak_ptr<ZoCRenderView> weak = weak_from_this();
  display_link_ = ticker_->Subscribe([weak] {
    if (std::shared_ptr<ZoCRenderView> self = weak.lock()) self->drawFrameAtTime();
  });
}

// Runs for each display refresh and draws nothing itself: it raises need_render_, and the next
// sample buffer to arrive is drawn. Several frames between two refreshes therefore cost one draw;
// the others are dropped in DrawSampleBuffer.
void ZoCRenderView::drawFrameAtTime() {
  // Posted, not waited for: a view that goes away on the GL queue stops the
  // ticker and joins its thread, which must never be waiting on that queue.
  // The queue is serial, so the flag is still set before any frame that
  // arrives after the refresh.
  std::weak_ptr<ZoCRenderView> weak = weak_from_this();
  run_async_on_opengl_queue([weak] {
    if (std::shared_ptr<ZoCRenderView> self = weak.lock()) self->need_render_ = true;
  });
}

void ZoCRenderView::renderFrame(platform::SampleBuffer* sample_buffer) {
  renderFrame(sample_buffer, RotationModeFor(rotation_, mirror_));
}

void ZoCRenderView::renderFrame(platform::SampleBuffer* sample_buffer, int64_t rotation_mode) {
  if (sample_buffer == nullptr) return;
  // Capturing by reference is sound because the call returns after the step has run, so the
  // arguments outlive it.
  run_sync_on_opengl_queue([&] { DrawSampleBuffer(sample_buffer, rotation_mode); });
}

// The frame brings its own rotation and mirror, which are used in place of the view's settings.
void ZoCRenderView::renderVFrame(const ZoSVFrame& frame) {
  renderTexture(static_cast<uint32_t>(frame.texture), static_cast<int>(frame.textureSize.width),
                static_cast<int>(frame.textureSize.height), RotationModeFor(frame.renderRotation, frame.renderMirror));
}

void ZoCRenderView::renderTexture(uint32_t texture, int width, int height) {
  renderTexture(texture, width, height, RotationModeFor(rotation_, mirror_));
}

void ZoCRenderView::renderTexture(uint32_t texture, int width, int height, int64_t rotation_mode) {
  // The texture's context is the one current here, on the caller's thread;
  // on the GL queue another one would be. Its pending commands are flushed
  // so that the sharing view context sees the texture's contents.
  std::shared_ptr<platform::gl::GLContext> caller_context = platform::gl::GLContext::Current();
  if (caller_context) glFlush();
  run_sync_on_opengl_queue([&] { DrawTexture(texture, width, height, rotation_mode, caller_context); });
}

// Draws one pixel buffer on the GL queue, or drops it. The checks run from cheap to costly:
// context, statistics limit, display pacing, then locking the pixels.
void ZoCRenderView::DrawSampleBuffer(platform::SampleBuffer* sample_buffer, int64_t rotation_mode) {
  const std::shared_ptr<platform::PixelBuffer>& pixels = sample_buffer->GetImageBuffer();
  if (!pixels) return;
  const ZoSize image_size{static_cast<double>(pixels->width()), static_cast<double>(pixels->height())};
  const ZoSize view_size = viewSize();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before any check that may drop the frame, because sendNotifyEvent reports this size
    // with the first-frame and resolution events.
    buf_size_ = image_size;
  }
  if (render_logger_) {
    const double pts_ms = sample_buffer->GetPresentationTimeStamp().Seconds() * 1000.0;
    render_logger_([&](int64_t count) {
      ZOC_LOGI("[VideoRender] userID: %s, pts: %lld, view frame: %.0fx%.0f, ticks: %lld", getID().c_str(),
               static_cast<long long>(std::llround(pts_ms)), view_size.width, view_size.height,
               static_cast<long long>(count));
    });
  }
  // The helper exists once the first sample buffer has got a context, so later frames skip
  // setupContext. While the GL display is still opening this returns here, and the next frame
  // tries again.
  if (!own_context_) {
    if (!setupContext(nullptr)) return;
    own_context_ = ZoRenderViewGLContext::initWithContext(openGLContext());
  }
  std::shared_ptr<ZoCRenderStats> stats = renderStats();
  if (stats && stats->isTooFrequentToRender()) {
    // A frame refused by the statistics limit still counts as rendered, whereas one refused by
    // need_render_ below is not counted.
    statisticFrame(false);
    return;
  }
  if (!need_render_) return;
  // Cleared before the pixels are locked, so a frame that then fails to lock or has an unknown
  // format uses up this refresh, and the next one waits for the ticker.
  need_render_ = false;

  PlaneLock plane_lock(pixels.get());
  if (!plane_lock.locked()) return;
  const int format = DrawingFormat(pixels->format());
  if (format == 0) return;
  int line_sizes[3] = {0, 0, 0};
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  if (pixels->IsPlanar()) {
    // The arrays have three entries, so planes beyond the third are ignored. NV12 fills two and
    // leaves the third pointer null with line size 0.
    for (size_t plane = 0; plane < pixels->PlaneCount() && plane < 3; ++plane) {
      line_sizes[plane] = static_cast<int>(pixels->BytesPerRowOfPlane(plane));
      planes[plane] = pixels->BaseAddressOfPlane(plane);
    }
  } else {
    // Packed pixels take 4 bytes each, so this line size is in pixels while the planar ones are in
    // bytes: a row of 5120 bytes gives 1280.
    line_sizes[0] = static_cast<int>(pixels->BytesPerRowOfPlane(0) / 4);
    planes[0] = pixels->BaseAddressOfPlane(0);
  }
  if (image_size.width != current_render_size_.width || image_size.height != current_render_size_.height) {
    current_render_size_ = image_size;
    sendNotifyEvent(kZoRenderEventResolutionChanged);
  }
  std::shared_ptr<platform::gl::GLContext> context = openGLContext();
  // Needed for each frame: views share the GL queue, so another view's context may have been made
  // current since the last draw.
  if (!context || !context->MakeCurrent()) return;
  own_context_->setupTextureWithY(planes[0], planes[1], planes[2], format, line_sizes, image_size.width,
                                  image_size.height);
  renderToOutput(own_context_.get(), format, image_size, rotation_mode);
}

// Draws a texture on the GL queue. Neither the refresh flag nor the statistics limit is consulted
// here, so textures are not thinned out as sample buffers are.
void ZoCRenderView::DrawTexture(uint32_t texture, int width, int height, int64_t rotation_mode,
                                const std::shared_ptr<platform::gl::GLContext>& caller_context) {
  const ZoSize view_size = viewSize();
  if (render_logger_) {
    render_logger_([&](int64_t count) {
      ZOC_LOGI("[VideoRender] userID: %s, texture size: %d, %d, view frame: %.0fx%.0f, ticks: %lld", getID().c_str(),
               width, height, view_size.width, view_size.height, static_cast<long long>(count));
    });
  }
  const ZoSize image_size{static_cast<double>(width), static_cast<double>(height)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buf_size_ = image_size;
  }
  const std::shared_ptr<platform::gl::GLContext> shared = ref_context_.lock();
  // True when the view's context and texture helper exist and share with the caller's context, so
  // both can be reused. If that context has since been destroyed, the weak pointer gives null and
  // cannot match a live caller.
  const bool same_source = openGLContext() && preprocess_context_ && caller_context == shared;
  if (caller_context && caller_context != shared && openGLContext()) {
    // The view's context was made before the texture's, or with another
    // one: it does not see this texture's name, and would draw whatever of
    // its own has that name. It is made again, sharing with the caller's.
    releaseContext();
  }
  if (!same_source) {
    // After a release this makes a new context sharing with the caller's. If sample buffers had
    // already made one with the right sharing, that context is kept and just the texture helper is
    // made anew.
    if (!setupContext(caller_context)) return;
    if (preprocess_context_) preprocess_context_->destroy();
    preprocess_context_ = ZoRenderViewGLContext::initWithContext(openGLContext());
  }
  std::shared_ptr<platform::gl::GLContext> context = openGLContext();
  if (!context || !context->MakeCurrent()) return;
  preprocess_context_->setupRGBATexture(texture);
  renderToOutput(preprocess_context_.get(), kZoRenderFormatBGRA, image_size, rotation_mode);
}

// The common end of both drawing paths; expects the view's context to be current and the helper's
// textures to be set.
void ZoCRenderView::renderToOutput(ZoRenderViewGLContext* context, int format, ZoSize image_size,
                                   int64_t rotation_mode) {
  const ZoSize view_size = viewSize();
  // A picture or view without area is counted but not drawn, which also keeps zeros out of the
  // divisions in resetPositions. A waiting snapshot stays waiting for a later frame.
  if (view_size.width == 0 || view_size.height == 0 || image_size.width == 0 || image_size.height == 0) {
    statisticFrame(true);
    return;
  }
  // Read once, since another thread may change the mode: placement and snapshot area must use the
  // same value.
  const int64_t render_mode = render_mode_;
  const ZoRect fitted = resetPositions(positions_, image_size, view_size, render_mode, rotation_mode);
  const float* coords = textureCoordinatesByRotation(rotation_mode);
  // Without a usable surface the default framebuffer is not complete. The frame is then neither
  // drawn nor counted, and a pending snapshot is kept.
  if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return;
  context->renderWithViewportSize(view_size.width, view_size.height, format, positions_, coords);
  // Read before the buffer is presented: a swapped back buffer is undefined.
  AnswerSnapshot(fitted, render_mode);
  if (std::shared_ptr<platform::gl::GLContext> gl = openGLContext()) gl->FlushBuffer();
  statisticFrame(true);
}

void ZoCRenderView::AnswerSnapshot(const ZoRect& fitted, int64_t render_mode) {
  SnapshotBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the block out under the lock makes sure it is answered once, even if a new request
    // arrives meanwhile; that one goes to the next frame.
    block.swap(snapshot_block_);
  }
  if (!block) return;
  const ZoSize view_size = viewSize();
  ZoRect area;
  if (render_mode == kRenderModeFill) {
    area = ZoRect{0, 0, view_size.width, view_size.height};
  } else if (render_mode == kRenderModeFit) {
    // GL counts y from the bottom edge, but the fitted rectangle is centred, so its offset is the
    // same from either side and needs no flip. The bars around the picture are left out of the
    // image.
    area = fitted;
  }
  std::shared_ptr<platform::PixelBuffer> image;
  const int x = static_cast<int>(area.x);
  const int y = static_cast<int>(area.y);
  const int width = static_cast<int>(area.width);
  const int height = static_cast<int>(area.height);
  if (width > 0 && height > 0) {
    std::vector<uint8_t> rows(static_cast<size_t>(width) * 4 * static_cast<size_t>(height));
    // Pixels of 4 bytes always meet an alignment of 4, and row length 0 means the requested width,
    // so GL writes rows without gaps, as the size of `rows` assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(x, y, width, height, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_32BGRA);
    if (image && image->Lock(0) == platform::kMediaSuccess) {
      // GL reads bottom row first; the image starts at the top.
      for (int row = 0; row < height; ++row) {
        // Copied row by row because the image's stride may exceed width * 4. With height 405,
        // image row 0 comes from GL row 404 and image row 404 from GL row 0.
        std::memcpy(image->BaseAddressOfPlane(0) + static_cast<size_t>(row) * image->BytesPerRowOfPlane(0),
                    rows.data() + static_cast<size_t>(height - 1 - row) * width * 4, static_cast<size_t>(width) * 4);
      }
      image->Unlock(0);
    } else {
      image.reset();
    }
  }
  // If the area was empty or the buffer could not be made or locked, the image is null here, so
  // the request still gets its answer.
  platform::DispatchQueue::MainQueue()->Async([block = std::move(block), image] { block(image); });
}

// Counts a frame and, when the count was 0, reports the first one. The event and the module's
// status value are sent for every view; the monitor log and key points need a member id.
void ZoCRenderView::statisticFrame(bool) {
  const int32_t stream_type = stream_type_;
  if (render_frame_count_ == 0) {
    sendNotifyEvent(kZoRenderEventFirstFrame);
    module_->setStatusValue(zof_gettickcount(), ZoCRenderStats::kStatusFirstFrameTick,
                            static_cast<uint16_t>(stream_type));
    const std::string id = getID();
    if (IsMemberId(id)) {
      char line[256];
      std::snprintf(line, sizeof(line), "Remote-VideoRender: Render first frame [tinyID:%s] [streamType:%d]", id.c_str(),
                    stream_type);
      ZoCMonitorAPI::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub", 0);
      ZoCKeyPointReportModule* key_points;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        key_points = key_points_;
      }
      // The pointer is copied under the lock and used outside it. The view does not own the
      // module, so whoever passes one to SetKeyPointModule must keep it alive while frames are
      // counted.
      if (key_points != nullptr) {
        key_points->setRemoteQuality(id, kQualityFirstFrameDrawn, 0, static_cast<uint32_t>(stream_type));
        if (stream_type == kBigStream) key_points->tagKeyPointVideo(id, kKeyPointRenderFirstFrame);
      }
    }
  }
  ++render_frame_count_;
  if (std::shared_ptr<ZoCRenderStats> stats = renderStats()) {
    // The callback is handed to the statistics object, which can be shared and may outlive the
    // view, so it must not own the view or hold a bare pointer to it.
    std::weak_ptr<ZoCRenderView> weak = weak_from_this();
    stats->notifyRender([weak] {
      if (std::shared_ptr<ZoCRenderView> self = weak.lock()) self->sendNotifyEvent(kZoRenderEventStuck);
    });
  }
}

void ZoCRenderView::resetStats() { render_frame_count_ = 0; }

// Builds the parameters for a code and calls the delegate on the current thread, which for drawing
// events is that of the GL queue. The delegate is fetched as a strong reference and called with
// mutex_ free, so it may use the view's setters.
void ZoCRenderView::sendNotifyEvent(int32_t code) {
  std::shared_ptr<ZoINotifyDelegate> delegate = notifyDelegate();
  if (!delegate) return;
  ZoEventParams params;
  const ZoSize size = bufSize();
  switch (code) {
    case kZoRenderEventFirstFrame: {
      params["EVT_MSG"] = std::string("Render the first video packet(IDR)");
      params["EVT_WIDTH"] = static_cast<int64_t>(size.width);
      params["EVT_HEIGHT"] = static_cast<int64_t>(size.height);
      params["EVT_STREAM_TYPE"] = static_cast<int64_t>(stream_type_);
      const std::string id = getID();
      if (!id.empty()) params["EVT_UID"] = id;
      break;
    }
    case kZoRenderEventResolutionChanged:
      params["EVT_MSG"] = std::string("Resolution changed");
      params["EVT_PARAM1"] = static_cast<int64_t>(size.width);
      params["EVT_PARAM2"] = static_cast<int64_t>(size.height);
      break;
    case kZoRenderEventStuck: {
      std::shared_ptr<ZoCRenderStats> stats = renderStats();
      // Statistics may have been removed since the stall was noticed; the duration is then
      // reported as 0. It is sent as text, unlike the integer sizes of the other events.
      const unsigned long long block_ms = stats ? stats->lastBlockTime() : 0;
      char text[96];
      std::snprintf(text, sizeof(text), "The current video playback stuck for %llums", block_ms);
      params["EVT_MSG"] = std::string(text);
      std::snprintf(text, sizeof(text), "%llu", block_ms);
      params["EVT_BLOCK_DURATION"] = std::string(text);
      break;
    }
    default: {
      char text[64];
      std::snprintf(text, sizeof(text), "UNKNOWN event %ld", static_cast<long>(code));
      params["EVT_MSG"] = std::string(text);
      break;
    }
  }
  const uint64_t now = zof_getutctick();
  params["EVT_TIME"] = now;
  params["EVT_UTC_TIME"] = now;
  delegate->onNotifyEvent(code, params);
}

// Stores the new size first, so frames drawn after the GL step use it, and waits until the context
// has followed. The layout callback runs last and outside the lock, so it sees the finished layout
// and may call back into the view.
void ZoCRenderView::layout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view_size_ = ZoSize{static_cast<double>(view_->width()), static_cast<double>(view_->height())};
  }
  run_sync_on_opengl_queue([this] {
    if (std::shared_ptr<platform::gl::GLContext> context = openGLContext()) context->Update();
  });
  if (LayoutBlock block = layoutSubviewCallBack()) block();
}

// The mirror applies to the picture before the turn. Rotation 1 gives mode 2, which puts the
// picture's bottom-left corner at the view's top-left; with mirror it gives 6, which puts the
// bottom-right corner there. Rotations outside 0 to 3 give mode 0, and the mirror is then ignored.
int64_t ZoCRenderView::RotationModeFor(int64_t rotation, bool mirror) {
  switch (rotation) {
    case 0:
      return mirror ? 4 : 0;
    case 1:
      return mirror ? 6 : 2;
    case 2:
      return mirror ? 3 : 7;
    case 3:
      return mirror ? 5 : 1;
    default:
      return 0;
  }
}

// Modes outside 1 to 7 fall back to row 0, which keeps the index inside the table. The pointer
// refers to static data, so callers need not copy or free it.
const float* ZoCRenderView::textureCoordinatesByRotation(int64_t rotation_mode) {
  if (rotation_mode < 1 || rotation_mode > 7) rotation_mode = 0;
  return kTextureCoordinates[rotation_mode];
}

ZoRect ZoCRenderView::resetPositions(float positions[8], ZoSize image_size, ZoSize view_size, int64_t render_mode,
                                     int64_t rotation_mode) {
  const double aspect_w = TurnsQuarter(rotation_mode) ? image_size.height : image_size.width;
  const double aspect_h = TurnsQuarter(rotation_mode) ? image_size.width : image_size.height;
  ZoRect fitted;
  if (aspect_w > 0 && aspect_h > 0) {
    // The smaller ratio makes the whole picture fit. For 1280x720 in a 720x1280 view it is
    // min(0.5625, 1.78) = 0.5625, giving 720x405 at x 0, y 437.5.
    const double scale = std::min(view_size.width / aspect_w, view_size.height / aspect_h);
    fitted.width = aspect_w * scale;
    fitted.height = aspect_h * scale;
    fitted.x = (view_size.width - fitted.width) / 2;
    fitted.y = (view_size.height - fitted.height) / 2;
  }
  double x = 1;
  double y = 1;
  if (fitted.width > 0 && fitted.height > 0) {
    if (render_mode == kRenderModeFill) {
      // One fitted side equals the view's, so its ratio is 1 and the other ratio is the
      // enlargement needed. In the example above x = 1280 / 405 = 3.16 and y = 720 / 720 = 1: the
      // height is filled and the sides are cut off by clipping beyond 1.
      x = view_size.height / fitted.height;
      y = view_size.width / fitted.width;
    } else if (render_mode == kRenderModeFit) {
      // Fit shrinks the quad to the fitted share of the view: in the same example x = 1 and y =
      // 405 / 1280 = 0.32. Modes other than fill and fit leave both at 1, which stretches the
      // picture over the view.
      x = fitted.width / view_size.width;
      y = fitted.height / view_size.height;
    }
  }
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  // Corners in the order bottom-left, bottom-right, top-left, top-right, matching the rows of
  // kTextureCoordinates; changing one order without the other would turn or flip the picture.
  const float values[8] = {-fx, -fy, fx, -fy, -fx, fy, fx, fy};
  std::memcpy(positions, values, sizeof(values));
  return fitted;
}

std::shared_ptr<ZoIRenderViewDelegate> ZoCRenderView::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void ZoCRenderView::setDelegate(const std::shared_ptr<ZoIRenderViewDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<ZoINotifyDelegate> ZoCRenderView::notifyDelegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notify_delegate_.lock();
}

void ZoCRenderView::setNotifyDelegate(const std::shared_ptr<ZoINotifyDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_delegate_ = delegate;
}

ZoCRenderView::LayoutBlock ZoCRenderView::layoutSubviewCallBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  return layout_block_;
}

void ZoCRenderView::setLayoutSubviewCallBack(LayoutBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  layout_block_ = std::move(block);
}

std::shared_ptr<ZoCRenderStats> ZoCRenderView::renderStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return render_stats_;
}

void ZoCRenderView::setRenderStats(const std::shared_ptr<ZoCRenderStats>& stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  render_stats_ = stats;
}

ZoSize ZoCRenderView::bufSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buf_size_;
}

ZoSize ZoCRenderView::viewSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_size_;
}

std::shared_ptr<platform::gl::GLContext> ZoCRenderView::openGLContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gl_context_;
}

ZoCRenderView::SnapshotBlock ZoCRenderView::snapshotCompletionBlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_block_;
}

void ZoCRenderView::setSnapshotCompletionBlock(SnapshotBlock block) {
  SnapshotBlock replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Exchanged under the lock, so a block goes either to this caller or to AnswerSnapshot, never
    // to both.
    replaced = std::exchange(snapshot_block_, std::move(block));
  }
  if (replaced) platform::DispatchQueue::MainQueue()->Async([replaced = std::move(replaced)] { replaced(nullptr); });
}

void ZoCRenderView::snapshot(SnapshotBlock block) { setSnapshotCompletionBlock(std::move(block)); }

void ZoCRenderView::snapshotFromView(SnapshotBlock block) { setSnapshotCompletionBlock(std::move(block)); }

void ZoCRenderView::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_points_ = module;
}

}  // namespace zomirel
