// Camera video from one client to another as a user meets it, on the real
// clock: two clients in one room of the loopback service, each path to the
// service 25 ms long (a round trip of 50 ms) and losing a share of its
// datagrams each way. The sender's capture-and-encode module runs the
// virtual camera through the pre-processor into the software encoder with
// reference selection, its clock overlay on; its client takes the encoded
// frames from the encoder's sink, and the service's key-frame requests and
// reference acknowledgements go back to the encoder. The receiver's down
// stream feeds the real-time jitter buffer, which plays into the
// render-and-decode module drawing into a headless view; its lag probe reads
// each drawn frame's overlay. A decoding failure's key-frame request goes
// to the down stream, as the API layer passes it on.
//
// Per row: frames sent, drawn and lost (sent, never drawn), key frames (and
// how many the receiver asked for), and the delay from the overlay to the
// view (median, 95th percentile, 10 ms steps). The reference is the path
// itself: the 50 ms a datagram takes from sender to receiver, against which
// the p95 is set; the goals at 5 % loss are under 1 % of frames lost and a
// p95 under 200 ms. Each loss rate runs once per seed, then the spread.
//
// Arguments: `--seeds N,N,...`; `--seconds S` per row; `--loss P` only the
// rows of P percent.
extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/common/ZoCRenderAndDec.h"
#include "api/common/testing/RenderAndDecTestKit.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"
#include "basic/utils/zog_logger.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/FilterBench.h"
#include "bench/NetworkConditions.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "capturer/capturer/src/ZoCCameraCapturer.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/capture/VirtualCamera.h"
#include "platform/gl/View.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/service/MediaRelayRig.h"
#include "videodecoder/ZoCVideoDecoder.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

constexpr uint64_t kSender = 2001;
constexpr uint64_t kReceiver = 2002;
constexpr int32_t kBig = 2;
constexpr int64_t kPathDelayMs = 25;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 15;
constexpr int64_t kKbps = 800;
// The share of parity the room core gives video without a QoS answer.
constexpr uint32_t kFecPercent = 30;
constexpr int64_t kStatusLag = 6014;
constexpr double kGoalLostPercent = 1.0;
constexpr double kGoalP95Ms = 200.0;

struct Row {
  bool started = false;
  uint64_t sent = 0;
  uint64_t drawn = 0;
  uint64_t keys = 0;
  uint64_t keys_asked = 0;
  uint64_t decode_asks = 0;
  uint64_t received = 0;  // whole frames the receiver's down stream put in the jitter buffer
  uint64_t refused = 0;   // of them refused by it
  std::vector<double> delays;
  // From the sender's up stream to the receiver's jitter buffer, per frame.
  std::vector<double> transit;
  // The jitter buffer's cache duration, sampled.
  std::vector<double> cached;
  // The frames the decoder reports holding, sampled alike.
  std::vector<double> decoding;
  // Frames sent before the last one drawn but never drawn, by their place
  // in the stream; frames after it.
  std::vector<int> missed;
  uint64_t held = 0;
  uint64_t counted() const { return sent - std::min(sent, held); }
  double lost_percent() const {
    return counted() == 0 ? 100.0 : 100.0 * static_cast<double>(missed.size()) / static_cast<double>(counted());
  }
};

// The drawn frames of one member, each with the lag its probe read; the
// notification is posted on the decode queue right after the probe.
class DrawnFrames : public api::ZoICustomRenderDelegate {
 public:
  DrawnFrames(std::shared_ptr<api::ZoCRenderAndDec> module, std::string id)
      : module_(std::move(module)), id_(std::move(id)) {
    module_->setStatusValue(int64_t{-1}, kStatusLag);
    token_ = platform::NotificationCenter::Default().AddObserver(
        api::ZoCRenderAndDec::kPlayVideoDataNotify, [this](const platform::Notification& note) {
          const auto* data = std::any_cast<api::ZoCRenderAndDec::PlayVideoData>(&note.object);
          if (data == nullptr || data->id != id_) return;
          const long long lag = module_->intValueForKey(kStatusLag);
          module_->setStatusValue(int64_t{-1}, kStatusLag);
          std::lock_guard<std::mutex> lock(mutex_);
          ++count_;
          if (lag >= 0) lags_.push_back(static_cast<double>(lag));
        });
  }
  ~DrawnFrames() override { platform::NotificationCenter::Default().RemoveObserver(token_); }
  // The copy the module gives the application just before it draws: the
  // frame's time stamp, by which it is found among the frames sent.
  void onCustomRender(api::ZoCRenderAndDec&, const std::shared_ptr<platform::SampleBuffer>&, int64_t,
                      uint64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pts_.push_back(static_cast<uint32_t>(pts));
  }
  std::vector<uint32_t> pts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pts_;
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::vector<double> lags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lags_;
  }

 private:
  const std::shared_ptr<api::ZoCRenderAndDec> module_;
  const std::string id_;
  platform::NotificationCenter::Token token_ = 0;
  std::mutex mutex_;
  uint64_t count_ = 0;
  std::vector<double> lags_;
  std::vector<uint32_t> pts_;
};

// What the API layer does with the module's key-frame request: the member's
// down stream asks the service.
class KeyFrameToDownStream : public api::ZoIRenderAndDecDelegate {
 public:
  explicit KeyFrameToDownStream(test::MediaClientRig& receiver) : receiver_(receiver) {}
  void onRequestKeyFrame(const std::string&, int32_t streamType) override {
    ++asks;
    if (auto down = receiver_.down(kSender, static_cast<uint32_t>(streamType))) down->RequestVideoKeyFrame();
  }
  std::atomic<uint64_t> asks{0};

 private:
  test::MediaClientRig& receiver_;
};

// Lets the main queue and the clock run for `ms`; with a buffer, its cache
// duration is read every 100 ms into `cached`.
// With a module, also the frames its decoder reports holding into
// `decoding`.
void RunFor(int64_t ms, ZoIVideoJitterBuffer* buffer = nullptr, std::vector<double>* cached = nullptr,
            api::ZoCRenderAndDec* module = nullptr, std::vector<double>* decoding = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  auto next = start;
  while (std::chrono::steady_clock::now() < end) {
    platform::DispatchQueue::DrainMainQueue();
    if (buffer != nullptr && std::chrono::steady_clock::now() >= next) {
      cached->push_back(static_cast<double>(buffer->GetCacheDurationMs()));
      if (module != nullptr) {
        const auto decoder = module->videoDecoder();
        decoding->push_back(decoder ? static_cast<double>(decoder->getCacheFrameCount()) : 0.0);
      }
      next += std::chrono::milliseconds(100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Row RunAt(double loss, uint32_t seed, int64_t seconds) {
  Row row;
  test::NetworkSimulatorConfig up, down;
  up.loss = down.loss = loss;
  up.delay_ms = down.delay_ms = kPathDelayMs;
  up.seed = seed;
  down.seed = seed + 1000;
  test::MediaRelayRig rig(true);
  if (!rig.Start(up, down, {kSender, kReceiver})) {
    std::fprintf(stderr, "the rig did not start\n");
    return row;
  }
  row.started = true;
  test::MediaClientRig& sender = rig.client(0);
  test::MediaClientRig& receiver = rig.client(1);

  api::testkit::SilentDevice device;
  auto engine = audio::AudioEngine::Create(&device);

  // The receiver: the down stream for the sender's big stream, then the
  // module drawing it into an off-screen view (it asks for a key frame as
  // it starts).
  auto buffer = std::make_shared<ZoCRTCVideoJitterBuffer>();
  receiver.PlayVideoThrough(buffer, false);
  receiver.Receive(kSender, {static_cast<uint32_t>(kBig)}, static_cast<uint32_t>(2 * kPathDelayMs));
  auto container = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, kWidth, kHeight);
  auto player = api::ZoCRenderAndDec::init(engine);
  auto keyFrames = std::make_shared<KeyFrameToDownStream>(receiver);
  player->setID(std::to_string(kSender));
  player->setStreamType(kBig);
  player->setDelegate(keyFrames);
  player->renderToView(container, 0);
  platform::DispatchQueue::DrainMainQueue();
  // As the engine configures a member's module: pictures are not held back
  // for re-ordering (the camera's encoder sends none out of order).
  player->setEnableSortFrame(false);
  player->setEnableVideoHWAcceleration(true);
  player->startForRealTimePlay(true);
  player->setEnableLagDetection(true);
  auto drawn = std::make_shared<DrawnFrames>(player, std::to_string(kSender));
  player->setCustomRenderDelegate(drawn);

  // The sender.
  sender.Publish({static_cast<uint32_t>(kBig)}, kFecPercent);
  sender.SendEncodedVideo(kBig);
  auto camera = platform::capture::VirtualCamera::Create("call-bench-camera", "Call Bench Virtual Camera");
  auto capture = api::ZoCCaptureAndEnc::initWithStreamType(kBig, engine);
  capture->setID(std::to_string(kSender));
  capture->cameraCapturer()->setSelectedCamera(camera);
  capture->setEnableVideoHWAcceleration(false);
  capture->setEnableRPS(true);
  capture->setVideoResolution(0);
  capture->setVideoSize(ZoSize{kWidth, kHeight});
  capture->setVideoFPS(kFps);
  capture->setVideoBitrate(kKbps);
  // As the engine configures its camera stream.
  capture->setIsAnnexB(true);
  capture->setRealtimeMode(true);
  capture->setVideoEncodeGop(1);
  capture->setEnableClockOverlay(true);
  capture->RunOnCameraQueueAndWait([] {});
  capture->startPush();
  capture->startVideoCapture();

  RunFor(seconds * 1000, buffer.get(), &row.cached, player.get(), &row.decoding);
  // The camera stops; what is on the way is given time to arrive.
  capture->stopVideoCapture();
  capture->RunOnCameraQueueAndWait([] {});
  RunFor(1500);
  capture->stop();
  capture->RunOnCameraQueueAndWait([] {});

  const auto out = sender.counters();
  row.sent = out.video_frames_out;
  row.keys = out.key_frames_out;
  row.keys_asked = receiver.counters().key_frame_requests;
  row.decode_asks = keyFrames->asks.load();
  row.drawn = drawn->count();
  {
    const auto got = receiver.Frames();
    size_t refused = 0;
    const auto sentAt = sender.SentVideoTimes();
    // Lost: sent before the last frame drawn and never drawn. Frames after
    // it were still on the way (or held by the buffer) when the row ended.
    const auto drawnPts = drawn->pts();
    const std::set<uint32_t> drawnSet(drawnPts.begin(), drawnPts.end());
    const uint32_t lastDrawn = drawnPts.empty() ? 0 : *std::max_element(drawnPts.begin(), drawnPts.end());
    int index = 0;
    for (const auto& [pts, ms] : sentAt) {
      if (drawnPts.empty() || pts > lastDrawn) {
        ++row.held;
      } else if (drawnSet.count(pts) == 0) {
        row.missed.push_back(index);
      }
      ++index;
    }
    for (const auto& f : got) {
      refused += f.refused ? 1 : 0;
      const auto at = sentAt.find(f.frame.pts);
      if (at != sentAt.end()) row.transit.push_back(static_cast<double>(f.arrival_ms - at->second));
    }
    row.received = got.size();
    row.refused = refused;
  }
  row.delays = drawn->lags();

  rig.Stop();
  player->stop();
  platform::DispatchQueue::DrainMainQueue();
  player->decodeQueue()->Sync([] {});
  capture.reset();
  // What the pre-processor's end queued runs before the next row builds
  // its chain again.
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
  return row;
}

void PrintRow(double loss, uint32_t seed, const Row& r) {
  const double p50 = Percentile(r.delays, 0.5);
  const double p95 = Percentile(r.delays, 0.95);
  std::printf("%5.0f %% %5u %6llu %6llu %6zu %7.2f %% %5llu %6llu %7.0f %7.0f %8.2f %8zu\n", loss * 100, seed,
              static_cast<unsigned long long>(r.counted()), static_cast<unsigned long long>(r.drawn),
              r.missed.size(), r.lost_percent(),
              static_cast<unsigned long long>(r.keys), static_cast<unsigned long long>(r.keys_asked), p50, p95,
              p95 / static_cast<double>(2 * kPathDelayMs), r.delays.size());
  std::printf("        %llu whole frames into the receiver's jitter buffer (%llu refused), %llu key frames asked by "
              "the decoder; up stream to jitter buffer: median %.0f ms, p95 %.0f ms; held in the jitter buffer: median "
              "%.0f ms; frames the decoder reports holding: median %.0f\n",
              static_cast<unsigned long long>(r.received), static_cast<unsigned long long>(r.refused),
              static_cast<unsigned long long>(r.decode_asks), Percentile(r.transit, 0.5), Percentile(r.transit, 0.95),
              Percentile(r.cached, 0.5), Percentile(r.decoding, 0.5));
  if (!r.missed.empty()) {
    std::printf("        (not drawn: frames");
    for (size_t m = 0; m < r.missed.size() && m < 12; ++m) std::printf(" %d", r.missed[m]);
    std::printf("%s; %llu after the last drawn one left out)\n", r.missed.size() > 12 ? " ..." : "",
                static_cast<unsigned long long>(r.held));
  }
  std::fflush(stdout);
}

int Run(const std::vector<double>& losses, const std::vector<uint32_t>& seeds, int64_t seconds) {
  std::printf(
      "Camera video between two clients through the loopback service: virtual camera %dx%d at %d fps, "
      "software encoder with reference selection at %lld kbit/s, FEC %u %%,\n%lld ms each way to the service "
      "(round trip %lld ms; reference: %lld ms sender to receiver); %lld s per row%s\n\n",
      kWidth, kHeight, kFps, static_cast<long long>(kKbps), kFecPercent, static_cast<long long>(kPathDelayMs),
      static_cast<long long>(2 * kPathDelayMs), static_cast<long long>(2 * kPathDelayMs),
      static_cast<long long>(seconds), Smoke() ? " (smoke run)" : "");
  std::printf("%7s %5s %6s %6s %6s %9s %5s %6s %7s %7s %8s %8s\n", "loss", "seed", "sent", "drawn", "lost",
              "lost %", "keys", "asked", "p50 ms", "p95 ms", "p95/ref", "probed");
  bool started = true;
  for (const double loss : losses) {
    std::vector<double> lost, p50s, p95s;
    for (const uint32_t seed : seeds) {
      const Row r = RunAt(loss, seed, seconds);
      started = started && r.started;
      PrintRow(loss, seed, r);
      lost.push_back(r.lost_percent());
      p50s.push_back(Percentile(r.delays, 0.5));
      // A row whose probe read nothing has no delay to meet a goal with.
      p95s.push_back(r.delays.empty() ? std::numeric_limits<double>::infinity() : Percentile(r.delays, 0.95));
    }
    std::printf(
        "        over %zu seeds (min / median / max): lost %.2f / %.2f / %.2f %%, p50 %.0f / %.0f / %.0f ms, "
        "p95 %.0f / %.0f / %.0f ms\n",
        seeds.size(), Percentile(lost, 0), Percentile(lost, 0.5), Percentile(lost, 1), Percentile(p50s, 0),
        Percentile(p50s, 0.5), Percentile(p50s, 1), Percentile(p95s, 0), Percentile(p95s, 0.5), Percentile(p95s, 1));
    if (loss == 0.05) {
      const bool lostMet = Percentile(lost, 1) < kGoalLostPercent;
      const bool p95Met = Percentile(p95s, 1) < kGoalP95Ms;
      std::printf("        goals at 5 %%: lost under %.0f %% %s (worst %.2f %%), p95 under %.0f ms %s (worst %.0f ms, "
                  "%.2f x the goal)\n",
                  kGoalLostPercent, lostMet ? "met" : "NOT met", Percentile(lost, 1), kGoalP95Ms,
                  p95Met ? "met" : "NOT met", Percentile(p95s, 1), Percentile(p95s, 1) / kGoalP95Ms);
    }
    std::fflush(stdout);
  }
  std::printf(
      "\nsent: frames the encoder handed to the sender's up stream up to the last one drawn; drawn: frames the "
      "receiver's view drew; lost: of the sent, never drawn;\nkeys: key frames sent; asked: key frames the receiver asked for; p50/p95: overlay "
      "to view, of the frames whose overlay the probe read (probed)\n");
  return Smoke() && !started ? 1 : 0;
}

}  // namespace
}  // namespace zomirel::bench

int main(int argc, char** argv) {
  using namespace zomirel::bench;
  av_log_set_level(AV_LOG_QUIET);
  zoclogger_SetLevel(kZoLogNone);
  zomirel::test::ScopedTestHome home;
  std::vector<uint32_t> seeds = SmokeOr<std::vector<uint32_t>>({7, 64, 301}, {7});
  int64_t seconds = SmokeOr<int64_t>(10, 1);
  std::vector<double> losses = SmokeOr<std::vector<double>>({0.0, 0.05, 0.10}, {0.05});
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--loss" && i + 1 < argc) {
      losses = {std::stod(argv[++i]) / 100.0};
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stoll(argv[++i]);
    } else if (arg == "--seeds" && i + 1 < argc) {
      seeds = SeedList(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seeds N,N,...] [--seconds S] [--loss PERCENT]\n", argv[0]);
      return 2;
    }
  }
  int result = 0;
  RunWithGl("camera_call_bench", [&] { result = Run(losses, seeds, seconds); });
  return result;
}
