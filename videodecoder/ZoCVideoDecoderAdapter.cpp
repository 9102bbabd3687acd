/*
 * Passes frames and count queries from the sink registry on to two replaceable callbacks. One
 * mutex guards the callbacks and the registration key, and it is released before any callback or
 * registry call. Both key setters go through Rekey, which swaps the key under the lock and then
 * moves the registration.
 */
#include "videodecoder/ZoCVideoDecoderAdapter.h"

#include "basic/module/sink/ZoCSinkManager.h"

namespace zomirel {

ZoCVideoDecoderAdapter::~ZoCVideoDecoderAdapter() = default;

void ZoCVideoDecoderAdapter::PushVideoFrame(const ZoSVideoFrame& frame) {
  FrameBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy lets the call run unlocked: a block that set a new block here would otherwise block
    // on the mutex its own thread holds.
    block = frameBlock_;
  }
  if (block) block(frame);
}

int ZoCVideoDecoderAdapter::GetCacheFrameCount() {
  CountBlock block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block = countBlock_;
  }
  return block ? block() : 0;
}

void ZoCVideoDecoderAdapter::SetFrameBlock(FrameBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameBlock_ = std::move(block);
}

void ZoCVideoDecoderAdapter::SetCountBlock(CountBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  countBlock_ = std::move(block);
}

std::string ZoCVideoDecoderAdapter::userId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userId_;
}

uint32_t ZoCVideoDecoderAdapter::streamType() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamType_;
}

void ZoCVideoDecoderAdapter::Register(const std::string& id, uint32_t type) {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns the adapter, so ownership must exist
  // before an id is set.
  std::shared_ptr<ZoIVideoDecodeSink> self = shared_from_this();
  SinkManager::GetInstance().Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(self), id, type, 0);
}

void ZoCVideoDecoderAdapter::Unregister(const std::string& id, uint32_t type) {
  std::weak_ptr<ZoIVideoDecodeSink> self = weak_from_this();
  // The registry compares owners: the same object through any base is found.
  std::shared_ptr<ZoIVideoDecodeSink> locked = self.lock();
  if (locked) {
    SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(locked), id, type);
  } else {
    // With no owner left to compare, the entry is removed by its key alone.
    SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, id, type);
  }
}

void ZoCVideoDecoderAdapter::SetUserId(const std::string& id) { Rekey(&id, nullptr); }

void ZoCVideoDecoderAdapter::SetStreamType(uint32_t type) { Rekey(nullptr, &type); }

void ZoCVideoDecoderAdapter::Rekey(const std::string* new_id, const uint32_t* new_type) {
  std::string old_id, id;
  uint32_t old_type = 0, type = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old_id = userId_;
    old_type = streamType_;
    if (new_id != nullptr) userId_ = *new_id;
    if (new_type != nullptr) streamType_ = *new_type;
    id = userId_;
    type = streamType_;
  }
  // Moving id "4242" from type 0 to type 2 unregisters ("4242", 0), then registers ("4242", 2).
  if (!old_id.empty()) Unregister(old_id, old_type);
  if (!id.empty()) Register(id, type);
}

}  // namespace zomirel
