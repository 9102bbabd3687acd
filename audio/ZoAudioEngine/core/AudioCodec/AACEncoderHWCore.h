// The converter object behind the AAC encoder: AAC-LC from 16-bit
// interleaved PCM, one 1024-sample frame per call, raw frames without ADTS.
// Here it runs FFmpeg's "aac" encoder, which takes planar float (converted
// with swresample) and holds one frame back: the first call answers "no
// packet yet", and Flush drains what it holds at the end of the stream.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace zomirel::audio {

// The PCM the converter is fed.
struct AudioStreamBasicDescription {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits_per_channel = 16;
};

class AACEncoderHWCore {
 public:
  static constexpr int32_t kAacBufSize = 32768;
  static constexpr int32_t kSamplesPerFrame = 1024;

  AACEncoderHWCore();
  ~AACEncoderHWCore();

  AACEncoderHWCore(const AACEncoderHWCore&) = delete;
  AACEncoderHWCore& operator=(const AACEncoderHWCore&) = delete;

  // True when a converter exists afterwards; a second call keeps the first.
  bool createAudioConvert(const AudioStreamBasicDescription& format);
  // One frame of PCM (1024 samples per channel). Returns the packet length
  // (0: no packet yet) with the bytes in aacBuf(), or -1 on failure.
  int32_t encodeBuffer(const uint8_t* pcm, int32_t length);
  // After the last frame: the next held-back packet's length, 0 when none
  // is left, -1 on failure.
  int32_t flush();
  void stopEncoder();

  const uint8_t* aacBuf() const { return aac_buf_; }
  const AudioStreamBasicDescription& audioStreamBasicDescription() const { return format_; }
  void setAudioStreamBasicDescription(const AudioStreamBasicDescription& format) { format_ = format; }
  bool has_converter() const { return context_ != nullptr; }
  // The encode bitrate set on the converter (bits per second).
  int64_t bitrate() const;

 private:
  int32_t Receive();

  AVCodecContext* context_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  bool flushing_ = false;
  int64_t next_pts_ = 0;
  uint8_t* aac_buf_;
  AudioStreamBasicDescription format_;
};

}  // namespace zomirel::audio
