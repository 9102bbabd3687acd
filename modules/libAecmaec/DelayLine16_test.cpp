/*
 * Checks both delay lines against streams whose delayed form is known, covering in-place use,
 * blocks shorter and longer than the delay, and zero length. A length setter runs before any
 * processing, since Process reads only the computed length.
 */
#include "modules/libAecmaec/DelayLine16.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "modules/libAecmaec/DelayLine32.h"

namespace zomirel {
namespace delay_line16_test {

TEST(DelayLine16Test, LengthThreeDelaysByThree) {
  auto line = std::make_unique<DelayLine16>();
  line->delaySamples = 3;
  line->channels = 1;
  DelayLine16_SetLength(line.get());
  DelayLine16_Clear(line.get());
  int16_t io[5] = {1, 2, 3, 4, 5};
  DelayLine16_Process(line.get(), io, 5, io);
  const int16_t expected[5] = {0, 0, 0, 1, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(io[i], expected[i]);
  // With 5 inputs and a length of 3, the history ends as the last three inputs, 3, 4, 5, oldest
  // first, although the output overwrote them.
  EXPECT_EQ(line->history[0], 3);
  EXPECT_EQ(line->history[2], 5);
}

// Any split of a stream into blocks, shorter or longer than the delay and in
// place or not, gives the same stream delayed by the length.
TEST(DelayLine16Test, BlocksJoinIntoOneDelayedStream) {
  std::vector<int16_t> stream(400);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<int16_t>(i * 7 - 1000);
  // Against a length of 48, blocks of 1 and 7 take the short-block branch of the shared step,
  // while 48 and 100 take the other.
  for (int32_t block : {1, 7, 48, 100}) {
    for (bool inPlace : {false, true}) {
      // make_unique value-initializes the struct, so the history starts at zero without a Clear.
      auto line = std::make_unique<DelayLine16>();
      line->sampleRate = 16000;
      line->delayMs = 1.5f;
      line->channels = 2;
      DelayLine16_SetLengthMs(line.get());
      // 16000 * 1.5 / 1000 is 24 samples per channel, doubled for two channels.
      ASSERT_EQ(line->length, 48);
      std::vector<int16_t> out(stream.size());
      for (size_t at = 0; at + block <= stream.size(); at += block) {
        if (inPlace) {
          std::copy(stream.begin() + at, stream.begin() + at + block, out.begin() + at);
          DelayLine16_Process(line.get(), out.data() + at, block, out.data() + at);
        } else {
          DelayLine16_Process(line.get(), stream.data() + at, block, out.data() + at);
        }
      }
      // Only whole blocks were processed: with blocks of 7, 399 of the 400 samples have output to
      // compare.
      size_t done = stream.size() / block * block;
      for (size_t i = 0; i < done; ++i)
        ASSERT_EQ(out[i], i < 48 ? 0 : stream[i - 48]) << "block " << block << " at " << i;
    }
  }
}

TEST(DelayLine16Test, LimiterDelayOfLengthZeroPassesThrough) {
  DelayLine32 line{};
  line.delaySamples = 0;
  line.channels = 2;
  AgcLimiter_SetDelayLength(&line);
  AgcLimiter_ClearDelay(&line);
  // 70000 does not fit in 16 bits, so it would show any narrowing on the 32-bit path.
  const int32_t in[4] = {70000, -5, 3, 40};
  int32_t out[4] = {};
  AgcLimiter_DelayLine(&line, in, 4, out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], in[i]);

  line.delaySamples = 20;
  AgcLimiter_SetDelayLength(&line);
  EXPECT_EQ(line.length, 40);
  std::vector<int32_t> big(50);
  for (int i = 0; i < 50; ++i) big[i] = i + 1;
  AgcLimiter_DelayLine(&line, big.data(), 50, big.data());
  EXPECT_EQ(big[39], 0);
  EXPECT_EQ(big[40], 1);
  // 50 inputs through 40 values of delay leave inputs 11 to 50 in the history, with 11 the oldest.
  EXPECT_EQ(line.history[0], 11);
  line.sampleRate = 8000;
  line.delayMs = 2.0f;
  line.channels = 1;
  DelayLine32_SetLengthMs(&line);
  EXPECT_EQ(line.length, 16);
}

}  // namespace
}  // namespace zomirel
