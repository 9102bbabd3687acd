// The decode sink of one remote video stream: what the stream's jitter buffer
// finds under SINK_VIDEO_DECODE_DATA, the member's id and the stream type.
// It forwards to its facade through blocks that hold the facade weakly; the
// registry holds the adapter weakly, so a released facade's sink is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "basic/jitterbuffer/ZoIVideoDecodeSink.h"

namespace zomirel {

class ZoCVideoDecoderAdapter : public ZoIVideoDecodeSink, public std::enable_shared_from_this<ZoCVideoDecoderAdapter> {
 public:
  using FrameBlock = std::function<void(const ZoSVideoFrame& frame)>;
  using CountBlock = std::function<int()>;

  ~ZoCVideoDecoderAdapter() override;

  void PushVideoFrame(const ZoSVideoFrame& frame) override;
  int GetCacheFrameCount() override;
  void SetHWCacheFrameCount(uint32_t /*high*/, uint32_t /*low*/) override {}

  void SetFrameBlock(FrameBlock block);
  void SetCountBlock(CountBlock block);
  // Each moves the registration: unregistered under the old key (when the id
  // was set), registered under the new one (when the id is set).
  void SetUserId(const std::string& id);
  void SetStreamType(uint32_t type);
  std::string userId() const;
  uint32_t streamType() const;

 private:
  void Register(const std::string& id, uint32_t type);
  void Unregister(const std::string& id, uint32_t type);
  // Either argument may be null: that one stays.
  void Rekey(const std::string* new_id, const uint32_t* new_type);

  mutable std::mutex mutex_;
  FrameBlock frameBlock_;
  CountBlock countBlock_;
  std::string userId_;
  uint32_t streamType_ = 0;
};

}  // namespace zomirel
