// What the application holds in place of the engine: it forwards every call,
// and once the engine was destroyed it answers each one with an error line
// naming the method and a zero result.
#pragma once

#include <memory>
#include <mutex>

#include "api/qumo/QumoCloudMethods.h"
#include "qumo/QumoCloud.h"

namespace zomirel::api {

class QumoEngine;

#define QUMO_DETAIL_PROXY_METHOD(ret, name, selector, params, args) ret name params override;

class QumoCloudProxy : public QumoCloud {
 public:
  explicit QumoCloudProxy(std::shared_ptr<QumoEngine> cloud);

  // Null after destroy.
  std::shared_ptr<QumoEngine> cloudInstance() const;
  // Tears the engine down and lets go of it; it is freed after the last of
  // its queued work.
  void destroy();

  QUMO_CLOUD_METHODS(QUMO_DETAIL_PROXY_METHOD)

 private:
  void logDestroyed(const char* selector) const;

  mutable std::mutex mutex_;
  std::shared_ptr<QumoEngine> cloud_;
};

#undef QUMO_DETAIL_PROXY_METHOD

}  // namespace zomirel::api
