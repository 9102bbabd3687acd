/*
 * Walks one filter through the edges of each target range, then through updates whose integer
 * results can be worked out by hand, and ends with a reset.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BufferLevelFilter.h"

#include <gtest/gtest.h>

#include <utility>

namespace zomirel {
namespace buffer_level_filter_test {

TEST(BufferLevelFilterTest, SmoothingFollowsTheTarget) {
  BufferLevelFilter filter;
  const std::pair<int32_t, int32_t> factors[] = {{1, 251}, {2, 252}, {3, 252}, {4, 253}, {7, 253}, {8, 254}};
  for (const auto& [target, factor] : factors) {
    filter.SetTargetBufferLevel(target);
    EXPECT_EQ(filter.level_factor(), factor) << target;
  }
  filter.SetTargetBufferLevel(4);
  filter.Update(10, 0, 960);
  EXPECT_EQ(filter.filtered_current_level(), 3 * 10);
  filter.Update(10, 0, 960);
  // The old level decays to 7590 >> 8 = 29, so the result is 59.
  EXPECT_EQ(filter.filtered_current_level(), ((253 * 30) >> 8) + 30);
  // Smoothing alone would give 58 + 30 = 88; two packets are 512 in Q8, so the clamp at 0 applies.
  filter.Update(10, 960 * 2, 960);  // two packets stretched away at once
  EXPECT_EQ(filter.filtered_current_level(), 0);
  filter.Reset();
  EXPECT_EQ(filter.level_factor(), 253);
  EXPECT_EQ(filter.filtered_current_level(), 0);
}

}  // namespace
}  // namespace zomirel
