// Cloud mixing and CDN publishing as the room core drives them. Requests run
// on threads of the adapter's own; every outcome comes back through the
// listener as a code and a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qumo/src/Com/QumoTranscodingConfigInternal.h"

namespace zomirel {

class QumoTranscodingListener {
 public:
  virtual void onStreamPublished(int32_t code, const std::string& msg) = 0;
  virtual void onStreamUnpublished(int32_t code, const std::string& msg) = 0;
  virtual void onTranscodingUpdated(int32_t code, const std::string& msg) = 0;
  virtual void onCancelTranscoding(int32_t code, const std::string& msg) = 0;
  virtual void onStartPublishing(int32_t code, const std::string& msg) = 0;
  virtual void onStopPublishing(int32_t code, const std::string& msg) = 0;

 protected:
  // Held weakly by the adapter, never deleted through this interface.
  ~QumoTranscodingListener() = default;
};

class LiveTranscodingAdapter {
 public:
  virtual ~LiveTranscodingAdapter() = default;

  virtual void SetSDKInfo(uint32_t sdk_app_id, const std::string& user_id,
                          const std::string& user_sig) = 0;
  virtual void SetListener(std::weak_ptr<QumoTranscodingListener> listener) = 0;
  // The local stream id the mix requests name.
  virtual void SetStreamId(const std::string& stream_id) = 0;
  // Marks the room entered and applies a configuration that was waiting.
  virtual void OnEnterRoom(const std::string& room_id, const std::string& private_map_key) = 0;
  virtual void setLiveMixTranscoding(const QumoTranscodingConfigInternal& config) = 0;
  virtual void stopLiveMixTranscoding() = 0;
  // Forgets the mixing state and the requests still waiting.
  virtual void resetInfo() = 0;
};

}  // namespace zomirel
