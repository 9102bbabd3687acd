// The render-and-decode module's cost per received 720p frame: the frame
// handed to its decode sink as the jitter buffer does, decoded on the
// module's queue by the software H.264 decoder into a pooled NV12 picture,
// handled (size, snapshots, custom render, statistics, notification) and
// drawn in the member's view, waited for frame by frame. Beside it, on the
// same clip: libavcodec's H.264 decoder called bare plus the same view
// drawing the same decoded pictures. Both decoders run one thread; the
// module's output reordering is off, as libavcodec's low-delay mode has
// none. The display refreshes and the clock moves 40 ms before each frame,
// so that every frame is drawn on both sides.
extern "C" {
#include <libavutil/log.h>
}

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "basic/utils/zog_logger.h"
#include "bench/BareH264Decoder.h"
#include "bench/RatioBench.h"
#include "platform/NotificationCenter.h"
#include "platform/gl/View.h"
#include "platform/video/testing/H264Clip.h"
#include "renderer/ZoMirelRenderer/ZoCRenderView.h"
#include "tests/support/FakeClock.h"
#include "tests/support/HeadlessGL.h"

namespace zomirel::bench {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int32_t kBigStream = 2;

// Counts the module's posted frames and keeps the pictures while asked to.
class Drawn {
 public:
  Drawn() {
    token_ = platform::NotificationCenter::Default().AddObserver(
        api::ZoCRenderAndDec::kPlayVideoDataNotify, [this](const platform::Notification& note) {
          auto* data = std::any_cast<api::ZoCRenderAndDec::PlayVideoData>(&note.object);
          if (data == nullptr) return;
          std::lock_guard<std::mutex> lock(mutex_);
          if (keep_) kept_.push_back(data->sample);
          ++count_;
          cv_.notify_all();
        });
  }
  ~Drawn() { platform::NotificationCenter::Default().RemoveObserver(token_); }
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return count_ >= count; });
  }
  int64_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void Keep(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_ = keep;
  }
  std::vector<std::shared_ptr<platform::SampleBuffer>> kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }

 private:
  platform::NotificationCenter::Token token_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  bool keep_ = false;
  std::vector<std::shared_ptr<platform::SampleBuffer>> kept_;
};

ZoSVideoFrame ReceivedFrame(const test::H264AccessUnit& unit, uint32_t pts) {
  ZoSVideoFrame frame;
  frame.streamType = kBigStream;
  frame.frameKind = 1;
  frame.frameType = unit.key ? ZoSVideoFrame::kIdrFrameType : ZoSVideoFrame::kPFrameType;
  frame.data = ZoCopyOnWriteBuffer(unit.bytes.data(), unit.bytes.size());
  frame.pts = pts;
  frame.dts = pts;
  return frame;
}

void Run() {
  test::FakeClock clock;
  test::ManualDisplayLink link;
  const int frames = SmokeOr(60, 2);
  const auto clip = test::MakeH264Clip(kWidth, kHeight, frames, 30);
  if (clip.size() != static_cast<size_t>(frames)) {
    std::printf("render_and_dec_bench: the encoder made %zu of %d frames\n", clip.size(), frames);
    return;
  }

  auto container = platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, kWidth, kHeight);
  auto module = api::ZoCRenderAndDec::init();
  module->setID("4242");
  module->setStreamType(kBigStream);
  module->setEnableSortFrame(false);
  module->renderToView(container, 0);
  platform::DispatchQueue::DrainMainQueue();
  module->startVideo();
  module->decodeQueue()->Sync([] {});
  std::shared_ptr<ZoCVideoDecoder> facade = module->videoDecoder();

  Drawn drawn;
  int64_t ourNext = 0;
  auto ours = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i, ++ourNext) {
      clock.AdvanceMs(40);
      link.Tick();
      facade->pushVideoFrame(ReceivedFrame(clip[static_cast<size_t>(ourNext % frames)],
                                           static_cast<uint32_t>(40 * ourNext)));
      drawn.WaitFor(ourNext + 1);
    }
  };
  // One pass keeps the module's pictures for the reference's draws.
  drawn.Keep(true);
  ours(frames);
  drawn.Keep(false);
  const auto pictures = drawn.kept();

  auto view = ZoCRenderView::initRemoteViewWithFrame(
      platform::View::CreateOffscreen(platform::View::Kind::kPbuffer, kWidth, kHeight));
  BareH264Decoder bare;
  int64_t bareNext = 0;
  auto reference = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i, ++bareNext) {
      const size_t at = static_cast<size_t>(bareNext % frames);
      clock.AdvanceMs(40);
      link.Tick();
      bare.Decode(clip[at].bytes);
      view->renderFrame(pictures[at].get());
    }
  };
  const Ratio r = Compare("module decode+handle+draw vs libavcodec+view 720p", 5, frames, ours, reference);
  std::printf("  per frame: ours %.2f ms, reference %.2f ms; rounds' ratios %.2f..%.2f; %lld frames drawn by the module\n",
              r.ours / 1e6, r.reference / 1e6, r.paired_min, r.paired_max, static_cast<long long>(drawn.count()));
  module->stop();
  platform::DispatchQueue::DrainMainQueue();
  module->decodeQueue()->Sync([] {});
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  av_log_set_level(AV_LOG_QUIET);
  zoclogger_SetLevel(kZoLogNone);
  std::string why;
  if (!zomirel::test::StartHeadlessGL(&why)) {
    std::printf("render_and_dec_bench: skipped, no off-screen OpenGL: %s\n", why.c_str());
    return 0;
  }
  zomirel::bench::Run();
  return 0;
}
