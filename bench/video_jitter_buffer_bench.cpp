// Two figures of the receive side of video:
//  - the slice-QP parser over real access units of the project's x264
//    (720p, High profile, 1 s GOP) beside memcpy of the same bytes, the
//    least any reader of every byte can cost;
//  - the video jitter buffer's release error against ideal pacing at 15, 30
//    and 60 fps: frames arrive with seeded network jitter (0..60 ms) on a
//    simulated clock, the buffer's own thread releases them to a decode sink,
//    and each release is set against the frame's decode stamp. The same
//    table gives the arrivals themselves (what a receiver without the buffer
//    would show) as the reference; ideal pacing is 0.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "basic/jitterbuffer/H264ParamParser.h"
#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"
#include "tests/support/FakeClock.h"
#include "videoencoder/ZoCVideoEncoder.h"

namespace zomirel::bench {
namespace {

class UnitSink : public ZoIVideoEncoderDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (errorCode == 0 && packet) units.push_back(packet->nalData);
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> units;
};

std::vector<std::vector<uint8_t>> EncodeUnits(int width, int height, int frames) {
  auto sink = std::make_shared<UnitSink>();
  {
    auto encoder = ZoCVideoEncoder::encoder(1);
    encoder->setDelegate(sink);
    encoder->setBitrate(1200);
    ZoSVideoEncoderParam param;
    param.width = width;
    param.height = height;
    param.fps = 15;
    param.gop = 1;
    param.profile = 3;
    param.rateControl = 1;
    param.realTime = true;
    param.annexB = true;
    param.streamType = 2;
    if (encoder->startWith(&param) != 0) return {};
    for (int n = 0; n < frames; ++n) {
      auto image = platform::PixelBuffer::Create(width, height, platform::kPixelFormat_420YpCbCr8BiPlanarVideoRange);
      image->Lock(0);
      for (size_t p = 0; p < image->PlaneCount(); ++p) {
        uint8_t* base = image->BaseAddressOfPlane(p);
        for (int row = 0; row < image->HeightOfPlane(p); ++row) {
          for (size_t col = 0; col < image->BytesPerRowOfPlane(p); ++col) {
            base[row * image->BytesPerRowOfPlane(p) + col] =
                static_cast<uint8_t>((col + 3 * n) / 3 + row / 2 + ((col * row + n) % 7) * 3);
          }
        }
      }
      image->Unlock(0);
      encoder->pushSampleBuffer(platform::SampleBuffer::CreateForImageBuffer(image, platform::SampleTimingInfo{}),
                                1000 + n * 66);
    }
    encoder->finishPushSampleBuffer();
  }
  return sink->units;
}

void ParserBeside(const std::vector<std::vector<uint8_t>>& units) {
  size_t bytes = 0;
  size_t largest = 0;
  for (const auto& u : units) {
    bytes += u.size();
    largest = std::max(largest, u.size());
  }
  std::vector<uint8_t> copy(largest);
  volatile int32_t sink = 0;
  std::printf("%zu access units, %zu bytes\n", units.size(), bytes);
  const Ratio r = Compare(
      "slice QP of every access unit (ns/stream)", SmokeOr(9, 1), SmokeOr<int64_t>(200, 1),
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          H264ParamParser parser;
          for (const auto& u : units) sink = parser.ParseFrameQp(u.data(), u.size());
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          for (const auto& u : units) {
            std::memcpy(copy.data(), u.data(), u.size());
            sink = copy[u.size() / 2];
          }
        }
      });
  std::printf("  MB/s: parser %.0f, memcpy %.0f\n", bytes * 1e3 / r.ours, bytes * 1e3 / r.reference);
}

class TimedSink : public ZoIVideoDecodeSink {
 public:
  explicit TimedSink(test::FakeClock* clock) : clock_(clock) {}
  void PushVideoFrame(const ZoSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    releases.emplace_back(frame.dts, clock_->MonotonicMs());
    cv.notify_all();
  }
  int GetCacheFrameCount() override { return 0; }
  void SetHWCacheFrameCount(uint32_t, uint32_t) override {}

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, int64_t>> releases;  // dts, tick

 private:
  test::FakeClock* clock_;
};

struct Spread {
  double mean = 0, p95 = 0, max = 0;
};

// Deviation of (time - dts) from its median, in absolute ms.
Spread SpreadOf(std::vector<double> offsets) {
  Spread s;
  if (offsets.empty()) return s;
  std::vector<double> sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::vector<double> errors;
  for (double o : offsets) errors.push_back(std::fabs(o - median));
  std::sort(errors.begin(), errors.end());
  for (double e : errors) s.mean += e;
  s.mean /= static_cast<double>(errors.size());
  s.p95 = errors[std::min(errors.size() - 1, errors.size() * 95 / 100)];
  s.max = errors.back();
  return s;
}

void PacingRow(uint32_t fps, int frames) {
  test::FakeClock clock;
  const int64_t t0 = clock.MonotonicMs();
  std::mt19937 random(fps);
  std::uniform_int_distribution<int> jitter(0, 60);
  std::vector<int64_t> arrival(frames);
  for (int i = 0; i < frames; ++i) arrival[i] = t0 + i * 1000 / fps + jitter(random);
  // Frames that overtake each other on the path come to the buffer in order:
  // the reference finder holds the later one back until the earlier is in.
  for (int i = 1; i < frames; ++i) arrival[i] = std::max(arrival[i], arrival[i - 1]);

  auto sink = std::make_shared<TimedSink>(&clock);
  std::shared_ptr<ZoIVideoDecodeSink> as_sink = sink;
  SinkManager::GetInstance().Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(as_sink), "bench", 2, 0);
  std::shared_ptr<ZoCVideoJitterBuffer> buffer;
  int next = 0;
  // Each round of the buffer's loop moves simulated time on by its period
  // and hands over what arrived meanwhile.
  auto pause = [&](uint32_t period) {
    clock.AdvanceMs(period);
    while (next < frames && arrival[next] <= clock.MonotonicMs()) {
      ZoSVideoFrame f;
      f.streamType = 2;
      f.frameKind = 1;
      f.frameType = next % static_cast<int>(fps) == 0 ? 0 : 1;
      f.pts = f.dts = static_cast<uint32_t>(1000 + next * 1000 / fps);
      const uint8_t bytes[] = {0, 0, 0, 1, 0x41, 0x9A};
      f.data = ZoCopyOnWriteBuffer(bytes, sizeof(bytes));
      buffer->PushFrame(f);
      ++next;
    }
  };
  buffer = std::make_shared<ZoCVideoJitterBuffer>(pause);
  buffer->Start("bench", 2, std::weak_ptr<ZoVideoFrameListener>());
  {
    std::unique_lock<std::mutex> lock(sink->mutex);
    sink->cv.wait(lock, [&] { return sink->releases.size() >= static_cast<size_t>(frames); });
  }
  buffer->Stop();
  SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, "bench", 2);

  std::vector<double> released, arrived;
  for (const auto& [dts, tick] : sink->releases) released.push_back(static_cast<double>(tick - dts));
  for (int i = 0; i < frames; ++i) arrived.push_back(static_cast<double>(arrival[i] - (1000 + i * 1000 / fps)));
  const Spread ours = SpreadOf(released);
  const Spread reference = SpreadOf(arrived);
  std::printf("%4u fps | %7.1f %7.1f %7.1f | %7.1f %7.1f %7.1f | %5.2f%s\n", fps, ours.mean, ours.p95, ours.max,
              reference.mean, reference.p95, reference.max, reference.mean > 0 ? ours.mean / reference.mean : 0,
              Smoke() ? " (smoke run)" : "");
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogNone);
  const auto units = Smoke() ? EncodeUnits(176, 96, 2) : EncodeUnits(1280, 720, 45);
  if (units.empty()) {
    std::printf("ERROR OCCURRED: the encoder did not start\n");
    return 1;
  }
  ParserBeside(units);
  std::printf("\nrelease error against ideal pacing, ms (|release - dts - median|), arrivals jittered 0..60 ms\n");
  std::printf("         |   buffer: mean     p95     max | arrivals: mean  p95     max | ratio (mean)\n");
  for (uint32_t fps : {15u, 30u, 60u}) PacingRow(fps, SmokeOr(600, 20));
  return 0;
}
