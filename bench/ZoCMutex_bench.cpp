// Cost of the locks every engine object takes on its hot paths.
#include <benchmark/benchmark.h>

#include <mutex>

#include "basic/thread/ZoCCondition.h"
#include "basic/thread/ZoCMutex.h"

namespace {

void BM_ZoCMutexLockUnlock(benchmark::State& state) {
  zomirel::ZoCMutex mutex(state.range(0) != 0);
  for (auto _ : state) {
    std::lock_guard<zomirel::ZoCMutex> hold(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ZoCMutexLockUnlock)->ArgName("recursive")->Arg(0)->Arg(1);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> hold(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

// The log appender notifies on every line, mostly with nobody waiting.
void BM_ZoCConditionNotifyWithoutWaiter(benchmark::State& state) {
  zomirel::ZoCCondition condition;
  for (auto _ : state) condition.NotifyAll(true);
}
BENCHMARK(BM_ZoCConditionNotifyWithoutWaiter);

void BM_ZoCConditionConsumePending(benchmark::State& state) {
  zomirel::ZoCCondition condition;
  for (auto _ : state) {
    condition.NotifyAll(true);
    condition.Wait();
  }
}
BENCHMARK(BM_ZoCConditionConsumePending);

}  // namespace
