// CPU cost of the real-time audio jitter buffer's 10 ms cycle at 48 kHz
// stereo Opus, by the operation the cycle ran, over a minute of audio
// replayed through a lossy, jittery network with spikes; beside the bare
// Opus decoder doing the decoding alone (libopus, per 10 ms of audio) on
// the same frames, the floor a decoding buffer cannot go below.
//
// The trace is played several times, each time by a new buffer on a new
// thread, as a playout thread would pull it: the first run shows what a
// process's first stream costs (memory and code touched for the first time),
// the median of each cycle over the runs shows what every stream costs, with
// what the shared machine adds to single cycles taken out.
#include <opus.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio_jitter_buffer_trace.h"
#include "bench/BenchSmoke.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::bench {
namespace {

// A smoke run plays 3 s twice, so that both turns of the first-decode
// comparison run.
const int kFrames = SmokeOr(3000, 150);  // 60 s
const int kRuns = SmokeOr(7, 2);
constexpr double kBudgetUs = 10000;  // one cycle's share of real time

// This thread's CPU time in microseconds: the machine is shared, and a cycle
// preempted by another process has not cost more.
double CpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

const char* ModeName(int mode) {
  switch (mode) {
    case 0: return "normal";
    case 1: return "expand";
    case 2: return "merge";
    case 3: case 4: return "accelerate";
    case 5: return "accelerate (none)";
    case 6: case 7: return "pre-emptive expand";
    case 8: return "pre-emptive (none)";
    default: return "other";
  }
}

struct Cycle {
  double us = 0;
  int mode = 0;
  long faults = 0;  // minor page faults taken inside the cycle
};

struct Run {
  std::vector<Cycle> cycles;
  size_t first_decode = 0;  // the pull that decoded the first packet
  double input_us = 0;
  size_t inputs = 0;
  double total_us = 0;
  std::vector<uint8_t> thread_setup;
};

// One playout of the trace by a new buffer, pulled 10 ms at a time on a new
// thread; the buffer is made on the calling thread, as the engine makes it.
Run PlayTrace(const std::vector<TracePacket>& packets, const std::vector<test::TraceArrival>& plan) {
  Run run;
  RTCAudioJitterBuffer jb;
  std::thread playout([&] {
    // A playout thread has its allocator set up before it pulls a stream:
    // its first allocation makes the thread's heap.
    run.thread_setup.assign(1, 0);
    AudioFrame out;
    size_t next = 0;
    bool decoded = false;
    const double start = CpuMicros();
    for (int64_t now = 0; now <= 20LL * kFrames + 500; now += 10) {
      while (next < plan.size() && plan[next].arrival_us <= now * 1000) {
        const TracePacket& p = packets[plan[next++].index];
        auto frame = ReceivedFrame(p.bytes, 100000 + static_cast<uint32_t>(p.sent_ms));
        const double t0 = CpuMicros();
        jb.InputPacket(std::move(frame));
        run.input_us += CpuMicros() - t0;
        ++run.inputs;
      }
      out.frame_size_ms = 10;
      const long f0 = MinorFaults();
      const double t0 = CpuMicros();
      jb.GetAudioFrame(out);
      const double us = CpuMicros() - t0;
      const long faults = MinorFaults() - f0;
      uint32_t decoded_ms = 0;
      jb.GetJitterInfo(&decoded_ms, nullptr, nullptr, nullptr);
      if (!decoded && decoded_ms != 0) {
        decoded = true;
        run.first_decode = run.cycles.size();
      }
      run.cycles.push_back({us, jb.last_mode(), faults});
    }
    run.total_us = CpuMicros() - start;
  });
  playout.join();
  return run;
}

// A new libopus decoder made and decoding its first frame on a new thread:
// what the first decoding cycle cannot go below.
double BareFirstDecodeMicros(const Bytes& frame) {
  double us = 0;
  std::thread([&] {
    std::vector<opus_int16> pcm(5760 * 2);
    const double t0 = CpuMicros();
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    if (decoder == nullptr) return;
    opus_decoder_ctl(decoder, OPUS_RESET_STATE);
    const int samples = opus_decode(decoder, frame.data(), static_cast<opus_int32>(frame.size()), pcm.data(), 5760, 0);
    us = samples > 0 ? CpuMicros() - t0 : 0;
    opus_decoder_destroy(decoder);
  }).join();
  return us;
}

// Microseconds per 10 ms of audio for libopus decoding the frames alone.
// Bare decoding of the trace's frames `rounds` times: the mean per 10 ms of
// audio, and each frame's own cost (the machine's noise floor for a single
// cycle, beside which our worst cycle is read).
struct BareDecode {
  double per_10ms = 0;
  std::vector<double> frame_us;
};

BareDecode BareDecodeMicros(const std::vector<Bytes>& frames, int rounds) {
  BareDecode out;
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  if (decoder == nullptr) return out;
  std::vector<opus_int16> pcm(5760 * 2);
  int64_t samples = 0;
  double total = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Bytes& f : frames) {
      const double t0 = CpuMicros();
      samples += opus_decode(decoder, f.data(), static_cast<opus_int32>(f.size()), pcm.data(), 5760, 0);
      const double us = CpuMicros() - t0;
      total += us;
      out.frame_us.push_back(us);
    }
  }
  opus_decoder_destroy(decoder);
  // Per 10 ms of what was actually decoded.
  out.per_10ms = samples > 0 ? total / (static_cast<double>(samples) / 480.0) : 0;
  return out;
}

// The costliest cycle of `us` outside `skip` (a cycle index, or none).
size_t Worst(const std::vector<double>& us, size_t skip) {
  size_t worst = skip == 0 ? 1 : 0;
  for (size_t i = 0; i < us.size(); ++i) {
    if (i != skip && us[i] > us[worst]) worst = i;
  }
  return worst;
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel;
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogNone);
  std::vector<Bytes> raw;
  const auto packets = OpusTraceStream::Make(kFrames, &raw);
  if (packets.empty() || raw.empty()) return 1;
  test::TraceModel model;
  model.jitter_sigma_ms = 20;
  model.bernoulli_loss = 0.03;
  model.spike_probability = 0.01;
  model.spike_scale_ms = 60;
  model.spike_cap_ms = 400;
  model.duplicate = 0.02;
  std::vector<double> sent;
  for (const auto& p : packets) sent.push_back(p.sent_ms);
  test::NetworkTraceReplayer replayer(model, 5);
  const auto plan = replayer.Plan(sent);

  // The engine's presentation clock reads its stored start once per
  // process, long before any audio plays; that read is not a cycle's cost.
  generatePts_ms();
  std::vector<Run> runs;
  std::vector<double> bare_first;
  for (int r = 0; r < kRuns; ++r) {
    // In turns, so that neither side always finds libopus warm.
    if (r % 2 == 1) bare_first.push_back(BareFirstDecodeMicros(raw.front()));
    runs.push_back(PlayTrace(packets, plan));
    if (r % 2 == 0) bare_first.push_back(BareFirstDecodeMicros(raw.front()));
  }
  const BareDecode bare_decode = BareDecodeMicros(raw, kRuns);
  const double bare = bare_decode.per_10ms;

  std::printf("Real-time audio jitter buffer: CPU per 10 ms cycle (thread CPU time), 48 kHz stereo Opus, 60 s trace\n");
  std::printf("(jitter 20 ms, 3 %% loss, Pareto spikes, 2 %% duplicates), %d runs of a new buffer on a new playout\n",
              kRuns);
  std::printf("thread; reference: bare libopus decode\n\n");
  std::map<std::string, std::vector<double>> by_mode;
  std::vector<double> all;
  for (const Run& run : runs) {
    for (const Cycle& c : run.cycles) {
      by_mode[ModeName(c.mode)].push_back(c.us);
      all.push_back(c.us);
    }
  }
  std::printf("%-20s %7s %9s %9s %9s %9s %12s\n", "operation", "cycles", "mean us", "p99 us", "max us", "share",
              "mean/decode");
  for (const auto& [name, v] : by_mode) {
    double s = 0;
    for (double x : v) s += x;
    const double mean = s / static_cast<double>(v.size());
    std::printf("%-20s %7zu %9.1f %9.1f %9.1f %8.1f%% %12.2f\n", name.c_str(), v.size(), mean, Percentile(v, 0.99),
                *std::max_element(v.begin(), v.end()), 100.0 * static_cast<double>(v.size()) / all.size(),
                bare > 0 ? mean / bare : 0);
  }
  double s = 0;
  for (double x : all) s += x;
  const double mean = s / static_cast<double>(all.size());
  std::printf("%-20s %7zu %9.1f %9.1f %9.1f %8.1f%% %12.2f\n", "all cycles", all.size(), mean, Percentile(all, 0.99),
              *std::max_element(all.begin(), all.end()), 100.0, bare > 0 ? mean / bare : 0);
  std::printf("%-20s %7zu %9.1f %9.1f %9.1f %9s %12s\n", "bare opus decode", bare_decode.frame_us.size(), bare,
              Percentile(bare_decode.frame_us, 0.99),
              *std::max_element(bare_decode.frame_us.begin(), bare_decode.frame_us.end()), "(frames)", "");
  // An expand that follows another operation analyses the signal afresh
  // (pitch, LPC, noise): the costliest regular cycle, and what the first
  // cycle of a stream, an expand before any packet, is set against.
  std::vector<double> analysing;
  for (const Run& run : runs) {
    for (size_t i = 1; i < run.cycles.size(); ++i) {
      if (run.cycles[i].mode == 1 && run.cycles[i - 1].mode != 1) analysing.push_back(run.cycles[i].us);
    }
  }
  if (!analysing.empty()) {
    double sum = 0;
    for (double x : analysing) sum += x;
    std::printf("%-20s %7zu %9.1f %9.1f %9.1f   (expand cycles that analyse the signal)\n", "expand, analysing",
                analysing.size(), sum / static_cast<double>(analysing.size()), Percentile(analysing, 0.99),
                *std::max_element(analysing.begin(), analysing.end()));
  }

  const Run& first = runs.front();
  std::printf("\nInputPacket: %zu packets, %.1f us each\n", first.inputs,
              first.inputs ? first.input_us / static_cast<double>(first.inputs) : 0.0);
  std::printf("Whole 60 s trace (inputs, pulls, packet preparation): %.1f ms, %.1f us per 10 ms of audio\n",
              first.total_us / 1000.0, first.total_us / static_cast<double>(first.cycles.size()));

  // Worst cycles, against the 10 ms a cycle has. The first decoding cycle
  // makes the Opus decoder: stream setup, set beside libopus doing the same.
  std::printf("\n%-48s %9s %7s %-20s %7s %9s\n", "worst cycle", "us", "cycle", "operation", "faults", "of 10 ms");
  // The operation and page faults are the first run's; for the medians,
  // the faults are the median count of that cycle over the runs.
  auto print_worst = [&](const char* label, const std::vector<double>& us, size_t skip, bool median) {
    const size_t w = Worst(us, skip);
    std::vector<double> faults;
    for (const Run& run : runs) faults.push_back(static_cast<double>(run.cycles[w].faults));
    const long f = median ? static_cast<long>(Median(faults)) : first.cycles[w].faults;
    std::printf("%-48s %9.1f %7zu %-20s %7ld %8.2f%%\n", label, us[w], w, ModeName(first.cycles[w].mode), f,
                100.0 * us[w] / kBudgetUs);
  };
  std::vector<double> first_us;
  for (const Cycle& c : first.cycles) first_us.push_back(c.us);
  const size_t none = first_us.size();
  print_worst("first run (the process's first stream)", first_us, none, false);
  print_worst("first run, after the first decoding cycle", first_us, first.first_decode, false);
  // Every run's worst cycle after its first decoding cycle.
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    size_t w = run.first_decode == 0 ? 1 : 0;
    for (size_t i = 0; i < run.cycles.size(); ++i) {
      if (i != run.first_decode && run.cycles[i].us > run.cycles[w].us) w = i;
    }
    std::printf("run %zu, after the first decoding cycle %-15s %9.1f %7zu %-20s %7ld %8.2f%%\n", r + 1, "",
                run.cycles[w].us, w, ModeName(run.cycles[w].mode), run.cycles[w].faults,
                100.0 * run.cycles[w].us / kBudgetUs);
  }
  std::vector<double> median_us(first_us.size());
  for (size_t i = 0; i < median_us.size(); ++i) {
    std::vector<double> v;
    for (const Run& run : runs) {
      if (i < run.cycles.size()) v.push_back(run.cycles[i].us);
    }
    median_us[i] = Median(v);
  }
  print_worst("median of each cycle over the runs", median_us, none, true);
  print_worst("median of each cycle, after the first decoding", median_us, first.first_decode, true);

  std::vector<double> ours_first;
  for (const Run& run : runs) ours_first.push_back(run.cycles[run.first_decode].us);
  const double ours = Median(ours_first);
  const double reference = Median(bare_first);
  std::printf("\nFirst decoding cycle (cycle %zu, makes the Opus decoder): ours %.1f us (first run %.1f us), bare\n",
              first.first_decode, ours, ours_first.front());
  std::printf("libopus create + first decode on a new thread %.1f us (first %.1f us); ratio %.2f\n", reference,
              bare_first.front(), reference > 0 ? ours / reference : 0.0);
  return 0;
}
