// libavcodec's H.264 decoder called bare, the reference of the decode
// benchmarks: one decoding thread, low delay, each picture taken and
// dropped.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

namespace zomirel::bench {

class BareH264Decoder {
 public:
  BareH264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~BareH264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  BareH264Decoder(const BareH264Decoder&) = delete;
  BareH264Decoder& operator=(const BareH264Decoder&) = delete;

  // The pictures the unit completed.
  int Decode(const std::vector<uint8_t>& unit) {
    // Padded as FFmpeg requires of every packet.
    av_new_packet(packet_, static_cast<int>(unit.size()));
    std::memcpy(packet_->data, unit.data(), unit.size());
    avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    int pictures = 0;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      ++pictures;
      av_frame_unref(frame_);
    }
    return pictures;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace zomirel::bench
