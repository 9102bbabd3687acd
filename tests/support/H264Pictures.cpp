/*
 * Feeds H.264 units one by one to libavcodec and keeps only the luma plane of the frames that come
 * out. A shared drain step runs after every unit and once more after the final flush, so frames
 * the decoder holds back for reordering are collected too.
 */
#include "tests/support/H264Pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zomirel::test {

std::vector<DecodedPicture> DecodeH264AnnexB(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<DecodedPicture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (!context || avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    return pictures;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      DecodedPicture picture{frame->width, frame->height, {}};
      for (int row = 0; row < frame->height; ++row) {
        // Rows lie linesize bytes apart, which may exceed the width, so each is copied alone.
        const uint8_t* at = frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0];
        picture.luma.insert(picture.luma.end(), at, at + frame->width);
      }
      pictures.push_back(std::move(picture));
    }
  };
  for (const auto& unit : units) {
    std::vector<uint8_t> padded(unit);
    // The decoder may read past the packet's end; the zero padding covers that, while packet->size
    // stays the real length.
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context, packet) < 0) pictures.push_back(DecodedPicture{-1, -1, {}});
    drain();
  }
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return pictures;
}

}  // namespace zomirel::test
