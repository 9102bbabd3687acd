// Varint coding and copy-on-write appends, the inner loops of every encoded
// message and every packet assembled in a buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_pb.h"

namespace {

// Each benchmark times a whole pass, not one operation. The varint loops fill or drain a buffer
// until the call reports failure, so an iteration's cost depends on how many values fit: at most
// 1024 one-byte codes for 1, but 512 two-byte codes for 300. The copy-on-write benchmarks build a
// new buffer in every iteration.
void BM_VarintEncode(benchmark::State& state) {
  const uint64_t value = static_cast<uint64_t>(state.range(0));
  uint8_t storage[1024];
  for (auto _ : state) {
    PbBuffer b{storage, sizeof(storage), 0};
    while (PbEncoder_WriteVarint(&b, value)) {
    }
    benchmark::DoNotOptimize(b.position);
  }
}
BENCHMARK(BM_VarintEncode)->Arg(1)->Arg(300)->Arg(INT64_MAX);

void BM_VarintDecode(benchmark::State& state) {
  std::vector<uint8_t> input(1024);
  PbBuffer out{input.data(), static_cast<uint32_t>(input.size()), 0};
  while (PbEncoder_WriteVarint(&out, static_cast<uint64_t>(state.range(0)))) {
  }
  for (auto _ : state) {
    // Only the bytes written above are offered, so the decoder never runs into the vector's zero
    // tail.
    PbBuffer in{input.data(), out.position, 0};
    uint64_t value = 0;
    while (PbDecoder_ReadUInt64(&in, &value)) {
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_VarintDecode)->Arg(1)->Arg(300)->Arg(INT64_MAX);

// Appends that do not fit reallocate every time; a reserve first avoids it.
void BM_CowAppend(benchmark::State& state) {
  const bool reserve = state.range(0) != 0;
  const uint8_t chunk[64] = {};
  for (auto _ : state) {
    zomirel::ZoCopyOnWriteBuffer b;
    // 2048 bytes is exactly what the 32 appends below add up to.
    if (reserve) b.EnsureCapacity(64 * 32);
    for (int i = 0; i < 32; ++i) b.AppendData(chunk, sizeof(chunk));
    benchmark::DoNotOptimize(b.cdata());
  }
}
BENCHMARK(BM_CowAppend)->Arg(0)->Arg(1);

void BM_CowCopyAndUnshare(benchmark::State& state) {
  zomirel::ZoCopyOnWriteBuffer source(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    zomirel::ZoCopyOnWriteBuffer copy = source;
    // source outlives the loop, so this write happens while another buffer still holds the same
    // contents.
    copy[0] = 1;
    benchmark::DoNotOptimize(copy.cdata());
  }
}
BENCHMARK(BM_CowCopyAndUnshare)->Arg(1200);

}  // namespace
