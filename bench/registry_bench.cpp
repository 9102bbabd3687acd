// Hot paths of the packet sender and the media producers: counting a packet,
// asking for the rate, and finding a sink.
#include <benchmark/benchmark.h>

#include <memory>

#include "basic/module/ZoCStatusStore.h"
#include "basic/module/sink/ZoCSinkManager.h"
#include "basic/utils/RateStatistics.h"

namespace {

void BM_RateStatisticsUpdateAndRate(benchmark::State& state) {
  zomirel::RateStatistics stats(1000, 8000.0f);
  int64_t now = 1000000;
  // The clock moves on by 3 after each pass, so the times handed to Update only rise, and Rate is
  // asked at the very time just counted.
  for (auto _ : state) {
    stats.Update(1200, now);
    benchmark::DoNotOptimize(stats.Rate(now));
    now += 3;
  }
}
BENCHMARK(BM_RateStatisticsUpdateAndRate);

void BM_SinkManagerQuerySink(benchmark::State& state) {
  zomirel::SinkManager manager;
  auto sink = std::make_shared<int>(0);
  // Eight entries share one kind and one user and differ only in the stream number, so the lookup
  // of stream 2 below has to tell them apart by it.
  for (uint64_t stream = 1; stream <= 8; ++stream) {
    manager.Reg(zomirel::SINK_VIDEO_DECODE_DATA, sink, "remote-user", stream, 0);
  }
  std::weak_ptr<zomirel::SinkManager::ISink> handle;
  uint64_t extra = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        manager.QuerySink(zomirel::SINK_VIDEO_DECODE_DATA, "remote-user", 2, &handle, &extra));
  }
}
BENCHMARK(BM_SinkManagerQuerySink);

void BM_StatusStoreSetAndGet(benchmark::State& state) {
  zomirel::ZoCStatusStore store;
  store.StartRecord(zomirel::ZoCStatusStore::kLocalMemberId);
  int64_t value = 0;
  for (auto _ : state) {
    // The value grows before every write, so no pass stores the number already held; the read that
    // follows asks for the same member and key.
    store.SetIntValue(zomirel::ZoCStatusStore::kLocalMemberId, 2099153, ++value);
    benchmark::DoNotOptimize(store.GetIntValue(zomirel::ZoCStatusStore::kLocalMemberId, 2099153));
  }
}
BENCHMARK(BM_StatusStoreSetAndGet);

}  // namespace
