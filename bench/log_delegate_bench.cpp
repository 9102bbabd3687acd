// What an application's log delegate costs the engine's log call: lines per
// second from 8 threads with a log delegate that does nothing, beside the
// same lines with no delegate, in the same run, alternating. Once with the
// appender open as the engine runs it (asynchronous, deflated, into a
// scratch folder) and once with no appender, where the log call is only
// formatting and the hook is the largest share it can be. The aim: the hook
// adds under 10 % with the appender.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "basic/utils/zog_log_appender.h"
#include "basic/utils/zog_logger.h"
#include "bench/RatioBench.h"
#include "qumo/QumoCloud.h"

namespace {

using zomirel::api::QumoCloud;
using zomirel::api::QumoImplementing;
using zomirel::api::QumoLogDelegate;

constexpr int kThreads = 8;

class NoOpLogDelegate : public QumoImplementing<NoOpLogDelegate, QumoLogDelegate> {
 public:
  void onLog(std::string_view, int64_t, std::string_view) override {}
};

// `lines` log calls shared among the threads.
void LogFromThreads(int64_t lines) {
  const int64_t each = lines / kThreads + 1;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int64_t i = 0; i < each; ++i) {
        ZOC_LOGI("benchmark line %d.%lld with some typical payload|uid:%d|ssrc:%u", t, static_cast<long long>(i),
                 4711, 0xABCDu);
      }
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& thread : pool) thread.join();
}

zomirel::bench::Ratio Measure(const char* name, int rounds, int64_t lines,
                              const std::shared_ptr<NoOpLogDelegate>& delegate) {
  return zomirel::bench::Compare(
      name, rounds, lines,
      [&](int64_t n) {
        QumoCloud::setLogDelegate(delegate);
        LogFromThreads(n);
        QumoCloud::setLogDelegate({});
      },
      [&](int64_t n) { LogFromThreads(n); });
}

void PrintHookCost(const zomirel::bench::Ratio& r) {
  std::printf("  lines/s: with the delegate %.0f, logger alone %.0f; hook cost %+.1f %% "
              "(rounds' ratios min %.3f, median %.3f, max %.3f)\n",
              1e9 / r.ours, 1e9 / r.reference, (r.ratio() - 1) * 100, r.paired_min, r.ratio(), r.paired_max);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  const int64_t lines = zomirel::bench::SmokeOr<int64_t>(400000, 64);
  auto delegate = std::make_shared<NoOpLogDelegate>();

  std::string dir = (std::filesystem::temp_directory_path() / "qumo-logdelegate-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  zoclog_appender_open(kZoLogAppenderAsync, dir.c_str(), "Bench", true);
  const auto with_appender = Measure("log delegate, 8 threads, appender", rounds, lines, delegate);
  PrintHookCost(with_appender);
  zoclog_appender_close();
  std::filesystem::remove_all(dir);

  const auto bare = Measure("log delegate, 8 threads, no appender", rounds, lines, delegate);
  PrintHookCost(bare);
  return 0;
}
