// Mouth-to-ear delay of a call between two members in one room of the
// loopback service, each on virtual devices of its own, every part real:
// capture, 3A, encoding, packing, the room cores, the relay's simulated
// paths (10 ms each way, so 20 ms one way between the members), the jitter
// buffer, decoding and playout. Speech played into Alice's microphone is
// found in Bob's speaker by correlation over 250 ms windows; the delay is
// the lag of each window.
//
// The reference is the sum of the parts' own delays: the device's I/O
// cycle at each end, the local stream's mixing block, the Opus frame, the
// network's one-way delay, the room harness's clock step (a packet sent
// within a step leaves at its end) and the jitter buffer's own target
// delay as the receiver reports it. Each loss is run with the jitter
// buffer's own cache range, with the smallest range the service's
// configuration reply can give a member, and with the range an application
// sets for all members. Audio time is simulated (manual device
// clock, fake room clock), so the figures do not depend on the machine's
// load; the wall time of a run does.
#include <cstdio>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "tests/service/AudioCallRig.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

constexpr int32_t kRate = test::AudioCallRig::kRate;
constexpr int64_t kPathDelayMs = 10;
constexpr double kGoalMs = 150;
constexpr int32_t kMaxCacheMs = 1000;

// Where the jitter buffers' cache range comes from.
struct CacheRange {
  const char* name;
  uint32_t server_min_ms;  // the service's configuration reply; 0 for none
  int32_t app_min_ms;      // the application's range for all members; 0 for none
};

struct RunFigures {
  bool ok = false;
  std::vector<double> delays_ms;
  double target_ms = 0;
};

RunFigures RunCall(double loss, uint32_t seed, const std::vector<int16_t>& speech, int64_t run_ms,
                   const CacheRange& range) {
  RunFigures figures;
  const bool app = range.app_min_ms > 0;
  audio::RemoteAudioStream::SetAudioCacheParams(app ? range.app_min_ms : -1, app ? kMaxCacheMs : -1);
  test::ScopedTestHome home;
  test::FakeClock clock;
  test::AudioCallRig rig(clock);
  test::AudioCallRig::Options options;
  options.up.delay_ms = options.down.delay_ms = kPathDelayMs;
  options.up.loss = options.down.loss = loss;
  options.up.seed = seed;
  options.down.seed = seed + 1000;
  if (loss > 0) options.fec_percent = 50;
  if (range.server_min_ms > 0) {
    options.server_min_cache_ms = range.server_min_ms;
    options.server_max_cache_ms = static_cast<uint32_t>(kMaxCacheMs);
  }
  if (!rig.Start(options)) return figures;
  rig.SpeakAsAlice(speech);
  double target_sum = 0;
  int target_count = 0;
  for (int64_t at = 0; at < run_ms; at += 100) {
    if (!rig.Run(100)) return figures;
    if (at < 500) continue;
    RemoteAudioJitterInfo info;
    rig.bob().GetRemoteAudioJitterInfo(std::to_string(rig.alice_id()), &info);
    target_sum += info.delay_ms;
    ++target_count;
  }
  figures.target_ms = target_count > 0 ? target_sum / target_count : 0;
  const auto heard = rig.HeardByBob();
  const size_t n = kRate / 4;
  for (size_t at = kRate / 2; at + n <= speech.size() && at + n < heard.size(); at += n) {
    const int32_t lag = test::BestLag(speech.data() + at, n, heard.data() + at, heard.size() - at, kRate / 2);
    if (test::CorrelationAt(speech.data() + at, n, heard.data() + at, heard.size() - at,
                            static_cast<size_t>(lag)) < 0.5) {
      continue;  // a pause in the speech, or a window the loss spoiled
    }
    figures.delays_ms.push_back(lag * 1000.0 / kRate);
  }
  figures.ok = !figures.delays_ms.empty();
  return figures;
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogWarning);
  std::vector<int16_t> speech;
  std::string error;
  if (!zomirel::test::SpeechS16("Please call Stella and ask her to bring these things with her from the store. "
                                "Six spoons of fresh snow peas, five thick slabs of blue cheese.",
                                kRate, &speech, &error)) {
    std::fprintf(stderr, "no speech: %s\n", error.c_str());
    return 1;
  }
  const int64_t run_ms = SmokeOr<int64_t>(static_cast<int64_t>(speech.size()) * 1000 / kRate + 500, 1200);
  const std::vector<double> losses = SmokeOr<std::vector<double>>({0.0, 0.05, 0.10}, {0.10});
  const std::vector<uint32_t> seeds = SmokeOr<std::vector<uint32_t>>({7, 19, 31}, {7});
  // Own delays of the parts, ms: capture cycle, mixing block, Opus frame,
  // network one way, harness step, playout cycle (+ the jitter buffer's
  // target, per run).
  const double fixed_parts = 10 + 20 + 20 + 2 * kPathDelayMs + 20 + 10;
  std::printf("Mouth-to-ear delay, Alice to Bob, %lld ms one way on the network, audio FEC 50%% with loss.\n",
              static_cast<long long>(2 * kPathDelayMs));
  std::printf("%-12s %-6s %10s %10s %10s %14s %14s %10s\n", "min cache", "loss", "min ms", "median ms", "max ms",
              "jb target ms", "sum parts ms", "goal");
  bool all_ok = true;
  // The buffer's own range (the service's reply here gives none), the
  // smallest minimum the service's reply can give a member, and the range an
  // application sets through the engine's cache parameters.
  const std::vector<CacheRange> ranges = {{"default", 0, 0}, {"server 50", 50, 0}, {"app 40", 0, 40}};
  for (const CacheRange& range : SmokeOr<std::vector<CacheRange>>(ranges, {ranges[1]})) {
    for (double loss : losses) {
      std::vector<double> delays, targets;
      for (uint32_t seed : seeds) {
        const RunFigures run = RunCall(loss, seed, speech, run_ms, range);
        if (!run.ok) {
          std::fprintf(stderr, "loss %.2f seed %u: the call did not run or was not heard\n", loss, seed);
          all_ok = false;
          continue;
        }
        delays.insert(delays.end(), run.delays_ms.begin(), run.delays_ms.end());
        targets.push_back(run.target_ms);
      }
      const double median = Percentile(delays, 0.5);
      const double target = Percentile(targets, 0.5);
      const bool goal = median < kGoalMs;
      std::printf("%-12s %-6.2f %10.1f %10.1f %10.1f %14.1f %14.1f %10s%s\n", range.name, loss, Percentile(delays, 0),
                  median, Percentile(delays, 1), target, fixed_parts + target,
                  loss < 0.10 ? "-" : (goal ? "met" : "NOT met"), Smoke() ? " (smoke run)" : "");
    }
  }
  zomirel::audio::RemoteAudioStream::SetAudioCacheParams(-1, -1);
  return all_ok ? 0 : 1;
}
