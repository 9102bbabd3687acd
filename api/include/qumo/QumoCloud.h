// The engine object of the public API: the one object through which an
// application enters rooms, publishes and subscribes, and receives every
// callback. This header folder is the whole face of the engine.
//
// `sharedInstance` hands out a proxy: after `destroySharedIntance` a proxy
// the application kept answers every call with an error line and a zero
// result, and the next `sharedInstance` makes a new engine and proxy.
// Methods may be called on any thread; state changes run on the engine's
// serial queue "QumoEngineQueue", and delegate callbacks on the delegate
// queue (the main queue by default; nothing is delivered with none).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qumo/QumoCloudDef.h"
#include "qumo/QumoCloudDelegate.h"
#include "qumo/QumoCloudMethods.h"
#include "qumo/QumoDispatch.h"
#include "qumo/QumoEncodedData.h"
#include "qumo/ZoDeviceManager.h"
#include "qumo/ZoAudioEffectManager.h"

namespace zomirel::platform {
struct Image;
class View;
// Pictures: watermark and filter images, snapshots.
struct Image;
class PixelBuffer;
}  // namespace zomirel::platform

namespace zomirel::api {

class ZoBeautyManager;
using QumoSnapshotBlock = std::function<void(std::shared_ptr<platform::PixelBuffer> image)>;
// Speed test: one call per tested server, with how many of the total are
// done.
using QumoSpeedTestCompletion =
    std::function<void(std::shared_ptr<QumoSpeedTestResult> result, uint32_t finishedCount, uint32_t totalCount)>;

#define QUMO_DETAIL_PURE_METHOD(ret, name, selector, params, args) virtual ret name params = 0;

class QumoCloud {
 public:
  virtual ~QumoCloud() = default;

  // The shared engine's proxy, made on first use; two threads asking at once
  // get the same one.
  static std::shared_ptr<QumoCloud> sharedInstance();
  // Tears the shared engine down, drops the proxy and waits until the engine
  // has finished (not when called on the engine's own queue); nothing when
  // there is none. (The name is spelled so.)
  static void destroySharedIntance();

  // 0 "Release", 1 "Debug", 2 "UAT", 3 "CCC": the service environment of
  // later connections.
  static void setNetEnv(int32_t env);
  // "8.5.10021".
  static std::string getSDKVersion();

  // Log controls; callable before any engine exists, on any thread.
  // Level: 0 verbose, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
  static void setLogLevel(int64_t level);
  static void setConsoleEnabled(bool enabled);
  static void setLogCompressEnabled(bool enabled);
  static void setLogDirPath(const std::string& path);
  // Held weakly and shared by every engine; an empty pointer removes it. A
  // line the delegate itself logs while it is being called is not handed to
  // it again.
  static void setLogDelegate(std::weak_ptr<QumoLogDelegate> delegate);

  // The presentation time stamp (ms) the engine gives custom frames and
  // samples that come without one.
  static uint64_t generateCustomPTS();

  QUMO_CLOUD_METHODS(QUMO_DETAIL_PURE_METHOD)
};

#undef QUMO_DETAIL_PURE_METHOD

}  // namespace zomirel::api
