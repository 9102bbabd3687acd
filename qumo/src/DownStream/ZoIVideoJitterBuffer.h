// The video jitter buffer of one remote video stream, as its down stream
// drives it: frames pushed in on the member's looper, handed to the decoder
// on the buffer's own thread "video_jitter_buffer", with the figures the
// down stream reports. Every getter locks the buffer. The buffer itself is
// basic/jitterbuffer/ZoCVideoJitterBuffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qumo/src/DownStream/ZoVideoFrameListener.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

// Sees encoded video and may rewrite it: local frames after encoding,
// remote frames before decoding. Held weakly by those who call it.
class ZoEncodedDataListener {
 public:
  virtual ~ZoEncodedDataListener() = default;
  // True when `frame` was replaced with the bytes to use.
  virtual bool OnLocalVideoData(ZoCopyOnWriteBuffer& frame, uint32_t stream_type) = 0;
  virtual bool OnRemoteVideoData(ZoCopyOnWriteBuffer& frame, uint32_t stream_type,
                                 const std::string& user_id) = 0;
};

class ZoIVideoJitterBuffer {
 public:
  struct Figures {
    uint32_t average_cache_ms = 0;       // 6101
    uint32_t average_cached_frames = 0;  // 6102
    uint32_t max_cached_frames = 0;      // 6103
    uint32_t cache_ms = 0;               // 6104
    uint32_t cached_frames = 0;          // 6105
    uint32_t decoder_frames = 0;         // 6106
    // Audio minus video: negative while the video runs ahead.
    int64_t av_play_interval = 0;        // 6107
    int64_t av_recv_interval = 0;        // 6108
    uint32_t average_frame_delay = 0;    // 17024
  };

  virtual ~ZoIVideoJitterBuffer() = default;
  virtual bool Start(const std::string& user_id, uint32_t stream_type,
                     std::weak_ptr<ZoVideoFrameListener> listener) = 0;
  virtual void Stop() = 0;
  // True when the frame was queued.
  virtual bool PushFrame(const ZoSVideoFrame& frame) = 0;
  virtual void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) = 0;
  // Taken only when high is not 0 and high ≥ low.
  virtual void SetHWCacheFrameCount(uint32_t high, uint32_t low) = 0;
  virtual void SetCacheTime(float seconds) = 0;
  virtual void SetAheadMs(uint32_t ms) = 0;
  virtual void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener> listener,
                                      const std::string& user_id) = 0;
  virtual void SetAVSyncPlayAudioSource(const std::string& user_id) = 0;
  // Frames the reference finder dropped without output.
  virtual void SetExtraDelayFrames(uint32_t count) = 0;
  virtual Figures GetFigures() = 0;
  virtual uint32_t GetCacheDurationMs() = 0;
  virtual uint32_t GetCachedFrameCount() = 0;
  // Frames pushed with a pid not above that of the frame pushed before them.
  virtual uint32_t GetOutOfOrderCount() = 0;
};

}  // namespace zomirel
