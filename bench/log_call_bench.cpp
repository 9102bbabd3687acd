// Log calls from 1 and 4 threads with the appender open in its usual mode
// (asynchronous, deflated), beside spdlog's asynchronous file logger writing
// the same lines: lines per second at the callers, and the worst calls
// (99.9th percentile), in the same run. After each of our rounds the file is
// read back, so that lines refused under load cannot pass for speed.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_log_appender.h"
#include "basic/utils/zog_log_file.h"
#include "bench/RatioBench.h"
#include "tests/support/LogFileReader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Round {
  double lines_per_second = 0;
  double p999_us = 0;
  uint64_t lines_seen = 0;  // ours only: lines found in the file afterwards
};

std::string ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qumo-logcall-XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs `call(thread, i)` `lines` times on each of `threads` threads; each call
// is timed on its own.
template <typename Call>
Round Drive(int threads, int lines, Call call) {
  std::vector<std::vector<float>> costs(threads, std::vector<float>(lines));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < lines; ++i) {
        const auto start = Clock::now();
        call(t, i);
        costs[t][i] = std::chrono::duration<float, std::micro>(Clock::now() - start).count();
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (std::thread& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (const auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  const size_t at = std::min(all.size() - 1, all.size() * 999 / 1000);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  Round r;
  r.lines_per_second = static_cast<double>(threads) * lines / seconds;
  r.p999_us = all[at];
  return r;
}

uint64_t CountLines(const std::string& dir, const char* marker) {
  uint64_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != std::string(".") + kZoLogFileExtension) continue;
    const std::string text = zomirel::test::LogFileReader::FromFile(entry.path().string()).Text();
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      ++count;
    }
  }
  return count;
}

Round Ours(int threads, int lines) {
  const std::string dir = ScratchDir();
  zoclog_appender_open(kZoLogAppenderAsync, dir.c_str(), "Bench", true);
  Round r = Drive(threads, lines, [](int t, int i) {
    ZOC_LOGI("benchmark line %d.%d with some typical payload|uid:%d|ssrc:%u", t, i, 4711, 0xABCDu);
  });
  zoclog_appender_close();
  r.lines_seen = CountLines(dir, "benchmark line ");
  std::filesystem::remove_all(dir);
  return r;
}

Round Spdlog(int threads, int lines) {
  const std::string dir = ScratchDir();
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", dir + "/ref.log");
  logger->set_pattern("[%L][%Y-%m-%d %z %H:%M:%S.%e][%P, %t][][%s, %!, %#][%v]");
  Round r = Drive(threads, lines, [&](int t, int i) {
    logger->info("benchmark line {}.{} with some typical payload|uid:{}|ssrc:{}", t, i, 4711,
                 0xABCDu);
  });
  spdlog::drop_all();
  logger.reset();
  spdlog::shutdown();
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(5, 1);
  // Lines per round, shared among the threads.
  const int total_lines = zomirel::bench::SmokeOr(200000, 400);
  // "ours" alone, for a profiler.
  if (argc > 2 && std::string(argv[2]) == "ours") {
    for (int i = 0; i < rounds; ++i) Ours(1, total_lines);
    return 0;
  }
  bool complete = true;
  for (int threads : {1, 4}) {
    const int lines = total_lines / threads;
    std::vector<double> ours_rate, ref_rate, ours_tail, ref_tail;
    uint64_t fewest_seen = UINT64_MAX;
    for (int i = 0; i < rounds; ++i) {
      const Round a = Ours(threads, lines);
      const Round b = Spdlog(threads, lines);
      ours_rate.push_back(a.lines_per_second);
      ours_tail.push_back(a.p999_us);
      ref_rate.push_back(b.lines_per_second);
      ref_tail.push_back(b.p999_us);
      fewest_seen = std::min(fewest_seen, a.lines_seen);
    }
    using zomirel::bench::Median;
    const double a = Median(ours_rate), b = Median(ref_rate);
    std::printf("log call, %d thread(s), %d lines: ours %.0f lines/s, spdlog async %.0f lines/s, "
                "time ratio %.2f (goal <= 1.0)\n",
                threads, threads * lines, a, b, b / a);
    std::printf("  p99.9 per call: ours %.1f us, spdlog %.1f us (goal: ours < 1000 us); lines "
                "stored by ours, fewest of %d rounds: %llu of %d\n",
                Median(ours_tail), Median(ref_tail), rounds,
                static_cast<unsigned long long>(fewest_seen), threads * lines);
    if (fewest_seen != static_cast<uint64_t>(threads * lines)) complete = false;
  }
  return complete ? 0 : 1;
}
