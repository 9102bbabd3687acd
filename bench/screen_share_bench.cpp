// The screen-share module's CPU cost per 1080p frame: a private X server of
// 1920 x 1080 shared as a display (MIT-SHM reads, NV12 conversion), through
// the module's GPU pre-processor (Mesa's software rasteriser here) into the
// software H.264 encoder, counted at the encoder. A window moves
// across the screen every frame interval, so that every frame has news for
// the encoder. The reference is the physical limit: the frame interval at
// the share's rate. The figure is the whole process's CPU time (capture,
// GL, encoder, X server excluded) per encoded frame, so pinning the process
// to one core (taskset -c N) makes it the share of that core the stream
// takes; the same time split by thread shows which stage takes it.
extern "C" {
#include <libavutil/log.h>
}

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/ZoCScreenAndEnc.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/zog_logger.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/FilterBench.h"
#include "beauty/beauty/ZoCVideoPreprocessorEx.h"
#include "platform/capture/XDisplayConnection.h"
#include "platform/capture/XWindowServer.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::bench {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 15;
constexpr double kFrameTimeMs = 1000.0 / kFps;

// CPU milliseconds each thread name has used so far (threads of one name
// summed), from /proc: tells which stage of the chain takes the core.
std::map<std::string, double> ThreadCpuMs() {
  std::map<std::string, double> out;
  const double tickMs = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    // The fields after the parenthesised name: state is the first, user and
    // system time the 12th and 13th.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    double user = 0;
    double system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i == 12) user = std::stod(field);
      if (i == 13) system = std::stod(field);
    }
    out[name] += (user + system) * tickMs;
  }
  closedir(tasks);
  return out;
}

class ShareDelegate : public api::ScreenCaptureDelegate {
 public:
  void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>& /*packet*/) override {}
  void onScreenShareStart() override {}
  void onScreenShareStop(int32_t /*reason*/) override {}
  void onScreenSharePause(int32_t /*reason*/) override {}
  void onScreenShareResume(int32_t /*reason*/) override {}
  // The render branch's copy of each frame out of the pre-processor.
  void onRenderVideoFrame(ZoSVFrame* /*frame*/, int32_t /*streamType*/) override { ++processed; }

  std::atomic<int64_t> processed{0};
};

// Stands where the room core's up stream takes the encoder's frames: the
// software encoder's own frame counter restarts every second, so the frames
// are counted as they are handed over.
class EncodedCounter {
 public:
  explicit EncodedCounter(uint64_t streamType) : streamType_(streamType) {
    SinkManager::GetInstance().Reg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, streamType_, 0);
  }
  ~EncodedCounter() {
    SinkManager::GetInstance().Unreg(SINK_VIDEO_ENCODE_COMPLETE, sink_, SinkManager::kLocalMemberId, streamType_);
  }
  EncodedCounter(const EncodedCounter&) = delete;
  EncodedCounter& operator=(const EncodedCounter&) = delete;

  int64_t frames() const { return count_->frames; }
  int64_t keyFrames() const { return count_->keyFrames; }

 private:
  struct Count {
    void Take(const ZoSVideoFrame& frame) {
      ++frames;
      if (ZoSVideoFrame::IsKeyFrameType(frame.frameType)) ++keyFrames;
    }
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> keyFrames{0};
  };
  uint64_t streamType_;
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
  std::shared_ptr<ZoWeakMemberCallback<ZoSVideoFrame>> sink_ =
      std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(std::weak_ptr<Count>(count_), &Count::Take);
};

void Run() {
  test::XvfbServer server(kWidth, kHeight);
  if (!server.started()) {
    std::printf("screen_share_bench: skipped, no private X server: %s\n", server.failure().c_str());
    return;
  }
  platform::capture::XDisplayConnection::SetDisplayName(server.display_name());
  test::XTestWindows windows(server.display_name());
  const auto displays = platform::capture::XWindowServer::Displays();
  if (!windows.ok() || displays.empty()) {
    std::printf("screen_share_bench: skipped, the private X server does not answer\n");
    return;
  }
  windows.Map("background", 0, 0, kWidth, kHeight, 0x203040);
  const uint64_t mover = windows.Map("mover", 0, 200, 640, 480, 0xC08040);

  EncodedCounter counter(7);
  auto module = api::ZoCScreenAndEnc::init();
  auto delegate = std::make_shared<ShareDelegate>();
  module->setID("4343");
  module->setDelegate(delegate);
  module->setStreamType(7);
  module->setEnableVideoHWAcceleration(false);
  module->setVideoSize(ZoSize{kWidth, kHeight});
  module->setVideoFPS(kFps);
  module->setVideoBitrate(2500);
  module->setVideoEncodeGop(4);
  module->setRealtimeMode(true);
  module->setCustomRenderFormat(1);
  module->setDisplayID(displays.front().id);
  module->setVideoInputSource(api::ZoCScreenAndEnc::kSourceDisplay);
  module->RunOnCaptureQueueAndWait([] {});

  int step = 0;
  // Runs `frames` frame intervals of sharing, the window moving each one.
  auto share = [&](int frames) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i, ++step) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / kFps));
      windows.MoveTo(mover, (step * 37) % (kWidth - 640), 200 + (step * 11) % 300);
    }
  };
  // The encoder's start and the GL chain's build.
  share(SmokeOr(kFps, 3));
  // The software encoder hands its frames to the network itself (the
  // module asks for no NAL callback), so they are counted where it does.
  auto encodedCount = [&] { return counter.frames(); };
  for (int i = 0; i < 100 && encodedCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const int frames = SmokeOr(kFps * 4, kFps / 3);
  const int rounds = SmokeOr(5, 1);
  std::vector<double> cpu;
  int64_t encodedTotal = 0;
  const int64_t processed0 = delegate->processed;
  const std::map<std::string, double> threads0 = ThreadCpuMs();
  for (int r = 0; r < rounds; ++r) {
    const int64_t before = encodedCount();
    const double cpu0 = ProcessCpuMs();
    share(frames);
    const int64_t encoded = encodedCount() - before;
    encodedTotal += encoded;
    if (encoded > 0) cpu.push_back((ProcessCpuMs() - cpu0) / static_cast<double>(encoded));
  }
  std::vector<std::pair<double, std::string>> byThread;
  for (const auto& [name, ms] : ThreadCpuMs()) {
    const auto before = threads0.find(name);
    const double used = ms - (before == threads0.end() ? 0.0 : before->second);
    if (used > 0) byThread.emplace_back(used, name);
  }
  std::sort(byThread.rbegin(), byThread.rend());
  module->stopVideoCapture();
  module->setVideoInputSource(0);
  module->RunOnCaptureQueueAndWait([] {});

  std::printf("screen share 1080p%d (display capture, pre-processor, software encoder)%s\n", kFps,
              Smoke() ? " (smoke run)" : "");
  if (cpu.empty()) {
    std::printf("  no frame came out encoded\n");
  } else {
    const double median = Percentile(cpu, 0.5);
    std::printf("  CPU per encoded frame over %d rounds of %d intervals: min %.2f ms, median %.2f ms, max %.2f ms\n",
                rounds, frames, Percentile(cpu, 0), median, Percentile(cpu, 1));
    std::printf("  frame interval at %d fps: %.2f ms; ratio (median CPU / interval) %.2f\n", kFps, kFrameTimeMs,
                median / kFrameTimeMs);
  }
  std::printf("  %lld frames out of the pre-processor and %lld encoded (%lld key frames in all) in %d intervals\n",
              static_cast<long long>(delegate->processed - processed0), static_cast<long long>(encodedTotal),
              static_cast<long long>(counter.keyFrames()), rounds * frames);
  if (encodedTotal > 0) {
    std::printf("  CPU per encoded frame by thread:");
    for (size_t i = 0; i < byThread.size() && i < 4; ++i) {
      std::printf("%s %s %.2f ms", i == 0 ? "" : ",", byThread[i].second.c_str(),
                  byThread[i].first / static_cast<double>(encodedTotal));
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  module.reset();
  ZoCVideoPreprocessorEx::runSynchronouslyOnVideoProcessingQueue([] {});
  // The shared connection lets go of the private server before it stops.
  platform::capture::XDisplayConnection::SetDisplayName("");
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  av_log_set_level(AV_LOG_QUIET);
  zoclogger_SetLevel(kZoLogNone);
  return zomirel::bench::RunWithGl("screen_share_bench", zomirel::bench::Run);
}
