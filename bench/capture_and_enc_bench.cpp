// The capture-and-encode module's CPU cost per 720p frame at 30 frames per
// second: the virtual camera's picture (its moving gradient and counter)
// handed to the module's camera entry as the capturer hands it, through the
// GPU pre-processor (Mesa's software rasteriser here) into the software
// H.264 encoder, waited for until every frame came out encoded. The
// reference is the physical limit: the 33.3 ms each frame has at 30 fps.
// The figure is the whole process's CPU time (every thread: camera queue,
// GL, encoder) over the frames, so pinning the process to one core
// (taskset -c N) makes it the share of that core the stream takes.
extern "C" {
#include <libavutil/log.h>
}

#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/FilterBench.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "platform/capture/VirtualCamera.h"
#include "tests/support/EventCounter.h"

namespace zomirel::bench {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 30;
constexpr double kFrameTimeMs = 1000.0 / kFps;

double MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class EncodedCount : public api::ZoICaptureAndEncDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>&) override {}
  void onScreenShareStart() override {}
  void onScreenShareStop(int32_t) override {}
  void onScreenSharePause(int32_t) override {}
  void onScreenShareResume(int32_t) override {}
  void onRenderVideoFrame(ZoSVFrame*, int32_t) override {}
  void onEncNAL(const std::shared_ptr<ZoSNALPacket>&) override { encoded.Notify(); }

  test::EventCounter encoded;
};

void Run() {
  const int frames = SmokeOr(90, 2);
  const int rounds = SmokeOr(5, 1);
  // The camera's pictures, drawn once: a stream of distinct frames.
  std::vector<std::shared_ptr<platform::SampleBuffer>> pictures;
  for (int i = 0; i < SmokeOr(30, 2); ++i) {
    auto image = platform::PixelBuffer::Create(kWidth, kHeight, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange);
    image->Lock(0);
    platform::capture::VirtualCamera::Draw(*image, static_cast<uint32_t>(i));
    image->Unlock(0);
    pictures.push_back(platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{}));
  }

  api::testkit::SilentDevice device;
  auto engine = audio::AudioEngine::Create(&device);
  auto module = api::ZoCCaptureAndEnc::initWithStreamType(2, engine);
  auto delegate = std::make_shared<EncodedCount>();
  module->setID("4343");
  module->setDelegate(delegate);
  // The software encoder as calls use it: with reference selection, which
  // also keeps it from holding frames back for look-ahead.
  module->setEnableRPS(true);
  module->setVideoSize(ZoSize{kWidth, kHeight});
  module->setVideoFPS(kFps);
  module->setVideoBitrate(1800);
  module->setVideoEncodeGop(2);
  // Encoded frames come back to the delegate, to be counted.
  module->setEnableNalCallback(true);
  module->RunOnCameraQueueAndWait([] {});
  module->_startVideoPreprocessor();
  module->startPush();

  int64_t sent = 0;
  // Frames come at the camera's rate, as a camera gives them.
  auto feed = [&](int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i, ++sent) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kFps));
      ZoSVFrame frame;
      frame.sampleBuffer = pictures[static_cast<size_t>(sent) % pictures.size()].get();
      frame.frameIndex = sent;
      frame.encodeSize = ZoSize{kWidth, kHeight};
      frame.timeStamp = zof_gettickcount();
      module->RunOnCameraQueueAndWait([&] { module->onCameraCaptureFrame(frame); });
    }
  };
  // The encoder skips a picture that comes before its frame interval is
  // over (frames bunch up on a busy core), so the wait for the last ones is
  // short and the count printed.
  auto push = [&](int n) {
    feed(n);
    delegate->encoded.WaitFor(sent, std::chrono::seconds(3));
  };
  push(SmokeOr(10, 1));  // the encoder's start and the GL chain's build

  std::vector<double> cpu, wall;
  for (int r = 0; r < rounds; ++r) {
    const double cpu0 = ProcessCpuMs();
    const double wall0 = MonotonicMs();
    push(frames);
    cpu.push_back((ProcessCpuMs() - cpu0) / frames);
    wall.push_back((MonotonicMs() - wall0) / frames);
  }
  const double median = Percentile(cpu, 0.5);
  std::printf("capture to encode 720p30 (virtual camera picture, pre-processor, software encoder with RPS)%s\n",
              Smoke() ? " (smoke run)" : "");
  std::printf("  CPU per frame over %d rounds of %d frames: min %.2f ms, median %.2f ms, max %.2f ms\n", rounds,
              frames, Percentile(cpu, 0), median, Percentile(cpu, 1));
  std::printf("  frame time at %d fps: %.2f ms; ratio (median CPU / frame time) %.2f; wall per frame %.2f ms\n", kFps,
              kFrameTimeMs, median / kFrameTimeMs, Percentile(wall, 0.5));
  std::printf("  %lld frames pushed, %lld encoded\n", static_cast<long long>(sent),
              static_cast<long long>(delegate->encoded.count()));
  std::fflush(stdout);
  // Where the time goes: the same frames without pushing stop at the
  // pre-encode hook, so they cost the camera entry and the pre-processor.
  module->stop();
  module->RunOnCameraQueueAndWait([] {});
  std::vector<double> preCpu;
  for (int r = 0; r < rounds; ++r) {
    const double cpu0 = ProcessCpuMs();
    feed(frames);
    preCpu.push_back((ProcessCpuMs() - cpu0) / frames);
  }
  std::printf("  of which camera entry and pre-processor (not pushing): median %.2f ms per frame\n",
              Percentile(preCpu, 0.5));
  std::fflush(stdout);
  module.reset();
  // What the pre-processor's end queued runs before the GL context's
  // process-wide teardown.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  av_log_set_level(AV_LOG_QUIET);
  zoclogger_SetLevel(kZoLogNone);
  return zomirel::bench::RunWithGl("capture_and_enc_bench", zomirel::bench::Run);
}
