#include "modules/libAecmaec/EchoPostFilter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace zomirel {
namespace echo_post_filter_test {

struct StateDeleter {
  void operator()(EchoPostFilterState* s) const { EchoPostFilter_Free(s); }
};
using StatePtr = std::unique_ptr<EchoPostFilterState, StateDeleter>;

StatePtr Make(int32_t rate = 16000) {
  EchoPostFilterState* s = nullptr;
  EXPECT_EQ(EchoPostFilter_Create(&s), 0);
  EXPECT_EQ(EchoPostFilter_Init(s, 64, 16, rate), 0);
  return StatePtr(s);
}

bool FilterIsZero(const EchoPostFilterState* s) {
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 128; ++i) {
      if (s->filter[j][i] != 0.0f) return false;
    }
  }
  return true;
}

// Runs blocks of far and near through the filter; returns the output.
std::vector<int16_t> RunBlocks(EchoPostFilterState* s, const std::vector<int16_t>& far, const std::vector<int16_t>& near) {
  std::vector<int16_t> out(near.size());
  for (size_t b = 0; b + 64 <= near.size(); b += 64) EchoPostFilter_Process(s, &near[b], &far[b], &out[b]);
  return out;
}

TEST(EchoPostFilterTest, InitRefusesSizesBeyondItsArraysAndChangesNothing) {
  auto s = Make();
  s->blockCount = 1234;
  auto before = std::make_unique<EchoPostFilterState>();
  std::memcpy(before.get(), s.get(), sizeof(EchoPostFilterState));
  EXPECT_EQ(EchoPostFilter_Init(s.get(), 65, 16, 16000), -1);
  EXPECT_EQ(EchoPostFilter_Init(s.get(), 64, 17, 16000), -1);
  EXPECT_EQ(EchoPostFilter_Init(s.get(), 0, 16, 16000), -1);
  // One partition would leave the constraint schedule without a modulus.
  EXPECT_EQ(EchoPostFilter_Init(s.get(), 64, 1, 16000), -1);
  // The transform is 128 points: other bin counts cannot run.
  EXPECT_EQ(EchoPostFilter_Init(s.get(), 32, 16, 16000), -1);
  EXPECT_EQ(EchoPostFilter_Init(nullptr, 64, 16, 16000), -1);
  EXPECT_EQ(std::memcmp(before.get(), s.get(), sizeof(EchoPostFilterState)), 0);
  EXPECT_EQ(s->learning, 1);
  EXPECT_EQ(s->firstPhase, 1);
  EXPECT_EQ(s->step[64], 1.0f);
}

TEST(EchoPostFilterTest, OutputEqualsNearEndWhileTheFilterIsZero) {
  auto s = Make();
  const auto near = test::NoiseS16(3, 1, 8000, 64 * 20);
  // All-zero far end: nothing to adapt on, output = near after the
  // pre-emphasis and de-emphasis round trip.
  const std::vector<int16_t> silent(near.size(), 0);
  auto out = RunBlocks(s.get(), silent, near);
  for (size_t i = 0; i < near.size(); ++i) ASSERT_NEAR(out[i], near[i], 1) << i;
  EXPECT_TRUE(FilterIsZero(s.get()));

  // A moved delay: the next block starts from zero weights again.
  const auto far = test::NoiseS16(4, 1, 8000, 64 * 40);
  RunBlocks(s.get(), far, test::RoomEcho(far, {1.0f, 0.5f}, 10, -6));
  EXPECT_FALSE(FilterIsZero(s.get()));
  s->delayChanged = 1;
  int16_t out_block[64];
  EchoPostFilter_Process(s.get(), &near[0], &far[0], out_block);
  EXPECT_EQ(s->delayChanged, 0);
  EXPECT_EQ(s->adapted, 1);
  // The output of the block after the reset is the near end: no estimate.
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(out_block[i], near[i], 1) << i;
}

TEST(EchoPostFilterTest, ResetMakesTheNextHundredBlocksLearnAgain) {
  auto s = Make();
  const auto far = test::NoiseS16(5, 1, 5000, 64);
  int16_t out[64];
  EchoPostFilter_Reset(s.get());
  for (int b = 0; b < 101; ++b) {
    s->farActive = 1;
    s->learning = 0;
    s->farActiveFrames = 50;
    s->firstPhase = 0;
    EchoPostFilter_Process(s.get(), far.data(), far.data(), out);
    if (b < 100) {
      ASSERT_EQ(s->farActive, 0) << b;
      ASSERT_EQ(s->learning, 1) << b;
      ASSERT_EQ(s->farActiveFrames, 0) << b;
      ASSERT_EQ(s->firstPhase, 1) << b;
    }
  }
  // The 101st block leaves what the front end wrote.
  EXPECT_EQ(s->farActive, 1);
  EXPECT_EQ(s->learning, 0);
}

TEST(EchoPostFilterTest, LongRunOfErrorFarAboveNearEndResetsTheFilter) {
  auto s = Make();
  const auto far = test::NoiseS16(6, 1, 10000, 64 * 400);
  const auto echo = test::RoomEcho(far, test::RoomImpulseResponse(1, 16000, 400, 60), 0, 0);
  RunBlocks(s.get(), std::vector<int16_t>(far.begin(), far.begin() + 64 * 300),
      std::vector<int16_t>(echo.begin(), echo.begin() + 64 * 300));
  ASSERT_FALSE(FilterIsZero(s.get()));
  // The echo path vanishes: the near end is silent while the filter still
  // predicts loud echo.
  const std::vector<int16_t> silent(64, 0);
  int16_t out[64];
  // The first silent block still carries the pre-emphasis of the last
  // loud sample; from the next one on the near end is empty.
  EchoPostFilter_Process(s.get(), silent.data(), &far[64 * 300], out);
  int reset_at = -1;
  int last_count = s->troubleCount;
  const int first_count = last_count;
  for (int b = 1; b < 100 && reset_at < 0; ++b) {
    EchoPostFilter_Process(s.get(), silent.data(), &far[64 * (300 + b)], out);
    if (FilterIsZero(s.get())) {
      reset_at = b;
    } else {
      ASSERT_EQ(s->troubleCount, last_count + 1) << b;
      last_count = s->troubleCount;
    }
  }
  EXPECT_EQ(first_count + reset_at, 50);
  EXPECT_LE(first_count, 1);
  EXPECT_EQ(s->troubleCount, 0);
}

TEST(EchoPostFilterTest, CancelsAnAlignedRoomEcho) {
  for (int32_t rate : {16000, 8000}) {
    auto s = Make(rate);
    const int n = rate * 8;
    const auto far = test::NoiseS16(7, 1, 8000, n);
    // Within the filter's 1024 taps: 40 ms of room after a 5 ms lead.
    const auto near = test::RoomEcho(far, test::RoomImpulseResponse(2, rate, rate / 25, 80), rate / 200, -10);
    const auto out = RunBlocks(s.get(), far, near);
    const double erle = test::ErleDb(near, out, n - 2 * rate, n);
    EXPECT_GT(erle, 20.0) << rate;
  }
}

// A filter converged on an echo 4 blocks behind the reference, then the
// reference moved by `shift` blocks: a move of up to half the filter keeps
// cancelling at once; a longer one, or one without the history to rebuild
// the far spectra, starts again from zero.
TEST(EchoPostFilterTest, DelayMoveKeepsTheShiftedFilterOrStartsAgain) {
  struct Case {
    int32_t shift;
    int32_t history_blocks;
    double min_erle, max_erle;  // over the 25 blocks after the move
  };
  const size_t block = 64;
  const auto far = test::NoiseS16(8, 1, 8000, 16000 * 5);
  const auto near = test::RoomEcho(far, test::RoomImpulseResponse(3, 16000, 400, 60), 4 * block, -10);
  const size_t moved_at = 16000 * 4;
  for (const Case& c : {Case{2, 19, 25.0, 200.0}, Case{-2, 19, 25.0, 200.0}, Case{0, 19, -1.0, 3.0},
                        Case{-9, 19, -1.0, 3.0}, Case{2, 18, -1.0, 3.0}}) {
    auto s = Make();
    RunBlocks(s.get(), std::vector<int16_t>(far.begin(), far.begin() + moved_at),
              std::vector<int16_t>(near.begin(), near.begin() + moved_at));
    // The reference now runs `shift` blocks later: sample i is far[i - shift * 64].
    const auto moved = [&](size_t i) { return far[i - static_cast<size_t>(static_cast<int64_t>(c.shift) * 64)]; };
    std::vector<std::vector<int16_t>> history(19, std::vector<int16_t>(block));
    std::vector<const int16_t*> pointers;
    for (size_t j = 0; j < history.size(); ++j) {
      for (size_t i = 0; i < block; ++i) history[j][i] = moved(moved_at - (j + 1) * block + i);
      pointers.push_back(history[j].data());
    }
    EchoPostFilter_MoveDelay(s.get(), c.shift, pointers.data(), c.history_blocks);
    std::vector<int16_t> moved_far, moved_near;
    for (size_t i = moved_at; i < moved_at + 25 * block; ++i) {
      moved_far.push_back(moved(i));
      moved_near.push_back(near[i]);
    }
    const auto out = RunBlocks(s.get(), moved_far, moved_near);
    const double erle = test::ErleDb(moved_near, out, 0, moved_near.size());
    EXPECT_GT(erle, c.min_erle) << c.shift << "/" << c.history_blocks;
    EXPECT_LT(erle, c.max_erle) << c.shift << "/" << c.history_blocks;
    EXPECT_EQ(s->delayChanged, 0);
  }
}

// The slope of the converged taps is the room's decay: 60 dB over the
// reverberation time.
TEST(EchoPostFilterTest, MeasuresTheRoomsDecayFromTheTaps) {
  for (double rt_ms : {100.0, 200.0, 400.0}) {
    auto s = Make();
    EXPECT_EQ(s->tailDecayDbPerMs, 0.0f);
    const auto far = test::NoiseS16(9, 1, 8000, 16000 * 6);
    const auto near = test::RoomEcho(far, test::RoomImpulseResponse(4, 16000, 1024, rt_ms), 80, -10);
    RunBlocks(s.get(), far, near);
    const double expected = -60.0 / rt_ms;
    EXPECT_NEAR(s->tailDecayDbPerMs, expected, 0.35 * -expected) << rt_ms;
  }
  // An all-silent far end leaves the filter, and so the decay, unknown.
  auto s = Make();
  const auto near = test::NoiseS16(10, 1, 8000, 16000);
  RunBlocks(s.get(), std::vector<int16_t>(near.size(), 0), near);
  EXPECT_EQ(s->tailDecayDbPerMs, 0.0f);
}

}  // namespace
}  // namespace zomirel
