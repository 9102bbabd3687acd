#include "api/common/ZoCSnapshotManager.h"

#include "videoencoder/ZoCVideoUtils.h"

namespace zomirel::api {

std::shared_ptr<ZoCSnapshotManager> ZoCSnapshotManager::init() {
  return std::shared_ptr<ZoCSnapshotManager>(new ZoCSnapshotManager(nullptr));
}

std::shared_ptr<ZoCSnapshotManager> ZoCSnapshotManager::initWithThreadSafeMode() {
  return std::shared_ptr<ZoCSnapshotManager>(
      new ZoCSnapshotManager(platform::DispatchQueue::CreateSerial(kQueueLabel)));
}

ZoCSnapshotManager::ZoCSnapshotManager(std::shared_ptr<platform::DispatchQueue> queue) : queue_(std::move(queue)) {}

ZoCSnapshotManager::~ZoCSnapshotManager() {
  // Requests still waiting are answered now, with no picture: their time-outs
  // find the manager gone, and no frame will come through it any more.
  std::vector<std::pair<uint64_t, SnapshotBlock>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(snapshotBlocks_);
  }
  for (auto& entry : dropped) entry.second(nullptr);
}

size_t ZoCSnapshotManager::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshotBlocks_.size();
}

void ZoCSnapshotManager::process(std::function<void()> work) {
  if (queue_) {
    queue_->Async(std::move(work));
  } else {
    work();
  }
}

void ZoCSnapshotManager::addSnapshotCallback(SnapshotBlock block, std::shared_ptr<platform::DispatchQueue> queue) {
  if (!block) return;
  // Registered before the call returns, under the list's lock: posted to
  // the queue instead, a busy queue could let the time-out run first, and
  // the request would then wait for a frame that may never come.
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextId_++;
    snapshotBlocks_.emplace_back(id, std::move(block));
  }
  std::weak_ptr<ZoCSnapshotManager> weak = weak_from_this();
  std::shared_ptr<platform::DispatchQueue> timeout_queue = queue ? std::move(queue) : queue_;
  if (!timeout_queue) timeout_queue = platform::DispatchQueue::GetGlobalQueue(0);
  timeout_queue->AfterNanos(kTimeoutNanos, [weak, id] {
    if (auto self = weak.lock()) self->TimeOut(id);
  });
}

void ZoCSnapshotManager::TimeOut(uint64_t id) {
  SnapshotBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = snapshotBlocks_.begin(); it != snapshotBlocks_.end(); ++it) {
      if (it->first != id) continue;
      block = std::move(it->second);
      snapshotBlocks_.erase(it);
      break;
    }
  }
  if (block) block(nullptr);
}

void ZoCSnapshotManager::callbackWithSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample) {
  if (!sample || pendingCount() == 0) return;
  std::weak_ptr<ZoCSnapshotManager> weak = weak_from_this();
  process([weak, sample] {
    auto self = weak.lock();
    if (!self || self->pendingCount() == 0) return;
    Image image = ZoCVideoUtils::imageFromPixelBuffer(sample->GetImageBuffer());
    std::vector<std::pair<uint64_t, SnapshotBlock>> answered;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      answered.swap(self->snapshotBlocks_);
    }
    for (auto& entry : answered) entry.second(image);
  });
}

}  // namespace zomirel::api
