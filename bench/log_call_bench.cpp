// Log calls from 1 and 4 threads with the appender open in its usual mode
// (asynchronous, deflated), beside spdlog's asynchronous file logger writing
// the same lines: lines per second at the callers, and the worst calls
// (99.9th percentile), in the same run. A second reference is the floor the
// machine allows: each thread formats the same lines and deflates them into
// a buffer of its own, sharing nothing, so that its worst calls are those
// the scheduler makes (a thread preempted in the middle of a call). After
// each of our rounds the file is read back: every line must be there or be
// accounted for by a refusal note or a note on dropped lines, or the
// benchmark fails.
//
// With LOG_CALL_BENCH_SLOW=<file> set, every call that took 50 us or more is
// listed there ("<side> <round> <tid> <start ns, CLOCK_MONOTONIC> <us>"),
// so that a trace of the scheduler taken meanwhile (perf record -k mono)
// tells what kept each of them from finishing.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  uint64_t lines_seen = 0;    // ours only: lines found in the file afterwards
  uint64_t lines_marked = 0;  // ours only: lines the file says were refused
};

// Where slow calls are listed, when asked; see the top of the file.
FILE* SlowCallList() {
  static FILE* list = [] {
    const char* path = std::getenv("LOG_CALL_BENCH_SLOW");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  return list;
}
constexpr float kSlowCallUs = 50;

struct SlowCall {
  int64_t start_ns;
  float us;
};

std::string ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qumo-logcall-XXXXXX").string();
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Runs `call(thread, i)` `lines` times on each of `threads` threads; each call
// is timed on its own.
template <typename Call>
Round Drive(const char* side, int round, int threads, int lines, Call call) {
  std::vector<std::vector<float>> costs(threads, std::vector<float>(lines));
  std::vector<std::vector<SlowCall>> slow(threads);
  std::vector<pid_t> tids(threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      tids[t] = gettid();
      if (SlowCallList() != nullptr) slow[t].reserve(static_cast<size_t>(lines));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < lines; ++i) {
        const auto start = Clock::now();
        call(t, i);
        costs[t][i] = std::chrono::duration<float, std::micro>(Clock::now() - start).count();
        if (costs[t][i] >= kSlowCallUs && SlowCallList() != nullptr) {
          slow[t].push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 start.time_since_epoch())
                                 .count(),
                             costs[t][i]});
        }
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (std::thread& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (FILE* list = SlowCallList()) {
    for (int t = 0; t < threads; ++t) {
      for (const SlowCall& call : slow[t]) {
        std::fprintf(list, "%s %d %d %lld %.1f\n", side, round, static_cast<int>(tids[t]),
                     static_cast<long long>(call.start_ns), static_cast<double>(call.us));
      }
    }
    std::fflush(list);
  }
  std::vector<float> all;
  for (const auto& c : costs) all.insert(all.end(), c.begin(), c.end());
  const size_t at = std::min(all.size() - 1, all.size() * 999 / 1000);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  Round r;
  r.lines_per_second = static_cast<double>(threads) * lines / seconds;
  r.p999_us = all[at];
  return r;
}

struct FileCount {
  uint64_t seen = 0;
  uint64_t marked = 0;
};

// Lines of the benchmark in the log files, and the lines that refusal notes
// and notes on dropped lines account for.
FileCount CountLines(const std::string& dir, const char* marker) {
  FileCount count;
  const std::string refusal = "sg_buffer_async.Length() >= ";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != std::string(".") + kZoLogFileExtension) continue;
    const std::string text = zomirel::test::LogFileReader::FromFile(entry.path().string()).Text();
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      ++count.seen;
    }
    for (size_t at = text.find(refusal); at != std::string::npos;
         at = text.find(refusal, at + 1)) {
      ++count.marked;
    }
    for (size_t at = text.find(kZoLogAppenderDropNotePrefix); at != std::string::npos;
         at = text.find(kZoLogAppenderDropNotePrefix, at + 1)) {
      count.marked += std::strtoull(text.c_str() + at + sizeof(kZoLogAppenderDropNotePrefix) - 1,
                                    nullptr, 10);
    }
  }
  return count;
}

Round Ours(int round, int threads, int lines) {
  const std::string dir = ScratchDir();
  zoclog_appender_open(kZoLogAppenderAsync, dir.c_str(), "Bench", true);
  Round r = Drive("ours", round, threads, lines, [](int t, int i) {
    ZOC_LOGI("benchmark line %d.%d with some typical payload|uid:%d|ssrc:%u", t, i, 4711, 0xABCDu);
  });
  zoclog_appender_close();
  const FileCount count = CountLines(dir, "benchmark line ");
  r.lines_seen = count.seen;
  r.lines_marked = count.marked;
  std::filesystem::remove_all(dir);
  return r;
}

Round Spdlog(int round, int threads, int lines) {
  const std::string dir = ScratchDir();
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", dir + "/ref.log");
  logger->set_pattern("[%L][%Y-%m-%d %z %H:%M:%S.%e][%P, %t][][%s, %!, %#][%v]");
  Round r = Drive("spdlog", round, threads, lines, [&](int t, int i) {
    logger->info("benchmark line {}.{} with some typical payload|uid:{}|ssrc:{}", t, i, 4711,
                 0xABCDu);
  });
  spdlog::drop_all();
  logger.reset();
  spdlog::shutdown();
  std::filesystem::remove_all(dir);
  return r;
}

// What a line costs when its caller deflates it alone: formatting it and
// deflating it with a sync flush of its own into the thread's own window
// (the log buffer flushes once per batch of queued lines instead).
Round Floor(int round, int threads, int lines) {
  constexpr size_t kWindow = 150000;
  constexpr size_t kLineRoom = 1024;
  struct Stream {
    z_stream z{};
    std::vector<unsigned char> window = std::vector<unsigned char>(kWindow);
    size_t used = 0;
  };
  std::vector<Stream> streams(threads);
  for (Stream& stream : streams) {
    deflateInit2(&stream.z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  }
  Round r = Drive("floor", round, threads, lines, [&](int t, int i) {
    Stream& stream = streams[t];
    char line[512];
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int n = std::snprintf(
        line, sizeof(line),
        "[I][%lld][%d, %d][][log_call_bench.cpp, operator(), 112][benchmark line %d.%d with some "
        "typical payload|uid:%d|ssrc:%u]\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
        4242, t, t, i, 4711, 0xABCDu);
    if (stream.used + kLineRoom > kWindow) {
      stream.used = 0;
      deflateReset(&stream.z);
    }
    stream.z.next_in = reinterpret_cast<Bytef*>(line);
    stream.z.avail_in = static_cast<uInt>(n);
    stream.z.next_out = stream.window.data() + stream.used;
    stream.z.avail_out = static_cast<uInt>(kLineRoom);
    deflate(&stream.z, Z_SYNC_FLUSH);
    stream.used += kLineRoom - stream.z.avail_out;
  });
  for (Stream& stream : streams) deflateEnd(&stream.z);
  return r;
}

std::string Spread(const std::vector<double>& values) {
  char text[96];
  std::snprintf(text, sizeof(text), "%.1f us [min %.1f, max %.1f]", zomirel::bench::Median(values),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(5, 1);
  // Lines per round, shared among the threads.
  const int total_lines = zomirel::bench::SmokeOr(200000, 400);
  // "ours" alone, for a profiler.
  if (argc > 2 && std::string(argv[2]) == "ours") {
    for (int i = 0; i < rounds; ++i) Ours(i + 1, 1, total_lines);
    return 0;
  }
  bool complete = true;
  for (int threads : {1, 4}) {
    const int lines = total_lines / threads;
    std::vector<double> ours_rate, ref_rate, floor_rate, ours_tail, ref_tail, floor_tail;
    uint64_t fewest_seen = UINT64_MAX, most_marked = 0;
    bool accounted = true;
    for (int i = 0; i < rounds; ++i) {
      const int round = threads * 100 + i + 1;
      const Round a = Ours(round, threads, lines);
      const Round b = Spdlog(round, threads, lines);
      const Round c = Floor(round, threads, lines);
      floor_rate.push_back(c.lines_per_second);
      floor_tail.push_back(c.p999_us);
      ours_rate.push_back(a.lines_per_second);
      ours_tail.push_back(a.p999_us);
      ref_rate.push_back(b.lines_per_second);
      ref_tail.push_back(b.p999_us);
      fewest_seen = std::min(fewest_seen, a.lines_seen);
      most_marked = std::max(most_marked, a.lines_marked);
      if (a.lines_seen + a.lines_marked != static_cast<uint64_t>(threads * lines)) {
        accounted = false;
      }
      // Each round on its own: the goals hold per round, not only pooled.
      std::printf("  %d thread(s), round %d: time ratio %.2f (ours %.0f, spdlog %.0f lines/s), p99.9 ours %.1f us, "
                  "spdlog %.1f us; stored %llu of %d, marked %llu\n",
                  threads, i + 1, b.lines_per_second / a.lines_per_second, a.lines_per_second, b.lines_per_second,
                  a.p999_us, b.p999_us, static_cast<unsigned long long>(a.lines_seen), threads * lines,
                  static_cast<unsigned long long>(a.lines_marked));
      std::fflush(stdout);
    }
    using zomirel::bench::Median;
    const double a = Median(ours_rate), b = Median(ref_rate);
    std::printf("log call, %d thread(s), %d lines: ours %.0f lines/s, spdlog async %.0f lines/s, "
                "time ratio %.2f (goal <= 1.0); floor %.0f lines/s\n",
                threads, threads * lines, a, b, b / a, Median(floor_rate));
    std::printf("  p99.9 per call over %d rounds: ours %s, spdlog %s, floor (own deflate, "
                "nothing shared) %s (goal: ours < 1000 us)\n",
                rounds, Spread(ours_tail).c_str(), Spread(ref_tail).c_str(),
                Spread(floor_tail).c_str());
    std::printf("  lines stored by ours, fewest of %d rounds: %llu of %d; refused "
                "with a note, most in a round: %llu%s\n",
                rounds, static_cast<unsigned long long>(fewest_seen), threads * lines,
                static_cast<unsigned long long>(most_marked),
                accounted ? "" : "; LINES LOST WITHOUT A NOTE");
    if (!accounted) complete = false;
  }
  return complete ? 0 : 1;
}
