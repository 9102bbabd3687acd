// The shared engine and the class methods of QumoCloud.
#include "qumo/QumoCloud.h"

#include <chrono>
#include <mutex>

#include "api/qumo/QumoCloudProxy.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/datareport/monitor_api.h"
#include "platform/DispatchQueue.h"
#include "platform/gl/GLDisplay.h"
#include "qumo/src/Signaling/QumoEnv.h"

namespace zomirel::api {

namespace {

// The proxy is read under the lock as well: a shared pointer read while
// destroy resets it is a data race, and the lock is cheap next to any call.
std::mutex g_shared_instance_mutex;
std::shared_ptr<QumoCloudProxy> g_shared_proxy;

std::mutex g_services_factory_mutex;
std::function<QumoEngineServices()> g_services_factory;

QumoEngineServices SharedEngineServices() {
  std::lock_guard<std::mutex> lock(g_services_factory_mutex);
  return g_services_factory ? g_services_factory() : MakeEngineServices();
}

}  // namespace

void SetSharedEngineServicesFactory(std::function<QumoEngineServices()> factory) {
  std::lock_guard<std::mutex> lock(g_services_factory_mutex);
  g_services_factory = std::move(factory);
}

std::shared_ptr<QumoCloud> QumoCloud::sharedInstance() {
  std::lock_guard<std::mutex> lock(g_shared_instance_mutex);
  if (g_shared_proxy) return g_shared_proxy;
  // The application's engine will draw video: the GL driver starts now, on
  // a thread of its own, while the application logs in; it may take long.
  platform::gl::GLDisplay::StartOpening();
  auto engine = QumoEngine::Create(SharedEngineServices());
  if (!engine) return nullptr;
  auto proxy = std::make_shared<QumoCloudProxy>(std::move(engine));
  g_shared_proxy = proxy;
  QUMO_ENGINE_LOG(kZoLogInfo, "sharedInstance<%p> is created", static_cast<void*>(proxy.get()));
  return proxy;
}

namespace {
// Long enough for a frame being drawn when the camera stopped, short enough
// that an exit never hangs for good on a holder that waits for this thread.
constexpr std::chrono::seconds kEndWait{60};
}  // namespace

void QumoCloud::destroySharedIntance() {
  std::shared_ptr<QumoDispatchQueue> engine_queue;
  std::shared_ptr<QumoEngineEndMark::State> end;
  {
    std::lock_guard<std::mutex> lock(g_shared_instance_mutex);
    auto proxy = g_shared_proxy;
    if (!proxy) return;
    if (auto engine = proxy->cloudInstance()) {
      engine_queue = engine->queue();
      end = engine->endState();
    }
    proxy->destroy();
    QUMO_ENGINE_LOG(kZoLogInfo, "sharedInstance<%p> is destroyed", static_cast<void*>(proxy.get()));
    g_shared_proxy.reset();
  }
  // Waits for the teardown (and so the engine's end) unless called on the
  // engine queue itself, so that an application may exit right after: the
  // facade's threads and the audio engine are then at rest.
  if (!engine_queue || engine_queue->IsCurrent()) return;
  engine_queue->Sync([] {});
  // A callback running on another thread when the teardown ran (an audio
  // event, say) may hold the engine a moment longer, and the engine then ends
  // on that thread; a capture module may still be drawing a frame it took
  // before its camera stopped (seconds when the GL driver first compiles its
  // shaders on a busy machine). Bounded, in case a holder waits for this
  // thread.
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(end->mutex);
  const bool ended = end->ended_cv.wait_for(lock, kEndWait, [&end] { return end->ended(); });
  lock.unlock();
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!ended) {
    QUMO_ENGINE_LOG(kZoLogWarning, "destroySharedIntance: the engine has not ended after %lld ms",
                    static_cast<long long>(waited));
  } else if (waited >= 1000) {
    QUMO_ENGINE_LOG(kZoLogInfo, "destroySharedIntance: the engine ended after %lld ms",
                    static_cast<long long>(waited));
  }
}

void QumoCloud::setNetEnv(int32_t env) {
  if (env < 0 || env > static_cast<int32_t>(QumoEnv::kCCC)) {
    QUMO_ENGINE_LOG(kZoLogError, "setNetEnv: unknown environment %d, ignored", env);
    return;
  }
  QumoEnv::setEnv(static_cast<uint32_t>(env));
}

std::string QumoCloud::getSDKVersion() { return zomirel_sdk_version(); }

}  // namespace zomirel::api
