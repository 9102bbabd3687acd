// Records the QoS controller exchanges with the room session core, and the
// resolution proxy that holds the big stream's encode size for the
// strategies. Rates are bits per second unless a field says kbps; a kbps
// value is bits per second divided by 1024.
#pragma once

#include <cstdint>

namespace zomirel {

// What a strategy hands to its successor when the scene changes.
struct QosState {
  uint32_t network_limit = 0;
  uint32_t fps = 0;
  uint64_t tick = 0;  // 0: no snapshot
  uint32_t dec_count = 0;
};

// Built by the room core from its own statistics at every heartbeat reply.
struct QosNetworkReport {
  uint32_t encode_fps = 0;
  uint32_t reserved = 0;
  uint32_t video_bitrate = 0;
  uint32_t audio_bitrate = 0;
  uint32_t video_media_rate = 0;
  uint32_t video_fec_rate = 0;
  uint32_t video_resend_rate = 0;
  uint32_t audio_media_rate = 0;
  uint32_t audio_fec_rate = 0;
  uint32_t audio_resend_rate = 0;
  uint32_t send_bitrate = 0;
  uint32_t encrypt_bitrate = 0;
};

struct VideoQosPara {
  int32_t fps = 0;
  uint32_t bitrate = 0;  // kbps
  uint32_t fec = 0;      // percent of the media packets
  uint32_t arq_max_bitrate = 0;
  uint32_t rps_nearest_mode = 0;
  uint32_t total_bitrate = 0;  // kbps
  int32_t stream_type = 0;     // 2 big, 3 small, 7 sub
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t video_gop = 0;  // seconds
};

struct AudioQosPara {
  uint32_t frame_len = 0;  // ms
  uint32_t enc_bitrate = 0;
  uint32_t fec = 0;   // percent
  uint32_t mode = 0;  // always 4
  uint32_t arq_max_bitrate = 0;
};

// Holds the encode size long side first and remembers whether the configured
// profile was portrait, so that decisions keep the configured orientation.
class ZoResolutionProxy {
 public:
  void setResolutionProfile(uint32_t width, uint32_t height);
  void getCurrentSize(uint32_t* width, uint32_t* height, bool oriented) const;
  uint32_t getDefaultBitrate() const;
  static uint32_t getHalfBitrate(uint32_t w, uint32_t h);
  static uint32_t getTwoThirdsBitrate(uint32_t w, uint32_t h);
  static uint32_t getMinBitrate(uint32_t w, uint32_t h);

 private:
  uint32_t profile_width_ = 0;
  uint32_t profile_height_ = 0;
  uint32_t current_width_ = 0;
  uint32_t current_height_ = 0;
  bool portrait_ = false;
};

}  // namespace zomirel
