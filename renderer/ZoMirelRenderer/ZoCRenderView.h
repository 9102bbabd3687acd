// The on-screen video view: draws one video stream into its platform view
// with its own GL context, from sample buffers (NV12, I420 or BGRA pixel
// buffers) or from GL textures of a sharing context. It turns, mirrors and
// fits or fills the picture, draws sample buffers at most once per display
// refresh, answers snapshot requests, counts frames for its render
// statistics and reports the first frame, resolution changes and stalls to
// its notify delegate.
//
// Every drawing step of every view runs synchronously on the GL queue
// (OpenGLQueue); callers wait, so a frame's buffer or texture stays valid
// while it is drawn. Snapshots are answered on the main queue. Making a view
// never waits for the GL queue, and the GL queue never waits for the GL
// display to open: until it is open, frames are skipped, and the first one
// after it makes the context and is drawn.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "basic/module/ZoCModule.h"
#include "basic/util/zog_platform_util.h"
#include "platform/NotificationCenter.h"
#include "platform/gl/DisplayLinkTicker.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/View.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "renderer/ZoMirelRenderer/ZoIRenderViewDelegate.h"
#include "renderer/ZoMirelRenderer/ZoRenderViewGLContext.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoCKeyPointReportModule;
class ZoCRenderStats;

// Event codes the view sends.
inline constexpr int32_t kZoRenderEventFirstFrame = 2003;
inline constexpr int32_t kZoRenderEventResolutionChanged = 2009;
inline constexpr int32_t kZoRenderEventStuck = 2105;

class ZoCRenderView : public std::enable_shared_from_this<ZoCRenderView> {
 public:
  // The picture a snapshot answers with: BGRA, first row at the top; null
  // when there is none.
  using SnapshotBlock = std::function<void(std::shared_ptr<platform::PixelBuffer> image)>;
  using LayoutBlock = std::function<void()>;

  // Render modes.
  static constexpr int64_t kRenderModeFill = 0;
  static constexpr int64_t kRenderModeFit = 1;

  // The GL context is made at the first frame; it shares with the texture's
  // context, or else with the image-processing context when there is one.
  static std::shared_ptr<ZoCRenderView> initWithFrame(const std::shared_ptr<platform::View>& view);
  // The same; the context argument is not used (the texture path shares
  // with the context current when the first texture arrives).
  static std::shared_ptr<ZoCRenderView> initWithFrame(const std::shared_ptr<platform::View>& view,
                                                      const std::shared_ptr<platform::gl::GLContext>& share);
  // The GL context is made on the GL queue right after (the call does not
  // wait for it), sharing with the image-processing context when there is
  // one; while the GL display is still opening, at the first frame after.
  static std::shared_ptr<ZoCRenderView> initRemoteViewWithFrame(const std::shared_ptr<platform::View>& view);

  // Stops the display link, then destroys the GL objects on the GL queue.
  ~ZoCRenderView();
  ZoCRenderView(const ZoCRenderView&) = delete;
  ZoCRenderView& operator=(const ZoCRenderView&) = delete;

  void renderFrame(platform::SampleBuffer* sample_buffer);
  void renderFrame(platform::SampleBuffer* sample_buffer, int64_t rotation_mode);
  void renderVFrame(const ZoSVFrame& frame);
  // `texture` belongs to the GL context current on the calling thread.
  void renderTexture(uint32_t texture, int width, int height);
  void renderTexture(uint32_t texture, int width, int height, int64_t rotation_mode);
  // The next drawn frame answers it, on the main queue. Every request is
  // answered once: one that a newer request replaces, or that is still
  // waiting when the view goes, gets null.
  void snapshot(SnapshotBlock block);
  void snapshotFromView(SnapshotBlock block);
  void statisticFrame(bool drawn);
  // The next counted frame is a first frame again.
  void resetStats();
  void sendNotifyEvent(int32_t code);
  void focusAtPoint(double, double) {}
  void setFocusable(bool) {}
  // Takes the platform view's size and has the context follow it.
  void layout();

  // The view's module, where its id and status values live.
  ZoCModule& module() { return *module_; }
  void setID(const std::string& id) { module_->setID(id); }
  void clearID() { module_->clearID(); }
  std::string getID() { return module_->getID(); }

  // The rotation mode of a view rotation (quarter turns clockwise) and mirror.
  static int64_t RotationModeFor(int64_t rotation, bool mirror);
  // Texture coordinates of a mode, bottom-left, bottom-right, top-left,
  // top-right.
  static const float* textureCoordinatesByRotation(int64_t rotation_mode);
  // Vertex positions of the placement; answers the fitted rectangle.
  static ZoRect resetPositions(float positions[8], ZoSize image_size, ZoSize view_size, int64_t render_mode,
                               int64_t rotation_mode);

  std::shared_ptr<ZoIRenderViewDelegate> delegate();
  void setDelegate(const std::shared_ptr<ZoIRenderViewDelegate>& delegate);
  std::shared_ptr<ZoINotifyDelegate> notifyDelegate();
  void setNotifyDelegate(const std::shared_ptr<ZoINotifyDelegate>& delegate);
  int64_t renderMode() const { return render_mode_; }
  void setRenderMode(int64_t mode) { render_mode_ = mode; }
  int64_t rotation() const { return rotation_; }
  void setRotation(int64_t rotation) { rotation_ = rotation; }
  bool mirror() const { return mirror_; }
  void setMirror(bool mirror) { mirror_ = mirror; }
  bool renderable() const { return renderable_; }
  void setRenderable(bool renderable) { renderable_ = renderable; }
  uint64_t tinyid() const { return tinyid_; }
  void setTinyid(uint64_t tinyid) { tinyid_ = tinyid; }
  int32_t streamType() const { return stream_type_; }
  void setStreamType(int32_t stream_type) { stream_type_ = stream_type; }
  LayoutBlock layoutSubviewCallBack();
  void setLayoutSubviewCallBack(LayoutBlock block);
  std::shared_ptr<ZoCRenderStats> renderStats();
  void setRenderStats(const std::shared_ptr<ZoCRenderStats>& stats);
  ZoSize bufSize();
  ZoSize viewSize();
  // GL-queue state: read on the GL queue or between frames.
  bool needRender() const { return need_render_; }
  std::shared_ptr<platform::gl::GLContext> openGLContext();
  SnapshotBlock snapshotCompletionBlock();
  // A block that was waiting is answered with null (null cancels it so).
  void setSnapshotCompletionBlock(SnapshotBlock block);
  const ZoThrottleBlock& renderLogger() const { return render_logger_; }
  std::shared_ptr<platform::View> platformView() const { return view_; }
  // Frames counted since creation or the last resetStats.
  uint64_t renderFrameCount() const { return render_frame_count_; }

  // Where first-frame key points and quality values go (default: the
  // process's key-point module).
  void SetKeyPointModule(ZoCKeyPointReportModule* module);

 private:
  explicit ZoCRenderView(std::shared_ptr<platform::View> view);
  void setup();
  bool createContextWithSharedContext(const std::shared_ptr<platform::gl::GLContext>& share);
  bool setupContext(const std::shared_ptr<platform::gl::GLContext>& share);
  // False while the GL display is still opening (GL queue; never waits).
  bool displayReady();
  // Destroys the GL objects and lets the context go (GL queue).
  void releaseContext();
  void setupDisplayLink();
  void drawFrameAtTime();
  void DrawSampleBuffer(platform::SampleBuffer* sample_buffer, int64_t rotation_mode);
  void DrawTexture(uint32_t texture, int width, int height, int64_t rotation_mode,
                   const std::shared_ptr<platform::gl::GLContext>& caller_context);
  void renderToOutput(ZoRenderViewGLContext* context, int format, ZoSize image_size, int64_t rotation_mode);
  void AnswerSnapshot(const ZoRect& fitted, int64_t render_mode);
  void OnViewNotification(const platform::Notification& notification);

  const std::shared_ptr<platform::View> view_;
  std::unique_ptr<ZoCModule> module_;
  ZoThrottleBlock render_logger_;
  platform::NotificationCenter::Token frame_observer_ = 0;

  // GL-queue state.
  std::shared_ptr<ZoRenderViewGLContext> own_context_;
  std::shared_ptr<ZoRenderViewGLContext> preprocess_context_;
  // The context the view's context shares with; empty when none.
  std::weak_ptr<platform::gl::GLContext> ref_context_;
  float positions_[8] = {0};
  ZoSize current_render_size_;
  std::shared_ptr<platform::gl::DisplayLinkTicker> ticker_;
  std::atomic<platform::gl::DisplayLinkTicker::Token> display_link_{0};
  std::shared_ptr<platform::gl::GLPixelFormat> pixel_format_;
  bool pixel_format_failed_ = false;
  bool display_wait_logged_ = false;
  bool need_render_ = true;

  std::atomic<uint64_t> render_frame_count_{0};
  std::atomic<bool> mirror_{false};
  std::atomic<bool> renderable_{false};
  std::atomic<int32_t> stream_type_{0};
  std::atomic<int64_t> render_mode_{kRenderModeFit};
  std::atomic<int64_t> rotation_{0};
  std::atomic<uint64_t> tinyid_{0};

  // Set from any thread.
  mutable std::mutex mutex_;
  std::weak_ptr<ZoIRenderViewDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notify_delegate_;
  LayoutBlock layout_block_;
  std::shared_ptr<ZoCRenderStats> render_stats_;
  std::shared_ptr<platform::gl::GLContext> gl_context_;
  SnapshotBlock snapshot_block_;
  ZoSize buf_size_;
  ZoSize view_size_;
  ZoCKeyPointReportModule* key_points_ = nullptr;
};

}  // namespace zomirel
