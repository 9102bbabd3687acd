// Cost of waking a looper and of one pass through its kqueue.
#include <benchmark/benchmark.h>

#include <memory>

#include "basic/thread/ZoCIOBreaker.h"
#include "basic/thread/ZoCIOListener.h"

namespace {

using zomirel::ZoCIOBreaker;
using zomirel::ZoCIOListener;

// Posts that find a wake-up byte already in the pipe: a lock, no system call.
void BM_BreakWhilePending(benchmark::State& state) {
  ZoCIOBreaker breaker;
  breaker.Break();
  for (auto _ : state) benchmark::DoNotOptimize(breaker.Break());
}
BENCHMARK(BM_BreakWhilePending);

// One post and the loop's wake-up: write, wait, drain.
void BM_BreakAndDrain(benchmark::State& state) {
  auto breaker = std::make_shared<ZoCIOBreaker>();
  auto listener = std::make_shared<ZoCIOListener>();
  listener->AddEventDispatcher(breaker);
  for (auto _ : state) {
    breaker->Break();
    benchmark::DoNotOptimize(listener->Listen(-1));
  }
  listener->RemoveEventDispatcher(breaker, breaker->GetFd());
}
BENCHMARK(BM_BreakAndDrain);

// A poll with nothing ready.
void BM_ListenIdle(benchmark::State& state) {
  auto breaker = std::make_shared<ZoCIOBreaker>();
  auto listener = std::make_shared<ZoCIOListener>();
  listener->AddEventDispatcher(breaker);
  for (auto _ : state) benchmark::DoNotOptimize(listener->Listen(0));
  listener->RemoveEventDispatcher(breaker, breaker->GetFd());
}
BENCHMARK(BM_ListenIdle);

}  // namespace
