// What a local BGRA renderer costs the engine per frame: the module's NV12
// frame is wrapped, converted into a new BGRA buffer and handed to the
// application's renderer (onRenderVideoFrame on the engine, as the camera
// module calls it). The references do the same conversion on the same frames
// into a buffer they keep: libyuv's NV12 to ARGB (BGRA in memory) with the
// full-range matrix, and libswscale's unscaled NV12 to BGRA with full-range
// input. 720p and 1080p; the rounds' ratios are printed with their least,
// median and greatest.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_argb.h>

#include "api/qumo/QumoEngine.h"
#include "bench/RatioBench.h"
#include "platform/DispatchQueue.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"
#include "qumo/QumoStatistics.h"
#include "videoencoder/ZoCVideoUtils.h"

namespace {

using zomirel::ZoCScopedPixelLock;
using zomirel::ZoSVFrame;
using zomirel::api::QumoEngine;
using zomirel::platform::PixelBuffer;
using zomirel::platform::SampleBuffer;

// Reads one pixel of each frame, so the conversion cannot be skipped.
class TouchingRenderer
    : public zomirel::api::QumoImplementing<TouchingRenderer, zomirel::api::QumoVideoRenderDelegate> {
 public:
  void onRenderVideoFrame(std::shared_ptr<const zomirel::api::QumoVideoFrame> frame, const std::string&,
                          int64_t) override {
    ++frames;
    PixelBuffer* bgra = frame->pixelBuffer;
    if (bgra == nullptr) return;
    ZoCScopedPixelLock lock(bgra, zomirel::platform::kPixelBufferLock_ReadOnly);
    const size_t middle = static_cast<size_t>(bgra->height() / 2) * bgra->BytesPerRowOfPlane(0);
    sum += bgra->BaseAddressOfPlane(0)[middle + (frames * 4) % bgra->BytesPerRowOfPlane(0)];
  }
  uint64_t frames = 0;
  uint64_t sum = 0;
};

// Camera-like frames: smooth gradients with noise, different per frame.
std::vector<std::shared_ptr<SampleBuffer>> Frames(int width, int height, int count) {
  std::mt19937 random(134);
  std::vector<std::shared_ptr<SampleBuffer>> frames;
  for (int i = 0; i < count; ++i) {
    auto image = PixelBuffer::Create(width, height, zomirel::platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    if (!image) return {};
    {
      ZoCScopedPixelLock lock(image.get(), 0);
      for (size_t plane = 0; plane < 2; ++plane) {
        uint8_t* base = image->BaseAddressOfPlane(plane);
        const size_t stride = image->BytesPerRowOfPlane(plane);
        for (int y = 0; y < image->HeightOfPlane(plane); ++y) {
          for (size_t x = 0; x < stride; ++x) {
            base[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>((x + y * 2 + i * 7 + random() % 9) & 0xff);
          }
        }
      }
    }
    frames.push_back(SampleBuffer::CreateForImageBuffer(image, zomirel::platform::SampleTimingInfo{}));
  }
  return frames;
}

bool RunSize(const std::shared_ptr<QumoEngine>& engine, const std::shared_ptr<TouchingRenderer>& renderer, int width,
             int height, int rounds) {
  const int count = zomirel::bench::SmokeOr(8, 1);
  const auto frames = Frames(width, height, count);
  if (frames.empty()) return false;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  uint64_t sink = 0;

  const auto ours = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      ZoSVFrame frame;
      frame.sampleBuffer = frames[static_cast<size_t>(i % count)].get();
      frame.timeStamp = static_cast<uint64_t>(i);
      engine->onRenderVideoFrame(&frame, 2);
    }
  };
  const auto withLibyuv = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      PixelBuffer* nv12 = frames[static_cast<size_t>(i % count)]->GetImageBuffer().get();
      ZoCScopedPixelLock lock(nv12, zomirel::platform::kPixelBufferLock_ReadOnly);
      libyuv::NV12ToARGBMatrix(nv12->BaseAddressOfPlane(0), static_cast<int>(nv12->BytesPerRowOfPlane(0)),
                               nv12->BaseAddressOfPlane(1), static_cast<int>(nv12->BytesPerRowOfPlane(1)), out.data(),
                               width * 4, &libyuv::kYuvJPEGConstants, width, height);
      sink += out[out.size() / 2 + static_cast<size_t>(i * 4) % (out.size() / 2)];
    }
  };
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  // Full-range input, as the engine's frames are.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  const auto withSwscale = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      PixelBuffer* nv12 = frames[static_cast<size_t>(i % count)]->GetImageBuffer().get();
      ZoCScopedPixelLock lock(nv12, zomirel::platform::kPixelBufferLock_ReadOnly);
      const uint8_t* source[4] = {nv12->BaseAddressOfPlane(0), nv12->BaseAddressOfPlane(1), nullptr, nullptr};
      const int sourceStrides[4] = {static_cast<int>(nv12->BytesPerRowOfPlane(0)),
                                    static_cast<int>(nv12->BytesPerRowOfPlane(1)), 0, 0};
      uint8_t* destination[4] = {out.data(), nullptr, nullptr, nullptr};
      const int destinationStrides[4] = {width * 4, 0, 0, 0};
      sws_scale(sws, source, sourceStrides, 0, height, destination, destinationStrides);
      sink += out[out.size() / 2 + static_cast<size_t>(i * 4) % (out.size() / 2)];
    }
  };

  const int64_t ops = zomirel::bench::SmokeOr<int64_t>(height >= 1080 ? 60 : 120, 1);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const uint64_t before = renderer->frames;
  const auto yuv = zomirel::bench::Compare(("custom BGRA render " + size + " (ours / libyuv)").c_str(), rounds, ops,
                                           ours, withLibyuv);
  std::printf("  rounds' ratios min %.2f, median %.2f, max %.2f\n", yuv.paired_min, yuv.ratio(), yuv.paired_max);
  const auto swscale = zomirel::bench::Compare(("custom BGRA render " + size + " (ours / libswscale)").c_str(), rounds,
                                               ops, ours, withSwscale);
  std::printf("  rounds' ratios min %.2f, median %.2f, max %.2f\n", swscale.paired_min, swscale.ratio(),
              swscale.paired_max);
  std::printf("  (%llu)\n", static_cast<unsigned long long>(sink));
  sws_freeContext(sws);
  return renderer->frames > before;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  // The engine alone: no modules, no network; frames are offered to it as
  // the camera module offers them.
  std::shared_ptr<QumoEngine> engine = QumoEngine::Create(zomirel::api::QumoEngineServices{});
  if (!engine) {
    std::fprintf(stderr, "no engine\n");
    return 1;
  }
  auto renderer = std::make_shared<TouchingRenderer>();
  if (engine->setLocalVideoRenderDelegate(renderer, zomirel::api::QumoVideoPixelFormat_32BGRA,
                                          zomirel::api::QumoVideoBufferType_PixelBuffer) != 0) {
    std::fprintf(stderr, "renderer refused\n");
    return 1;
  }
  engine->queue()->Sync([] {});
  bool delivered = RunSize(engine, renderer, 1280, 720, rounds);
  delivered = RunSize(engine, renderer, 1920, 1080, rounds) && delivered;
  engine->destroyClean();
  engine->queue()->Sync([] {});
  if (!delivered) {
    std::fprintf(stderr, "no frame reached the renderer\n");
    return 1;
  }
  std::printf("  (%llu frames rendered, checksum %llu)\n", static_cast<unsigned long long>(renderer->frames),
              static_cast<unsigned long long>(renderer->sum));
  return 0;
}
