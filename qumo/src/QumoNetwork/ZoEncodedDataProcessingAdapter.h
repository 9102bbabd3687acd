// Puts the application's encoded-data listener behind the hooks of the
// media paths: the video hook that the down streams and the core's local
// video path call, and the audio hook that the audio engine calls. Those
// paths hold the adapter weakly, so their hooks stop once the core lets it
// go. Each hook call holds the read lock for the whole application call;
// SetListener takes the write lock, so once it returns no call uses the old
// listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioCodecDataProcessingCallback.h"
#include "basic/thread/RWLock.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"
#include "qumo/src/QumoNetwork/ZoIEncodedDataProcessingListener.h"

namespace zomirel {

class ZoEncodedDataProcessingAdapter : public ZoEncodedDataListener,
                                       public AudioCodecDataProcessingCallback {
 public:
  // Null when the lock cannot be made.
  static std::shared_ptr<ZoEncodedDataProcessingAdapter> Create();
  // Clears the listener under the write lock.
  ~ZoEncodedDataProcessingAdapter() override;
  ZoEncodedDataProcessingAdapter(const ZoEncodedDataProcessingAdapter&) = delete;
  ZoEncodedDataProcessingAdapter& operator=(const ZoEncodedDataProcessingAdapter&) = delete;

  // An empty reference removes the listener; waits for calls in progress.
  void SetListener(std::weak_ptr<ZoIEncodedDataProcessingListener> listener);

  // Media stream type 7 (sub) gives 2, 3 (small) gives 1, any other 0.
  static uint64_t StreamTypeCode(uint32_t media_stream_type);

  // ZoEncodedDataListener; `stream_type` is the media stream type.
  bool OnLocalVideoData(ZoCopyOnWriteBuffer& frame, uint32_t stream_type) override;
  bool OnRemoteVideoData(ZoCopyOnWriteBuffer& frame, uint32_t stream_type,
                         const std::string& user_id) override;
  // AudioCodecDataProcessingCallback
  bool OnLocalAudioData(ZoCopyOnWriteBuffer& packet) override;
  bool OnRemoteAudioData(ZoCopyOnWriteBuffer& packet, const std::string& user_id) override;

 private:
  enum class Point { kLocalVideo, kRemoteVideo, kLocalAudio, kRemoteAudio };

  explicit ZoEncodedDataProcessingAdapter(std::unique_ptr<RWLock> lock);
  // The listener's call at `point`; the unit's bytes replaced when it asks.
  bool Process(Point point, ZoCopyOnWriteBuffer& unit, uint64_t stream_code,
               const std::string* user_id);

  std::unique_ptr<RWLock> lock_;
  std::weak_ptr<ZoIEncodedDataProcessingListener> listener_;
};

}  // namespace zomirel
