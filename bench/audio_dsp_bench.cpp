// Cost of the jitter buffer's signal processing per 10 ms of audio at 8, 16
// and 48 kHz: the voice activity detector beside the published library's
// detector on the same speech, and each playout operation (expand first and
// later, merge, accelerate, pre-emptive expand) as a ratio to that detector.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Accelerate.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Merge.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PreemptiveExpand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/WebRtcVad.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"
#include "tests/support/WebRtcOracle.h"

namespace {

using namespace zomirel;

// Speech (or, without espeak-ng, voiced tones and noise) at `rate`.
const std::vector<int16_t>& Speech(int rate) {
  // Each rate is synthesized once and kept for the life of the process. A std::map does not move
  // its elements on insertion, so the references handed out stay valid when another rate is added.
  static std::map<int, std::vector<int16_t>> cache;
  auto it = cache.find(rate);
  if (it != cache.end()) return it->second;
  std::vector<int16_t> signal;
  auto& synth = test::SpeechSynth::Get();
  if (synth.available()) {
    signal = synth.Speak("Packets that arrive late are played a little faster until the delay is gone.", rate);
  }
  // Catches both a missing synthesizer and a result shorter than one second; the tone is appended
  // to whatever speech there is. The benchmarks read blocks of up to 30 ms from index 0 without
  // checking, so the signal must not be shorter than that.
  if (signal.size() < static_cast<size_t>(rate)) {
    const auto tone = test::HarmonicTone(rate, 170, static_cast<size_t>(rate), 7000);
    signal.insert(signal.end(), tone.begin(), tone.end());
  }
  return cache.emplace(rate, std::move(signal)).first->second;
}

// Samples in 10 ms: 80 at 8 kHz, 160 at 16 kHz, 480 at 48 kHz.
size_t TenMs(int rate) { return static_cast<size_t>(rate / 100); }

// One detector instance runs through the speech in consecutive 10 ms frames, so its adaptive state
// develops as on a live stream; creation and release lie outside the timed loop.
void BM_DetectorOurs(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto& speech = Speech(rate);
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  const size_t frame = TenMs(rate);
  size_t position = 0;
  for (auto _ : state) {
    // Starts over before a frame would run past the end; a tail shorter than one frame is skipped.
    if (position + frame > speech.size()) position = 0;
    benchmark::DoNotOptimize(WebRtcVad_Process(vad, rate, &speech[position], frame));
    position += frame;
  }
  WebRtcVad_Free(vad);
}

void BM_DetectorOracle(benchmark::State& state) {
  auto& oracle = test::WebRtcOracle::Get();
  // Checked before any call through the library. The run is then marked as failed, RatioReporter
  // leaves it out, and the final table shows n/a in place of the ratios.
  if (!oracle.loaded()) {
    state.SkipWithError("oracle library missing");
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  const auto& speech = Speech(rate);
  // An opaque handle that belongs to the loaded library, so it is released through oracle.VadFree
  // and not with WebRtcVad_Free.
  void* vad = oracle.VadCreate();
  oracle.VadInit(vad);
  const size_t frame = TenMs(rate);
  size_t position = 0;
  for (auto _ : state) {
    if (position + frame > speech.size()) position = 0;
    benchmark::DoNotOptimize(oracle.VadProcess(vad, rate, &speech[position], frame));
    position += frame;
  }
  oracle.VadFree(vad);
}

// A jitter buffer's worth of playout state over speech history.
struct PlayoutRig {
  // Members are initialized in the order they are declared, and the later ones need the earlier:
  // expand takes pointers to the noise, history and random vector, merge takes expand, and
  // preemptive asks expand for its overlap length. Reordering the declarations would use members
  // before they exist. The history holds rate / 8000 * 8640 samples, 8640 at 8 kHz and 51840 at 48
  // kHz, which is 1.08 s at each rate.
  explicit PlayoutRig(int rate)
      : fs(rate),
        sync_buffer(1, static_cast<size_t>(rate / 8000) * 8640),
        background_noise(1),
        expand(ExpandFactory().Create(&background_noise, &sync_buffer, &random_vector, rate, 1)),
        merge(rate, 1, expand.get(), &sync_buffer),
        accelerate(AccelerateFactory().Create(rate, 1, background_noise)),
        preemptive(PreemptiveExpandFactory().Create(rate, 1, background_noise, expand->overlap_length())) {
    WebRtcSpl_Init();
    const auto& speech = Speech(rate);
    // Fills the history with speech from a third of the way in, wrapping at the end, so that the
    // operations analyse real signal and not the buffer's initial contents.
    for (size_t i = 0; i < sync_buffer.Size(); ++i) sync_buffer[0][i] = speech[(i + speech.size() / 3) % speech.size()];
  }
  int fs;
  // This and the next two outlive expand and merge, which hold pointers to them: destruction runs
  // in reverse order of declaration.
  SyncBuffer sync_buffer;
  BackgroundNoise background_noise;
  RandomVector random_vector;
  std::unique_ptr<Expand> expand;
  Merge merge;
  std::unique_ptr<Accelerate> accelerate;
  std::unique_ptr<PreemptiveExpand> preemptive;
};

// Concealment blocks until 10 ms are covered, starting a new period (with
// its analysis) every time.
void BM_ExpandFirst(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  PlayoutRig rig(rate);
  AudioMultiVector out(1);
  for (auto _ : state) {
    // Ends the previous period, so the first Process call below has to analyse the history again.
    rig.expand->Reset();
    size_t produced = 0;
    // A single Process call may yield less than 10 ms, so blocks are summed until the target is
    // reached; the last one may overshoot it.
    while (produced < TenMs(rate)) {
      out.Clear();
      rig.expand->Process(&out);
      produced += out.Size();
    }
  }
}

// Concealment blocks of an ongoing period, 10 ms at a time.
void BM_ExpandLater(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  PlayoutRig rig(rate);
  AudioMultiVector out(1);
  // The first block, with its analysis, is produced before timing starts, so the loop sees only
  // continuation blocks.
  rig.expand->Process(&out);
  for (auto _ : state) {
    size_t produced = 0;
    while (produced < TenMs(rate)) {
      out.Clear();
      rig.expand->Process(&out);
      produced += out.Size();
    }
    // A long concealment reaches its limit. The period is restarted with the clock stopped, and
    // its first block is produced there too, so the analysis does not leak into the cost of later
    // blocks.
    if (rig.expand->TooManyExpands()) {
      state.PauseTiming();
      rig.expand->Reset();
      rig.expand->Process(&out);
      state.ResumeTiming();
    }
  }
}

// A 10 ms frame merged onto a concealment.
void BM_Merge(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  PlayoutRig rig(rate);
  const auto& speech = Speech(rate);
  AudioMultiVector concealed(1);
  AudioMultiVector out(1);
  // Leaves exactly overlap_length samples of the history not yet played.
  const size_t next = rig.sync_buffer.Size() - rig.expand->overlap_length();
  for (auto _ : state) {
    state.PauseTiming();
    // Index, expansion state and mute factor are put back with the clock stopped, so each timed
    // merge starts from the same position right after a first concealment block.
    rig.sync_buffer.set_next_index(next);
    rig.expand->Reset();
    concealed.Clear();
    // The output is not used; the call is there for the state it leaves in expand, which merge
    // holds a pointer to.
    rig.expand->Process(&concealed);
    out.Clear();
    // Handed to Process by address, so it is set afresh for each merge.
    int16_t mute = 16384;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.merge.Process(&speech[speech.size() / 2], TenMs(rate), &mute, &out));
  }
}

// 30 ms blocks; the table below counts them as three times 10 ms.
void BM_Accelerate(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  PlayoutRig rig(rate);
  const auto& speech = Speech(rate);
  // 240, 480 or 1440 samples. Per10ms divides by three to match; a change of block length here has
  // to be made there as well.
  const size_t block = 3 * TenMs(rate);
  AudioMultiVector out(1);
  size_t position = 0;
  for (auto _ : state) {
    if (position + block > speech.size()) position = 0;
    out.Clear();
    // Receives the change in length from Process; cleared each time so no earlier value carries
    // over.
    size_t change = 0;
    benchmark::DoNotOptimize(rig.accelerate->Process(&speech[position], block, false, &out, &change));
    position += block;
  }
}

// Takes the same 30 ms blocks as BM_Accelerate and walks through the speech the same way, so the
// two rows of the table compare directly.
void BM_PreemptiveExpand(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  PlayoutRig rig(rate);
  const auto& speech = Speech(rate);
  const size_t block = 3 * TenMs(rate);
  AudioMultiVector out(1);
  size_t position = 0;
  for (auto _ : state) {
    if (position + block > speech.size()) position = 0;
    out.Clear();
    size_t change = 0;
    benchmark::DoNotOptimize(rig.preemptive->Process(&speech[position], block, TenMs(rate), &out, &change));
    position += block;
  }
}

// One argument per benchmark gives names such as BM_Merge/8000, the form Per10ms looks up. A
// second argument would lengthen the name and the lookup would miss.
#define RATES ->Arg(8000)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_DetectorOurs) RATES;
BENCHMARK(BM_DetectorOracle) RATES;
BENCHMARK(BM_ExpandFirst) RATES;
BENCHMARK(BM_ExpandLater) RATES;
BENCHMARK(BM_Merge) RATES;
BENCHMARK(BM_Accelerate) RATES;
BENCHMARK(BM_PreemptiveExpand) RATES;

// Keeps every run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class still prints its normal console lines; the times are picked up on the side as
  // results come in.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Failed runs stay out of the map, so a lookup reports them as missing and not as a time of
      // zero.
      if (run.error_occurred || run.iterations == 0) continue;
      // The adjusted time is in the run's own unit, and the multipliers are units per second: 5000
      // ns * 1e6 / 1e9 = 5 us.
      const double us = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      // A repeated name overwrites, so the last run reported under it counts.
      times_[run.benchmark_name()] = us;
    }
  }
  // Microseconds per 10 ms of audio of `name` at `rate`, or a negative value.
  double Per10ms(const std::string& name, int rate) const {
    auto it = times_.find(name + "/" + std::to_string(rate));
    // Happens when a benchmark failed or was excluded by a command-line filter.
    if (it == times_.end()) return -1;
    // These two handle 30 ms per iteration: 12 us measured becomes 4 us per 10 ms. Another
    // benchmark with longer blocks must be added here.
    const bool thirty_ms = name == "BM_Accelerate" || name == "BM_PreemptiveExpand";
    return thirty_ms ? it->second / 3 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argc and argv, so filters and similar options work as
  // usual.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Returns after the selected benchmarks have run; only then does the reporter hold the times the
  // table needs.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nMicroseconds per 10 ms, and the ratio to the published detector on the same input\n");
  std::printf("%-22s %8s %12s %10s\n", "operation", "rate", "us/10ms", "ratio");
  const char* names[] = {"BM_DetectorOurs", "BM_ExpandFirst", "BM_ExpandLater", "BM_Merge", "BM_Accelerate",
                         "BM_PreemptiveExpand"};
  for (int rate : {8000, 16000, 48000}) {
    const double reference = reporter.Per10ms("BM_DetectorOracle", rate);
    std::printf("%-22s %8d %12.3f %10s\n", "published detector", rate, reference, "1.00");
    for (const char* name : names) {
      const double ours = reporter.Per10ms(name, rate);
      // Negative means no time was recorded, so the operation gets no row.
      if (ours < 0) continue;
      // Without a detector time there is nothing to divide by, so the cost is printed alone.
      if (reference > 0) {
        // name + 3 skips the "BM_" prefix; each entry in names must start with it.
        std::printf("%-22s %8d %12.3f %10.2f\n", name + 3, rate, ours, ours / reference);
      } else {
        std::printf("%-22s %8d %12.3f %10s\n", name + 3, rate, ours, "n/a");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
