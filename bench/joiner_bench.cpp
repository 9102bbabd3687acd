// Frames recovered by the packet joiner against the loss of the network.
//
// 120 frames of a 2 Mbit/s, 15 fps stream are cut by the splitter at 30 %
// parity; each row drops packets by a random or bursty (Gilbert) pattern and
// feeds the rest to a joiner. Counters per row: loss_pct (packets lost),
// promised_pct (frames whose part lost no more packets than it carries
// parity: what the code can rebuild), recovered_pct (frames the joiner
// delivered, byte-exact), recovered_x (recovered over promised: 1 when the
// joiner keeps every promise), and memcpy_x: the joiner's time over a plain
// copy of the same received bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qumo/src/DownStream/QumoPkgJoiner.h"
#include "qumo/src/UDT/UdtPkgParser.h"
#include "qumo/src/UpStream/QumoPkgSplitter.h"

namespace {

using namespace zomirel;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 120;
constexpr int kFecPercent = 30;

struct Packet {
  std::vector<uint8_t> bytes;
  int frame = 0;
  bool lost = false;
};

class Wire : public QumoPkgSplitterListener {
 public:
  void OnSplitterPacket(uint32_t, uint32_t, uint32_t, const uint8_t* bytes,
                        uint32_t size) override {
    packets.push_back({std::vector<uint8_t>(bytes, bytes + size), frame, false});
  }
  std::vector<Packet> packets;
  int frame = 0;
};

class Count : public QumoPkgJoinerListener {
 public:
  void OnNetworkReceiveVideoFrame(const ZoSVideoFrame& frame) override {
    ++frames;
    if (expected != nullptr && frame.data == (*expected)[frame.pts - 1000]) ++exact;
  }
  void OnFecRecoveredPkgs(const std::vector<uint64_t>&) override {}
  const std::vector<ZoCopyOnWriteBuffer>* expected = nullptr;
  int frames = 0;
  int exact = 0;
};

struct Stream {
  std::vector<Packet> packets;
  std::vector<ZoCopyOnWriteBuffer> frames;
};

Stream MakeStream() {
  Stream s;
  QumoPkgSplitter splitter;
  auto wire = std::make_shared<Wire>();
  splitter.SetListener(wire);
  splitter.InitPackHelper(1, 2, 3);
  splitter.SetRawPkgNumber(1);
  splitter.SetFecPkgNumber(1);
  splitter.SetFecParams(kFecPercent, kFecPercent, 1, 1, 400, 400);
  std::mt19937 rng(99);
  for (int n = 0; n < kFrames; ++n) {
    // A key frame every 60 frames, about 17 KB per frame otherwise.
    const bool key = n % 60 == 0;
    std::vector<uint8_t> bytes(key ? 60000 : 12000 + rng() % 10000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    ZoSVideoFrame f;
    f.data = ZoCopyOnWriteBuffer(bytes.data(), bytes.size());
    f.streamType = 2;
    f.frameType = key ? 0 : 1;
    f.frameKind = 1;
    f.gopIndex = 1 + n / 60;
    f.gopFrameIndex = n % 60;
    f.refFrameIndex = key ? 0 : n % 60 - 1;
    f.pts = 1000 + n;
    wire->frame = n;
    splitter.SplitVideoFrame(f);
    s.frames.push_back(f.data);
  }
  s.packets = std::move(wire->packets);
  return s;
}

void Drop(Stream& s, double loss, bool bursty, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double leave = 0.25;  // mean burst of 4 packets
  const double enter = loss * leave / (1.0 - loss);
  bool burst = false;
  for (auto& p : s.packets) {
    if (bursty) {
      burst = burst ? u(rng) >= leave : u(rng) < enter;
      p.lost = burst;
    } else {
      p.lost = u(rng) < loss;
    }
  }
}

// Frames whose every part lost no more packets than its parity count.
int Promised(const Stream& s) {
  int promised = 0;
  size_t i = 0;
  for (int n = 0; n < kFrames; ++n) {
    bool ok = true;
    while (i < s.packets.size() && s.packets[i].frame == n) {
      UdtDatagramHead head;
      RtpPackHead rtp;
      UdtPkgParser::ReadUdtHead(s.packets[i].bytes.data(), s.packets[i].bytes.size(), &head);
      UdtPkgParser::ReadRtpPackHead(head.body + 6, head.body_length - 6, &rtp);
      const size_t part_size = rtp.raw_count + rtp.fec_count;
      int lost = 0;
      for (size_t j = i; j < i + part_size; ++j) lost += s.packets[j].lost ? 1 : 0;
      if (lost > rtp.fec_count) ok = false;
      i += part_size;
    }
    promised += ok ? 1 : 0;
  }
  return promised;
}

void BM_JoinUnderLoss(benchmark::State& state) {
  const double loss = state.range(0) / 100.0;
  const bool bursty = state.range(1) != 0;
  Stream s = MakeStream();
  Drop(s, loss, bursty, 7);
  size_t lost = 0;
  size_t received_bytes = 0;
  for (const auto& p : s.packets) {
    lost += p.lost ? 1 : 0;
    if (!p.lost) received_bytes += p.bytes.size();
  }
  std::vector<uint8_t> sink(received_bytes);

  double ours = 0;
  double copy = 0;
  int delivered = 0;
  int exact = 0;
  for (auto _ : state) {
    auto count = std::make_shared<Count>();
    count->expected = &s.frames;
    QumoPkgJoiner joiner;
    joiner.SetListener(count);
    const auto t0 = Clock::now();
    for (const auto& p : s.packets) {
      if (p.lost) continue;
      UdtDatagramHead head;
      UdtPkgParser::ReadUdtHead(p.bytes.data(), p.bytes.size(), &head);
      joiner.ReceiveUdtPkg(1, true, head.packet_number, head.body, head.body + 6,
                           head.body_length - 6);
    }
    const auto t1 = Clock::now();
    size_t at = 0;
    for (const auto& p : s.packets) {
      if (p.lost) continue;
      std::memcpy(sink.data() + at, p.bytes.data(), p.bytes.size());
      at += p.bytes.size();
    }
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    copy += std::chrono::duration<double>(t2 - t1).count();
    delivered = count->frames;
    exact = count->exact;
  }
  const int promised = Promised(s);
  state.counters["loss_pct"] = 100.0 * lost / s.packets.size();
  state.counters["promised_pct"] = 100.0 * promised / kFrames;
  state.counters["recovered_pct"] = 100.0 * exact / kFrames;
  state.counters["recovered_x"] = promised > 0 ? static_cast<double>(delivered) / promised : 0;
  state.counters["memcpy_x"] = copy > 0 ? ours / copy : 0;
}

BENCHMARK(BM_JoinUnderLoss)
    ->ArgNames({"loss", "bursty"})
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({10, 0})
    ->Args({20, 0})
    ->Args({30, 0})
    ->Args({40, 0})
    ->Args({5, 1})
    ->Args({10, 1})
    ->Args({20, 1})
    ->Args({30, 1})
    ->Args({40, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
