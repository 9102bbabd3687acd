// Two figures of the push side's application media, each beside its
// real-time budget:
//
// 1. The replay mixer's cost per 2048-byte output block (1024 samples, 23.2 ms
//    of 44.1 kHz mono): one microphone and one application sample buffer in,
//    re-blocked, aligned, mixed and stamped, one sample buffer out. The
//    reference is the physical floor of the same job's data movement: memcpy
//    of the two inputs and the output (3 x 2048 bytes). The share of the
//    block's 23.2 ms is printed too.
// 2. The application-video thread "PushCustomSampleBuffer" at 15 and 30 fps:
//    the module's picture hand-ins timed with the steady clock, their period
//    set against the frame interval 1000/F ms. The thread aims at
//    1000/F - 5 ms by design (it leaves 5 ms for the hand-in), so the mean
//    period and the spread around it (p50, p95 and max of |period - mean|)
//    are printed apart.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoReplayKitMixer.h"
#include "basic/utils/zog_logger.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/RatioBench.h"

namespace zomirel::bench {
namespace {

constexpr double kBlockBudgetNs = 1024.0 / 44100 * 1e9;

std::shared_ptr<platform::SampleBuffer> Pcm(int64_t sampleIndex, int16_t value) {
  std::vector<uint8_t> bytes(2048);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(value + static_cast<int16_t>(i % 64));
    std::memcpy(&bytes[i], &v, 2);
  }
  platform::SampleTimingInfo timing;
  timing.presentation_time = platform::MediaTime::Make(sampleIndex, 44100);
  return platform::SampleBuffer::CreateWithBlockBuffer(
      platform::BlockBuffer::CreateOwning(std::move(bytes)),
      platform::FormatDescription::CreateForAudio(api::ZoReplayKitMixer::OutputDescription()), timing);
}

void MixerPerBlock() {
  auto mixer = api::ZoReplayKitMixer::Create();
  mixer->setStartTime(platform::MediaTime::Make(0, 44100));
  constexpr int kRounds = 7;
  const int64_t ops = SmokeOr<int64_t>(1000, 1);
  // Every input made ahead, times rising across all calls (a time that goes
  // back would restart the application's stream), so that only the mixer's
  // work is timed. Compare runs each side rounds times plus a warm-up.
  const int64_t needed = ops * (kRounds + 1) + ops / 10 + 2;
  std::vector<std::shared_ptr<platform::SampleBuffer>> mic, app;
  for (int64_t i = 0; i < needed; ++i) {
    mic.push_back(Pcm(i * 1024, 1000));
    app.push_back(Pcm(i * 1024, 3000));
  }
  size_t next = 0;
  size_t outBytes = 0;
  std::vector<uint8_t> a(2048, 1), b(2048, 2), out(2048);
  const Ratio r = Compare(
      "replay mixer per 2048-byte block", kRounds, ops,
      [&](int64_t n) {
        for (int64_t i = 0; i < n && next < mic.size(); ++i, ++next) {
          if (auto o = mixer->newSampleByMix(app[next], api::ZoReplayKitMixer::kTypeApplication)) {
            outBytes += o->GetDataBuffer()->DataLength();
          }
          if (auto o = mixer->newSampleByMix(mic[next], 1)) outBytes += o->GetDataBuffer()->DataLength();
        }
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          std::memcpy(out.data(), a.data(), a.size());
          std::memcpy(out.data() + 1024, b.data(), 1024);
          std::memcpy(a.data(), out.data(), out.size());
          a[0] = static_cast<uint8_t>(i);
        }
      });
  std::printf("  (%zu blocks in, %zu bytes out)\n", next, outBytes);
  std::printf("%-44s %.1f ns per block = %.5f%% of its %.1f ms real-time budget\n", "replay mixer budget share",
              r.ours, 100.0 * r.ours / kBlockBudgetNs, kBlockBudgetNs / 1e6);
}

class TimingDelegate : public api::ZoICaptureAndEncDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>&) override {}
  void onScreenShareStart() override {}
  void onScreenShareStop(int32_t) override {}
  void onScreenSharePause(int32_t) override {}
  void onScreenShareResume(int32_t) override {}
  void onRenderVideoFrame(ZoSVFrame*, int32_t) override {}
  void onPreEncodeVideoFrame(const std::shared_ptr<platform::SampleBuffer>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
};

void Pacing(int32_t fps) {
  auto module = api::ZoCCaptureAndEnc::initWithStreamType(2);
  auto delegate = std::make_shared<TimingDelegate>();
  module->setDelegate(delegate);
  module->setVideoFPS(fps);
  module->startCustomCapture();
  auto image = platform::PixelBuffer::Create(320, 180, platform::kPixelFormat_420YpCbCr8PlanarFullRange);
  platform::SampleTimingInfo timing;
  module->sendVideoSampleBuffer(platform::SampleBuffer::CreateForImageBuffer(image, timing));
  module->sendVideoSampleBuffer(platform::SampleBuffer::CreateForImageBuffer(image, timing));
  const size_t wanted = SmokeOr<size_t>(static_cast<size_t>(fps) * 10, 3);
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> lock(delegate->mutex);
      if (delegate->times.size() >= wanted + 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  module->stopCustomCapture();
  std::vector<double> periods;
  {
    std::lock_guard<std::mutex> lock(delegate->mutex);
    // The first hand-in is the application's own call; the thread's start.
    for (size_t i = 2; i < delegate->times.size(); ++i) {
      periods.push_back(std::chrono::duration<double, std::milli>(delegate->times[i] - delegate->times[i - 1]).count());
    }
  }
  if (periods.empty()) {
    std::printf("pacing at %d fps: no hand-ins measured\n", fps);
    return;
  }
  double mean = 0;
  for (double p : periods) mean += p;
  mean /= static_cast<double>(periods.size());
  std::vector<double> spread;
  for (double p : periods) spread.push_back(std::fabs(p - mean));
  const double interval = 1000.0 / fps;
  std::printf(
      "app-video pacing %2d fps: %zu periods, mean %.2f ms (target %.2f = 1000/F - 5; frame interval %.2f, "
      "mean error vs interval %+.2f ms = %.1f%%); |period-mean| p50 %.2f p95 %.2f max %.2f ms%s\n",
      fps, periods.size(), mean, interval - 5, interval, mean - interval, 100.0 * (mean - interval) / interval,
      Percentile(spread, 0.5), Percentile(spread, 0.95), Percentile(spread, 1.0), Smoke() ? " (smoke run)" : "");
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  zoclogger_SetLevel(kZoLogNone);
  zomirel::bench::MixerPerBlock();
  zomirel::bench::Pacing(15);
  zomirel::bench::Pacing(30);
  return 0;
}
