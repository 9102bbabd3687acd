// Cost of one log call with the appender open: asynchronous lines are
// formatted, deflated (or copied) into the mapped cache under a short lock;
// synchronous lines are written to the file each time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "basic/utils/zog_log_appender.h"

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qumo-log-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void RunLogCalls(benchmark::State& state, int32_t mode, bool compress) {
  ScratchDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  zoclog_appender_open(mode, dir.path().c_str(), "Bench", compress);
  int64_t i = 0;
  for (auto _ : state) {
    ZOC_LOGI("benchmark line %lld with some typical payload|uid:%d|ssrc:%u", static_cast<long long>(i++),
             4711, 0xABCDu);
  }
  zoclog_appender_close();
}

void BM_LogAsyncCompressed(benchmark::State& state) { RunLogCalls(state, kZoLogAppenderAsync, true); }
void BM_LogAsyncPlain(benchmark::State& state) { RunLogCalls(state, kZoLogAppenderAsync, false); }
void BM_LogSync(benchmark::State& state) { RunLogCalls(state, kZoLogAppenderSync, true); }

BENCHMARK(BM_LogAsyncCompressed);
BENCHMARK(BM_LogAsyncPlain);
BENCHMARK(BM_LogSync);

}  // namespace
