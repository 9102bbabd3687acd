// One encoded video frame, the same record both ways: the encoders hand it to
// the up streams, and the packet joiner hands it, rebuilt, through the down
// stream and the video jitter buffer to the decoder. Copies share the bytes
// (copy-on-write); moving the record moves them.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel {

struct ZoSVideoFrame {
  static constexpr uint32_t kIdrFrameType = 0;
  static constexpr uint32_t kPFrameType = 1;
  // A predicted frame while the sender's codec selects reference pictures,
  // or, where an encoder packet's kind is copied unchanged, an I frame that
  // is not IDR. Treated like 1.
  static constexpr uint32_t kRpsFrameType = 7;
  static constexpr uint32_t kIFrameType = 8;
  // Carries only an SEI message: ordered with the video, never decoded.
  static constexpr uint32_t kSeiFrameType = 17;
  static constexpr uint32_t kEmptyFrameType = 65535;

  static bool IsKeyFrameType(uint32_t frame_type) {
    return frame_type == kIdrFrameType || frame_type == kIFrameType;
  }
  static bool IsSeiFrameType(uint32_t frame_type) { return frame_type == kSeiFrameType; }
  // 11..13: the sender selects reference pictures.
  static bool IsRpsKind(uint32_t frame_kind) { return frame_kind >= 11 && frame_kind <= 13; }

  // What a jitter buffer answers when no frame is due.
  static ZoSVideoFrame Empty() {
    ZoSVideoFrame frame;
    frame.frameType = kEmptyFrameType;
    return frame;
  }
  bool IsEmpty() const { return frameType == kEmptyFrameType; }
  bool IsKeyFrame() const { return IsKeyFrameType(frameType); }
  bool IsSei() const { return IsSeiFrameType(frameType); }

  uint32_t streamType = 0;  // 2 big, 3 small, 7 sub stream
  // The sender's H.264 profile: 1, 2, 3 Baseline, Main, High; 11, 12, 13 the
  // same while it selects reference pictures. Receivers drop other values.
  uint32_t frameKind = 0;
  uint32_t frameType = 0;
  ZoCopyOnWriteBuffer data;  // one access unit, a start code before every NAL unit
  uint32_t rotation = 0;     // as sent; passed to the decoder output unchanged
  uint32_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint32_t pts = 0;  // ms
  uint32_t dts = 0;  // ms; the receive path makes it equal to pts
  uint32_t firstPktSeq = 0;    // number of the frame's first packet, set on receipt
  uint64_t arrivalTimeMs = 0;  // tick of the frame's first packet, set on receipt
  uint64_t pid = 0;            // consecutive frame ids, set by the reference finder
  uint32_t codecId = 0;        // 0 H.264, 1 HEVC
};

}  // namespace zomirel
