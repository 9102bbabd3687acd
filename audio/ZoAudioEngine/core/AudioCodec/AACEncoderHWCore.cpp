/*
 * Turns fixed frames of 16-bit PCM into raw AAC packets with FFmpeg. createAudioConvert builds the
 * encoder, resampler, frame and packet; encodeBuffer converts and sends one frame, and flush ends
 * the input. Both fetch at most one packet through Receive, which leaves it in aac_buf_ until the
 * next one replaces it. Once flush has been called no more PCM is taken until stopEncoder and a
 * new createAudioConvert.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHWCore.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr char kTag[] = "AudioEngine:AACEncoderHWCore";

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}
}  // namespace

AACEncoderHWCore::AACEncoderHWCore() : aac_buf_(new uint8_t[kAacBufSize]()) {}

AACEncoderHWCore::~AACEncoderHWCore() {
  stopEncoder();
  delete[] aac_buf_;
}

bool AACEncoderHWCore::createAudioConvert(const AudioStreamBasicDescription& format) {
  // Returns before format_ is touched, so the frame length that encodeBuffer expects still fits
  // the converter already open.
  if (context_ != nullptr) return true;
  format_ = format;
  if (format.sample_rate < 1 || format.channels < 1 || format.bits_per_channel != 16) {
    ZOC_LOGE("%s createAudioConvert: unsupported input [rate:%d] [channels:%d] [bits:%d]", kTag,
             format.sample_rate, format.channels, format.bits_per_channel);
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) {
    ZOC_LOGE("%s createAudioConvert: no AAC encoder", kTag);
    return false;
  }
  context_ = avcodec_alloc_context3(codec);
  if (context_ == nullptr) return false;
  context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context_->sample_rate = format.sample_rate;
  context_->profile = FF_PROFILE_AAC_LOW;
  av_channel_layout_default(&context_->ch_layout, format.channels);
  const int64_t per_channel = GetAacBitrateForSampleRate(format.sample_rate);
  // One and two channels scale the bitrate, any other count gets that of a single channel. At
  // 48000 Hz stereo this is 64000 * 2 = 128000.
  const int64_t channels = (format.channels == 1 || format.channels == 2) ? format.channels : 1;
  context_->bit_rate = per_channel * channels;
  int err = avcodec_open2(context_, codec, nullptr);
  if (err < 0) {
    ZOC_LOGE("%s createAudioConvert: open failed %s", kTag, AvError(err).c_str());
    stopEncoder();
    return false;
  }
  // Rate and layout are the same on both sides; only the sample format changes, from interleaved
  // 16-bit to planar float.
  err = swr_alloc_set_opts2(&swr_, &context_->ch_layout, AV_SAMPLE_FMT_FLTP, format.sample_rate,
                            &context_->ch_layout, AV_SAMPLE_FMT_S16, format.sample_rate, 0, nullptr);
  if (err < 0 || swr_init(swr_) < 0) {
    ZOC_LOGE("%s createAudioConvert: resampler failed", kTag);
    stopEncoder();
    return false;
  }
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr) {
    stopEncoder();
    return false;
  }
  frame_->format = AV_SAMPLE_FMT_FLTP;
  frame_->sample_rate = format.sample_rate;
  frame_->nb_samples = kSamplesPerFrame;
  av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
  if (av_frame_get_buffer(frame_, 0) < 0) {
    stopEncoder();
    return false;
  }
  flushing_ = false;
  next_pts_ = 0;
  return true;
}

int64_t AACEncoderHWCore::bitrate() const { return context_ ? context_->bit_rate : 0; }

int32_t AACEncoderHWCore::Receive() {
  const int err = avcodec_receive_packet(context_, packet_);
  // EAGAIN means the encoder wants more input, EOF that it is drained. Both give 0, which
  // encodeBuffer's caller reads as "no packet yet" and flush's caller as "none left".
  if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
  if (err < 0) {
    ZOC_LOGE("%s encode failed %s", kTag, AvError(err).c_str());
    return -1;
  }
  // Checked before the copy, as aac_buf_ has a fixed size; the packet is dropped.
  if (packet_->size > kAacBufSize) {
    av_packet_unref(packet_);
    return -1;
  }
  const int32_t n = packet_->size;
  std::memcpy(aac_buf_, packet_->data, static_cast<size_t>(n));
  av_packet_unref(packet_);
  return n;
}

int32_t AACEncoderHWCore::encodeBuffer(const uint8_t* pcm, int32_t length) {
  if (context_ == nullptr || flushing_ || pcm == nullptr) return -1;
  // 2 is the bytes of a 16-bit sample, so mono needs 2048 bytes and stereo 4096. Shorter input is
  // not padded.
  const int32_t expect = kSamplesPerFrame * format_.channels * 2;
  if (length != expect) return -1;
  // The encoder may still refer to the buffer of the frame it holds back. This gives frame_ a
  // buffer of its own before new samples are written.
  if (av_frame_make_writable(frame_) < 0) return -1;
  const uint8_t* in[1] = {pcm};
  // With equal rates the resampler keeps no samples back, so a full frame must come out.
  const int converted = swr_convert(swr_, frame_->data, kSamplesPerFrame, in, kSamplesPerFrame);
  if (converted != kSamplesPerFrame) return -1;
  frame_->pts = next_pts_;
  next_pts_ += kSamplesPerFrame;
  const int err = avcodec_send_frame(context_, frame_);
  if (err < 0) {
    ZOC_LOGE("%s encode failed %s", kTag, AvError(err).c_str());
    return -1;
  }
  return Receive();
}

int32_t AACEncoderHWCore::flush() {
  if (context_ == nullptr) return 0;
  if (!flushing_) {
    // The null frame that ends the input is sent once; later calls just fetch what remains, one
    // packet each.
    flushing_ = true;
    if (avcodec_send_frame(context_, nullptr) < 0) return -1;
  }
  return Receive();
}

void AACEncoderHWCore::stopEncoder() {
  // Flushes what the encoder still holds, so it closes cleanly; packets not
  // drained by then are dropped.
  if (context_ != nullptr && avcodec_is_open(context_) && packet_ != nullptr) {
    if (!flushing_) avcodec_send_frame(context_, nullptr);
    while (avcodec_receive_packet(context_, packet_) >= 0) av_packet_unref(packet_);
  }
  flushing_ = false;
  // These calls accept null and reset the pointers, so stopEncoder can clean up a half-built
  // converter, run twice, and leave the object ready for createAudioConvert.
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  swr_free(&swr_);
  avcodec_free_context(&context_);
}

}  // namespace zomirel::audio
