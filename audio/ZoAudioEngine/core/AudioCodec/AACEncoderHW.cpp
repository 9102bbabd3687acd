/*
 * Wraps the AAC converter as one of the engine's audio encoders. Opening builds a core and an
 * output buffer the size of one PCM frame; each encode or drain call then copies the core's packet
 * into that buffer and points the out frame at it. A packet therefore has to be used before the
 * next call overwrites it.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHW.h"

#include <cstring>

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {

AACEncoderHW::AACEncoderHW() = default;

AACEncoderHW::~AACEncoderHW() { CloseInternal(); }

int32_t AACEncoderHW::OpenInternal(const AudioEncParams& p) {
  CloseInternal();
  AudioStreamBasicDescription format;
  format.sample_rate = p.sample_rate;
  format.channels = p.channels;
  format.bits_per_channel = p.bits;
  core_ = std::make_unique<AACEncoderHWCore>();
  // A converter that failed is noticed when encoding.
  core_->createAudioConvert(format);
  SetBitrate(p.bitrate);
  // One PCM frame in bytes, which is also the exact input size accepted: 1024 * 2 * 16 / 8 is 4096
  // for stereo.
  frame_size_bytes_ = AACEncoderHWCore::kSamplesPerFrame * p.channels * p.bits / 8;
  out_buf_ = std::make_unique<uint8_t[]>(static_cast<size_t>(frame_size_bytes_));
  return 0;
}

void AACEncoderHW::CloseInternal() {
  core_.reset();
  out_buf_.reset();
}

int32_t AACEncoderHW::EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) {
  if (!core_) return kAudioEncErrNotOpened;
  if (pcm.buffer == nullptr || pcm.data_size != frame_size_bytes_) {
    ZOC_LOGW("AudioEncoder:AACHW::EncodeOneFrameInternal: not enough data for encoding. [input_len:%d] [frame_len:%d]\n",
             pcm.data_size, frame_size_bytes_);
    return kAudioEncErrNoData;
  }
  const int32_t n = core_->encodeBuffer(pcm.buffer, pcm.data_size);
  // out_buf_ has room for one PCM frame, less than the core's own buffer may hold, so a longer
  // packet is refused before the copy.
  if (n < 0 || n > frame_size_bytes_) {
    out.data_size = 0;
    return kAudioEncErrCodec;
  }
  std::memcpy(out_buf_.get(), core_->aacBuf(), static_cast<size_t>(n));
  CopyAudioFrameInfo(pcm, out);
  out.SetBuffer(out_buf_.get(), n, false);
  return 0;
}

int32_t AACEncoderHW::DrainOneFrame(AudioFrame& out) {
  if (!opened_ || !core_) return kAudioEncErrNotOpened;
  const int32_t n = core_->flush();
  if (n < 0 || n > frame_size_bytes_) {
    out.data_size = 0;
    return kAudioEncErrCodec;
  }
  if (n == 0) {
    out.data_size = 0;
    return 1;
  }
  std::memcpy(out_buf_.get(), core_->aacBuf(), static_cast<size_t>(n));
  out.SetBuffer(out_buf_.get(), n, false);
  out.codec_format = kAudioCodecAac;
  UpdateBitrateMeter(n, static_cast<int64_t>(zof_gettickcount()));
  return 0;
}

}  // namespace zomirel::audio
