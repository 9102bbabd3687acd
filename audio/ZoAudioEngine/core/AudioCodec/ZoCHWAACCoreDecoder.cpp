/*
 * Decodes AAC packets with libavcodec and converts every decoded frame to interleaved 16-bit PCM
 * with libswresample. setupAudioConverter has to succeed first: it opens the decoder and fixes the
 * output rate and channel count. The resampler is built later, from the first decoded frame,
 * because only that frame tells the real sample format, layout and rate. An empty result is the
 * only sign of failure decodeAudioFrame gives.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCHWAACCoreDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

ZoCHWAACCoreDecoder::~ZoCHWAACCoreDecoder() { Release(); }

// Can run repeatedly and on a half-built object, since the FFmpeg free functions accept null and
// reset the pointers they are given.
void ZoCHWAACCoreDecoder::Release() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  swr_free(&swr_);
  av_channel_layout_uninit(&swr_layout_);
}

// A negative result, meaning the comparison itself failed, also counts as different and leads to a
// new resampler.
bool ZoCHWAACCoreDecoder::SameInput(const AVFrame& frame) const {
  return frame.format == swr_format_ && frame.sample_rate == swr_rate_ &&
         av_channel_layout_compare(&frame.ch_layout, &swr_layout_) == 0;
}

bool ZoCHWAACCoreDecoder::setupAudioConverter(int32_t in_channels, int32_t in_sample_rate, int32_t out_channels,
                                              int32_t out_sample_rate, int32_t bits) {
  Release();
  out_channels_ = out_channels;
  out_sample_rate_ = out_sample_rate;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  // Stays negative if any check or allocation below fails, so all those cases end in the one error
  // branch.
  int status = -1;
  if (codec != nullptr && bits == 16 && in_channels > 0 && in_sample_rate > 0 && out_channels > 0 &&
      out_sample_rate > 0 && (context_ = avcodec_alloc_context3(codec)) != nullptr) {
    uint8_t asc[2];
    BuildAudioSpecificConfig(in_sample_rate, in_channels, asc);
    // The context frees extradata itself, so it must come from FFmpeg's allocator. It needs zeroed
    // padding behind the 2 bytes and must be set before avcodec_open2, which reads it.
    context_->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata != nullptr) {
      std::memcpy(context_->extradata, asc, 2);
      context_->extradata_size = 2;
      status = avcodec_open2(context_, codec, nullptr);
    }
  }
  if (status < 0) {
    ZOC_LOGE("setup converter error, status: %i\n", status);
    Release();
    return false;
  }
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  return packet_ != nullptr && frame_ != nullptr;
}

std::vector<uint8_t> ZoCHWAACCoreDecoder::decodeAudioFrame(const uint8_t* data, int32_t length, int64_t pts) {
  std::vector<uint8_t> pcm;
  if (context_ == nullptr || data == nullptr || length < 1) return pcm;
  // FFmpeg's bit readers may read past the end of the data, hence the zeroed tail.
  padded_.assign(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded_.data(), data, static_cast<size_t>(length));
  packet_->data = padded_.data();
  packet_->size = length;
  packet_->pts = pts;
  const int sent = avcodec_send_packet(context_, packet_);
  // The packet has no reference-counted buffer, so the decoder has made its own copy. Clearing the
  // pointer keeps it from outliving the next change of padded_.
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) {
    ZOC_LOGE("Error decoding audio stream: %d\n", sent);
    return pcm;
  }
  // Ends on any negative code, normally the one asking for more input.
  while (avcodec_receive_frame(context_, frame_) >= 0) {
    // A stream may change its channel count or rate between raw frames; a
    // resampler built for the old input would read planes the frame lacks.
    if (swr_ != nullptr && !SameInput(*frame_)) swr_free(&swr_);
    if (swr_ == nullptr) {
      AVChannelLayout out_layout;
      av_channel_layout_default(&out_layout, out_channels_);
      const int err = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, out_sample_rate_,
                                          &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                                          frame_->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      if (err < 0 || swr_init(swr_) < 0) {
        ZOC_LOGE("Error decoding audio stream: %d\n", err);
        swr_free(&swr_);
        av_frame_unref(frame_);
        // Drops PCM of earlier frames too, so the caller sees a failure and not a partial result.
        pcm.clear();
        return pcm;
      }
      av_channel_layout_uninit(&swr_layout_);
      if (av_channel_layout_copy(&swr_layout_, &frame_->ch_layout) < 0) {
        swr_free(&swr_);
        av_frame_unref(frame_);
        pcm.clear();
        return pcm;
      }
      swr_format_ = frame_->format;
      swr_rate_ = frame_->sample_rate;
    }
    // Room for the samples still held in the resampler plus this frame, rounded up: 1024 samples
    // from 48000 to 44100 Hz with no delay are 940.8, so 941.
    const int64_t capacity = av_rescale_rnd(swr_get_delay(swr_, frame_->sample_rate) + frame_->nb_samples,
                                            out_sample_rate_, frame_->sample_rate, AV_ROUND_UP);
    const size_t offset = pcm.size();
    pcm.resize(offset + static_cast<size_t>(capacity) * out_channels_ * 2);
    uint8_t* dst[1] = {pcm.data() + offset};
    const int n = swr_convert(swr_, dst, static_cast<int>(capacity),
                              const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
    av_frame_unref(frame_);
    // Cuts the buffer to the samples really produced; a conversion error adds nothing.
    pcm.resize(offset + static_cast<size_t>(n > 0 ? n : 0) * out_channels_ * 2);
  }
  return pcm;
}

}  // namespace zomirel::audio
