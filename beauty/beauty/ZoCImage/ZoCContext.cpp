/*
 * Owns the process-wide GL context and the queue on which GL work runs, together with the caches
 * of programs and framebuffers. The queue is made with the shared instance, but the GL context
 * waits for its first use. Callers reach the queue through the run_sync and run_async helpers,
 * which run a block in place when already on it. Methods that make the context current without
 * hopping must themselves be called on the queue.
 */
#include "beauty/beauty/ZoCImage/ZoCContext.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "beauty/beauty/ZoCImage/ZoCFramebufferCache.h"
#include "beauty/beauty/ZoCImage/ZoCProgram.h"
#include "platform/gl/GL.h"
#include "platform/gl/GLQueue.h"

namespace zomirel {

namespace {
// The queue-specific key word: a static whose value is its own address.
const void* const kZoCContextKey = &kZoCContextKey;

// Set while the shared instance goes at process exit: the GL objects it
// releases must not ask for the instance again.
std::atomic<bool> g_tearing_down{false};

// Each flag guards the value declared after it: written once inside call_once and only read from
// then on, so readers take no lock.
std::once_flag g_max_texture_once;
int g_max_texture_size = 0;
std::once_flag g_extensions_once;
std::vector<std::string> g_extensions;
std::once_flag g_red_once;
bool g_red_textures = false;
}  // namespace

std::shared_ptr<ZoCContext> ZoCContext::sharedImageProcessingContext() {
  // A function-local static is initialised once even when threads race. init is separate from the
  // constructor because weak_from_this works only once a shared_ptr owns the object.
  static const std::shared_ptr<ZoCContext> instance = [] {
    std::shared_ptr<ZoCContext> made(new ZoCContext());
    made->init();
    return made;
  }();
  return instance;
}

void ZoCContext::init() {
  contextQueue_ = platform::gl::CreateGLQueue(kZoCContextQueueLabel);
  // Held weakly by its own queue: a strong value would keep the queue alive
  // through itself and it would never be joined.
  if (contextQueue_) {
    contextQueue_->SetSpecific(kZoCContextKey, std::make_shared<std::weak_ptr<ZoCContext>>(weak_from_this()));
  }
}

ZoCContext::~ZoCContext() {
  // Set before anything is released, so calls made by the dying GL objects return early instead of
  // reaching for the instance.
  g_tearing_down = true;
  if (!contextQueue_) return;
  contextQueue_->Sync([this] {
    // Programs and framebuffers delete their GL objects while the context is
    // still current here; without a context there are none, and none is
    // made at exit.
    if (contextTried_) MakeCurrent();
    currentShaderProgram_.reset();
    shaderProgramCache_.clear();
    framebufferCache_.reset();
    platform::gl::GLContext::SetProcessShareContext(nullptr);
    if (context_) platform::gl::GLContext::ClearCurrent();
    context_.reset();
  });
  // Cleared only after the block has run: until then the key marks the queue, so nested run_sync
  // calls run in place and do not ask for the shared instance.
  contextQueue_->SetSpecific(kZoCContextKey, nullptr);
}

std::shared_ptr<platform::DispatchQueue> ZoCContext::sharedContextQueue() {
  return sharedImageProcessingContext()->contextQueue();
}

const void* ZoCContext::contextKey() { return kZoCContextKey; }

std::shared_ptr<ZoCFramebufferCache> ZoCContext::sharedFramebufferCache() {
  return sharedImageProcessingContext()->framebufferCache();
}

std::shared_ptr<ZoCFramebufferCache> ZoCContext::framebufferCache() {
  std::shared_ptr<ZoCFramebufferCache> cache;
  // Creating the cache on the queue lets simultaneous first callers share one cache without a
  // lock.
  run_sync_on_video_processing_queue([&] {
    if (!framebufferCache_) framebufferCache_ = std::make_shared<ZoCFramebufferCache>();
    cache = framebufferCache_;
  });
  return cache;
}

std::shared_ptr<platform::gl::GLContext> ZoCContext::context() {
  std::shared_ptr<platform::gl::GLContext> result;
  run_sync_on_video_processing_queue([&] {
    if (!contextTried_) {
      // Set before the attempt, so a failure is not retried and later calls get the same null
      // context.
      contextTried_ = true;
      pixelFormat_ = platform::gl::GLPixelFormat::Create(
          {platform::gl::kGLPixelFormatDoubleBuffer, platform::gl::kGLPixelFormatAccelerated, 0},
          platform::View::Kind::kFramebuffer);
      if (!pixelFormat_) std::fprintf(stderr, "Error: No appropriate pixel format found\n");
      context_ = platform::gl::GLContext::Create(pixelFormat_, nullptr);
      // The GL state calls need a current context, and the context is offered for sharing only
      // once it has proved usable.
      if (context_ && context_->MakeCurrent()) {
        glDisable(GL_DEPTH_TEST);
        glEnable(GL_TEXTURE_2D);
        platform::gl::GLContext::SetProcessShareContext(context_);
      }
    }
    result = context_;
  });
  return result;
}

// Does not hop to the queue: the context becomes current on whichever thread calls this.
bool ZoCContext::MakeCurrent() {
  if (!contextTried_) context();
  const std::shared_ptr<platform::gl::GLContext>& gl = context_;
  if (!gl) return false;
  // Skips the switch when the context is already current on this thread.
  if (platform::gl::GLContext::Current() == gl) return true;
  return gl->MakeCurrent();
}

void ZoCContext::useImageProcessingContext() {
  // At teardown the context is already current on the queue.
  if (g_tearing_down) return;
  sharedImageProcessingContext()->MakeCurrent();
}

void ZoCContext::useImageProcessingContextIfMade() {
  if (g_tearing_down) return;
  const std::shared_ptr<ZoCContext> shared = sharedImageProcessingContext();
  // Hops to the queue, unlike useImageProcessingContext, and never creates the GL context itself.
  run_sync_on_video_processing_queue([&] {
    if (shared->contextTried_) shared->MakeCurrent();
  });
}

bool ZoCContext::imageProcessingContextMade() {
  const std::shared_ptr<ZoCContext> shared = sharedImageProcessingContext();
  bool made = false;
  run_sync_on_video_processing_queue([&] { made = shared->contextTried_; });
  return made;
}

void ZoCContext::setActiveShaderProgram(const std::shared_ptr<ZoCProgram>& program) {
  if (g_tearing_down) return;
  std::shared_ptr<ZoCContext> shared = sharedImageProcessingContext();
  shared->MakeCurrent();
  // use() is skipped when the program is already recorded as current, so binding a program by
  // another route would leave this record stale. Null clears the record but leaves GL's binding as
  // it was.
  if (shared->currentShaderProgram_ != program) {
    shared->currentShaderProgram_ = program;
    if (program) program->use();
  }
}

// The one-time readers hop to the queue: the context may be current on its
// thread alone.
int ZoCContext::maximumTextureSizeForThisDevice() {
  std::call_once(g_max_texture_once, [] {
    run_sync_on_video_processing_queue([] {
      useImageProcessingContext();
      GLint value = 0;
      glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
      g_max_texture_size = value;
    });
  });
  return g_max_texture_size;
}

int ZoCContext::maximumTextureUnitsForThisDevice() {
  GLint value = 0;
  // Asked of GL on every call, unlike the texture size, which is kept after the first.
  run_sync_on_video_processing_queue([&] {
    useImageProcessingContext();
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &value);
  });
  return value;
}

bool ZoCContext::deviceSupportsOpenGLESExtension(const std::string& name) {
  std::call_once(g_extensions_once, [] {
    run_sync_on_video_processing_queue([] {
      useImageProcessingContext();
      const auto* text = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
      if (text == nullptr) return;
      std::string list(text);
      size_t start = 0;
      // The bound is inclusive so that the last name is handled at the end of the text. For "a b "
      // the names start at 0 and 2, and the pass at 4 finds nothing and ends the loop.
      while (start <= list.size()) {
        size_t end = list.find(' ', start);
        if (end == std::string::npos) end = list.size();
        // The list ends with a space; that makes no name.
        if (end > start) g_extensions.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    });
  });
  for (const std::string& extension : g_extensions) {
    // Compares whole names, so one that is only the beginning of a longer name does not match.
    if (extension == name) return true;
  }
  return false;
}

bool ZoCContext::deviceSupportsRedTextures() {
  // Uses its own flag because the call inside goes through g_extensions_once; entering the same
  // flag twice would deadlock.
  std::call_once(g_red_once, [] { g_red_textures = deviceSupportsOpenGLESExtension("GL_EXT_texture_rg"); });
  return g_red_textures;
}

ZoSize ZoCContext::sizeThatFitsWithinATextureForSize(ZoSize size) {
  return sizeThatFitsWithinATextureForSize(size, maximumTextureSizeForThisDevice());
}

ZoSize ZoCContext::sizeThatFitsWithinATextureForSize(ZoSize size, int maximum) {
  const double m = maximum;
  // Strict, so a side equal to the maximum goes on to the scaling below, where the ratio is 1.
  // With a maximum of 4096, 8192x4096 becomes 4096x2048.
  if (m > size.width && m > size.height) return size;
  if (size.width > size.height) return ZoSize{m, m / size.width * size.height};
  return ZoSize{size.width * (m / size.height), m};
}

std::shared_ptr<ZoCProgram> ZoCContext::programForVertexShaderString(const std::string& vertex,
                                                                     const std::string& fragment) {
  // The full source of both shaders is the key, so equal pairs share one program, along with its
  // uniform values. The map has no lock, so calls belong on the queue.
  const std::string key = "V: " + vertex + " - F: " + fragment;
  auto found = shaderProgramCache_.find(key);
  if (found != shaderProgramCache_.end()) return found->second;
  std::shared_ptr<ZoCProgram> program = ZoCProgram::initWithVertexShaderString(vertex, fragment);
  shaderProgramCache_[key] = program;
  return program;
}

void ZoCContext::presentBufferForDisplay() {
  run_sync_on_video_processing_queue([this] {
    // Does nothing when no context has been made, and does not make one.
    if (context_) context_->FlushBuffer();
  });
}

bool is_on_video_processing_queue() {
  // Only the presence of the key is tested; the weak pointer behind it is not locked.
  return platform::DispatchQueue::GetCurrentSpecific(ZoCContext::contextKey()) != nullptr;
}

void run_sync_on_video_processing_queue(const std::function<void()>& block) {
  // Waiting on a serial queue from within itself would deadlock, so the block runs in place.
  if (is_on_video_processing_queue()) {
    block();
    return;
  }
  std::shared_ptr<platform::DispatchQueue> queue = ZoCContext::sharedContextQueue();
  // Without a queue the block is not run, and the caller's results keep their initial values.
  if (queue) queue->Sync(block);
}

void run_async_on_video_processing_queue(std::function<void()> block) {
  // On the queue the block finishes before this returns, so callers cannot count on it running
  // later. Elsewhere it may outlive the caller, so whatever it captures must stay alive.
  if (is_on_video_processing_queue()) {
    block();
    return;
  }
  std::shared_ptr<platform::DispatchQueue> queue = ZoCContext::sharedContextQueue();
  if (queue) queue->Async(std::move(block));
}

}  // namespace zomirel
