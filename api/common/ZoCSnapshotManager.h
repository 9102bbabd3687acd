// Turns requests for a picture of the next frame into one-shot answers: the
// next frame offered answers every pending request with one image, and a
// request that sees no frame within a second is answered with null. Each
// request is answered exactly once, whichever of the two comes first, even
// when the time-out runs on a queue other than the manager's own; requests
// still waiting when the manager goes are answered with null then, on the
// thread that lets go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::api {

class ZoCSnapshotManager : public std::enable_shared_from_this<ZoCSnapshotManager> {
 public:
  // The picture: BGRA, first row at the top; null when there is none.
  using Image = std::shared_ptr<platform::PixelBuffer>;
  using SnapshotBlock = std::function<void(Image image)>;

  static constexpr const char* kQueueLabel = "com.kestrin.snapshotManager";
  static constexpr int64_t kTimeoutNanos = 1000000000;

  // Without a queue of its own: work runs on the caller's thread.
  static std::shared_ptr<ZoCSnapshotManager> init();
  // With the serial queue "com.kestrin.snapshotManager".
  static std::shared_ptr<ZoCSnapshotManager> initWithThreadSafeMode();
  ~ZoCSnapshotManager();
  ZoCSnapshotManager(const ZoCSnapshotManager&) = delete;
  ZoCSnapshotManager& operator=(const ZoCSnapshotManager&) = delete;

  // The time-out runs on `queue`, or on the manager's own queue when null
  // (on the caller's thread's global queue when the manager has none).
  void addSnapshotCallback(SnapshotBlock block, std::shared_ptr<platform::DispatchQueue> queue);
  // Nothing for a null buffer or while no request waits.
  void callbackWithSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  void process(std::function<void()> work);

  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }
  size_t pendingCount() const;

 private:
  explicit ZoCSnapshotManager(std::shared_ptr<platform::DispatchQueue> queue);
  void TimeOut(uint64_t id);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  // Taken for every check and change of the pending list, so that a
  // time-out's check-and-remove and a frame's answer-and-empty never
  // interleave.
  mutable std::mutex mutex_;
  std::vector<std::pair<uint64_t, SnapshotBlock>> snapshotBlocks_;
  uint64_t nextId_ = 1;
};

}  // namespace zomirel::api
