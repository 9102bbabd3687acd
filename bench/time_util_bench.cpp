// Stamping cost on the media path: these run for every frame and packet.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "basic/utils/ZoTickCount.h"
#include "basic/utils/zog_time_util.h"

namespace {

std::string g_scratch;

void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
}

// The first stamp writes user defaults; keep them out of the real home.
void UseScratchConfigHome() {
  if (!g_scratch.empty()) return;
  std::string pattern = (std::filesystem::temp_directory_path() / "qumo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return;
  g_scratch = pattern;
  setenv("XDG_CONFIG_HOME", g_scratch.c_str(), 1);
  atexit(&RemoveScratch);
}

void BM_gettickcount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zof_gettickcount());
}
BENCHMARK(BM_gettickcount);

void BM_getutctick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zof_getutctick());
}
BENCHMARK(BM_getutctick);

void BM_generatePts(benchmark::State& state) {
  UseScratchConfigHome();
  generatePts_ms();  // the start is chosen outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(generatePts_ms());
}
BENCHMARK(BM_generatePts)->Threads(1)->Threads(4);

void BM_TickCountElapsed(benchmark::State& state) {
  const ZoTickCount start = ZoTickCount::Now();
  for (auto _ : state) benchmark::DoNotOptimize(static_cast<int64_t>(start.Elapsed()));
}
BENCHMARK(BM_TickCountElapsed);

}  // namespace
