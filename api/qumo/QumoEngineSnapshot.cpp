// Still images of the local camera, the shared screen or a remote member's
// stream: the module that carries the video takes the picture, and the
// application's block gets it on the delegate queue, exactly once.
#include <cinttypes>
#include <memory>
#include <mutex>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr uint32_t kSnapshotSourceView = 1;

// One application request: answered exactly once, on the delegate queue the
// engine had when the request came. The first answer wins; a request that
// every holder let go of unanswered (its module, view or the engine went, or
// a queue dropped the work that carried it) is answered with null then.
class SnapshotAnswer {
 public:
  SnapshotAnswer(std::shared_ptr<QumoDispatchQueue> queue, QumoSnapshotBlock completion)
      : queue_(std::move(queue)), completion_(std::move(completion)) {}
  ~SnapshotAnswer() { Answer(nullptr); }
  SnapshotAnswer(const SnapshotAnswer&) = delete;
  SnapshotAnswer& operator=(const SnapshotAnswer&) = delete;

  void Answer(std::shared_ptr<platform::PixelBuffer> image) {
    QumoSnapshotBlock completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completion = std::move(completion_);
      completion_ = nullptr;
    }
    if (!completion) return;
    if (queue_) {
      queue_->Async([completion = std::move(completion), image = std::move(image)] { completion(image); });
    } else {
      completion(image);
    }
  }

 private:
  const std::shared_ptr<QumoDispatchQueue> queue_;
  std::mutex mutex_;
  QumoSnapshotBlock completion_;
};

// The block the modules get: every copy shares the one answer.
QumoSnapshotBlock AnswerOnce(const std::shared_ptr<SnapshotAnswer>& answer) {
  return [answer](std::shared_ptr<platform::PixelBuffer> image) { answer->Answer(std::move(image)); };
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
  completion = AnswerOnce(std::make_shared<SnapshotAnswer>(delegateQueue(), std::move(completion)));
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
  if (capture_) {
    capture_->snapshotFrom(sourceType, std::move(completion));
  } else {
    completion(nullptr);
  }
}

void QumoEngine::snapshotScreenFrom(uint32_t sourceType, QumoSnapshotBlock completion) {
  if (screen_capture_) {
    screen_capture_->snapshotFrom(sourceType, std::move(completion));
  } else {
    completion(nullptr);
  }
}

void QumoEngine::snapshotRemoteVideo(const std::string& userId, bool isMainStream, uint32_t sourceType,
                                     QumoSnapshotBlock completion) {
  auto user = room_info_.userForId(userId);
  std::shared_ptr<ZoIRemoteRender> render;
  if (user) render = isMainStream ? user->render() : user->subRender();
  if (!render) {
    completion(nullptr);
    return;
  }
  render->snapshotFrom(sourceType, std::move(completion));
}

}  // namespace zomirel::api
