/*
 * Checks framing and overlap-add with frames short enough to follow by hand. Both tests depend on
 * state carried from call to call, so the order of the calls is part of what is tested.
 */
#include "modules/libAecmaec/FrameWindow.h"

#include <gtest/gtest.h>

#include <memory>

namespace zomirel {
namespace frame_window_test {

// Length, hop and type go in first, because Init computes the window from them.
std::unique_ptr<FrameWindow> Make(int32_t length, int32_t hop) {
  auto w = std::make_unique<FrameWindow>();
  w->length = length;
  w->hop = hop;
  w->type = kFrameWindowHann;
  FrameWindow_Init(w.get());
  FrameWindow_Reset(w.get());
  return w;
}

TEST(FrameWindowTest, HannFramesSlideByOneHop) {
  auto w = Make(8, 2);
  EXPECT_FLOAT_EQ(w->window[0], 0.0f);
  EXPECT_FLOAT_EQ(w->window[7], 0.0f);
  EXPECT_FLOAT_EQ(w->window[3], w->window[4]);
  float frame[8];
  // Four hops of two samples fill the frame of eight, pushing out the zeros of the reset history.
  for (int16_t h = 1; h <= 4; ++h) {
    const int16_t hop[2] = {static_cast<int16_t>(10 * h), static_cast<int16_t>(10 * h + 1)};
    FrameWindow_Analyze(w.get(), hop, frame);
  }
  // The fourth frame holds the samples 10, 11, 20, 21, ..., 41 in order.
  const float samples[8] = {10, 11, 20, 21, 30, 31, 40, 41};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(frame[i], w->window[i] * samples[i]) << i;
}

TEST(FrameWindowTest, SynthesisOverlapAddsAndSaturates) {
  auto w = Make(4, 2);
  const float first[4] = {1.5f, -2.5f, 30000.0f, -30000.0f};
  const float second[4] = {10.0f, -10.0f, 0.0f, 0.0f};
  const float third[4] = {2767.0f, -2769.0f, 0.0f, 0.0f};
  int16_t out[2];
  FrameWindow_Synthesize(w.get(), first, out);
  // The overlap is still zero, so 1.5 and -2.5 come out truncated towards zero.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -2);
  FrameWindow_Synthesize(w.get(), second, out);
  // 30000 from the first frame's second half plus 10 from this one.
  EXPECT_EQ(out[0], 30010);
  EXPECT_EQ(out[1], -30010);
  // Set by hand to reach the limits: 30000 + 2767 is exactly 32767, while -30000 - 2769 is one
  // below -32768.
  w->overlap[0] = 30000.0f;
  w->overlap[1] = -30000.0f;
  FrameWindow_Synthesize(w.get(), third, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
}

}  // namespace
}  // namespace zomirel
