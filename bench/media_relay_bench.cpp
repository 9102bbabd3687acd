// Two clients in one room of the loopback service, the first sending video
// and audio through the relay to the second, over simulated paths of 25 ms
// each way (a round trip of 50 ms between a client and the service) with
// random loss on every path. For each loss rate: the share of video frames
// delivered whole, the frames that needed FEC or a retransmission, the audio
// packets delivered, and the delay added from the sender's up stream to the
// receiver's down stream (median and 95th percentile, on the real clock, the
// loopers' waits included). The reference is the path itself: the 50 ms a
// datagram takes from sender to receiver, against which the delays are set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_time_util.h"
#include "bench/BenchSmoke.h"
#include "tests/service/MediaRelayRig.h"
#include "tests/support/TestHome.h"

namespace zomirel::bench {
namespace {

constexpr uint64_t kSender = 1001;
constexpr uint64_t kReceiver = 1002;
constexpr int64_t kPathDelayMs = 25;
constexpr int64_t kFrameMs = 40;
// A smoke run sends half a second of media per row and waits less after it.
const int kFrames = SmokeOr(250, 12);             // 10 s at 25 frames a second
const uint32_t kGop = SmokeOr(50u, 6u);          // a key frame every 2 s
const int kTrailingFrames = SmokeOr(10, 2);       // keep the stream going past the counted frames
constexpr uint32_t kFecPercent = 30;
const int64_t kDrainMs = SmokeOr<int64_t>(2500, 300);
constexpr int64_t kKeyFrameGapMs = 1000;

struct Row {
  bool started = false;  // the rig came up
  double loss = 0;
  int whole = 0;
  int fec = 0;
  int arq = 0;
  int unknown = 0;
  int audio = 0;
  double median_ms = 0;
  double p95_ms = 0;
  uint64_t resent_from_store = 0;
  uint64_t asked_of_sender = 0;
  uint64_t arq_requests = 0;
  int key_frames_asked = 0;
  // The delays of the whole frames by how they were made whole: every
  // original packet came; parity rebuilt one; a resend completed it.
  std::vector<double> clean_ms, fec_ms, arq_ms;
  // Frames that did not arrive whole, by their index.
  std::vector<int> missed;
};

// Frame `i` of a stream whose current GOP is `gop`, started at frame
// `gop_start` (a key frame every kGop frames, and at once when the receiver
// asked for one, as the encoder does).
ZoSVideoFrame MakeFrame(uint32_t i, uint32_t pts, uint32_t gop, uint32_t gop_start) {
  ZoSVideoFrame f;
  const bool key = i == gop_start;
  std::mt19937 rng(i);
  // About 1 Mbit/s: 25 kB key frames, 3-6 kB between them.
  std::vector<uint8_t> bytes(key ? 25000 : 3000 + rng() % 3000);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  std::memcpy(bytes.data(), &i, sizeof(i));
  f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
  f.streamType = 2;
  f.frameType = key ? 0 : 1;
  f.frameKind = 1;
  f.gopIndex = gop;
  f.gopFrameIndex = i - gop_start;
  f.refFrameIndex = key ? 0 : f.gopFrameIndex - 1;
  f.pts = pts + i * static_cast<uint32_t>(kFrameMs);
  return f;
}

EncodedAudioPacket MakeAudio(uint16_t i, uint32_t pts) {
  EncodedAudioPacket a;
  a.timestamp = pts + i * 20u;
  a.sequence_number = i;
  std::string payload(120, static_cast<char>(i));
  a.payload = ZoCopyOnWriteBuffer(payload.data(), payload.size());
  return a;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// `both_ways`: loss on the paths to the service too, not only from it.
// `relay`: how the service answers retransmission requests.
Row RunAt(double loss, bool both_ways, test::LoopbackMediaRelay::Options relay_options,
          uint32_t seed) {
  Row row;
  row.loss = loss;
  test::NetworkSimulatorConfig up, down;
  up.loss = both_ways ? loss : 0;
  down.loss = loss;
  up.delay_ms = down.delay_ms = kPathDelayMs;
  up.seed = seed;
  down.seed = seed + 1000;
  test::MediaRelayRig rig(relay_options);
  if (!rig.Start(up, down, {kSender, kReceiver})) {
    std::fprintf(stderr, "the rig did not start\n");
    return row;
  }
  row.started = true;
  test::MediaClientRig& sender = rig.client(0);
  test::MediaClientRig& receiver = rig.client(1);
  sender.Publish({1, 2}, kFecPercent);
  receiver.Receive(kSender, {1, 2}, static_cast<uint32_t>(2 * kPathDelayMs));

  std::vector<ZoSVideoFrame> sent;
  std::vector<int64_t> sent_ms;
  const uint32_t pts = static_cast<uint32_t>(generatePts_ms());
  const auto start = std::chrono::steady_clock::now();
  uint32_t gop = 0;
  uint32_t gop_start = 0;
  int64_t last_key_ms = 0;
  for (int i = 0; i < kFrames + kTrailingFrames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kFrameMs));
    const int64_t now = static_cast<int64_t>(zof_gettickcount());
    // The encoder takes a key-frame request at most once a second.
    const bool asked = sender.TakeKeyFrameRequest() && now - last_key_ms >= kKeyFrameGapMs;
    if (i == 0 || asked || static_cast<uint32_t>(i) - gop_start >= kGop) {
      ++gop;
      gop_start = static_cast<uint32_t>(i);
      last_key_ms = now;
      if (asked) ++row.key_frames_asked;
    }
    const ZoSVideoFrame frame = MakeFrame(static_cast<uint32_t>(i), pts, gop, gop_start);
    if (i < kFrames) {
      sent.push_back(frame);
      sent_ms.push_back(static_cast<int64_t>(zof_gettickcount()));
    }
    sender.SendVideo(frame);
    sender.SendAudio(MakeAudio(static_cast<uint16_t>(2 * i), pts));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * kFrameMs + kFrameMs / 2));
    sender.SendAudio(MakeAudio(static_cast<uint16_t>(2 * i + 1), pts));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kDrainMs));

  const auto frames = receiver.Frames();
  const auto packets = receiver.VideoPackets();
  std::map<uint32_t, const test::MediaClientRig::ReceivedFrame*> by_number;
  for (const auto& f : frames) {
    uint32_t number = 0;
    if (f.frame.data.size() >= sizeof(number)) {
      std::memcpy(&number, f.frame.data.cdata(), sizeof(number));
      by_number.emplace(number, &f);
    }
  }
  std::vector<double> delays;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto found = by_number.find(static_cast<uint32_t>(i));
    if (found == by_number.end() || found->second->frame.data.size() != sent[i].data.size() ||
        std::memcmp(found->second->frame.data.cdata(), sent[i].data.cdata(),
                    sent[i].data.size()) != 0) {
      row.missed.push_back(static_cast<int>(i));
      continue;
    }
    const ZoSVideoFrame& got = found->second->frame;
    ++row.whole;
    const double delay = static_cast<double>(found->second->arrival_ms - sent_ms[i]);
    delays.push_back(delay);
    const auto p = packets.find(got.pts);
    if (p == packets.end()) {
      ++row.unknown;
    } else if (p->second.originals.size() < p->second.raw_count) {
      if (p->second.originals.size() + p->second.resent.size() >= p->second.raw_count) {
        ++row.arq;
        row.arq_ms.push_back(delay);
      } else {
        ++row.fec;
        row.fec_ms.push_back(delay);
      }
    } else {
      row.clean_ms.push_back(delay);
    }
  }
  const auto audio = receiver.AudioPackets();
  for (int i = 0; i < 2 * kFrames; ++i) row.audio += audio.count(static_cast<uint16_t>(i)) ? 1 : 0;
  row.median_ms = Percentile(delays, 0.5);
  row.p95_ms = Percentile(delays, 0.95);
  const auto relay = rig.relay().stats();
  row.resent_from_store = relay.resent_from_store;
  row.asked_of_sender = relay.asked_of_sender;
  row.arq_requests = receiver.counters().arq_requests;
  rig.Stop();
  return row;
}

}  // namespace
}  // namespace zomirel::bench

// Arguments: `--seeds 7,64,...` runs every row once per seed (one line
// each, and the spread of the p95 over them); `--first` prints only the first
// table (loss on every path, the service's default behaviour); `--loss P`
// only the row of P percent loss.
int main(int argc, char** argv) {
  using namespace zomirel::bench;
  zomirel::test::ScopedTestHome home;
  std::vector<uint32_t> seeds = {7};
  bool first_only = false;
  // A smoke run keeps every table, at one loss rate.
  bool every_rig_started = true;
  std::vector<double> losses = SmokeOr<std::vector<double>>({0.0, 0.05, 0.10, 0.20, 0.30}, {0.10});
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--first") {
      first_only = true;
    } else if (arg == "--loss" && i + 1 < argc) {
      losses = {std::stod(argv[++i]) / 100.0};
    } else if (arg == "--seeds" && i + 1 < argc) {
      seeds.clear();
      const std::string list = argv[++i];
      for (size_t at = 0; at < list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        seeds.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at))));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--seeds N,N,...] [--first] [--loss PERCENT]\n", argv[0]);
      return 2;
    }
  }
  std::printf(
      "Media through the loopback relay: %d video frames (%d ms apart, FEC %u %%) and %d audio "
      "packets,\nrandom loss on every path, %lld ms each way (RTT client-service %lld ms, "
      "sender to receiver %lld ms)\n\n",
      kFrames, static_cast<int>(kFrameMs), kFecPercent, 2 * kFrames,
      static_cast<long long>(kPathDelayMs), static_cast<long long>(2 * kPathDelayMs),
      static_cast<long long>(2 * kPathDelayMs));
  struct Table {
    bool both_ways;
    bool confirmed;
    bool gaps_at_once;
    const char* title;
  };
  const Table tables[] = {
      {true, true, true,
       "Loss on every path (to and from the service), the service asking the sender for a gap in "
       "its numbers at once:"},
      {false, true, true, "Loss only on the paths from the service to the clients:"},
      {true, true, false,
       "Loss on every path, the service asking the sender only for what a receiver asked for and "
       "its store lacks:"},
      {true, false, true,
       "Loss on every path, the service replying to retransmission requests without status 0 "
       "(receivers ask until the packet arrives):"},
      {true, false, false, "Loss on every path, both of the last two:"},
  };
  const size_t table_count = first_only ? 1 : std::size(tables);
  for (size_t t = 0; t < table_count; ++t) {
    const Table& table = tables[t];
    std::printf("%s\n", table.title);
    std::printf("%6s %5s %9s %7s %7s %9s %10s %8s %11s %8s %10s %7s %7s %6s\n", "loss", "seed",
                "whole %", "by FEC", "by ARQ", "audio %", "median ms", "p95 ms", "median/ref",
                "p95/ref", "ARQ asked", "stored", "upward", "keys");
    for (const double loss : losses) {
      zomirel::test::LoopbackMediaRelay::Options options;
      options.confirm_resends = table.confirmed;
      options.ask_gaps_at_once = table.gaps_at_once;
      std::vector<double> p95s;
      for (const uint32_t seed : seeds) {
        const Row r = RunAt(loss, table.both_ways, options, seed);
        every_rig_started = every_rig_started && r.started;
        p95s.push_back(r.p95_ms);
        const double ref = static_cast<double>(2 * kPathDelayMs);
        std::printf(
            "%5.0f%% %5u %8.1f%% %7d %7d %8.1f%% %10.1f %8.1f %11.2f %8.2f %10llu %7llu %7llu "
            "%6d\n",
            loss * 100, seed, 100.0 * r.whole / kFrames, r.fec, r.arq,
            100.0 * r.audio / (2 * kFrames), r.median_ms, r.p95_ms, r.median_ms / ref,
            r.p95_ms / ref, static_cast<unsigned long long>(r.arq_requests),
            static_cast<unsigned long long>(r.resent_from_store),
            static_cast<unsigned long long>(r.asked_of_sender), r.key_frames_asked);
        // Where the time of the slowest twentieth goes: each way of becoming
        // whole, its share of the frames and its own spread.
        const double p95 = r.p95_ms;
        for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>*>{"whole as sent", &r.clean_ms},
                                      {"rebuilt by parity", &r.fec_ms},
                                      {"completed by a resend", &r.arq_ms}}) {
          const auto above = std::count_if(v->begin(), v->end(), [p95](double d) { return d >= p95; });
          std::printf("       %-22s %4zu frames: median %5.0f ms, p95 %5.0f ms, max %5.0f ms; %3ld at or above the p95\n",
                      name, v->size(), Percentile(*v, 0.5), Percentile(*v, 0.95), Percentile(*v, 1.0),
                      static_cast<long>(above));
        }
        if (r.unknown > 0) {
          std::printf("       (%d whole frames without a packet record)\n", r.unknown);
        }
        if (!r.missed.empty()) {
          std::printf("       (not whole: frames");
          for (size_t m = 0; m < r.missed.size() && m < 12; ++m) std::printf(" %d", r.missed[m]);
          std::printf("%s)\n", r.missed.size() > 12 ? " ..." : "");
        }
        std::fflush(stdout);
      }
      if (seeds.size() > 1) {
        std::printf("       p95 over %zu seeds: min %.1f, median %.1f, max %.1f ms\n", seeds.size(),
                    Percentile(p95s, 0), Percentile(p95s, 0.5), Percentile(p95s, 1));
      }
    }
    std::printf("\n");
  }
  std::printf(
      "\nwhole: frames delivered with every byte; by FEC / by ARQ: whole frames that lost a packet "
      "on the way and were rebuilt from parity / completed by a resend;\nref: the path delay from "
      "sender to receiver; ARQ asked: retransmission requests of the receiver; stored: packets "
      "resent from the service's store; upward: numbers asked of the sender; keys: key frames sent on "
      "the receiver's request\n");
  // A smoke run is there to see that the whole path still runs.
  return Smoke() && !every_rig_started ? 1 : 0;
}
