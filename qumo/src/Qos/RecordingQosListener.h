// Test listener of the QoS controller: keeps every decision in the order it
// came, so that a test can compare a whole trace.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "qumo/src/Qos/QumoQosListener.h"

namespace zomirel::test {

// Holds one decision as it reached the listener. Only the member that kind names carries data, the
// others stay at their defaults. The listener fills the struct by position, so reordering or
// inserting a field means changing each push below as well.
struct QosEvent {
  enum Kind { kVideo, kAudio, kIdrFps } kind;
  VideoQosPara video;
  AudioQosPara audio;
  uint32_t idr_fps = 0;
};

class RecordingQosListener : public QumoQosListener {
 public:
  void onVideoQosChange(const VideoQosPara& para) override {
    events.push_back({QosEvent::kVideo, para, {}, 0});
  }
  void onAudioQosChange(const AudioQosPara& para) override {
    events.push_back({QosEvent::kAudio, {}, para, 0});
  }
  void onIdrFpsChanged(uint32_t fps) override { events.push_back({QosEvent::kIdrFps, {}, {}, fps}); }

  // Copies out the decisions for one stream type in arrival order. The default takes type 2 alone,
  // so an empty result can still mean that decisions for another type came in.
  std::vector<VideoQosPara> Videos(int32_t stream_type = 2) const {
    std::vector<VideoQosPara> out;
    for (const auto& e : events) {
      if (e.kind == QosEvent::kVideo && e.video.stream_type == stream_type) out.push_back(e.video);
    }
    return out;
  }
  std::vector<AudioQosPara> Audios() const {
    std::vector<AudioQosPara> out;
    for (const auto& e : events) {
      if (e.kind == QosEvent::kAudio) out.push_back(e.audio);
    }
    return out;
  }
  std::vector<uint32_t> IdrFps() const {
    std::vector<uint32_t> out;
    for (const auto& e : events) {
      if (e.kind == QosEvent::kIdrFps) out.push_back(e.idr_fps);
    }
    return out;
  }
  // Drops earlier decisions so that the next check sees only later ones, without the IDR rate
  // reported while a controller was being built.
  void Clear() { events.clear(); }

  // Keeps the order across kinds, which the filtered getters lose: look here to see whether an
  // audio decision came before a video one.
  std::vector<QosEvent> events;
};

}  // namespace zomirel::test

namespace zomirel {

// Field by field, so a field added to VideoQosPara must be added here too, or tests will not
// notice a difference in it.
inline bool operator==(const VideoQosPara& a, const VideoQosPara& b) {
  return a.fps == b.fps && a.bitrate == b.bitrate && a.fec == b.fec &&
         a.arq_max_bitrate == b.arq_max_bitrate && a.rps_nearest_mode == b.rps_nearest_mode &&
         a.total_bitrate == b.total_bitrate && a.stream_type == b.stream_type &&
         a.width == b.width && a.height == b.height && a.video_gop == b.video_gop;
}

inline bool operator==(const AudioQosPara& a, const AudioQosPara& b) {
  return a.frame_len == b.frame_len && a.enc_bitrate == b.enc_bitrate && a.fec == b.fec &&
         a.mode == b.mode && a.arq_max_bitrate == b.arq_max_bitrate;
}

// Printed by gtest when a comparison fails.
inline void PrintTo(const VideoQosPara& p, std::ostream* os) {
  *os << "{fps " << p.fps << ", kbps " << p.bitrate << ", fec " << p.fec << ", arq "
      << p.arq_max_bitrate << ", rps " << p.rps_nearest_mode << ", total " << p.total_bitrate
      << ", type " << p.stream_type << ", " << p.width << "x" << p.height << ", gop "
      << p.video_gop << "}";
}
inline void PrintTo(const AudioQosPara& p, std::ostream* os) {
  *os << "{frame " << p.frame_len << ", bps " << p.enc_bitrate << ", fec " << p.fec << ", mode "
      << p.mode << ", arq " << p.arq_max_bitrate << "}";
}
}  // namespace zomirel
