// What handing 10 ms of 48 kHz stereo PCM (1920 bytes) to the application
// costs the audio thread: the engine's frame adapter, the engine and the
// application's audio frame delegate, beside a plain std::function call that
// copies the same 1920 bytes, in the same run, alternating. Once without a
// frame delegate (the engine only looks for one) and once with a delegate
// that copies the bytes as the reference does. Also the heap allocations per
// frame on each path. The aims: no allocation without a delegate, and within
// 2x of the reference with one.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "api/qumo/QumoAudioFrameAdapter.h"
#include "api/qumo/QumoEngine.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "bench/RatioBench.h"
#include "platform/DispatchQueue.h"

// Allocation counting replaces the global allocator, which the sanitizers
// own in their builds: there the count is not taken.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUMO_BENCH_NO_ALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUMO_BENCH_NO_ALLOC_COUNT 1
#endif

namespace {
std::atomic<int64_t> g_allocations{0};
}  // namespace

#ifndef QUMO_BENCH_NO_ALLOC_COUNT
namespace {
// Out of line, so that the compiler does not pair a new-expression it sees
// with the free inside.
[[gnu::noinline]] void* CountedAllocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void CountedRelease(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = CountedAllocate(size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { CountedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { CountedRelease(p); }
#endif

namespace {

using zomirel::AudioFrame;
using zomirel::api::QumoAudioFrame;
using zomirel::api::QumoAudioFrameAdapter;
using zomirel::api::QumoAudioFrameDelegate;
using zomirel::api::QumoEngine;
using zomirel::api::QumoImplementing;

constexpr int kBytesPer10ms = 480 * 2 * 2;

class CopyingDelegate : public QumoImplementing<CopyingDelegate, QumoAudioFrameDelegate> {
 public:
  void onLocalProcessedAudioFrame(std::shared_ptr<const QumoAudioFrame> frame) override {
    std::memcpy(sink.data(), frame->data.data(), std::min(frame->data.size(), sink.size()));
  }
  std::vector<uint8_t> sink = std::vector<uint8_t>(kBytesPer10ms);
};

void SetFrameDelegate(QumoEngine& engine, std::weak_ptr<QumoAudioFrameDelegate> delegate) {
  engine.setAudioFrameDelegate(std::move(delegate));
  engine.queue()->Sync([] {});
}

struct Run {
  zomirel::bench::Ratio ratio;
  double allocationsPerFrame = 0;
};

Run Measure(const char* name, int rounds, int64_t frames, QumoAudioFrameAdapter& adapter, AudioFrame& frame,
            std::vector<uint8_t>& sink) {
  std::function<void(const uint8_t*, size_t)> reference = [&sink](const uint8_t* data, size_t size) {
    std::memcpy(sink.data(), data, size);
  };
  Run run;
  run.ratio = zomirel::bench::Compare(
      name, rounds, frames,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) adapter.OnAudioFrame(frame);
      },
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) reference(frame.buffer, static_cast<size_t>(frame.data_size));
      });
  const int64_t counted = zomirel::bench::SmokeOr<int64_t>(1000, 1);
  const int64_t before = g_allocations.load();
  for (int64_t i = 0; i < counted; ++i) adapter.OnAudioFrame(frame);
  run.allocationsPerFrame = static_cast<double>(g_allocations.load() - before) / static_cast<double>(counted);
  return run;
}

void PrintRun(const Run& run) {
#ifdef QUMO_BENCH_NO_ALLOC_COUNT
  std::printf("  allocations per frame: not counted in a sanitizer build\n");
#else
  std::printf("  allocations per frame: %.2f\n", run.allocationsPerFrame);
#endif
  std::printf("  rounds' ratios min %.3f, median %.3f, max %.3f\n", run.ratio.paired_min, run.ratio.ratio(),
              run.ratio.paired_max);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  const int64_t frames = zomirel::bench::SmokeOr<int64_t>(2000000, 1);

  // The engine with nothing behind it: no facade, modules or audio engine.
  auto engine = QumoEngine::Create({});
  if (!engine) {
    std::fprintf(stderr, "no engine\n");
    return 1;
  }
  QumoAudioFrameAdapter adapter(engine, QumoAudioFrameAdapter::Kind::kCaptureProcessed);
  std::vector<uint8_t> pcm(kBytesPer10ms, 0x5A);
  AudioFrame frame;
  frame.SetBuffer(pcm.data(), kBytesPer10ms, false);
  frame.sample_rate = 48000;
  frame.channels = 2;
  std::vector<uint8_t> sink(kBytesPer10ms);

  PrintRun(Measure("PCM callback, no frame delegate", rounds, frames, adapter, frame, sink));
  auto delegate = std::make_shared<CopyingDelegate>();
  SetFrameDelegate(*engine, delegate);
  PrintRun(Measure("PCM callback, copying frame delegate", rounds, frames, adapter, frame, sink));
  SetFrameDelegate(*engine, {});
  return 0;
}
