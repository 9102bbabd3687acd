/*
 * Each call works on its own copy of the engine pointer, taken under the lock, so a call under way
 * keeps the engine alive while destroy empties cloud_ on another thread. Later calls find null and
 * end in logDestroyed.
 */
#include "api/qumo/QumoCloudProxy.h"

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"

namespace zomirel::api {

QumoCloudProxy::QumoCloudProxy(std::shared_ptr<QumoEngine> cloud) : cloud_(std::move(cloud)) {}

std::shared_ptr<QumoEngine> QumoCloudProxy::cloudInstance() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cloud_;
}

void QumoCloudProxy::destroy() {
  std::shared_ptr<QumoEngine> cloud;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap gives the engine to one caller, so a second destroy returns early, and destroyClean
    // runs with the lock released.
    cloud.swap(cloud_);
  }
  if (!cloud) return;
  QUMO_ENGINE_LOG(kZoLogInfo, "QumoEngine:%p destroy", static_cast<void*>(cloud.get()));
  cloud->destroyClean();
}

void QumoCloudProxy::logDestroyed(const char* selector) const {
  QUMO_ENGINE_LOG(kZoLogError, "Calling method on destroyed QumoCloud: %p, %s", static_cast<const void*>(this),
                  selector);
}

// ret() value-initializes the result and is also valid when ret is void.
#define QUMO_DETAIL_FORWARD(ret, name, selector, params, args) \
  ret QumoCloudProxy::name params {                           \
    if (auto cloud = cloudInstance()) return cloud->name args; \
    logDestroyed(selector);                                    \
    return ret();                                              \
  }

QUMO_CLOUD_METHODS(QUMO_DETAIL_FORWARD)

#undef QUMO_DETAIL_FORWARD

}  // namespace zomirel::api
