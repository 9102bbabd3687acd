// The beauty styles, the Gaussian blur and the YUV custom-processing stage
// per 720p frame on the software rasteriser, each beside the same formula
// computed on the CPU (one thread) and beside a plain pass-through draw of
// the same frame. The GPU side includes reading the result back, as the
// CPU's result is in memory. Styles run at beauty 0.5, the blur at the
// pre-processor's level 10 (25 pixels), the custom stage in NV12 with a hook
// that copies its frame; that stage's CPU side is libyuv's conversion to
// NV12 and back with the same copy between.
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCCustomProcessFactory.h"
#include "beauty/beauty/Custom/ZoCCustomProcessYuvFilter.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCImage/ZoCFenwaFilter.h"
#include "beauty/beauty/ZoCImage/ZoCGaussianBlurFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSmoothBeautifyFilter.h"
#include "beauty/beauty/ZoCImage/ZoCSoftBeautifyFilter.h"
#include "beauty/beauty/ZoCImage/testing/BeautyReference.h"
#include "beauty/beauty/ZoCImage/testing/RecordingTarget.h"
#include "bench/FilterBench.h"
#include "bench/RatioBench.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

// A small frame in smoke mode, where the CPU side runs unoptimised.
const int kWidth = SmokeOr(1280, 64);
// Both sizes keep the 16:9 shape and have even sides, as the half-resolution chroma plane of the
// custom stage needs.
const int kHeight = SmokeOr(720, 36);

// Stands in for an application's frame hook at the lowest useful cost: it hands the source picture
// on unchanged, so the custom-stage row shows the price of the conversions and the hand-over.
class CopyingHook : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToCustomProcessFrame() const override { return true; }
  void onCustomProcessFrame(ZoSVFrame* source, ZoSVFrame* destination, int64_t) override {
    CopyPlanes(source->sampleBuffer->GetImageBuffer().get(), destination->sampleBuffer->GetImageBuffer().get());
  }
  static void CopyPlanes(platform::PixelBuffer* from, platform::PixelBuffer* to) {
    from->Lock(platform::kPixelBufferLock_ReadOnly);
    to->Lock(0);
    for (size_t plane = 0; plane < from->PlaneCount(); ++plane) {
      for (int y = 0; y < from->HeightOfPlane(plane); ++y) {
        // Rows are copied one at a time because the two buffers may pad their rows differently.
        // width() bytes is right for both NV12 planes: at 1280x720 the luma has 720 rows of 1280
        // bytes, and the chroma 360 rows of 640 two-byte pairs. A format with separate U and V
        // planes would need another row length.
        std::memcpy(to->BaseAddressOfPlane(plane) + y * to->BytesPerRowOfPlane(plane),
                    from->BaseAddressOfPlane(plane) + y * from->BytesPerRowOfPlane(plane), from->width());
      }
    }
    // The unlocks repeat the flags of their locks and run in reverse order, after the last use of
    // the base addresses.
    to->Unlock(0);
    from->Unlock(platform::kPixelBufferLock_ReadOnly);
  }
};

// Builds one source framebuffer and runs the filters on it in turn. For each filter it supplies a
// GPU function and a CPU function that process n frames, and both() turns them into two result
// rows. Filters, levels and weights are set up outside those functions, so that work is not timed.
void Styles() {
  const std::vector<uint8_t> frame = test::PatternRgba(kWidth, kHeight, 41);
  std::shared_ptr<ZoCFramebuffer> source = test::FramebufferWithRgba(kWidth, kHeight, frame);
  std::vector<uint8_t> gpu;
  std::vector<uint8_t> cpu;
  const int rounds = 5;
  const int64_t frames = 2;
  const test::BeautyLevels half{0.5f, 0, 0};
  std::shared_ptr<ZoCFilter> passThrough = ZoCFilter::init();
  // The two filter arguments are where the frame enters and where the result is taken. They are
  // the same object for a single filter and differ for the custom stage, which ends in its
  // postProcessFilter.
  auto plain = [&](int64_t n) { RunGpu(passThrough, passThrough, source, &gpu, n); };
  auto both = [&](const std::string& what, const std::function<void(int64_t)>& ours,
                  const std::function<void(int64_t)>& reference) {
    const std::string name = what + " " + std::to_string(kWidth) + "x" + std::to_string(kHeight);
    Compare((name + ", GPU vs CPU").c_str(), rounds, frames, ours, reference);
    // The GPU function is measured a second time here, now against the bare draw, which shows how
    // much of its cost is the filter itself and not drawing and readback.
    Compare((name + ", GPU vs plain draw").c_str(), rounds, frames, ours, plain);
  };

  std::shared_ptr<ZoCSoftBeautifyFilter> soft = ZoCSoftBeautifyFilter::initWithSharpnessEnhancement(true);
  soft->setBeautyLevel(0.5f);
  both(
      "soft style", [&](int64_t n) { RunGpu(soft, soft, source, &gpu, n); },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          const test::CpuImage in = test::CpuImage::FromBytes(kWidth, kHeight, frame);
          // Sharpening follows the style because the filter was created with sharpness enhancement
          // on. FromBytes and ToBytes sit inside the loop, so converting the frame counts as CPU
          // time.
          cpu = test::Sharpened(test::SoftReference(in, half).Stored(), 0.2f).ToBytes();
        }
      });

  std::shared_ptr<ZoCSmoothBeautifyFilter> smooth = ZoCSmoothBeautifyFilter::init();
  // The full width of 1280 gives a reduction of 2, the smoke width of 64 gives 1.
  const int reduction = kWidth >= 960 ? 2 : 1;
  smooth->setBeautyLevel(0.5f);
  both(
      "smooth style", [&](int64_t n) { RunGpu(smooth, smooth, source, &gpu, n); },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          cpu = test::SmoothReference(test::CpuImage::FromBytes(kWidth, kHeight, frame), half, reduction, 0.6).ToBytes();
        }
      });

  std::shared_ptr<ZoCFenwaFilter> fenwa = ZoCFenwaFilter::init();
  fenwa->setBeautyLevel(0.5f);
  both(
      "Fenwa style", [&](int64_t n) { RunGpu(fenwa, fenwa, source, &gpu, n); },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          cpu = test::FenwaReference(test::CpuImage::FromBytes(kWidth, kHeight, frame), {0.5f, 0.075f, 0, 0})
                    .ToBytes();
        }
      });

  std::shared_ptr<ZoCGaussianBlurFilter> blur = ZoCGaussianBlurFilter::init();
  blur->setBlurRadiusInPixels(25);
  // The weights come from the filter class's own functions, with the same radius of 25 as set
  // above, so the CPU blur follows the filter's kernel. They are computed once, ahead of the
  // timing.
  const std::vector<float> weights = ZoCGaussianBlurFilter::weightsForRadius(
      static_cast<uint32_t>(ZoCGaussianBlurFilter::sampleRadiusForPixelRadius(25)), 25);
  both(
      "blur level 10 (radius 25)", [&](int64_t n) { RunGpu(blur, blur, source, &gpu, n); },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          cpu = test::GaussianReference(test::CpuImage::FromBytes(kWidth, kHeight, frame), weights).ToBytes();
        }
      });

  auto hook = std::make_shared<CopyingHook>();
  // The factory has to return a ZoCCustomProcessYuvFilter for this format: the cast gives null for
  // another type, and yuv is dereferenced in the GPU function below.
  auto yuv = std::dynamic_pointer_cast<ZoCCustomProcessYuvFilter>(
      ZoCCustomProcessFactory::createFilterWithFormat(1, hook, ZoCContext::sharedContextQueue()));
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight);
  std::vector<uint8_t> uv(static_cast<size_t>(kWidth) * kHeight / 2);
  std::vector<uint8_t> y2(y.size());
  std::vector<uint8_t> uv2(uv.size());
  // libyuv writes through a raw pointer and does not grow the vector, so cpu must already hold 4
  // bytes per pixel.
  cpu.resize(frame.size());
  both(
      "YUV custom stage, copying hook", [&](int64_t n) { RunGpu(yuv, yuv->postProcessFilter(), source, &gpu, n); },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory, the
          // order of the test frame. The chroma stride equals the width, since half as many pairs
          // take two bytes each.
          libyuv::ABGRToNV12(frame.data(), kWidth * 4, y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight);
          std::memcpy(y2.data(), y.data(), y.size());
          std::memcpy(uv2.data(), uv.data(), uv.size());
          libyuv::NV12ToABGR(y2.data(), kWidth, uv2.data(), kWidth, cpu.data(), kWidth * 4, kWidth, kHeight);
        }
      });
}

}  // namespace
}  // namespace zomirel::bench

// Styles is passed in and not called directly because its filters and framebuffers need the GL
// setup that RunWithGl provides.
int main() { return zomirel::bench::RunWithGl("beauty_styles_bench", zomirel::bench::Styles); }
