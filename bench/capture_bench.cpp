// Capture's pixel work beside libyuv called directly on the same input, and
// 1080p screen capture (read, scale to 720p, convert to NV12) beside FFmpeg's
// x11grab with swscale doing the same on the same private X server.
//
// Goals: the camera conversions (YUYV and MJPEG to NV12) and the BGRA scaling
// within 1.5x of libyuv; a 1080p screen read at 30 frames a second with time
// to spare.
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioBench.h"
#include "platform/capture/CameraConvert.h"
#include "platform/capture/CaptureImage.h"
#include "platform/capture/ScreenCaptureSession.h"
#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"
#include "tests/support/JpegPicture.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::bench {
namespace {

using platform::PixelBuffer;

// Times the capture code's conversions and scaling against a reference that works on the same kind
// of input. Synthetic frames are prepared outside the timed lambdas, and each lambda repeats its
// work for the number of operations it is handed, ours passed first and the reference second.
// Camera formats and BGRA images are measured against libyuv on in-memory pictures. The screen
// part starts its own X server and reads it both through the capture session and through x11grab,
// so it depends on both being able to open that server.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::shared_ptr<PixelBuffer> Nv12(int width, int height) {
  return PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
}

std::vector<uint8_t> YuyvFrame() {
  // YUYV takes two bytes per pixel and the rows are packed without padding, which is why the
  // converters below are given a stride of kWidth * 2, 3840 bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(kWidth) * 2 * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth * 2; ++x)
      bytes[static_cast<size_t>(y) * kWidth * 2 + x] = static_cast<uint8_t>(x + y * 3);
  }
  return bytes;
}

std::shared_ptr<PixelBuffer> BgraFrame(int width, int height) {
  std::shared_ptr<PixelBuffer> image = PixelBuffer::Create(width, height, platform::kPixelFormat_32BGRA);
  image->Lock(0);
  for (int y = 0; y < height; ++y) {
    // Rows are found through the buffer's own stride, which may be wider than width * 4. The value
    // wraps at 256: byte 40 of row 5 is 285, stored as 29.
    uint8_t* row = image->BaseAddressOfPlane(0) + y * image->BytesPerRowOfPlane(0);
    for (int x = 0; x < width * 4; ++x) row[x] = static_cast<uint8_t>(x * 7 + y);
  }
  image->Unlock(0);
  return image;
}

// One 1080p JPEG of a smooth picture, 4:2:2 as webcams send it.
std::vector<uint8_t> JpegFrame() {
  return test::MakeJpeg(kWidth, kHeight, 1, 85, [](int x, int y) {
    // The cast wraps the sum, so the ramp starts again every 1024 columns or 768 rows. At x 400, y
    // 300 the levels are 200, 240 and 24, the last being 280 wrapped.
    const uint8_t v = static_cast<uint8_t>(x / 4 + y / 3);
    return test::JpegLevels{v, static_cast<uint8_t>(v + 40), static_cast<uint8_t>(v + 80)};
  });
}

void CameraConversions() {
  const std::vector<uint8_t> yuyv = YuyvFrame();
  std::shared_ptr<PixelBuffer> out = Nv12(kWidth, kHeight);
  // NV12 chroma is one interleaved plane of half the height at full width: 1920 x 540 bytes, half
  // of the luma's 1920 x 1080.
  std::vector<uint8_t> ref_y(static_cast<size_t>(kWidth) * kHeight), ref_uv(ref_y.size() / 2);
  auto reference = [&](int64_t ops) {
    for (int64_t i = 0; i < ops; ++i) {
      libyuv::YUY2ToNV12(yuyv.data(), kWidth * 2, ref_y.data(), kWidth, ref_uv.data(), kWidth, kWidth, kHeight);
    }
  };
  // Both ranges are set against the same libyuv call, which rearranges samples without changing
  // their range, so the limited row's ratio also carries the cost of the stretch.
  for (bool limited : {true, false}) {
    Compare(
        limited ? "YUYV 1080p to NV12, limited range stretched" : "YUYV 1080p to NV12, full range", 9, 40,
        [&](int64_t ops) {
          for (int64_t i = 0; i < ops; ++i) {
            platform::capture::ConvertYuyvToNV12(yuyv.data(), kWidth * 2, kWidth, kHeight, limited, out.get());
          }
        },
        reference);
  }
  const std::vector<uint8_t> jpeg = JpegFrame();
  // One trial conversion comes first because the timed lambda ignores the result; a picture that
  // failed early would otherwise be reported as a very fast conversion.
  if (!platform::capture::ConvertMjpegToNV12(jpeg.data(), jpeg.size(), out.get())) {
    std::printf("MJPEG 1080p (4:2:2) to NV12: FAILED, the picture does not convert\n");
    return;
  }
  Compare(
      "MJPEG 1080p (4:2:2) to NV12", 9, 10,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) platform::capture::ConvertMjpegToNV12(jpeg.data(), jpeg.size(), out.get());
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::MJPGToNV12(jpeg.data(), jpeg.size(), ref_y.data(), kWidth, ref_uv.data(), kWidth, kWidth, kHeight,
                             kWidth, kHeight);
        }
      });
}

void ImageWork() {
  std::shared_ptr<PixelBuffer> window = BgraFrame(1440, 900);
  // The target is 0.8 of the source in both directions, so the aspect ratio is kept, at four bytes
  // per pixel.
  std::vector<uint8_t> scaled(1152u * 720u * 4u);
  window->Lock(platform::kPixelBufferLock_ReadOnly);
  const uint8_t* pixels = window->BaseAddressOfPlane(0);
  const int stride = static_cast<int>(window->BytesPerRowOfPlane(0));
  window->Unlock(platform::kPixelBufferLock_ReadOnly);
  Compare(
      "BGRA 1440x900 scaled to 1152x720", 9, 40,
      [&](int64_t ops) {
        // This call takes no destination, so providing one is part of its time, while the
        // reference writes into a vector allocated once.
        for (int64_t i = 0; i < ops; ++i) platform::capture::CutAndScaleBGRA(*window, {0, 0, 1440, 900}, 1152, 720);
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          libyuv::ARGBScale(pixels, stride, 1440, 900, scaled.data(), 1152 * 4, 1152, 720, libyuv::kFilterBilinear);
        }
      });
  std::shared_ptr<PixelBuffer> screen = BgraFrame(kWidth, kHeight);
  screen->Lock(platform::kPixelBufferLock_ReadOnly);
  const uint8_t* screen_pixels = screen->BaseAddressOfPlane(0);
  const int screen_stride = static_cast<int>(screen->BytesPerRowOfPlane(0));
  screen->Unlock(platform::kPixelBufferLock_ReadOnly);
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4), uv(y.size() / 2);
  Compare(
      "BGRA 1080p to NV12 full range", 9, 40,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) platform::capture::ConvertBGRAToNV12(*screen);
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // The J420 variant gives full-range samples, matching ours, but in three planes. The
          // merge that follows interleaves U and V, 960 x 540 each, into the NV12 layout, so both
          // sides end with the same format.
          libyuv::ARGBToJ420(screen_pixels, screen_stride, y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                             kWidth, kHeight);
          libyuv::MergeUVPlane(u.data(), kWidth / 2, v.data(), kWidth / 2, uv.data(), kWidth, kWidth / 2, kHeight / 2);
        }
      });
}

// FFmpeg reading the same screen and making the same 720p NV12 picture.
class X11Grab {
 public:
  // Failure is not thrown: an early return leaves scaler_ and packet_ null, and ok() must be
  // checked before Frame() is called.
  explicit X11Grab(const std::string& display) {
    avdevice_register_all();
    const AVInputFormat* format = av_find_input_format("x11grab");
    AVDictionary* options = nullptr;
    av_dict_set(&options, "video_size", "1920x1080", 0);
    av_dict_set(&options, "framerate", "1000", 0);  // no pacing of its own
    av_dict_set(&options, "draw_mouse", "0", 0);
    // The suffix picks screen 0 at offset 0,0, so a display named :5 is opened as :5.0+0,0. The
    // options are freed on either outcome, since FFmpeg hands back the entries it did not use.
    if (!format || avformat_open_input(&input_, (display + ".0+0,0").c_str(), format, &options) != 0) input_ = nullptr;
    av_dict_free(&options);
    if (!input_ || input_->nb_streams == 0) return;
    const AVCodecParameters* p = input_->streams[0]->codecpar;
    // The source format comes from the stream, while the output size and NV12 match what our side
    // produces.
    scaler_ = sws_getContext(p->width, p->height, static_cast<AVPixelFormat>(p->format), 1280, 720, AV_PIX_FMT_NV12,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
    packet_ = av_packet_alloc();
    y_.resize(1280 * 720);
    uv_.resize(1280 * 360);
    width_ = p->width;
  }
  ~X11Grab() {
    av_packet_free(&packet_);
    if (scaler_) sws_freeContext(scaler_);
    if (input_) avformat_close_input(&input_);
  }
  bool ok() const { return input_ && scaler_ && packet_; }
  void Frame() {
    if (av_read_frame(input_, packet_) != 0) return;
    const uint8_t* src[1] = {packet_->data};
    // Four bytes per pixel without padding, 7680 for a 1920 wide screen; this holds for a 32-bit
    // screen format only.
    const int src_stride[1] = {width_ * 4};
    uint8_t* dst[2] = {y_.data(), uv_.data()};
    const int dst_stride[2] = {1280, 1280};
    sws_scale(scaler_, src, src_stride, 0, 1080, dst, dst_stride);
    // Releases the captured picture once it is scaled; without this, each frame's data would stay
    // referenced.
    av_packet_unref(packet_);
  }

 private:
  AVFormatContext* input_ = nullptr;
  SwsContext* scaler_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> y_, uv_;
  int width_ = 0;
};

void ScreenCapture() {
  test::XvfbServer server(kWidth, kHeight);
  if (!server.started()) {
    std::printf("screen capture: skipped, no private X server: %s\n", server.failure().c_str());
    return;
  }
  // Displays() and Grab() take no server name, so the private server has to be selected before
  // either is called.
  platform::capture::XDisplayConnection::SetDisplayName(server.display_name());
  {
    // Something on the screen besides the root.
    test::XTestWindows windows(server.display_name());
    windows.Map("bench-a", 100, 100, 900, 600, 0x3060C0);
    windows.Map("bench-b", 700, 400, 900, 600, 0xC06030);
    const auto displays = platform::capture::XWindowServer::Displays();
    X11Grab grab(server.display_name());
    if (displays.empty() || !grab.ok()) {
      std::printf("screen capture: skipped, %s\n", displays.empty() ? "no display" : "x11grab cannot read the server");
    } else {
      platform::capture::ScreenInput input;
      input.display_id = displays.front().id;
      // 720 / 1080 is two thirds, which turns 1920 into 1280, the size X11Grab scales to.
      input.scale_factor = 720.0 / kHeight;
      const Ratio r = Compare(
          "screen 1080p read, scaled to 720p, NV12", 9, 20,
          [&](int64_t ops) {
            for (int64_t i = 0; i < ops; ++i) {
              // A grab can come back null, and the conversion dereferences the picture.
              std::shared_ptr<PixelBuffer> picture = platform::capture::ScreenCaptureSession::Grab(input);
              if (picture) platform::capture::ConvertBGRAToNV12(*picture);
            }
          },
          [&](int64_t ops) {
            for (int64_t i = 0; i < ops; ++i) grab.Frame();
          });
      // The time is in nanoseconds per frame: 8,000,000 prints as 8.0 ms and 125 frames/s. The
      // zero check avoids dividing by an empty measurement.
      std::printf("screen capture: ours %.1f ms a frame, %.0f frames/s at most (30 needed)%s\n", r.ours / 1e6,
                  r.ours > 0 ? 1e9 / r.ours : 0.0, Smoke() ? " (smoke run)" : "");
    }
  }
  platform::capture::XDisplayConnection::SetDisplayName("");
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  // The parts share only the size constants and the helpers, so one can be left out or run alone.
  // A skipped or failed part prints its reason and the exit status stays 0.
  zomirel::bench::CameraConversions();
  zomirel::bench::ImageWork();
  zomirel::bench::ScreenCapture();
  return 0;
}
