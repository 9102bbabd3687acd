// AAC (codec format 10) and MP3 (codec format 2) to 16-bit interleaved PCM
// through FFmpeg, at the stream's own rate and channels. An AAC decoder is
// opened from an AudioSpecificConfig frame (packet_type 1) and re-opened by
// one that describes another format. Every packet handed to FFmpeg is
// copied into a buffer with FFmpeg's zeroed input padding behind it, so a
// remote packet never makes the decoder read past its end.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace zomirel::audio {

class FFmpegAACDecoder : public AudioDecoderBase {
 public:
  static constexpr int32_t kMaxInputSize = 40960;

  explicit FFmpegAACDecoder(int32_t codec_format = kAudioCodecAac);
  ~FFmpegAACDecoder() override;

  // The out frame owns its PCM (malloc'd); ReleaseBuffer frees such a buffer.
  bool DoDecode(const AudioFrame& in, AudioFrame& out, int mode) override;
  void ReleaseBuffer(uint8_t** buffer) override;
  bool Init(AudioFrame& frame) override;
  int GetCodecId() override { return kAudioDecoderFFmpeg; }
  int32_t GetChannels() override { return channels_; }
  int32_t GetSampleRate() override { return sample_rate_; }
  int32_t GetSamplesPerFrame() override { return samples_per_frame_; }
  int32_t GetOutChannels() override { return out_channels_; }
  int32_t GetOutSampleRate() override { return out_sample_rate_; }
  bool InitInternal(const AudioFrame& frame) override;
  bool CloseInternal() override;

  bool opened() const { return opened_; }
  // FFmpeg's name of the open decoder ("aac", "mp3float", ...), empty when closed.
  const char* codec_name() const;

 private:
  bool Convert(AVFrame* frame, std::vector<uint8_t>* pcm);

  int32_t codec_format_;
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  int32_t samples_per_frame_ = 1024;
  bool opened_ = false;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* context_ = nullptr;
  SwrContext* swr_ = nullptr;
  int32_t out_sample_rate_ = 48000;
  int32_t out_channels_ = 0;
  bool initialised_ = false;
  std::vector<uint8_t> padded_;
};

}  // namespace zomirel::audio
