// The filter graph's two ends per frame on the software rasteriser: an NV12
// or I420 pixel buffer enters the YUV input (upload and conversion draw), the
// RGB-to-YUV output packs it again (one draw), the owner reads the packed
// framebuffer back and the converter copies it into a pixel buffer. Beside
// it, libyuv doing the same two conversions on the CPU (YUV to ARGB, ARGB
// to YUV). Then the GPU frame taken apart: upload and draws, read-back, copy.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"
#include "beauty/beauty/Custom/ZoCRgb2YuvConverter.h"
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "bench/FilterBench.h"
#include "bench/RatioBench.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

std::shared_ptr<platform::PixelBuffer> Frame(int width, int height, bool i420) {
  return PatternPixelBuffer(
      width, height,
      i420 ? platform::kPixelFormat_420YpCbCr8PlanarFullRange : platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
}

// What one frame costs the graph, and its parts.
struct Pipeline {
  Pipeline(int width, int height, bool i420) : w(width), h(height), type(i420 ? kZoCDataTypeI420 : kZoCDataTypeNV12) {
    input = ZoCYUV2RGBInput::init();
    output = ZoCRGB2YUVOutput::init();
    input->setDataType(type);
    output->setDataType(type);
    destination = Frame(width, height, i420);
    output->setFrameProcessingCompletionBlock([this](ZoCOutput* stage, platform::MediaTime) {
      if (!read_back) return;
      const uint8_t* bytes = stage->framebufferForOutput()->byteBuffer();
      if (copy) ZoCRgb2YuvConverter::copyTextureData(bytes, destination.get(), ZoSize{double(w), double(h)}, type, 0);
    });
    input->addTarget(output);
    platform::SampleTimingInfo timing;
    timing.presentation_time = platform::MediaTime::Make(1, 30);
    sample = platform::SampleBuffer::CreateForImageBuffer(Frame(width, height, i420), timing);
  }

  void Run(int64_t frames) {
    for (int64_t i = 0; i < frames; ++i) input->processSampleBuffer(sample.get());
    // Draws alone are only queued: wait for them to be done.
    if (!read_back) run_sync_on_video_processing_queue([] { glFinish(); });
  }

  int w;
  int h;
  int64_t type;
  bool read_back = true;
  bool copy = true;
  std::shared_ptr<ZoCYUV2RGBInput> input;
  std::shared_ptr<ZoCRGB2YUVOutput> output;
  std::shared_ptr<platform::SampleBuffer> sample;
  std::shared_ptr<platform::PixelBuffer> destination;
};

void CompareAt(int width, int height, bool i420) {
  Pipeline pipeline(width, height, i420);
  std::shared_ptr<platform::PixelBuffer> source = pipeline.sample->GetImageBuffer();
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  std::shared_ptr<platform::PixelBuffer> out = Frame(width, height, i420);
  auto cpu = [&](int64_t n) {
    platform::PixelBuffer& in = *source;
    in.Lock(platform::kPixelBufferLock_ReadOnly);
    out->Lock(0);
    for (int64_t i = 0; i < n; ++i) {
      if (i420) {
        libyuv::I420ToARGB(in.BaseAddressOfPlane(0), static_cast<int>(in.BytesPerRowOfPlane(0)), in.BaseAddressOfPlane(1),
                           static_cast<int>(in.BytesPerRowOfPlane(1)), in.BaseAddressOfPlane(2),
                           static_cast<int>(in.BytesPerRowOfPlane(2)), argb.data(), width * 4, width, height);
        libyuv::ARGBToI420(argb.data(), width * 4, out->BaseAddressOfPlane(0), static_cast<int>(out->BytesPerRowOfPlane(0)),
                           out->BaseAddressOfPlane(1), static_cast<int>(out->BytesPerRowOfPlane(1)),
                           out->BaseAddressOfPlane(2), static_cast<int>(out->BytesPerRowOfPlane(2)), width, height);
      } else {
        libyuv::NV12ToARGB(in.BaseAddressOfPlane(0), static_cast<int>(in.BytesPerRowOfPlane(0)), in.BaseAddressOfPlane(1),
                           static_cast<int>(in.BytesPerRowOfPlane(1)), argb.data(), width * 4, width, height);
        libyuv::ARGBToNV12(argb.data(), width * 4, out->BaseAddressOfPlane(0), static_cast<int>(out->BytesPerRowOfPlane(0)),
                           out->BaseAddressOfPlane(1), static_cast<int>(out->BytesPerRowOfPlane(1)), width, height);
      }
    }
    out->Unlock(0);
    in.Unlock(platform::kPixelBufferLock_ReadOnly);
  };
  const std::string name = std::string(i420 ? "I420" : "NV12") + " in->out " + std::to_string(width) + "x" +
                           std::to_string(height);
  const int rounds = 7;
  const int64_t frames = 10;
  Compare((name + " GPU vs libyuv CPU").c_str(), rounds, frames, [&](int64_t n) { pipeline.Run(n); }, cpu);

  // The parts: draws alone, draws and read-back, the converter's copy alone;
  // each the median of its rounds.
  const int64_t ops = SmokeOr<int64_t>(frames, 1);
  auto median_of_rounds = [&](const std::function<void(int64_t)>& run, int64_t n) {
    std::vector<double> each;
    for (int i = 0; i < SmokeOr(rounds, 1); ++i) each.push_back(NanosPerOp(run, n));
    return Median(each);
  };
  pipeline.read_back = false;
  const double draws = median_of_rounds([&](int64_t n) { pipeline.Run(n); }, ops);
  pipeline.read_back = true;
  pipeline.copy = false;
  const double with_read = median_of_rounds([&](int64_t n) { pipeline.Run(n); }, ops);
  pipeline.copy = true;
  std::vector<uint8_t> packed(static_cast<size_t>(width) * height * 4, 7);
  const double copy = median_of_rounds(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          ZoCRgb2YuvConverter::copyTextureData(packed.data(), out.get(), ZoSize{double(width), double(height)},
                                               pipeline.type, 0);
        }
      },
      ops * 10);
  std::printf("%-44s upload+draws %.2f ms   read-back %.2f ms   copy %.3f ms%s\n", name.c_str(), draws / 1e6,
              (with_read - draws) / 1e6, copy / 1e6, Smoke() ? " (smoke run)" : "");
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  std::string why;
  if (!zomirel::test::StartHeadlessGL(&why)) {
    std::printf("yuv_conversion_bench: skipped, no off-screen OpenGL: %s\n", why.c_str());
    return 0;
  }
  for (bool i420 : {false, true}) {
    zomirel::bench::CompareAt(1280, 720, i420);
    if (!zomirel::bench::Smoke()) zomirel::bench::CompareAt(1920, 1080, i420);
  }
  return 0;
}
