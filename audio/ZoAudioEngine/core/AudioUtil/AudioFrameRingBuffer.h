// Turns audio frames of any length into frames of one fixed length (bytes or
// milliseconds) through a byte ring that grows between a minimum and a
// maximum size. Frames read out view the ring and live until the next call.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"

namespace zomirel::audio {

class AudioFrameRingBuffer {
 public:
  // 240 ms and 1200 ms of 44.1 kHz 16-bit stereo.
  static constexpr int32_t kDefaultMinSize = 42336;
  static constexpr int32_t kDefaultMaxSize = 211680;

  AudioFrameRingBuffer(int32_t min_size = kDefaultMinSize, int32_t max_size = kDefaultMaxSize);
  virtual ~AudioFrameRingBuffer();
  AudioFrameRingBuffer(const AudioFrameRingBuffer&) = delete;
  AudioFrameRingBuffer& operator=(const AudioFrameRingBuffer&) = delete;

  // Remembers the frame's format and queues its bytes; what does not fit in
  // a ring at its maximum is dropped.
  void WriteFrame(const AudioFrame& frame);
  int32_t AvailableReadBytes() const;
  int32_t AvailableFrameCount(int32_t frame_bytes) const;
  // Makes `out` one frame of `frame_bytes` viewing the ring, with the stored
  // format; while less than a whole frame is buffered `out` becomes an empty
  // frame and the answer is false.
  bool ReadFrame(int32_t frame_bytes, AudioFrame& out);
  int32_t AvailableFrameCountInMs(int32_t ms) const;
  bool ReadFrameInMs(int32_t ms, AudioFrame& out);
  void Clear();

  int32_t CalcRingSize(int32_t n) const;
  // Bytes the ring holds, 0 without one.
  int32_t RingSize() const;
  const AudioFrame& format() const { return format_; }

 private:
  bool CreateWebRTCRingBufferIfNone(int32_t n);
  void ExpandIfNeeded(int32_t n);
  int32_t FrameBytesInMs(int32_t ms) const;

  int32_t min_size_;
  int32_t max_size_;
  ZoCWebRtcRingBuffer* ring_ = nullptr;
  AudioFrame format_;
};

}  // namespace zomirel::audio
