// What a JSON command costs on its way through the public layer: the SEI
// payload type given as {"api":"setSEIPayloadType",...} to
// callExperimentalAPI is parsed and checked on the caller's thread (with its
// API lines, secrets hidden), queued on the engine queue, checked again there
// and handed through the network facade to the room core; the time runs
// until the core has it. The reference is the same setting handed to the
// room core as the core takes its own operations: posted to its work thread
// "QumoWorkThread" and waited for. Both sides pay one thread hop; what
// remains is the public layer's own work. The aim: within 2.5x. The median
// and the 99th percentile of one command are printed for both.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoNetworkFacade.h"
#include "platform/DispatchQueue.h"
#include "bench/BenchStats.h"
#include "bench/RatioBench.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace {

using zomirel::QumoSEIMessage;

constexpr uint32_t kTypes[2] = {5, 243};

// Until the room core reads `type`; the wait is part of the time.
void WaitForType(uint32_t type) {
  while (QumoSEIMessage::GetPayloadType() != type) std::this_thread::yield();
}

void PrintLatency(const char* name, const std::vector<double>& nanos) {
  std::printf("  %-34s median %8.2f us   p99 %8.2f us   (%zu commands)\n", name,
              zomirel::bench::Percentile(nanos, 0.5) / 1e3, zomirel::bench::Percentile(nanos, 0.99) / 1e3,
              nanos.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : zomirel::bench::SmokeOr(9, 1);
  const int64_t opsPerRound = zomirel::bench::SmokeOr<int64_t>(4000, 2);

  // The API lines go to a scratch folder, as an application's would go to
  // its own, and not to the console, which a shipped application leaves off.
  std::string dir = (std::filesystem::temp_directory_path() / "qumo-jsoncmd-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "no scratch folder\n");
    return 1;
  }
  zomirel::api::QumoCloud::setLogDirPath(dir);
  zomirel::api::QumoCloud::setConsoleEnabled(false);

  auto core = std::make_shared<zomirel::QumoNetwork>(2, zomirel::QumoNetwork::PackSdkVersion(8, 5, 10021));
  zomirel::api::QumoEngineServices services;
  services.make_network = [core](uint32_t, uint32_t) -> std::shared_ptr<zomirel::api::ZoINetworkFacade> {
    return std::make_shared<zomirel::api::QumoNetworkFacade>(core);
  };
  std::shared_ptr<zomirel::api::QumoEngine> engine = zomirel::api::QumoEngine::Create(std::move(services));
  if (!engine || !engine->qumoNetWork()) {
    std::fprintf(stderr, "no engine\n");
    return 1;
  }
  const std::string commands[2] = {
      R"({"api":"setSEIPayloadType","params":{"payloadType":5}})",
      R"({"api":"setSEIPayloadType","params":{"payloadType":243}})",
  };
  const std::shared_ptr<zomirel::IOLooper> work = core->impl()->work_looper();

  std::vector<double> oursNanos;
  std::vector<double> referenceNanos;
  uint64_t turn = 0;
  const auto ours = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const size_t which = turn++ % 2;
      const auto start = std::chrono::steady_clock::now();
      engine->callExperimentalAPI(commands[which]);
      WaitForType(kTypes[which]);
      oursNanos.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
  };
  const auto reference = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      const size_t which = turn++ % 2;
      const uint32_t type = kTypes[which];
      const auto start = std::chrono::steady_clock::now();
      work->PostTask(ZOC_FROM_HERE, [core, type] { core->SetSEIPayloadType(type); });
      WaitForType(type);
      referenceNanos.push_back(
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
  };
  const auto ratio =
      zomirel::bench::Compare("JSON SEI payload type (ours / core)", rounds, opsPerRound, ours, reference);
  PrintLatency("callExperimentalAPI", oursNanos);
  PrintLatency("room core's work thread", referenceNanos);
  const double medianRatio =
      zomirel::bench::Percentile(oursNanos, 0.5) / std::max(1.0, zomirel::bench::Percentile(referenceNanos, 0.5));
  const double p99Ratio =
      zomirel::bench::Percentile(oursNanos, 0.99) / std::max(1.0, zomirel::bench::Percentile(referenceNanos, 0.99));
  std::printf("  ratio of medians %.2f, of p99 %.2f; rounds' ratios min %.2f max %.2f (aim <= 2.5)\n", medianRatio,
              p99Ratio, ratio.paired_min, ratio.paired_max);

  engine->destroyClean();
  engine->queue()->Sync([] {});
  engine.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
