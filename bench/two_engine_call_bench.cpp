// A call between two engines through the public API, on the real clock:
// the simulated member (qumo-demo-member, its own process) publishes the
// virtual camera and microphone into a room of the local demo service, and
// this process's engine receives them (tests/calls/TwoEngineCall.h). Each
// member's path to the relay is 25 ms long each way (so 50 ms from sender
// to receiver) and loses a share of its datagrams independently each way.
//
// Per run: capture-to-render delay of every picture shown (p50 / p95 / p99)
// and the share of the member's pictures shown; mouth-to-ear delay of every
// beep (p50 / p95 / p99, a beep never heard counting as infinitely late)
// and the share heard. Where a picture's time goes: capture to its first
// packet on the wire (sender), to the last packet the receiver needed
// (network: paths, parity, resends), to the render (receiver: jitter
// buffer, decoding, render scheduling), medians and p95s. The reference is
// the path itself, 50 ms, by which the p95s are divided.
//
// Rows: 0, 5 and 10 % loss, with the engines' own jitter-buffer cache range
// ("own") and with the one the demo service's configuration reply gives
// ("service"); several runs of each (seeds), then min / median / max over
// the runs. The goals at 5 % loss with the service's range: video p95 at
// most 250 ms, audio p95 at most 200 ms and at least 99 % of the pictures
// shown, in every run.
//
// Arguments: `--seeds N,N,...`; `--seconds S` measured per run; `--loss P`
// only the rows of P percent; `--config own|service` only those rows;
// `--floor MS` the service's rows with that cache floor instead of its own.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "bench/BenchSmoke.h"
#include "bench/BenchStats.h"
#include "bench/NetworkConditions.h"
#include "qumo/QumoCloud.h"
#include "service/QumoDemoService.h"
#include "tests/calls/TwoEngineCall.h"
#include "tests/support/HeadlessGL.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

constexpr int64_t kPathDelayMs = 25;
constexpr double kReferenceMs = 2.0 * kPathDelayMs;
constexpr double kGoalVideoP95Ms = 250;
constexpr double kGoalAudioP95Ms = 200;
constexpr double kGoalShownPercent = 99;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RunFigures {
  bool ok = false;
  double video_p95 = kInf;
  double audio_p95 = kInf;
  double shown = 0;
};

// The audio delays with every beep not heard as infinitely late.
std::vector<double> AudioWindows(const test::TwoEngineCallResult& r) {
  std::vector<double> all = r.audio_delays_ms;
  all.insert(all.end(), r.beeps_missed, kInf);
  return all;
}

std::string Ms(double v) { return v == kInf ? std::string("lost") : std::to_string(static_cast<long long>(v + 0.5)); }

uint32_t g_floor_ms = 0;

RunFigures RunOnce(const char* config, double loss, uint32_t seed, int64_t seconds) {
  test::TwoEngineCallOptions options;
  options.member_program = QUMO_DEMO_MEMBER_PROGRAM;
  options.loss = loss;
  options.seed = seed;
  options.path_delay_ms = kPathDelayMs;
  options.service_cache_config = std::string(config) == "service";
  options.service_cache_min_ms = g_floor_ms;
  options.warm_up_ms = SmokeOr<int64_t>(2000, 500);
  options.measure_ms = seconds * 1000;
  const test::TwoEngineCallResult r = test::RunTwoEngineCall(options);
  RunFigures f;
  if (!r.ok) {
    std::printf("%-7s %4.0f %% %5u  failed: %s\n", config, loss * 100, seed, r.error.c_str());
    std::fflush(stdout);
    return f;
  }
  f.ok = true;
  const std::vector<double>& v = r.video_delays_ms;
  const std::vector<double> a = AudioWindows(r);
  f.video_p95 = v.empty() ? kInf : Percentile(v, 0.95);
  f.audio_p95 = a.empty() ? kInf : Percentile(a, 0.95);
  f.shown = r.shown_percent();
  std::printf("%-7s %4.0f %% %5u  video %4s %4s %4s ms (p95 %.1fx) shown %6.2f %% (%llu of %llu, %llu unreadable)"
              "  audio %4s %4s %4s ms (p95 %sx) heard %6.2f %% (%llu of %llu)\n",
              config, loss * 100, seed, Ms(Percentile(v, 0.5)).c_str(), Ms(Percentile(v, 0.95)).c_str(),
              Ms(Percentile(v, 0.99)).c_str(), f.video_p95 / kReferenceMs, f.shown,
              static_cast<unsigned long long>(r.frames_shown),
              static_cast<unsigned long long>(r.frames_shown + r.frames_missed),
              static_cast<unsigned long long>(r.frames_unreadable), Ms(Percentile(a, 0.5)).c_str(),
              Ms(Percentile(a, 0.95)).c_str(), Ms(Percentile(a, 0.99)).c_str(),
              f.audio_p95 == kInf ? "-" : std::to_string(f.audio_p95 / kReferenceMs).substr(0, 4).c_str(),
              r.heard_percent(), static_cast<unsigned long long>(r.beeps_heard),
              static_cast<unsigned long long>(r.beeps_heard + r.beeps_missed));
  std::printf("                      picture's time p50/p95 ms: sender %.0f/%.0f, network %.0f/%.0f, receiver "
              "%.0f/%.0f (of frames with no resend %.0f/%.0f; %zu of %zu traced); receiver's jitter-buffer delay "
              "%.0f ms (median of its statistics)\n",
              Percentile(r.sender_ms, 0.5), Percentile(r.sender_ms, 0.95), Percentile(r.network_ms, 0.5),
              Percentile(r.network_ms, 0.95), Percentile(r.receiver_ms, 0.5), Percentile(r.receiver_ms, 0.95),
              Percentile(r.receiver_clean_ms, 0.5), Percentile(r.receiver_clean_ms, 0.95), r.receiver_ms.size(),
              v.size(), Percentile(r.jitter_buffer_delay_ms, 0.5));
  if (r.frames_missed > 0) {
    std::string late;
    for (const double ms : r.missed_delivered_network_ms) late += " " + Ms(ms);
    std::printf("                      pictures missed: %llu, %llu of them never whole at the receiver, %llu whole "
                "only after a later picture was shown; whole after (ms from first packet):%s\n",
                static_cast<unsigned long long>(r.frames_missed),
                static_cast<unsigned long long>(r.missed_never_delivered),
                static_cast<unsigned long long>(r.missed_delivered_after_later_shown),
                late.empty() ? " -" : late.c_str());
  }
  for (int kind = 0; kind < 2; ++kind) {
    const test::TwoEngineCallResult::Repairs& rep = r.repairs[kind];
    std::printf("                      %s repairs: %llu numbers asked, %llu of them again; sent to first ask "
                "p50/p95 %.0f/%.0f ms; ask to ask again p50/p95/max %.0f/%.0f/%.0f ms; sent to copy delivered "
                "p50/p95/max %.0f/%.0f/%.0f ms (%zu)\n",
                kind == 0 ? "audio" : "video", static_cast<unsigned long long>(rep.asked),
                static_cast<unsigned long long>(rep.asked_again), Percentile(rep.first_ask_ms, 0.5),
                Percentile(rep.first_ask_ms, 0.95), Percentile(rep.ask_again_ms, 0.5),
                Percentile(rep.ask_again_ms, 0.95), Percentile(rep.ask_again_ms, 1.0), Percentile(rep.repaired_ms, 0.5),
                Percentile(rep.repaired_ms, 0.95), Percentile(rep.repaired_ms, 1.0), rep.repaired_ms.size());
  }
  std::fflush(stdout);
  return f;
}

int Run(const std::vector<double>& losses, const std::vector<std::string>& configs,
        const std::vector<uint32_t>& seeds, int64_t seconds) {
  std::printf("Two engines in a call through the local demo service: the member's virtual camera and microphone to "
              "this process's engine,\n%lld ms each way on each path (reference: %.0f ms sender to receiver), "
              "%lld s measured per run after a warm-up%s; the service's cache floor %u ms\n\n",
              static_cast<long long>(kPathDelayMs), kReferenceMs, static_cast<long long>(seconds),
              Smoke() ? " (smoke run)" : "",
              g_floor_ms != 0 ? g_floor_ms : zomirel::test::QumoDemoService::kCacheMinMs);
  bool all_ran = true;
  for (const std::string& config : configs) {
    for (const double loss : losses) {
      std::vector<double> video, audio, shown;
      bool goals_met = true;
      for (const uint32_t seed : seeds) {
        const RunFigures f = RunOnce(config.c_str(), loss, seed, seconds);
        all_ran = all_ran && f.ok;
        video.push_back(f.video_p95);
        audio.push_back(f.audio_p95);
        shown.push_back(f.shown);
        goals_met = goals_met && f.ok && f.video_p95 <= kGoalVideoP95Ms && f.audio_p95 <= kGoalAudioP95Ms &&
                    f.shown >= kGoalShownPercent;
      }
      std::printf("%-7s %4.0f %%  over %zu runs (min / median / max): video p95 %s / %s / %s ms, audio p95 %s / %s / "
                  "%s ms, shown %.2f / %.2f / %.2f %%\n",
                  config.c_str(), loss * 100, seeds.size(), Ms(Percentile(video, 0)).c_str(),
                  Ms(Percentile(video, 0.5)).c_str(), Ms(Percentile(video, 1)).c_str(),
                  Ms(Percentile(audio, 0)).c_str(), Ms(Percentile(audio, 0.5)).c_str(),
                  Ms(Percentile(audio, 1)).c_str(), Percentile(shown, 0), Percentile(shown, 0.5),
                  Percentile(shown, 1));
      if (loss == 0.05 && config == "service") {
        std::printf("        goals at 5 %% (every run: video p95 <= %.0f ms, audio p95 <= %.0f ms, shown >= %.0f %%): "
                    "%s (worst run: video %s ms, audio %s ms, shown %.2f %%)\n",
                    kGoalVideoP95Ms, kGoalAudioP95Ms, kGoalShownPercent, goals_met ? "met" : "NOT met",
                    Ms(Percentile(video, 1)).c_str(), Ms(Percentile(audio, 1)).c_str(), Percentile(shown, 0));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("video: capture (the stamp the member's camera draws) to the engine handing the decoded picture to the "
              "view; audio: a beep's start at the member's microphone to its start in the mixed playout.\n");
  return Smoke() && !all_ran ? 1 : 0;
}

}  // namespace
}  // namespace zomirel::bench

int main(int argc, char** argv) {
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogNone);
  zomirel::api::QumoCloud::setConsoleEnabled(false);
  std::vector<uint32_t> seeds = SmokeOr<std::vector<uint32_t>>({7, 64, 301}, {7});
  int64_t seconds = SmokeOr<int64_t>(20, 2);
  std::vector<double> losses = SmokeOr<std::vector<double>>({0.0, 0.05, 0.10}, {0.05});
  std::vector<std::string> configs = SmokeOr<std::vector<std::string>>({"own", "service"}, {"service"});
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--loss" && i + 1 < argc) {
      losses = {std::stod(argv[++i]) / 100.0};
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stoll(argv[++i]);
    } else if (arg == "--floor" && i + 1 < argc) {
      g_floor_ms = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--seeds" && i + 1 < argc) {
      seeds = SeedList(argv[++i]);
    } else if (arg == "--config" && i + 1 < argc && (std::string(argv[i + 1]) == "own" ||
                                                      std::string(argv[i + 1]) == "service")) {
      configs = {argv[++i]};
    } else {
      std::fprintf(stderr, "usage: %s [--seeds N,N,...] [--seconds S] [--loss PERCENT] [--config own|service] [--floor MS]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string why;
  if (!zomirel::test::StartHeadlessGL(&why)) {
    std::printf("two_engine_call_bench: skipped, no off-screen OpenGL: %s\n", why.c_str());
    return 0;
  }
  return Run(losses, configs, seeds, seconds);
}
