// The video road's erasure code and the packet sender's per-packet work.
//
// Encode and decode run beside ISA-L given the same coefficient matrix and
// beside a plain memcpy of the same bytes; each benchmark times the
// references on the same input in the same run and reports ratios as
// counters: isal_x and memcpy_x are our time over theirs (below 1 means we
// are faster), realtime_x is how many 5 Mbit/s, 30 fps streams one core
// keeps up with at that shape. isal_x is the median of rounds in which ours
// and ISA-L take turns (isal_x_min and isal_x_max the extremes), so that a
// loaded machine weighs on both alike.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "platform/SocketSystem.h"
#include "qumo/src/Transport/QumoUDPChannel.h"
#include "qumo/src/UDT/FecCodec.h"
#include "qumo/src/UDT/UdtPackHelper.h"
#include "qumo/src/UpStream/QumoPkgSender.h"

namespace {

using zomirel::FecCodec;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPayload = 1252;
// 5 Mbit/s of video in bytes per second.
constexpr double kRealTimeBytesPerSecond = 5e6 / 8;

struct Shape {
  std::unique_ptr<FecCodec> codec = std::make_unique<FecCodec>();
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> parity;
  std::vector<uint8_t*> data_ptrs;
  std::vector<uint8_t*> parity_ptrs;
  std::vector<uint8_t> matrix;  // m × k, ours, for ISA-L
  std::vector<uint8_t> tables;
  int k = 0;
  int m = 0;

  Shape(int k_, int m_) : k(k_), m(m_) {
    codec->SetMode(FecCodec::kCauchy);
    codec->SetNM(k, m);
    std::mt19937 rng(static_cast<uint32_t>(k * 1000 + m));
    data.assign(k, std::vector<uint8_t>(kPayload));
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    parity.assign(m, std::vector<uint8_t>(kPayload));
    for (auto& d : data) data_ptrs.push_back(d.data());
    for (auto& p : parity) parity_ptrs.push_back(p.data());
    for (int r = 0; r < m; ++r) {
      matrix.insert(matrix.end(), codec->GeneratorRow(r), codec->GeneratorRow(r) + k);
    }
    tables.resize(32 * k * m);
    ec_init_tables(k, m, matrix.data(), tables.data());
  }
};

// Seconds per call of a reference, over at most `iterations` calls or about
// a quarter of a second, whichever comes first.
template <typename F>
double SecondsPerCall(int64_t iterations, F&& work) {
  const auto start = Clock::now();
  int64_t done = 0;
  double elapsed = 0;
  while (done < iterations && elapsed < 0.25) {
    work();
    ++done;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed / static_cast<double>(done > 0 ? done : 1);
}

double ThreadCpuSeconds() {
  timespec now {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of this thread per call over `calls` calls: on a loaded
// machine the time the thread spends preempted is left out.
template <typename F>
double SecondsOver(int64_t calls, F& work) {
  const double start = ThreadCpuSeconds();
  for (int64_t i = 0; i < calls; ++i) work();
  return (ThreadCpuSeconds() - start) / static_cast<double>(calls);
}

// Ours over the reference in alternating rounds of about two milliseconds of
// CPU time each:
// the median, least and greatest of the rounds' ratios as counters.
template <typename A, typename B>
void PairedRatio(benchmark::State& state, const char* name, A& ours, B& reference) {
  constexpr int kRounds = 21;
  const int64_t calls =
      std::max<int64_t>(1, static_cast<int64_t>(2e-3 / std::max(SecondsOver(1, ours), 1e-9)));
  std::vector<double> pairs;
  for (int round = 0; round < kRounds; ++round) {
    const bool ours_first = round % 2 == 0;
    const double first = ours_first ? SecondsOver(calls, ours) : SecondsOver(calls, reference);
    const double second = ours_first ? SecondsOver(calls, reference) : SecondsOver(calls, ours);
    pairs.push_back(ours_first ? first / second : second / first);
  }
  std::sort(pairs.begin(), pairs.end());
  state.counters[name] = pairs[pairs.size() / 2];
  state.counters[std::string(name) + "_min"] = pairs.front();
  state.counters[std::string(name) + "_max"] = pairs.back();
}

void BM_FecEncode(benchmark::State& state) {
  Shape s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto encode = [&] {
    s.codec->Encode(kPayload, s.data_ptrs.data(), s.parity_ptrs.data());
    benchmark::ClobberMemory();
  };
  const auto start = Clock::now();
  for (auto _ : state) encode();
  const int64_t n = state.iterations();
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(n > 0 ? n : 1);

  auto reference = [&] {
    ec_encode_data(static_cast<int>(kPayload), s.k, s.m, s.tables.data(), s.data_ptrs.data(),
                   s.parity_ptrs.data());
    benchmark::ClobberMemory();
  };
  auto ours_again = encode;
  PairedRatio(state, "isal_x", ours_again, reference);
  std::vector<uint8_t> sink(static_cast<size_t>(s.k) * kPayload);
  const double copy = SecondsPerCall(n, [&] {
    for (int c = 0; c < s.k; ++c) std::memcpy(sink.data() + c * kPayload, s.data_ptrs[c], kPayload);
    benchmark::ClobberMemory();
  });
  const double data_bytes = static_cast<double>(s.k) * kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(data_bytes * static_cast<double>(n)));
  state.counters["memcpy_x"] = ours / copy;
  state.counters["realtime_x"] = data_bytes / ours / kRealTimeBytesPerSecond;
}
BENCHMARK(BM_FecEncode)->Args({10, 3})->Args({80, 24})->Args({103, 103});

// Rebuilds `losses` data payloads of a 103 + 103 part from parity payloads.
void BM_FecDecode(benchmark::State& state) {
  Shape s(103, 103);
  s.codec->Encode(kPayload, s.data_ptrs.data(), s.parity_ptrs.data());
  const int losses = static_cast<int>(state.range(0));
  std::vector<uint32_t> arrived;
  std::vector<uint32_t> lost;
  // Losses spread evenly over the part.
  for (int c = 0, next = 0; c < s.k; ++c) {
    if (next < losses && c == next * s.k / losses) {
      lost.push_back(static_cast<uint32_t>(c));
      ++next;
    } else {
      arrived.push_back(static_cast<uint32_t>(c));
    }
  }
  std::vector<uint32_t> parity_used;
  for (size_t i = 0; i < lost.size(); ++i) parity_used.push_back(static_cast<uint32_t>(i * 2));
  std::vector<const uint8_t*> parity_const(s.parity_ptrs.begin(), s.parity_ptrs.end());

  const auto start = Clock::now();
  for (auto _ : state) {
    s.codec->RecoveryFEC(static_cast<int>(arrived.size()), arrived.data(),
                         static_cast<int>(parity_used.size()), parity_used.data(), kPayload,
                         s.data_ptrs.data(), parity_const.data());
    benchmark::ClobberMemory();
  }
  const int64_t n = state.iterations();
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(n > 0 ? n : 1);

  // ISA-L solving the same system: invert the e × e matrix of the parity
  // rows used at the lost columns, fold the arrived data payloads into each
  // lost payload's row of weights over all k sources (the parity payloads
  // used, then the arrived data), and multiply.
  const int e = losses;
  std::vector<uint8_t> system(static_cast<size_t>(e) * e);
  std::vector<uint8_t> inverse(system.size());
  std::vector<uint8_t> rows(static_cast<size_t>(e) * s.k);
  std::vector<uint8_t> tables(32 * s.k * e);
  std::vector<uint8_t*> sources(s.k);
  std::vector<uint8_t*> outputs(e);
  std::vector<std::vector<uint8_t>> out(e, std::vector<uint8_t>(kPayload));
  for (int i = 0; i < e; ++i) outputs[i] = out[i].data();
  auto reference = [&] {
    for (int i = 0; i < e; ++i) {
      for (int j = 0; j < e; ++j) system[i * e + j] = s.matrix[parity_used[i] * s.k + lost[j]];
    }
    gf_invert_matrix(system.data(), inverse.data(), e);
    for (int j = 0; j < e; ++j) {
      uint8_t* row = &rows[j * s.k];
      for (int i = 0; i < e; ++i) row[i] = inverse[j * e + i];
      for (int a = 0; a < static_cast<int>(arrived.size()); ++a) {
        uint8_t w = 0;
        for (int i = 0; i < e; ++i) {
          w ^= gf_mul(inverse[j * e + i], s.matrix[parity_used[i] * s.k + arrived[a]]);
        }
        row[e + a] = w;
      }
    }
    for (int i = 0; i < e; ++i) sources[i] = s.parity_ptrs[parity_used[i]];
    for (int a = 0; a < static_cast<int>(arrived.size()); ++a) {
      sources[e + a] = s.data_ptrs[arrived[a]];
    }
    ec_init_tables(s.k, e, rows.data(), tables.data());
    ec_encode_data(static_cast<int>(kPayload), s.k, e, tables.data(), sources.data(),
                   outputs.data());
    benchmark::ClobberMemory();
  };
  auto recover = [&] {
    s.codec->RecoveryFEC(static_cast<int>(arrived.size()), arrived.data(),
                         static_cast<int>(parity_used.size()), parity_used.data(), kPayload,
                         s.data_ptrs.data(), parity_const.data());
    benchmark::ClobberMemory();
  };
  PairedRatio(state, "isal_x", recover, reference);
  std::vector<uint8_t> sink(static_cast<size_t>(losses) * kPayload);
  const double copy = SecondsPerCall(n, [&] {
    for (int i = 0; i < losses; ++i) std::memcpy(sink.data() + i * kPayload, s.data_ptrs[lost[i]], kPayload);
    benchmark::ClobberMemory();
  });
  state.counters["us_per_recovery"] = ours * 1e6;
  state.counters["memcpy_x"] = ours / copy;
}
BENCHMARK(BM_FecDecode)->Arg(1)->Arg(10)->Arg(50);

// A socket layer that takes every datagram and sends nothing.
class NullSocketSystem : public zomirel::platform::SocketSystem {
 public:
  ssize_t SendTo(int, const void*, size_t length, int, const sockaddr*, socklen_t) override {
    return static_cast<ssize_t>(length);
  }
};

// The sender's work per raw video packet (send, copy, cache) beside the bare
// channel send it makes.
void BM_SenderPerPacket(benchmark::State& state) {
  auto looper = std::make_shared<zomirel::IOLooper>("QumoUpThread", true);
  looper->Start();
  auto channel =
      std::make_shared<zomirel::QumoUDPChannel>(looper, true, std::make_shared<NullSocketSystem>());
  sockaddr_storage to = {};
  auto& in = reinterpret_cast<sockaddr_in&>(to);
  in.sin_family = AF_INET;
  in.sin_port = htons(9);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  channel->SetDefaultToAddr(to);
  channel->Start();
  auto sender = std::make_shared<zomirel::QumoPkgSender>(looper, channel);

  zomirel::UdtPackHelper helper;
  std::vector<uint8_t> datagram(1300, 0x11);
  zomirel::UdtPackHelper::WriteStx(datagram.data());
  helper.WriteUdtHead(datagram.data() + 1, 1300, zomirel::UdtPackHelper::kTypeMedia, 0);
  datagram.back() = zomirel::UdtPackHelper::kEtx;

  uint32_t number = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    // A second's worth of packet numbers, as the cache holds at 5 Mbit/s.
    sender->SendUdtPkg(2, false, true, number++ % 1000, datagram.data(), 1300);
  }
  const int64_t n = state.iterations();
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() /
                      static_cast<double>(n > 0 ? n : 1);
  const zomirel::ZoCopyOnWriteBuffer copy(datagram.data(), datagram.size());
  const double bare = SecondsPerCall(n, [&] { channel->Send(copy, 0, 0, nullptr); });
  state.counters["ns_per_packet"] = ours * 1e9;
  state.counters["channel_send_x"] = ours / bare;
  sender.reset();
  channel->Close();
  channel.reset();
  looper->Stop();
}
BENCHMARK(BM_SenderPerPacket);

}  // namespace
