// CPU cost of the real-time audio jitter buffer's 10 ms cycle at 48 kHz
// stereo Opus, by the operation the cycle ran, over a minute of audio
// replayed through a lossy, jittery network with spikes; beside the bare
// Opus decoder doing the decoding alone (libopus, per 10 ms of audio) on
// the same frames, the floor a decoding buffer cannot go below.
#include <opus.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "audio_jitter_buffer_trace.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::bench {
namespace {

constexpr int kFrames = 3000;  // 60 s

// This thread's CPU time in microseconds: the machine is shared, and a cycle
// preempted by another process has not cost more.
double CpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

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

// Microseconds per 10 ms of audio for libopus decoding the frames alone.
double BareDecodeMicrosPer10Ms(const std::vector<Bytes>& frames) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  if (decoder == nullptr) return 0;
  std::vector<opus_int16> pcm(5760 * 2);
  int64_t samples = 0;
  const double start = CpuMicros();
  for (const Bytes& f : frames) {
    samples += opus_decode(decoder, f.data(), static_cast<opus_int32>(f.size()), pcm.data(), 5760, 0);
  }
  const double total = CpuMicros() - start;
  opus_decoder_destroy(decoder);
  // Per 10 ms of what was actually decoded.
  return samples > 0 ? total / (static_cast<double>(samples) / 480.0) : 0;
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel;
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogNone);
  std::vector<Bytes> raw;
  const auto packets = OpusTraceStream::Make(kFrames, &raw);
  if (packets.empty()) return 1;
  testing::TraceModel model;
  model.jitter_sigma_ms = 20;
  model.bernoulli_loss = 0.03;
  model.spike_probability = 0.01;
  model.spike_scale_ms = 60;
  model.spike_cap_ms = 400;
  model.duplicate = 0.02;
  std::vector<double> sent;
  for (const auto& p : packets) sent.push_back(p.sent_ms);
  testing::NetworkTraceReplayer replayer(model, 5);
  const auto plan = replayer.Plan(sent);

  // The engine's presentation clock reads its stored start once per
  // process, long before any audio plays; that read is not a cycle's cost.
  generatePts_ms();
  std::map<std::string, std::vector<double>> by_mode;
  std::vector<double> all;
  double input_total = 0;
  size_t inputs = 0;
  RTCAudioJitterBuffer jb;
  size_t next = 0;
  const double run_start = CpuMicros();
  for (int64_t now = 0; now <= 20LL * kFrames + 500; now += 10) {
    while (next < plan.size() && plan[next].arrival_us <= now * 1000) {
      const TracePacket& p = packets[plan[next++].index];
      auto frame = ReceivedFrame(p.bytes, 100000 + static_cast<uint32_t>(p.sent_ms));
      const double t0 = CpuMicros();
      jb.InputPacket(std::move(frame));
      input_total += CpuMicros() - t0;
      ++inputs;
    }
    AudioFrame out;
    out.frame_size_ms = 10;
    const double t0 = CpuMicros();
    jb.GetAudioFrame(out);
    const double us = CpuMicros() - t0;
    all.push_back(us);
    by_mode[ModeName(jb.last_mode())].push_back(us);
  }
  const double run_total = CpuMicros() - run_start;
  const double bare = BareDecodeMicrosPer10Ms(raw);

  std::printf("Real-time audio jitter buffer: CPU per 10 ms cycle (thread CPU time), 48 kHz stereo Opus, 60 s trace\n");
  std::printf("(jitter 20 ms, 3 %% loss, Pareto spikes, 2 %% duplicates); reference: bare libopus decode\n\n");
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
  std::printf("%-20s %7s %9.1f\n", "bare opus decode", "", bare);
  std::printf("\nInputPacket: %zu packets, %.1f us each\n", inputs, inputs ? input_total / inputs : 0.0);
  std::printf("Whole 60 s trace (inputs, pulls, packet preparation): %.1f ms, %.1f us per 10 ms of audio\n",
              run_total / 1000.0, run_total / static_cast<double>(all.size()));
  // The first cycles set the stream up (decoder, buffers at the stream's
  // rate) once; the steady state is what the playout thread lives with.
  const auto worst = std::max_element(all.begin(), all.end());
  const size_t warm = std::min<size_t>(all.size(), 100);
  const auto steady = std::max_element(all.begin() + static_cast<std::ptrdiff_t>(warm), all.end());
  std::printf("Worst cycle: %.1f us at cycle %zu; after the first %zu cycles: %.1f us at cycle %zu (budget 1000 us)\n",
              *worst, static_cast<size_t>(worst - all.begin()), warm, steady == all.end() ? 0.0 : *steady,
              static_cast<size_t>(steady - all.begin()));
  return 0;
}
