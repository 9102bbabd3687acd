/*
 * Round-trips small arrays through the stereo and the many-channel conversions, including shared
 * destinations, a partial frame and a channel count of zero.
 */
#include "modules/libAecmaec/ChannelConvert.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace channel_convert_test {

TEST(ChannelConvertTest, StereoSplitAndInterleaveRoundTrip) {
  const int16_t stereo[6] = {1, -1, 2, -2, 3, -3};
  int16_t left[3], right[3], back[6];
  // The split takes the total of 6 samples, while the way back takes 3, the length of one channel.
  // The source that a direction does not read may be null.
  Stereo16_Convert(1, 2, 6, stereo, nullptr, left, right);
  EXPECT_EQ(left[2], 3);
  EXPECT_EQ(right[0], -1);
  Stereo16_Convert(2, 1, 3, left, right, back, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], stereo[i]);

  int16_t same[3];
  Stereo16_Convert(1, 2, 6, stereo, nullptr, same, same);
  EXPECT_EQ(same[0], -1);
  EXPECT_EQ(same[2], -3);

  const int32_t wide[4] = {100000, -100000, 5, 6};
  int32_t l32[2], r32[2], w32[4];
  Stereo32_Convert(1, 2, 4, wide, nullptr, l32, r32);
  EXPECT_EQ(r32[0], -100000);
  // Equal modes sit on the boundary of a >= b and must interleave.
  Stereo32_Convert(2, 2, 2, l32, r32, w32, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w32[i], wide[i]);
}

TEST(ChannelConvertTest, ManyChannelsDeinterleaveAndBack) {
  const int16_t in[7] = {10, 20, 30, 11, 21, 31, 99};  // the trailing partial frame is left out
  int16_t c0[2], c1[2], c2[2];
  int16_t* chans[3] = {c0, c1, c2};
  EXPECT_EQ(Channels16_Deinterleave(in, 7, chans, 3), 2);
  EXPECT_EQ(c1[1], 21);
  EXPECT_EQ(c2[0], 30);
  int16_t out[6];
  const int16_t* cchans[3] = {c0, c1, c2};
  Channels16_Interleave(out, 2, cchans, 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], in[i]);
  // A count of 0 has to return before the division by it.
  EXPECT_EQ(Channels16_Deinterleave(in, 7, chans, 0), 0);
}

}  // namespace
}  // namespace zomirel
