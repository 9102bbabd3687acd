// The one GL context of the filter graph and its video-processing queue
// "com.ZoC.openGLESContextQueue". Every GL call of the graph runs on that
// queue, which keeps one thread for its life (EGL binds a context to a
// thread); the context has no surface and draws only into framebuffer
// objects. The render views' contexts share its objects, so a filtered
// frame's texture can be drawn on screen.
//
// The context also keeps every shader program ever built, keyed by its two
// source strings, so filters made from the same strings share one program.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/gl/GLContext.h"
#include "platform/gl/GLPixelFormat.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

inline constexpr char kZoCContextQueueLabel[] = "com.ZoC.openGLESContextQueue";

class ZoCProgram;
class ZoCFramebufferCache;

class ZoCContext : public std::enable_shared_from_this<ZoCContext> {
 public:
  // Made on the first call; lives until the process ends.
  static std::shared_ptr<ZoCContext> sharedImageProcessingContext();
  static std::shared_ptr<platform::DispatchQueue> sharedContextQueue();
  // The queue-specific key the queue functions test.
  static const void* contextKey();
  static std::shared_ptr<ZoCFramebufferCache> sharedFramebufferCache();
  // The shared context current on this thread (unless it already is).
  static void useImageProcessingContext();
  // As above when the shared context was ever made; else nothing, and none
  // is made: a teardown with no GL objects needs no GL (making a context
  // loads the driver, seconds on a busy machine).
  static void useImageProcessingContextIfMade();
  // Whether the shared context was made (or tried) so far.
  static bool imageProcessingContextMade();
  // As above; then makes `program` the GL program unless it already is.
  static void setActiveShaderProgram(const std::shared_ptr<ZoCProgram>& program);
  static int maximumTextureSizeForThisDevice();
  static int maximumTextureUnitsForThisDevice();
  static bool deviceSupportsOpenGLESExtension(const std::string& name);
  static bool deviceSupportsRedTextures();
  static bool deviceSupportsFramebufferReads() { return false; }
  // No texture caches here: every upload and read-back takes the plain path.
  static bool supportsFastTextureUpload() { return false; }
  static void resetImageProcessingContext() {}
  static ZoSize sizeThatFitsWithinATextureForSize(ZoSize size);
  // The fitting rule itself, for a given maximum texture size.
  static ZoSize sizeThatFitsWithinATextureForSize(ZoSize size, int maximum);

  ~ZoCContext();
  ZoCContext(const ZoCContext&) = delete;
  ZoCContext& operator=(const ZoCContext&) = delete;

  // Made on first use (on the video-processing queue); null when no context
  // can be made, and then the graph's GL work has no effect.
  std::shared_ptr<platform::gl::GLContext> context();
  // The cached program of the two strings (each a source text or a "zoc_"
  // key), made but not linked on first request. Call on the queue.
  std::shared_ptr<ZoCProgram> programForVertexShaderString(const std::string& vertex, const std::string& fragment);
  // Cache entries so far.
  size_t programCacheCount() const { return shaderProgramCache_.size(); }
  std::shared_ptr<ZoCFramebufferCache> framebufferCache();
  std::shared_ptr<ZoCProgram> currentShaderProgram() const { return currentShaderProgram_; }
  void setCurrentShaderProgram(std::shared_ptr<ZoCProgram> program) { currentShaderProgram_ = std::move(program); }
  const std::shared_ptr<platform::DispatchQueue>& contextQueue() const { return contextQueue_; }
  void useSharegroup(void* sharegroup) { sharegroup_ = sharegroup; }
  void presentBufferForDisplay();

 private:
  ZoCContext() = default;
  void init();
  // Current on this thread; false without a context.
  bool MakeCurrent();

  std::map<std::string, std::shared_ptr<ZoCProgram>> shaderProgramCache_;
  void* sharegroup_ = nullptr;
  std::shared_ptr<platform::gl::GLPixelFormat> pixelFormat_;
  std::shared_ptr<platform::gl::GLContext> context_;
  bool contextTried_ = false;
  std::shared_ptr<ZoCProgram> currentShaderProgram_;
  std::shared_ptr<platform::DispatchQueue> contextQueue_;
  std::shared_ptr<ZoCFramebufferCache> framebufferCache_;
};

// Run `block` on the video-processing queue: at once when the caller is on
// it, otherwise submitted and waited for (sync) or left to run (async).
// Nothing when there is no queue.
void run_sync_on_video_processing_queue(const std::function<void()>& block);
void run_async_on_video_processing_queue(std::function<void()> block);
// Whether the caller runs on the video-processing queue.
bool is_on_video_processing_queue();

}  // namespace zomirel
