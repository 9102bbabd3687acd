// Still images of the local camera, the shared screen or a remote member's
// stream: the module that carries the video takes the picture, and the
// application's block gets it on the delegate queue.
#include <cinttypes>
#include <memory>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr uint32_t kSnapshotSourceView = 1;

// The module answers on its own queue; the image goes on to the delegate
// queue only while the engine lives.
QumoSnapshotBlock DeliverOnDelegateQueue(std::weak_ptr<QumoEngine> weakEngine, QumoSnapshotBlock completion) {
  return [weakEngine = std::move(weakEngine),
          completion = std::move(completion)](std::shared_ptr<platform::PixelBuffer> image) {
    auto engine = weakEngine.lock();
    if (!engine) return;
    engine->asyncRunOnDelegateQueue([completion, image = std::move(image)] { completion(image); });
  };
}

}  // namespace

void QumoEngine::snapshotVideo(const std::string& userId, int64_t streamType, QumoSnapshotBlock completion) {
  snapshotVideo(userId, streamType, kSnapshotSourceView, std::move(completion));
}

void QumoEngine::snapshotVideo(const std::string& userId, int64_t streamType, uint32_t sourceType,
                               QumoSnapshotBlock completion) {
  apiLog(StringFormat("snapshotVideo, userId: %s, type: %" PRId64 ", sourceType: %u", userId.c_str(), streamType,
                      sourceType),
         true);
  if (!completion) return;
  asyncRun([userId, streamType, sourceType, completion = std::move(completion)](QumoEngine& engine) {
    if (!userId.empty()) {
      // The small stream is drawn by the member's main module.
      engine.snapshotRemoteVideo(userId, streamType != QumoVideoStreamTypeSub, sourceType, completion);
    } else if (streamType == QumoVideoStreamTypeSub) {
      engine.snapshotScreenFrom(sourceType, completion);
    } else {
      engine.snapshotLocalVideoFrom(sourceType, completion);
    }
  });
}

void QumoEngine::snapshotLocalVideoFrom(uint32_t sourceType, QumoSnapshotBlock completion) {
  auto deliver = DeliverOnDelegateQueue(weak_from_this(), std::move(completion));
  if (capture_) {
    capture_->snapshotFrom(sourceType, std::move(deliver));
  } else {
    deliver(nullptr);
  }
}

void QumoEngine::snapshotScreenFrom(uint32_t sourceType, QumoSnapshotBlock completion) {
  auto deliver = DeliverOnDelegateQueue(weak_from_this(), std::move(completion));
  if (screen_capture_) {
    screen_capture_->snapshotFrom(sourceType, std::move(deliver));
  } else {
    deliver(nullptr);
  }
}

void QumoEngine::snapshotRemoteVideo(const std::string& userId, bool isMainStream, uint32_t sourceType,
                                     QumoSnapshotBlock completion) {
  auto deliver = DeliverOnDelegateQueue(weak_from_this(), std::move(completion));
  auto user = room_info_.userForId(userId);
  std::shared_ptr<ZoIRemoteRender> render;
  if (user) render = isMainStream ? user->render() : user->subRender();
  if (!render) {
    deliver(nullptr);
    return;
  }
  render->snapshotFrom(sourceType, std::move(deliver));
}

}  // namespace zomirel::api
