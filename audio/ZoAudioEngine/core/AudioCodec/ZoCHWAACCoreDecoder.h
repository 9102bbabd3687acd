// The converter behind ZoCHWAACDecoder: AAC-LC frames in, 16-bit PCM out
// at a fixed output rate and channel count. Here FFmpeg's AAC decoder and
// swresample do the converter's work.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace zomirel::audio {

class ZoCHWAACCoreDecoder {
 public:
  ZoCHWAACCoreDecoder() = default;
  ~ZoCHWAACCoreDecoder();

  ZoCHWAACCoreDecoder(const ZoCHWAACCoreDecoder&) = delete;
  ZoCHWAACCoreDecoder& operator=(const ZoCHWAACCoreDecoder&) = delete;

  bool setupAudioConverter(int32_t in_channels, int32_t in_sample_rate, int32_t out_channels,
                           int32_t out_sample_rate, int32_t bits);
  // The PCM of one AAC frame; empty without a converter or on failure.
  std::vector<uint8_t> decodeAudioFrame(const uint8_t* data, int32_t length, int64_t pts);

 private:
  void Release();
  // Whether `frame` has the layout, format and rate the resampler was built for.
  bool SameInput(const AVFrame& frame) const;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVChannelLayout swr_layout_{};
  int swr_format_ = -1;
  int swr_rate_ = 0;
  int32_t out_channels_ = 0;
  int32_t out_sample_rate_ = 0;
  std::vector<uint8_t> padded_;
};

}  // namespace zomirel::audio
