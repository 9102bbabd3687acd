/*
 * Builds render configs and looks up a remote user's pixel format, with 0 standing for no user id,
 * no entry or a null entry.
 */
#include "api/qumo/QumoConfig.h"

namespace zomirel::api {

std::shared_ptr<QumoConfigRenderConfig> QumoConfigRenderConfig::newWithDelegate(
    std::weak_ptr<QumoVideoRenderDelegate> delegate, int64_t pixelFormat, int64_t bufferType) {
  auto config = std::make_shared<QumoConfigRenderConfig>();
  config->pixelFormat = pixelFormat;
  config->bufferType = bufferType;
  // The delegate stays weak, so a config does not keep its renderer alive.
  config->delegate = std::move(delegate);
  return config;
}

int64_t QumoConfig::pixelFormatForRemoteUserId(const std::optional<std::string>& userId) const {
  if (!userId) return 0;
  const auto found = remoteRenderConfigMap.find(*userId);
  return found == remoteRenderConfigMap.end() || !found->second ? 0 : found->second->pixelFormat;
}

void QumoConfig::resetForRoomExit() {
  setByAPI = false;
  // Configs do not carry over: after this, each user id yields 0 until set again.
  remoteRenderConfigMap.clear();
}

}  // namespace zomirel::api
