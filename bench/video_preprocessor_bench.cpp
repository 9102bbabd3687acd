// The video pre-processor's frame time on the software rasteriser: an NV12
// camera frame in, I420 at the same size out through the sample-buffer
// entry, for the minimal chain (input, crop, crop, packing), each beauty
// style, blur level 10, the lookup table and the watermark, at 720p and
// 1080p. Beside it, libyuv doing the minimal chain on the CPU (NV12 to ARGB
// and ARGB to I420: the same round trip through RGB). Each frame is then
// taken apart, each part timed on its own: upload and conversion (the input
// stage alone), the other draws (the chain with nobody taking its output,
// so nothing is read back, less the first part), the read-back of the
// packed planes and their copy into the output pixel buffer. The parts are
// medians of separate runs, so they need not add up to the total.
//
// Last, the demo client's own camera as the call has it: 1280x720 NV12 in,
// its centred 960x720 cut, 640x480 I420 out, beauty style 0 at levels
// 5/5/5, with the texture hook asked for (as a preview does), in CPU time
// of the whole process per frame (the rasteriser's threads included),
// beside libyuv converting, scaling and packing the same cut (NV12 to ARGB,
// ARGB scaled, ARGB to I420).
#include <libyuv/scale_argb.h>
#include <time.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beauty/beauty/Custom/ZoCRGB2YUVOutput.h"
#include "beauty/beauty/Custom/ZoCYUV2RGBInput.h"
#include "beauty/beauty/ZoCImage/ZoCContext.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "bench/FilterBench.h"
#include "bench/RatioBench.h"
#include "platform/gl/GL.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

std::shared_ptr<platform::PixelBuffer> CameraPixels(int width, int height) {
  return PatternPixelBuffer(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
}

// Takes the encoder branch's output when asked to; a taker that is not
// there costs the frame no read-back and no copy.
class Taker : public ZoIVideoPreprocessorDelegateEx {
 public:
  bool respondsToDidProcessSampleBuffer() const override { return take; }
  void didProcessFrame(ZoSVFrame* frame) override { delivered += frame->sampleBuffer != nullptr ? 1 : 0; }
  bool wantsWatermarkHook() const override { return hook; }
  bool respondsToWillAddWatermark() const override { return hook; }
  void willAddWatermark(ZoSVFrame*) override { ++hooked; }
  bool take = true;
  bool hook = false;
  int64_t hooked = 0;
  int64_t delivered = 0;
};

struct Config {
  const char* name;
  std::function<void(ZoCVideoPreprocessorEx&)> set;
};

struct Rig {
  Rig(int width, int height, const Config& config) : w(width), h(height) {
    pre = ZoCVideoPreprocessorEx::init([](int32_t) {});
    pre->setDelegate(taker);
    config.set(*pre);
    sample = platform::SampleBuffer::CreateForImageBuffer(CameraPixels(width, height), platform::SampleTimingInfo{});
    frame = std::make_shared<ZoSVFrame>();
  }

  void Run(int64_t frames) {
    for (int64_t i = 0; i < frames; ++i) {
      frame->sampleBuffer = sample.get();
      frame->encodeSize = encode;
      frame->cropRect = crop.IsZero() ? ZoRect{0, 0, double(w), double(h)} : crop;
      pre->processFrame(frame, kZoCDataTypeI420);
    }
    // Without a taker nothing waits for the GPU: wait here.
    if (!taker->take) run_sync_on_video_processing_queue([] { glFinish(); });
  }

  int w;
  int h;
  ZoSize encode;
  // Zero: the whole frame.
  ZoRect crop;
  std::shared_ptr<Taker> taker = std::make_shared<Taker>();
  std::shared_ptr<ZoCVideoPreprocessorEx> pre;
  std::shared_ptr<platform::SampleBuffer> sample;
  std::shared_ptr<ZoSVFrame> frame;
};

double MedianOfRounds(const std::function<void(int64_t)>& run, int64_t ops, int rounds) {
  run(1);
  std::vector<double> each;
  for (int i = 0; i < SmokeOr(rounds, 1); ++i) each.push_back(NanosPerOp(run, ops));
  return Median(each);
}

void At(int width, int height) {
  const int rounds = 7;
  const int64_t frames = SmokeOr<int64_t>(6, 1);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);

  // libyuv's minimal chain on the CPU.
  std::shared_ptr<platform::PixelBuffer> in = CameraPixels(width, height);
  std::shared_ptr<platform::PixelBuffer> out =
      platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  auto cpu = [&](int64_t n) {
    in->Lock(platform::kPixelBufferLock_ReadOnly);
    out->Lock(0);
    for (int64_t i = 0; i < n; ++i) {
      libyuv::NV12ToARGB(in->BaseAddressOfPlane(0), static_cast<int>(in->BytesPerRowOfPlane(0)),
                         in->BaseAddressOfPlane(1), static_cast<int>(in->BytesPerRowOfPlane(1)), argb.data(),
                         width * 4, width, height);
      libyuv::ARGBToI420(argb.data(), width * 4, out->BaseAddressOfPlane(0),
                         static_cast<int>(out->BytesPerRowOfPlane(0)), out->BaseAddressOfPlane(1),
                         static_cast<int>(out->BytesPerRowOfPlane(1)), out->BaseAddressOfPlane(2),
                         static_cast<int>(out->BytesPerRowOfPlane(2)), width, height);
    }
    out->Unlock(0);
    in->Unlock(platform::kPixelBufferLock_ReadOnly);
  };

  // The upload: the input stage alone, converting into its framebuffer.
  std::shared_ptr<ZoCYUV2RGBInput> input = ZoCYUV2RGBInput::init();
  input->setDataType(kZoCDataTypeNV12);
  std::shared_ptr<platform::SampleBuffer> sample =
      platform::SampleBuffer::CreateForImageBuffer(CameraPixels(width, height), platform::SampleTimingInfo{});
  const double upload = MedianOfRounds(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) input->processSampleBuffer(sample.get());
        run_sync_on_video_processing_queue([] { glFinish(); });
      },
      frames, rounds);

  // The copy: packed planes into a pixel buffer of the output's format.
  const ZoSize picture{double(width), double(height)};
  const ZoSize packed = ZoCRGB2YUVOutput::packedSize(picture, kZoCDataTypeI420);
  std::vector<uint8_t> bytes(static_cast<size_t>(packed.width) * static_cast<size_t>(packed.height) * 4, 7);
  std::shared_ptr<platform::PixelBufferPool> pool = ZoCVideoPreprocessorEx::createBufferPool(kZoCDataTypeI420, picture);
  const double copy = MedianOfRounds(
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          ZoCVideoPreprocessorEx::createSampleBuffer(bytes.data(), picture, kZoCDataTypeI420, pool, packed);
        }
      },
      frames * 10, rounds);

  const Config configs[] = {
      {"minimal", [](ZoCVideoPreprocessorEx&) {}},
      {"beauty style 0",
       [](ZoCVideoPreprocessorEx& p) {
         p.setBeautyStyle(0);
         p.setBeautyLevel(0.6f);
       }},
      {"beauty style 1",
       [](ZoCVideoPreprocessorEx& p) {
         p.setBeautyStyle(1);
         p.setBeautyLevel(0.6f);
       }},
      {"beauty style 2",
       [](ZoCVideoPreprocessorEx& p) {
         p.setBeautyStyle(2);
         p.setBeautyLevel(0.6f);
       }},
      {"blur 10", [](ZoCVideoPreprocessorEx& p) { p.setGausBlurLevel(10); }},
      {"lookup table",
       [](ZoCVideoPreprocessorEx& p) {
         p.setFilterUIImage(platform::Image::FromBgra(512, 512, std::vector<uint8_t>(512 * 512 * 4, 128)));
         p.setFilterStrength(1);
       }},
      {"watermark",
       [](ZoCVideoPreprocessorEx& p) {
         p.setWaterMarkImage(platform::Image::FromBgra(256, 128, std::vector<uint8_t>(256 * 128 * 4, 200)),
                             ZoRect{32, 32, 256, 128});
       }},
  };
  for (const Config& config : configs) {
    if (Smoke() && std::string(config.name) != "minimal" && std::string(config.name) != "watermark") continue;
    Rig rig(width, height, config);
    const std::string name = "NV12->I420 " + size + " " + config.name + " vs libyuv minimal";
    const Ratio total = Compare(name.c_str(), rounds, frames, [&](int64_t n) { rig.Run(n); }, cpu);
    rig.taker->take = false;
    const double quiet = MedianOfRounds([&](int64_t n) { rig.Run(n); }, frames, rounds);
    rig.taker->take = true;
    // The read-back alone, of the last frame's packed planes.
    const double readBack = MedianOfRounds(
        [&](int64_t n) {
          run_sync_on_video_processing_queue([&] {
            ZoCContext::useImageProcessingContext();
            glFinish();
            std::shared_ptr<ZoCFramebuffer> packedFrame = rig.pre->yuvOutput()->framebufferForOutput();
            for (int64_t i = 0; i < n; ++i) packedFrame->byteBuffer();
          });
        },
        frames, rounds);
    std::printf("  %-42s ours min..max ratio %.2f..%.2f   upload+convert %.2f ms  other draws %.2f ms"
                "  read-back %.2f ms  copy %.3f ms  (total %.2f ms)%s\n",
                "", total.paired_min, total.paired_max, upload / 1e6, (quiet - upload) / 1e6, readBack / 1e6,
                copy / 1e6, total.ours / 1e6, Smoke() ? " (smoke run)" : "");
    std::fflush(stdout);
  }
}

double ProcessCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// CPU and wall nanoseconds per op of `run(ops)`.
std::pair<double, double> CpuAndWallPerOp(const std::function<void(int64_t)>& run, int64_t ops) {
  const double cpu = ProcessCpuNanos();
  const double wall = NanosPerOp(run, ops);
  return {(ProcessCpuNanos() - cpu) / double(ops), wall};
}

void DemoClient() {
  const int width = 1280;
  const int height = 720;
  // The 4:3 cut the capture asks for, for the 4:3 encode.
  const int cutX = 160;
  const int cutW = 960;
  const int outW = 640;
  const int outH = 480;
  const int rounds = SmokeOr(7, 1);
  const int64_t frames = SmokeOr<int64_t>(15, 1);
  Config config{"demo client", [](ZoCVideoPreprocessorEx& p) {
                  p.setBeautyStyle(0);
                  p.setBeautyLevel(5);
                  p.setWhitenessLevel(5);
                  p.setRuddinessLevel(5);
                }};
  Rig rig(width, height, config);
  rig.encode = ZoSize{double(outW), double(outH)};
  rig.crop = ZoRect{double(cutX), 0, double(cutW), double(height)};
  rig.taker->hook = true;

  std::shared_ptr<platform::PixelBuffer> in = CameraPixels(width, height);
  std::shared_ptr<platform::PixelBuffer> out =
      platform::PixelBuffer::Create(outW, outH, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  std::vector<uint8_t> argb(size_t(cutW) * height * 4);
  std::vector<uint8_t> scaled(size_t(outW) * outH * 4);
  auto cpu = [&](int64_t n) {
    in->Lock(platform::kPixelBufferLock_ReadOnly);
    out->Lock(0);
    for (int64_t i = 0; i < n; ++i) {
      libyuv::NV12ToARGB(in->BaseAddressOfPlane(0) + cutX, int(in->BytesPerRowOfPlane(0)),
                         in->BaseAddressOfPlane(1) + cutX, int(in->BytesPerRowOfPlane(1)), argb.data(), cutW * 4,
                         cutW, height);
      libyuv::ARGBScale(argb.data(), cutW * 4, cutW, height, scaled.data(), outW * 4, outW, outH,
                        libyuv::kFilterBilinear);
      libyuv::ARGBToI420(scaled.data(), outW * 4, out->BaseAddressOfPlane(0), int(out->BytesPerRowOfPlane(0)),
                         out->BaseAddressOfPlane(1), int(out->BytesPerRowOfPlane(1)), out->BaseAddressOfPlane(2),
                         int(out->BytesPerRowOfPlane(2)), outW, outH);
    }
    out->Unlock(0);
    in->Unlock(platform::kPixelBufferLock_ReadOnly);
  };
  rig.Run(3);
  cpu(1);
  std::vector<double> oursCpu, oursWall, refCpu, ratios;
  for (int i = 0; i < rounds; ++i) {
    const auto ours = CpuAndWallPerOp([&](int64_t n) { rig.Run(n); }, frames);
    const auto ref = CpuAndWallPerOp(cpu, frames);
    oursCpu.push_back(ours.first);
    oursWall.push_back(ours.second);
    refCpu.push_back(ref.first);
    ratios.push_back(ours.first / ref.first);
  }
  std::printf("demo client 1280x720 NV12 cut to 960x720 -> 640x480 I420, beauty 5/5/5, hook on: CPU per frame ours %.2f ms "
              "(min %.2f max %.2f, wall %.2f ms), libyuv %.2f ms, ratio %.2f (min %.2f max %.2f); %lld hooked%s\n",
              Median(oursCpu) / 1e6, *std::min_element(oursCpu.begin(), oursCpu.end()) / 1e6,
              *std::max_element(oursCpu.begin(), oursCpu.end()) / 1e6, Median(oursWall) / 1e6,
              Median(refCpu) / 1e6, Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), static_cast<long long>(rig.taker->hooked),
              Smoke() ? " (smoke run)" : "");
  std::fflush(stdout);
}

}  // namespace
}  // namespace zomirel::bench

int main(int argc, char** argv) {
  // --demo-client: only the demo client's shape.
  const bool demoOnly = argc > 1 && std::string(argv[1]) == "--demo-client";
  std::string why;
  if (!zomirel::test::StartHeadlessGL(&why)) {
    std::printf("video_preprocessor_bench: skipped, no off-screen OpenGL: %s\n", why.c_str());
    return 0;
  }
  if (!demoOnly) {
    zomirel::bench::At(1280, 720);
    if (!zomirel::bench::Smoke()) zomirel::bench::At(1920, 1080);
  }
  zomirel::bench::DemoClient();
  return 0;
}
