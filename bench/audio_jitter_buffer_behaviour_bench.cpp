// How the real-time audio jitter buffer behaves on a minute of Opus under
// each network model, beside speexdsp's jitter buffer and a fixed-delay
// oracle on the same trace. Virtual time only: a minute replays in a blink.
//
// Delay is playout delay: the playout clock minus the sender time of the
// newest frame played. The oracle is the smallest fixed delay that loses no
// more frames to lateness than the buffer did, read off the trace itself;
// "delay/oracle" is a buffer's mean delay over that figure (1.0 is ideal).
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "audio_jitter_buffer_trace.h"
#include "bench/BenchSmoke.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RTCAudioJitterBuffer.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::bench {
namespace {

// Replays one Opus trace through each network model and tabulates delay, concealment and loss.
// RunOurs and RunSpeex each step a virtual clock by 10 ms, deliver the packets due by then, pull
// audio, and boil the readings down to a Result. OracleDelay takes the late loss from such a
// Result and finds the fixed delay that would have matched it, so it has to run afterwards. The
// replayer gets the same seed in all three, which is what makes their figures comparable. main
// prints the first table as it goes and keeps the Results for the second.
const int kFrames = SmokeOr(3000, 100);  // 60 s; a smoke run plays 2 s
// Added to sender times to form frame stamps and taken off again when the delay is computed. It
// keeps stamps away from 0, which RunOurs reads as nothing decoded yet.
constexpr uint32_t kStampBase = 100000;
constexpr int64_t kRttMs = 100;
constexpr double kSettledMs = 40;

// Decides what RunOurs does about loss: kFec lets the trace's FEC packets through, kNack answers
// the buffer's lists with resends, and kNothing does neither.
enum class Protection { kNothing, kFec, kNack };

// Notes which sequence numbers the buffer decoded, so RunOurs can count the missing ones at the
// end. Being a set, it counts a repeated number once. The loss rates it hands back are fixed at
// zero.
class DecodedFrames : public RemoteAudioStatistics {
 public:
  void GetLossRates(int32_t* loss, int32_t* residual, uint32_t* dropped) override {
    *loss = 0;
    *residual = 0;
    *dropped = 0;
  }
  void AddDecodedFrame(uint16_t seq, int32_t) override { decoded.insert(seq); }
  std::set<uint16_t> decoded;
};

// Gathers the sequence numbers the buffer asks for during a cycle; RunOurs reads and clears them
// after each pull.
class NackSink : public QumoRemoteAudioEventCallback {
 public:
  void OnFirstAudioFrame(const std::string&) override {}
  void OnLoadingBegin(const std::string&) override {}
  void OnLoadingEnd(const std::string&) override {}
  void OnNackList(const std::string&, const std::vector<uint16_t>& list) override {
    lists.insert(lists.end(), list.begin(), list.end());
  }
  std::vector<uint16_t> lists;
};

// Rates are fractions from 0 to 1 and become percentages when printed. settle_ms stays at -1 when
// the model has no freeze or the delay did not settle. RunSpeex fills in neither the target,
// accelerate and pre-emptive figures nor settle_ms.
struct Result {
  double mean_delay = 0, p95_delay = 0, mean_target = 0;
  double expand = 0, accelerate = 0, preemptive = 0;
  int underruns = 0;
  double settle_ms = -1;
  double residual_loss = 0;
  double late_loss = 0;  // of the frames that arrived, those never played
};

// Takes a copy because it sorts. The index is p times the size, rounded down and capped at the
// last element: 20 values at 0.95 give index 19, and 4 values at 0.5 give index 2, the upper of
// the middle two. Empty input gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Media frames that reached the receiver at least once, and the delay of
// their first arrival against the sender's nominal time.
std::map<uint16_t, double> FirstArrivals(const std::vector<TracePacket>& packets,
                                         const std::vector<test::TraceArrival>& plan) {
  std::map<uint16_t, double> first;
  for (const auto& a : plan) {
    const TracePacket& p = packets[a.index];
    // Later copies of a frame are passed over, so the plan must be in arrival order for the kept
    // entry to be the earliest.
    if (p.fec || first.count(p.seq)) continue;
    // An arrival at 65000 us of a frame sent at 20 ms is stored as a delay of 45 ms.
    first[p.seq] = static_cast<double>(a.arrival_us) / 1000.0 - p.sent_ms;
  }
  return first;
}

// `min_cache_ms` 0 keeps the buffer's default cache range (200 to 1200 ms).
Result RunOurs(const std::vector<TracePacket>& all, const test::TraceModel& model, Protection protection,
               int32_t min_cache_ms = 0) {
  // The plan's indices refer to this filtered list, not to `all`, so packets must not change once
  // the plan is made.
  std::vector<TracePacket> packets;
  for (const auto& p : all) {
    if (!p.fec || protection == Protection::kFec) packets.push_back(p);
  }
  std::vector<double> sent;
  for (const auto& p : packets) sent.push_back(p.sent_ms);
  test::NetworkTraceReplayer replayer(model, 77);
  const auto plan = replayer.Plan(sent);
  const auto arrived = FirstArrivals(packets, plan);
  // Maps a requested number to its media packet; FEC packets are left out so that a resend is the
  // frame itself.
  std::map<uint16_t, size_t> media_of_seq;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (!packets[i].fec) media_of_seq[packets[i].seq] = i;
  }

  RTCAudioJitterBuffer jb;
  if (min_cache_ms > 0) jb.SetCacheParams(AudioCacheParams{false, 0, min_cache_ms, 1200});
  auto stats = std::make_shared<DecodedFrames>();
  auto nacks = std::make_shared<NackSink>();
  jb.SetStatistics(stats);
  jb.SetEventCallback(nacks);
  jb.SetUserId("bench");
  // Arrivals in time order, with retransmissions joining as they are asked.
  using Due = std::pair<int64_t, size_t>;
  // std::greater turns the queue into a min-heap, with the earliest arrival on top. A plain walk
  // through the plan would not do, as resends are added while the clock runs.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  for (const auto& a : plan) due.push({a.arrival_us, a.index});
  std::set<uint16_t> resent;

  Result r;
  std::vector<double> delays;
  std::vector<std::pair<double, double>> delay_at;  // (now ms, delay)
  double target_sum = 0;
  int cycles = 0, expands = 0, accelerates = 0, preemptives = 0;
  int prev_mode = 0;
  bool playing = false;
  // One second beyond the last frame lets late packets arrive and the buffer play out.
  const int64_t end_ms = 20LL * kFrames + 1000;
  for (int64_t now = 0; now <= end_ms; now += 10) {
    // Packets due at this very tick go in before the pull, so the pull can already use them.
    // Arrivals are in microseconds, the clock in milliseconds.
    while (!due.empty() && due.top().first <= now * 1000) {
      const TracePacket& p = packets[due.top().second];
      due.pop();
      jb.InputPacket(ReceivedFrame(p.bytes, kStampBase + static_cast<uint32_t>(p.sent_ms)));
    }
    AudioFrame out;
    out.frame_size_ms = 10;
    jb.GetAudioFrame(out);
    if (protection == Protection::kNack) {
      for (uint16_t seq : nacks->lists) {
        const auto it = media_of_seq.find(seq);
        // The insert succeeds once per number, so a frame listed again is not sent again. A number
        // listed at 500 ms is delivered at 600 ms, and the resend itself is not subject to loss.
        if (it != media_of_seq.end() && resent.insert(seq).second) due.push({(now + kRttMs) * 1000, it->second});
      }
    }
    // Cleared whatever the protection, since the buffer may report lists that nobody answers.
    nacks->lists.clear();
    uint32_t decoded_ms = 0, target_ms = 0;
    jb.GetJitterInfo(&decoded_ms, nullptr, nullptr, &target_ms);
    // Cycles before the first decoded frame are start-up and stay out of the statistics, as does
    // the cycle that first shows one.
    if (!playing) {
      playing = decoded_ms != 0;
      continue;
    }
    const int mode = jb.last_mode();
    ++cycles;
    target_sum += target_ms;
    // Modes 1, 3 and 4, 6 and 7 are expand, accelerate and pre-emptive expand.
    if (mode == 1) ++expands;
    // Counts the start of a run, not its length: modes 0 1 1 0 1 make three expand cycles but two
    // underruns.
    if (mode == 1 && prev_mode != 1) ++r.underruns;
    if (mode == 3 || mode == 4) ++accelerates;
    if (mode == 6 || mode == 7) ++preemptives;
    prev_mode = mode;
    // With the clock at 500 and a newest stamp of 100380, the frame was sent at 380 and the delay
    // is 120 ms.
    const double delay = static_cast<double>(now) - static_cast<double>(decoded_ms - kStampBase);
    // Once the sender has stopped, the newest stamp stands still while the clock runs on, which
    // would inflate the delay.
    if (now < 20LL * kFrames) {
      delays.push_back(delay);
      delay_at.emplace_back(static_cast<double>(now), delay);
    }
  }
  r.mean_delay = delays.empty() ? 0 : [&] {
    double s = 0;
    for (double d : delays) s += d;
    return s / static_cast<double>(delays.size());
  }();
  r.p95_delay = Percentile(delays, 0.95);
  r.mean_target = cycles ? target_sum / cycles : 0;
  r.expand = cycles ? static_cast<double>(expands) / cycles : 0;
  r.accelerate = cycles ? static_cast<double>(accelerates) / cycles : 0;
  r.preemptive = cycles ? static_cast<double>(preemptives) / cycles : 0;
  int missing = 0, late = 0;
  // Missing frames include those the network lost; late ones are the subset that did arrive. With
  // 3000 frames, 90 missing and 15 of them among 2925 arrivals, the residual loss is 3% and the
  // late loss about 0.5%.
  for (int i = 0; i < kFrames; ++i) {
    const auto seq = static_cast<uint16_t>(OpusTraceStream::kFirstSeq + i);
    if (!stats->decoded.count(seq)) {
      ++missing;
      if (arrived.count(seq)) ++late;
    }
  }
  r.residual_loss = static_cast<double>(missing) / kFrames;
  r.late_loss = arrived.empty() ? 0 : static_cast<double>(late) / static_cast<double>(arrived.size());
  for (const auto& f : model.freezes) {
    // Settled: the delay is back within two frames of its median before the
    // freeze and stays there for a second. (Closer it need not come: a level
    // inside the target window is left alone.)
    std::vector<double> before;
    // The baseline comes from the ten seconds before the freeze, so start-up behaviour further
    // back does not sway it.
    for (const auto& [t, d] : delay_at) {
      if (t >= f.at_ms - 10000 && t < f.at_ms) before.push_back(d);
    }
    const double baseline = Percentile(before, 0.5);
    const double freeze_end = f.at_ms + f.length_ms;
    double settled_since = -1;
    // Frames of 20 ms make single readings swing by a frame: the test is on
    // 200 ms averages.
    for (size_t i = 0; i + 20 <= delay_at.size(); ++i) {
      const double t = delay_at[i].first;
      if (t < freeze_end) continue;
      double d = 0;
      // Twenty consecutive readings, one per 10 ms cycle, make the 200 ms average.
      for (size_t k = i; k < i + 20; ++k) d += delay_at[k].second / 20.0;
      if (std::abs(d - baseline) <= kSettledMs) {
        if (settled_since < 0) settled_since = t;
        if (t - settled_since >= 1000) break;
      } else {
        // One average outside the tolerance restarts the wait, so a brief pass through the
        // baseline does not count as settled.
        settled_since = -1;
      }
    }
    r.settle_ms = settled_since < 0 ? -1 : settled_since - freeze_end;
  }
  return r;
}

// speexdsp's jitter buffer on the same media packets, ticked every 20 ms
// (one frame), the way its own clients drive it.
Result RunSpeex(const std::vector<TracePacket>& all, const test::TraceModel& model) {
  std::vector<TracePacket> packets;
  for (const auto& p : all) {
    if (!p.fec) packets.push_back(p);
  }
  std::vector<double> sent;
  for (const auto& p : packets) sent.push_back(p.sent_ms);
  test::NetworkTraceReplayer replayer(model, 77);
  const auto plan = replayer.Plan(sent);
  const auto arrived = FirstArrivals(packets, plan);
  // The step size is in timestamp units, which are milliseconds here, so 20 is one frame.
  JitterBuffer* jb = jitter_buffer_init(20);
  std::set<uint16_t> played;
  std::vector<double> delays;
  size_t next = 0;
  int cycles = 0, missing_ticks = 0, prev_missing = 0;
  Result r;
  char data[2048];
  const int64_t end_ms = 20LL * kFrames + 1000;
  for (int64_t now = 0; now <= end_ms; now += 10) {
    // Nothing is added during the replay, so an index into the plan is enough; it relies on the
    // plan being in arrival order.
    while (next < plan.size() && plan[next].arrival_us <= now * 1000) {
      const TracePacket& p = packets[plan[next++].index];
      JitterBufferPacket in{};
      in.data = reinterpret_cast<char*>(const_cast<uint8_t*>(p.bytes.data()));
      in.len = static_cast<spx_uint32_t>(p.bytes.size());
      in.timestamp = static_cast<spx_uint32_t>(p.sent_ms);
      in.span = 20;
      in.sequence = p.seq;
      jitter_buffer_put(jb, &in);
    }
    // Packets are delivered on each 10 ms step, but a 20 ms frame is pulled on every second one.
    if (now % 20 != 0) continue;
    JitterBufferPacket out{};
    out.data = data;
    // Tells the buffer how much room data has; the get call overwrites it with the packet's
    // length.
    out.len = sizeof(data);
    const int got = jitter_buffer_get(jb, &out, 20, nullptr);
    jitter_buffer_tick(jb);
    // Misses before the first played frame are start-up and are not counted, in line with RunOurs.
    // The tick above still has to happen, or the buffer's clock would stand still.
    if (played.empty() && got != JITTER_BUFFER_OK) continue;
    ++cycles;
    if (got == JITTER_BUFFER_OK) {
      played.insert(out.sequence);
      if (now < 20LL * kFrames) delays.push_back(static_cast<double>(now) - out.timestamp);
      prev_missing = 0;
    } else {
      // A tick that yields no frame stands in for an expand cycle, and a run of them for one
      // underrun.
      ++missing_ticks;
      if (!prev_missing) ++r.underruns;
      prev_missing = 1;
    }
  }
  jitter_buffer_destroy(jb);
  double s = 0;
  for (double d : delays) s += d;
  r.mean_delay = delays.empty() ? 0 : s / static_cast<double>(delays.size());
  r.p95_delay = Percentile(delays, 0.95);
  r.expand = cycles ? static_cast<double>(missing_ticks) / cycles : 0;
  int missing = 0, late = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto seq = static_cast<uint16_t>(OpusTraceStream::kFirstSeq + i);
    if (!played.count(seq)) {
      ++missing;
      if (arrived.count(seq)) ++late;
    }
  }
  r.residual_loss = static_cast<double>(missing) / kFrames;
  r.late_loss = arrived.empty() ? 0 : static_cast<double>(late) / static_cast<double>(arrived.size());
  return r;
}

// The smallest fixed playout delay whose late loss is no more than `late`.
double OracleDelay(const std::vector<TracePacket>& all, const test::TraceModel& model, double late) {
  std::vector<TracePacket> packets;
  for (const auto& p : all) {
    if (!p.fec) packets.push_back(p);
  }
  std::vector<double> sent;
  for (const auto& p : packets) sent.push_back(p.sent_ms);
  test::NetworkTraceReplayer replayer(model, 77);
  const auto arrived = FirstArrivals(packets, replayer.Plan(sent));
  std::vector<double> d;
  for (const auto& [seq, delay] : arrived) d.push_back(delay);
  std::sort(d.begin(), d.end());
  // Must come before the index below, where size minus one would wrap round for an empty vector.
  if (d.empty()) return 0;
  // `late` is a share of the frames that arrived, the same base as late_loss. With 100 arrivals
  // and 0.02, two may be late, so the answer is d[97] and the two largest delays lie above it. The
  // cap keeps the index at 0 or more.
  const auto allowed = static_cast<size_t>(std::floor(late * static_cast<double>(d.size())));
  return d[d.size() - 1 - std::min(allowed, d.size() - 1)];
}

}  // namespace
}  // namespace zomirel::bench

int main() {
  using namespace zomirel::bench;
  zoclogger_SetLevel(kZoLogNone);
  const auto packets = OpusTraceStream::Make(kFrames);
  if (packets.empty()) {
    std::fprintf(stderr, "could not build the Opus trace\n");
    return 1;
  }
  std::printf("Real-time audio jitter buffer, 60 s of 48 kHz stereo Opus (20 ms frames), 10 ms pulls\n\n");
  std::printf("%-20s %7s %7s %7s %7s %7s %7s %5s %8s | %-21s\n", "model", "delay", "p95", "target", "expand",
              "accel", "preexp", "unds", "settle", "residual loss");
  std::printf("%-20s %7s %7s %7s %7s %7s %7s %5s %8s | %6s %6s %7s\n", "", "ms", "ms", "ms", "%", "%", "%", "",
              "ms", "none", "4+1", "NACK");
  // Holds one model's results until the first table is complete, as the second is printed after
  // it.
  struct Versus {
    std::string name;
    Result ours, low, speex;
    double oracle_ours, oracle_low, oracle_speex;
  };
  std::vector<Versus> versus;
  for (const auto& model : TraceModels()) {
    const Result none = RunOurs(packets, model, Protection::kNothing);
    const Result fec = RunOurs(packets, model, Protection::kFec);
    const Result nack = RunOurs(packets, model, Protection::kNack);
    const Result speex = RunSpeex(packets, model);
    char settle[16] = "-";
    if (!model.freezes.empty()) {
      // "never" has no conversion, so the extra argument is then ignored. Models without a freeze
      // keep the dash.
      std::snprintf(settle, sizeof(settle), none.settle_ms < 0 ? "never" : "%.0f", none.settle_ms);
    }
    std::printf("%-20s %7.1f %7.1f %7.1f %7.2f %7.2f %7.2f %5d %8s | %5.2f%% %5.2f%% %6.2f%%\n",
                model.name.c_str(), none.mean_delay, none.p95_delay, none.mean_target, 100 * none.expand,
                100 * none.accelerate, 100 * none.preemptive, none.underruns, settle,
                100 * none.residual_loss, 100 * fec.residual_loss, 100 * nack.residual_loss);
    // A minimum of 50 ms in place of the default; it appears in the second table alone.
    const Result low = RunOurs(packets, model, Protection::kNothing, 50);
    // Each buffer gets an oracle for its own late loss. One that drops more frames is held to a
    // shorter delay, so it cannot look better just by playing early.
    versus.push_back({model.name, none, low, speex, OracleDelay(packets, model, none.late_loss),
                      OracleDelay(packets, model, low.late_loss), OracleDelay(packets, model, speex.late_loss)});
  }
  std::printf("\nBeside speexdsp's jitter buffer and the fixed-delay oracle (same traces, no FEC or NACK);\n"
              "ours with its default cache range and with the range 50..1200 ms an application may set\n\n");
  std::printf("%-20s | %-26s | %-26s | %-26s\n", "", "ours, default range", "ours, 50..1200 ms", "speexdsp");
  std::printf("%-20s | %6s %6s %6s %5s | %6s %6s %6s %5s | %6s %6s %6s %5s\n", "model", "delay", "late%",
              "oracle", "ratio", "delay", "late%", "oracle", "ratio", "delay", "late%", "oracle", "ratio");
  // An oracle of zero would divide by zero; such a row shows 0.00.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const Versus& v : versus) {
    std::printf("%-20s | %6.1f %6.2f %6.1f %5.2f | %6.1f %6.2f %6.1f %5.2f | %6.1f %6.2f %6.1f %5.2f\n",
                v.name.c_str(), v.ours.mean_delay, 100 * v.ours.late_loss, v.oracle_ours,
                ratio(v.ours.mean_delay, v.oracle_ours), v.low.mean_delay, 100 * v.low.late_loss, v.oracle_low,
                ratio(v.low.mean_delay, v.oracle_low), v.speex.mean_delay, 100 * v.speex.late_loss,
                v.oracle_speex, ratio(v.speex.mean_delay, v.oracle_speex));
  }
  std::printf("\ndelay and oracle in ms; ratio: mean delay over the oracle's (1.00 is ideal).\n"
              "unds: underruns (runs of concealment); settle: after the 300 ms freeze, until the delay is back\n"
              "within 40 ms of its earlier median for a second; NACK: one retransmission per listed frame,\n"
              "arriving %d ms after the list. The trace's own loss is in every residual figure.\n",
              static_cast<int>(kRttMs));
  return 0;
}
