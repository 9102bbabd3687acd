// The one object through which the API layer drives the room session core.
// It owns the core and forwards each call unchanged; the core hands the
// work to its own work thread, so every call returns once it is queued.
// Called from the API layer's serial engine queue; it takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qumo/src/QumoNetwork/NetworkInitParam.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"
#include "qumo/src/QumoNetwork/QumoNetworkServices.h"
#include "qumo/src/QumoNetwork/QumoParamsInternal.h"

namespace zomirel {

class QumoNetwork {
 public:
  // `sdk_version` packs major.minor.build as
  // (major << 24) | ((minor & 15) << 20) | (build & 0xFFFF).
  QumoNetwork(uint32_t terminal_type, uint32_t sdk_version,
              QumoNetworkServices services = QumoNetworkServices());
  // Releases the core; when it was the last owner its threads are joined.
  ~QumoNetwork();
  QumoNetwork(const QumoNetwork&) = delete;
  QumoNetwork& operator=(const QumoNetwork&) = delete;

  static uint32_t PackSdkVersion(uint32_t major, uint32_t minor, uint32_t build);

  // Always 0; a second Init runs Uninit first.
  int32_t Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param);
  void Uninit();
  // Always 0; the outcome comes through onEnterRoom.
  int32_t EnterRoom(const QumoParamsInternal& param);
  // Sends the quit request while the application terminates.
  void requestQuitRoom(uint32_t reason);
  // 2 to 9 seconds; other values change nothing.
  void setHeartBeatTimeoutSec(uint32_t seconds);

  const std::shared_ptr<QumoNetworkImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<QumoNetworkImpl> impl_;
};

}  // namespace zomirel
