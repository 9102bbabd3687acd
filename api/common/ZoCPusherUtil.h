// The push side's toolbox: pixel buffers made, converted between NV12, I420
// and BGRA, rotated and filled from raw application frames; still images
// turned into pixel buffers and one encoded H.264 frame; and the ready-made
// encoded black frame of the black stream. Apart from the image encoding
// every call is stateless and may run on any thread.
//
// Integer formats: 1 NV12, 2 I420, 3 BGRA. Conversions use the full-range
// BT.601 matrix (Y, Cb, Cr over 0..255, chroma centred on 128). New buffers
// are full range ('420f', 'f420') and take odd sides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/image/Image.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "videoencoder/ZoIVideoEncoder.h"
#include "videoencoder/ZoSNALPacket.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel::api {

// The legacy resolution codes: portrait and landscape sizes of the old push
// API. The portrait code of a landscape one for orientation 1 or 3, the
// landscape code of a portrait one for any other; a code without a pair in
// that direction comes back unchanged.
int32_t zof_get_resolution(int32_t resolution, int32_t orientation);
// The code's width and height; outputs left alone for a code not in the
// table (logged).
void zof_get_size(int32_t resolution, int32_t* width, int32_t* height);

// Components 0..1, alpha not premultiplied.
struct ZoColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

class ZoCPusherUtil : public ZoIVideoEncoderDelegate, public std::enable_shared_from_this<ZoCPusherUtil> {
 public:
  using Image = std::shared_ptr<platform::Image>;
  using EncoderMaker = std::function<std::shared_ptr<ZoIVideoEncoder>()>;

  // Image orientations (as the platform's image library numbers them).
  enum ImageOrientation : int32_t {
    kOrientationUp = 1,
    kOrientationDown = 3,
    kOrientationRight = 6,
    kOrientationLeft = 8,
  };

  // The longest an image encoding waits for its frame.
  static constexpr int64_t kImageEncodeTimeoutMs = 2000;
  static constexpr size_t kBlackFrameAnnexBSize = 163;
  static constexpr size_t kBlackFrameLengthPrefixedSize = 116;

  // Image encodings run on the hardware encoder, or on what `maker` makes.
  static std::shared_ptr<ZoCPusherUtil> init(EncoderMaker maker = nullptr,
                                             int64_t timeoutMs = kImageEncodeTimeoutMs);
  ZoCPusherUtil(const ZoCPusherUtil&) = delete;
  ZoCPusherUtil& operator=(const ZoCPusherUtil&) = delete;

  // One buffer of exactly this size and pixel format; null, logged, when
  // none can be made.
  static std::shared_ptr<platform::PixelBuffer> createPixelBufferWidth(uint32_t width, uint32_t height,
                                                                       uint32_t pixelFormat);

  // A new 'f420' buffer of an NV12 one: luma copied, chroma split over
  // (w / 2) x (h / 2) samples. Null for any other source.
  static std::shared_ptr<platform::PixelBuffer> nv12ToI420PixelBuffer(platform::PixelBuffer* nv12);
  // The same for a sample, which keeps its times.
  static std::shared_ptr<platform::SampleBuffer> nv12ToI420sampleBuffer(
      std::shared_ptr<platform::SampleBuffer> sample);
  // Null, logged, when the source is of another format or the conversion
  // fails.
  static std::shared_ptr<platform::PixelBuffer> newNV12ToBGRAPixelBuffer(platform::PixelBuffer* nv12);
  static std::shared_ptr<platform::PixelBuffer> newBGRAToNV12PixelBuffer(platform::PixelBuffer* bgra);
  static std::shared_ptr<platform::PixelBuffer> newBGRAToI420PixelBuffer(platform::PixelBuffer* bgra);

  // Rotation codes 0..3 of the capture path: 0 left, 1 up, 2 right,
  // 3 down; anything else is up.
  static int32_t getImageOrientationFromRotation(int32_t rotation);
  // A new '420f' sample of an NV12, I420 or BGRA one turned by the code's
  // orientation (left a quarter turn counter-clockwise, right clockwise,
  // down a half turn), with the source's times. Null without an image or
  // for any other format.
  static std::shared_ptr<platform::SampleBuffer> newSampleBufferByRotate(
      const std::shared_ptr<platform::SampleBuffer>& sample, int32_t rotation);
  // The same turns, except that code 1 hands back the sample itself.
  static std::shared_ptr<platform::SampleBuffer> newSampleBufferByRotateNV12_vImage(
      const std::shared_ptr<platform::SampleBuffer>& sample, int32_t rotation);

  // A tightly packed `size` frame of integer `format` into the buffer's
  // planes. False, and the buffer untouched, for any other format, a
  // length other than the frame's, or a buffer of another format or too
  // small for the frame.
  static bool copyDataToSampleBuffer(std::span<const uint8_t> data, platform::PixelBuffer* buffer, ZoSize size,
                                     int32_t format);

  // A 32-bit ARGB buffer (alpha premultiplied) of the image's size in
  // points; null for a null or empty image.
  static std::shared_ptr<platform::PixelBuffer> newCVPixelBufferRefFromUIImage(const Image& image);

  // One key frame of the image as the hardware encoder makes it, Annex-B or
  // length-prefixed. Null when the encoder does not start, reports an error
  // or gives nothing within the time-out. `size` is not consulted: the
  // image's own size in points is encoded.
  static std::shared_ptr<ZoSNALPacket> encodeUIImage(const Image& image, ZoSize size, bool isAnnexB);
  std::shared_ptr<ZoSNALPacket> encodeImage(const Image& image, ZoSize size, bool isAnnexB);
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override;

  // The black stream's 64x64 key frame: Annex-B (163 bytes) or
  // length-prefixed (116 bytes).
  static std::vector<uint8_t> getBlackStreamBlackNalData(bool isAnnexB);

  // An image of `size` (whole pixels) filled with the colour; null for an
  // empty size.
  static Image createImageWithColor(ZoColor color, ZoSize size);
  // The image itself; a null image is logged and stays null.
  static Image decodeImg(const Image& image, int64_t width, int64_t height);
  // The image stretched over `size`; null for an empty size or image.
  static Image reSizeImage(const Image& image, ZoSize size);
  // The part of the image inside `rect` (pixels) on a canvas of the rect's
  // size, transparent where the rect leaves the image.
  static Image imageFromImage(const Image& image, ZoRect rect);

 private:
  ZoCPusherUtil(EncoderMaker maker, int64_t timeoutMs);

  const EncoderMaker maker_;
  const int64_t timeoutMs_;
  // One encoding at a time per object.
  std::mutex encodeMutex_;
  std::mutex packetMutex_;
  // Replaced for every encoding, so a frame that arrives after its
  // encoding gave up cannot wake the next one.
  std::shared_ptr<platform::DispatchSemaphore> semaphore_;
  bool waiting_ = false;
  std::shared_ptr<ZoSNALPacket> nalPacket_;
  int32_t nalError_ = 0;
};

}  // namespace zomirel::api
