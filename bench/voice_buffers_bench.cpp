// The voice library's sample buffers and delay line beside the physical
// limit of the same data movement: memcpy of the bytes each operation must
// move (a 10 ms block of 160 samples at 16 kHz).
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/RatioBench.h"
#include "modules/libAecmaec/DelayLine16.h"
#include "modules/libAecmaec/SampleBuffer16.h"

namespace {

using namespace zomirel;

constexpr int kRounds = 9;
constexpr int32_t kBlock = 160;

// Keeps the compiler from dropping the reference copies.
volatile int16_t g_sink;
// Read at run time so that the reference copies go through the library's
// memcpy, as ours do, rather than an inlined fixed-size sequence.
volatile int32_t g_block = kBlock;

// A block in and the same block out again through `buffer`, beside the two
// copies (in to the store, store to out) that the round trip must make. The
// call is a template argument so that it is made as directly as in a caller.
template <auto InOut>
void RoundTrip(const char* name, int16_t fill) {
  auto buffer = std::make_unique<SampleBuffer16>();
  std::vector<int16_t> in(kBlock, fill), out(kBlock), mid(kBlock);
  bench::Compare(name, kRounds, 2000000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) InOut(buffer.get(), in.data(), out.data(), kBlock);
        g_sink = out[0];
      },
      [&](int64_t ops) {
        const size_t bytes = sizeof(int16_t) * g_block;
        for (int64_t i = 0; i < ops; ++i) {
          std::memcpy(mid.data(), in.data(), bytes);
          std::memcpy(out.data(), mid.data(), bytes);
        }
        g_sink = out[0];
      });
}

void QueuePushPop() { RoundTrip<SampleQueue16_PushPop>("queue push + pop of 160 samples", 3); }

void RingWriteRead() { RoundTrip<SampleRing16_WriteRead>("ring write + read of 160 samples", 5); }

void DelayLine() {
  auto line = std::make_unique<DelayLine16>();
  line->delaySamples = 480;
  line->channels = 1;
  DelayLine16_SetLength(line.get());
  DelayLine16_Clear(line.get());
  std::vector<int16_t> io(kBlock, 7), hist(480), saved(kBlock);
  bench::Compare("delay line, 160 samples in place, 480 delay", kRounds, 2000000,
                        [&](int64_t ops) {
                          for (int64_t i = 0; i < ops; ++i) DelayLine16_Process(line.get(), io.data(), kBlock, io.data());
                          g_sink = io[0];
                        },
                        [&](int64_t ops) {
                          // The least any in-place delay must do: save the block, hand out
                          // the oldest history, shift the history, append the block.
                          const int32_t n = g_block;
                          for (int64_t i = 0; i < ops; ++i) {
                            std::memcpy(saved.data(), io.data(), sizeof(int16_t) * n);
                            std::memcpy(io.data(), hist.data(), sizeof(int16_t) * n);
                            std::memmove(hist.data(), hist.data() + n, sizeof(int16_t) * (480 - n));
                            std::memcpy(hist.data() + 480 - n, saved.data(), sizeof(int16_t) * n);
                          }
                          g_sink = io[0];
                        });
}

}  // namespace

int main() {
  std::printf("voice library buffers beside memcpy of the same bytes\n");
  QueuePushPop();
  RingWriteRead();
  DelayLine();
  return 0;
}
