#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace zomirel {

QumoNetwork::QumoNetwork(uint32_t terminal_type, uint32_t sdk_version, QumoNetworkServices services)
    : impl_(std::make_shared<QumoNetworkImpl>(terminal_type, sdk_version, std::move(services))) {}

QumoNetwork::~QumoNetwork() {
  // The core's threads are joined here, so the core goes with this call.
  impl_->Shutdown();
}

uint32_t QumoNetwork::PackSdkVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return (major << 24) | ((minor & 15) << 20) | (build & 0xFFFF);
}

int32_t QumoNetwork::Init(std::weak_ptr<QumoNetworkListener> listener,
                          const NetworkInitParam& param) {
  return impl_->Init(std::move(listener), param);
}

void QumoNetwork::Uninit() { impl_->Uninit(); }

int32_t QumoNetwork::EnterRoom(const QumoParamsInternal& param) { return impl_->EnterRoom(param); }

void QumoNetwork::requestQuitRoom(uint32_t reason) { impl_->requestQuitRoom(reason); }

void QumoNetwork::setHeartBeatTimeoutSec(uint32_t seconds) {
  impl_->setHeartBeatTimeoutSec(seconds);
}

}  // namespace zomirel
