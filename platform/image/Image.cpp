/*
 * Turns encoded picture files into packed BGRA images and resizes them. ContentsOfFile checks the
 * file size, reads the bytes and passes them to FromEncodedBytes, which picks a decoder from the
 * leading bytes and lets libavcodec decode and libswscale convert. A DecodeGuard on the decoder's
 * context carries the size refusal out of the buffer callback, so that it can be told from damaged
 * data. Scaled and FromBgra work on raw pixels and involve no decoder.
 */
#include "platform/image/Image.h"

#include <fstream>

#include "platform/LogSink.h"

#include <libyuv/scale_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace zomirel::platform {

namespace {
// Chooses the codec by the file's signature, so a file name's extension plays no part. Data
// shorter than a signature does not match it, and empty data gives AV_CODEC_ID_NONE.
AVCodecID ImageCodecForBytes(const std::vector<uint8_t>& bytes) {
  auto starts = [&](std::initializer_list<uint8_t> magic) {
    if (bytes.size() < magic.size()) return false;
    size_t i = 0;
    for (uint8_t b : magic) {
      if (bytes[i++] != b) return false;
    }
    return true;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return AV_CODEC_ID_PNG;
  if (starts({0xff, 0xd8, 0xff})) return AV_CODEC_ID_MJPEG;
  if (starts({'B', 'M'})) return AV_CODEC_ID_BMP;
  // TIFF comes in two byte orders: after II the number 42 is stored low byte first, after MM high
  // byte first.
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return AV_CODEC_ID_TIFF;
  return AV_CODEC_ID_NONE;
}

// Whatever a decoder asks a frame for passes here first: a picture over the
// limits is refused before its pixels are allocated.
struct DecodeGuard {
  int width = 0;
  int height = 0;
  bool tooLarge = false;
};

// Both limits are inclusive and both must hold: 8192x4096 passes exactly, 8192x4097 has too many
// pixels, and 8193x1 has too long a side.
bool WithinLimits(int width, int height) {
  return width <= Image::kMaxSide && height <= Image::kMaxSide &&
         int64_t{width} * int64_t{height} <= Image::kMaxPixels;
}

// libavcodec calls this when it needs memory for a frame. The negative return makes the decode
// fail, and the guard keeps the size for the log message. `opaque` must point to a DecodeGuard
// that lives as long as the decoding.
int GuardedGetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  auto* guard = static_cast<DecodeGuard*>(context->opaque);
  if (!WithinLimits(frame->width, frame->height)) {
    guard->width = frame->width;
    guard->height = frame->height;
    guard->tooLarge = true;
    return AVERROR(EINVAL);
  }
  return avcodec_default_get_buffer2(context, frame, flags);
}

// The error starts as kCorrupt, so any failing step can simply fall through to the cleanup. It
// becomes kNone after a full conversion, and a tripped guard turns it into kTooLarge at the end.
std::shared_ptr<Image> DecodeImageBytes(const std::vector<uint8_t>& bytes, AVCodecID id, Image::DecodeError* error) {
  *error = Image::DecodeError::kCorrupt;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return nullptr;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  DecodeGuard guard;
  std::shared_ptr<Image> image;
  // libavcodec may read a little past the end of its input, so the bytes are copied into a buffer
  // with zeroed padding. The packet's size leaves the padding out.
  std::vector<uint8_t> padded(bytes);
  padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = padded.data();
  packet->size = static_cast<int>(bytes.size());
  if (context != nullptr) {
    context->opaque = &guard;
    context->get_buffer2 = GuardedGetBuffer;
    // One picture, decoded on this thread (the guard is not thread safe).
    context->thread_count = 1;
    context->thread_type = 0;
  }
  // A decoder may hold its picture back until it knows that no more input follows. If the first
  // receive gives nothing, the null packet signals the end and the frame is asked for again.
  if (context != nullptr && avcodec_open2(context, codec, nullptr) >= 0 && avcodec_send_packet(context, packet) >= 0 &&
      (avcodec_receive_frame(context, frame) >= 0 ||
       (avcodec_send_packet(context, nullptr) >= 0 && avcodec_receive_frame(context, frame) >= 0)) &&
      frame->width > 0 && frame->height > 0 && WithinLimits(frame->width, frame->height)) {
    // Source and target have the same size, so this changes the pixel format and does not resize
    // the picture.
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                     nullptr);
    if (sws != nullptr) {
      auto made = std::make_shared<Image>();
      made->width = frame->width;
      made->height = frame->height;
      made->bgra.resize(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * 4);
      uint8_t* planes[4] = {made->bgra.data(), nullptr, nullptr, nullptr};
      int strides[4] = {frame->width * 4, 0, 0, 0};
      // sws_scale returns the number of rows written; with fewer than the full height the
      // half-filled image is dropped and the error stays kCorrupt.
      if (sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides) == frame->height) {
        image = made;
        *error = Image::DecodeError::kNone;
      }
      sws_freeContext(sws);
    }
  }
  av_frame_free(&frame);
  // The packet borrows the memory of `padded`, which the vector frees itself.
  packet->data = nullptr;
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (guard.tooLarge) {
    *error = Image::DecodeError::kTooLarge;
    PLATFORM_LOGW("image: %dx%d is larger than the %dx%d, %lld-pixel limit; not decoded", guard.width, guard.height,
                  Image::kMaxSide, Image::kMaxSide, static_cast<long long>(Image::kMaxPixels));
  }
  return image;
}
}  // namespace

std::shared_ptr<Image> Image::ContentsOfFile(const std::string& path, DecodeError* error) {
  DecodeError ignored = DecodeError::kNone;
  if (error == nullptr) error = &ignored;
  // Opening at the end makes tellg() the file size, so the limit is checked before any memory is
  // set aside for the contents.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (!in || size < 0) {
    *error = DecodeError::kUnreadable;
    PLATFORM_LOGW("image: cannot read %s", path.c_str());
    return nullptr;
  }
  if (size > kMaxFileBytes) {
    *error = DecodeError::kTooLarge;
    PLATFORM_LOGW("image: %s has %lld bytes, over the %lld-byte limit; not read", path.c_str(),
                  static_cast<long long>(size), static_cast<long long>(kMaxFileBytes));
    return nullptr;
  }
  in.seekg(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A short read fails the stream, so a file that shrank after it was measured counts as
  // unreadable. An empty file passes here and is then refused as an unknown format.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    *error = DecodeError::kUnreadable;
    PLATFORM_LOGW("image: cannot read %s", path.c_str());
    return nullptr;
  }
  std::shared_ptr<Image> image = FromEncodedBytes(bytes, error);
  if (!image) PLATFORM_LOGW("image: cannot decode %s", path.c_str());
  return image;
}

std::shared_ptr<Image> Image::FromEncodedBytes(const std::vector<uint8_t>& bytes, DecodeError* error) {
  DecodeError ignored = DecodeError::kNone;
  if (error == nullptr) error = &ignored;
  const AVCodecID id = ImageCodecForBytes(bytes);
  // An unrecognised signature is reported ahead of the size when both apply.
  if (id == AV_CODEC_ID_NONE || bytes.size() > static_cast<uint64_t>(kMaxFileBytes)) {
    *error = id == AV_CODEC_ID_NONE ? DecodeError::kUnknownFormat : DecodeError::kTooLarge;
    return nullptr;
  }
  return DecodeImageBytes(bytes, id, error);
}

std::shared_ptr<Image> Image::Scaled(int toWidth, int toHeight) const {
  if (toWidth <= 0 || toHeight <= 0 || width <= 0 || height <= 0) return nullptr;
  auto scaled = std::make_shared<Image>();
  scaled->width = toWidth;
  scaled->height = toHeight;
  scaled->scale = scale;
  scaled->bgra.resize(static_cast<size_t>(toWidth) * static_cast<size_t>(toHeight) * 4);
  // libyuv's ARGB is BGRA in memory.
  if (libyuv::ARGBScale(bgra.data(), width * 4, width, height, scaled->bgra.data(), toWidth * 4, toWidth, toHeight,
                        libyuv::kFilterBilinear) != 0) {
    return nullptr;
  }
  return scaled;
}

// Takes over the pixels if they fill the picture exactly, with no row padding: 2x2 needs 16 bytes,
// and 15 or 17 give null.
std::shared_ptr<Image> Image::FromBgra(int width, int height, std::vector<uint8_t> bgra, double scale) {
  if (width <= 0 || height <= 0 || bgra.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return nullptr;
  }
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->scale = scale;
  image->bgra = std::move(bgra);
  return image;
}

}  // namespace zomirel::platform
