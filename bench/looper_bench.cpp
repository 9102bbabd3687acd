// How late an I/O looper runs its repeating period tasks. Send pacing rides on
// these tasks, so their lateness is what a paced stream sees as jitter.
//
// The reported time of each iteration is the lateness of one run: the time
// from the run's due point on the task's grid to the moment it ran. The loop's
// wait is never below 20 ms (plain) or 30 ms (I/O mode) unless something wakes
// it, so short periods show that floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "bench/BenchSmoke.h"
#include "platform/Clock.h"

namespace {

using zomirel::IOLooper;

struct RunLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> runs_ns;
};

void BM_PeriodTaskLateness(benchmark::State& state) {
  const int32_t period_ms = static_cast<int32_t>(state.range(0));
  const bool io_mode = state.range(1) != 0;
  const int64_t period_ns = static_cast<int64_t>(period_ms) * 1000000;

  auto looper = std::make_shared<IOLooper>("QumoBenchLooper", io_mode);
  looper->Start();
  auto log = std::make_shared<RunLog>();
  const int64_t grid_start = zomirel::platform::MonotonicNanos();
  const int32_t id = looper->PostPeriodTask(
      ZOC_FROM_HERE, period_ms,
      [log] {
        const int64_t now = zomirel::platform::MonotonicNanos();
        std::lock_guard<std::mutex> lock(log->mutex);
        log->runs_ns.push_back(now);
        log->cv.notify_all();
      },
      true);

  size_t seen = 0;
  int64_t previous_run = grid_start;
  double worst_ms = 0;
  for (auto _ : state) {
    int64_t run;
    {
      std::unique_lock<std::mutex> lock(log->mutex);
      log->cv.wait(lock, [&] { return log->runs_ns.size() > seen; });
      run = log->runs_ns[seen++];
    }
    // Due at the first grid point after the previous run: missed points are
    // skipped, not caught up.
    const int64_t due = grid_start + ((previous_run - grid_start) / period_ns + 1) * period_ns;
    const double late_s = static_cast<double>(std::max<int64_t>(0, run - due)) / 1e9;
    worst_ms = std::max(worst_ms, late_s * 1e3);
    state.SetIterationTime(late_s);
    previous_run = run;
  }
  looper->CancelPeriodTask(id);
  looper->Stop();
  state.counters["worst_ms"] = worst_ms;
}

BENCHMARK(BM_PeriodTaskLateness)
    ->ArgNames({"period_ms", "io_mode"})
    ->ArgsProduct({{5, 10, 20}, {0, 1}})
    ->Iterations(zomirel::bench::SmokeOr(40, 2))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
