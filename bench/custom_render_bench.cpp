// What a local BGRA renderer costs the engine per frame: the module's NV12
// frame is wrapped, converted into a new BGRA buffer and handed to the
// application's renderer (onRenderVideoFrame on the engine, as the camera
// module calls it). The references do the same conversion on the same frames
// into a buffer they keep: libyuv's NV12 to ARGB (BGRA in memory) with the
// full-range matrix, and libswscale's unscaled NV12 to BGRA with full-range
// input. A second pass has the camera module in custom processing, where the
// renderer's picture goes back to the encoder: the engine converts it back
// to NV12 through the module and into the frame, and the references convert
// back too (libyuv's full-range 4:2:0 with the chroma merged, libswscale's
// BGRA to full-range NV12). 720p and 1080p; the rounds' ratios are printed
// with their least, median and greatest.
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
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/qumo/QumoCaptureAndEncAdapter.h"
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

// `back`: the engine's camera module is in custom processing and the
// references convert the picture back to NV12 as well.
bool RunSize(const std::shared_ptr<QumoEngine>& engine, const std::shared_ptr<TouchingRenderer>& renderer, int width,
             int height, int rounds, bool back) {
  const int count = zomirel::bench::SmokeOr(8, 1);
  const auto frames = Frames(width, height, count);
  if (frames.empty()) return false;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4);
  // The way back: an NV12 picture, and libyuv's planar chroma before merging.
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  std::vector<uint8_t> nv12Back(static_cast<size_t>(width) * height + static_cast<size_t>(chromaWidth) * chromaHeight * 2);
  std::vector<uint8_t> planarChroma(static_cast<size_t>(chromaWidth) * chromaHeight * 2);
  uint8_t* backY = nv12Back.data();
  uint8_t* backUV = backY + static_cast<size_t>(width) * height;
  uint8_t* planarU = planarChroma.data();
  uint8_t* planarV = planarU + static_cast<size_t>(chromaWidth) * chromaHeight;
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
      if (back) {
        libyuv::ARGBToJ420(out.data(), width * 4, backY, width, planarU, chromaWidth, planarV, chromaWidth, width,
                           height);
        libyuv::MergeUVPlane(planarU, chromaWidth, planarV, chromaWidth, backUV, chromaWidth * 2, chromaWidth,
                             chromaHeight);
        sink += backUV[static_cast<size_t>(i) % (static_cast<size_t>(chromaWidth) * 2)];
      }
      sink += out[out.size() / 2 + static_cast<size_t>(i * 4) % (out.size() / 2)];
    }
  };
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  if (sws == nullptr) return false;
  // Full-range input, as the engine's frames are.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
  sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  SwsContext* swsBack = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12, SWS_POINT,
                                       nullptr, nullptr, nullptr);
  if (swsBack == nullptr) {
    sws_freeContext(sws);
    return false;
  }
  sws_setColorspaceDetails(swsBack, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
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
      if (back) {
        const uint8_t* bgra[4] = {out.data(), nullptr, nullptr, nullptr};
        uint8_t* nv12Out[4] = {backY, backUV, nullptr, nullptr};
        const int nv12Strides[4] = {width, chromaWidth * 2, 0, 0};
        sws_scale(swsBack, bgra, destinationStrides, 0, height, nv12Out, nv12Strides);
        sink += backUV[static_cast<size_t>(i) % (static_cast<size_t>(chromaWidth) * 2)];
      }
      sink += out[out.size() / 2 + static_cast<size_t>(i * 4) % (out.size() / 2)];
    }
  };

  const int64_t ops = zomirel::bench::SmokeOr<int64_t>(height >= 1080 ? 60 : 120, 1);
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + (back ? " and back" : "");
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
  sws_freeContext(swsBack);
  return renderer->frames > before;
}

}  // namespace

// An engine with a local BGRA renderer. With `customProcessing` its camera
// module is a real one encoding the frames it offers the renderer (never
// started: frames are offered to the engine as the module offers them).
std::shared_ptr<QumoEngine> EngineWithRenderer(const std::shared_ptr<TouchingRenderer>& renderer,
                                               bool customProcessing) {
  zomirel::api::QumoEngineServices services;
  if (customProcessing) {
    services.make_capture = [](int32_t type) -> std::shared_ptr<zomirel::api::ZoICaptureAndEnc> {
      if (type != 2) return nullptr;
      return std::make_shared<zomirel::api::QumoCaptureAndEncAdapter>(
          zomirel::api::ZoCCaptureAndEnc::initWithStreamType(type));
    };
  }
  std::shared_ptr<QumoEngine> engine = QumoEngine::Create(std::move(services));
  if (!engine) return nullptr;
  if (engine->setLocalVideoRenderDelegate(renderer, zomirel::api::QumoVideoPixelFormat_32BGRA,
                                          zomirel::api::QumoVideoBufferType_PixelBuffer) != 0) {
    return nullptr;
  }
  if (customProcessing) engine->callExperimentalAPI(R"({"api":"setCustomRenderMode","params":{"mode":1}})");
  engine->queue()->Sync([] {});
  return engine;
}

void EndEngine(const std::shared_ptr<QumoEngine>& engine) {
  engine->destroyClean();
  engine->queue()->Sync([] {});
}

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  bool delivered = true;
  for (const bool back : {false, true}) {
    auto renderer = std::make_shared<TouchingRenderer>();
    std::shared_ptr<QumoEngine> engine = EngineWithRenderer(renderer, back);
    if (!engine) {
      std::fprintf(stderr, "no engine with a renderer\n");
      return 1;
    }
    delivered = RunSize(engine, renderer, 1280, 720, rounds, back) && delivered;
    delivered = RunSize(engine, renderer, 1920, 1080, rounds, back) && delivered;
    std::printf("  (%llu frames rendered, checksum %llu)\n", static_cast<unsigned long long>(renderer->frames),
                static_cast<unsigned long long>(renderer->sum));
    EndEngine(engine);
  }
  if (!delivered) {
    std::fprintf(stderr, "no frame reached the renderer\n");
    return 1;
  }
  return 0;
}
