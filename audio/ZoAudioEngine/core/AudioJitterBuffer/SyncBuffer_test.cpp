/*
 * Checks that the buffer keeps a fixed length per channel while audio moves through it: a block
 * pushed at the back shifts the read position down, a read moves it up, and zeros inserted in the
 * middle or at the front push samples off the end. The positions are checked after these shifts
 * because they must keep pointing at the same samples.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zomirel {
namespace sync_buffer_test {

TEST(SyncBufferTest, FutureAndPushBack) {
  SyncBuffer buffer(2, 480);
  EXPECT_EQ(480u, buffer.next_index());
  EXPECT_EQ(0u, buffer.FutureLength());
  buffer.set_next_index(400);
  EXPECT_EQ(80u, buffer.FutureLength());
  AudioMultiVector block(2);
  std::vector<int16_t> samples(200);
  std::iota(samples.begin(), samples.end(), 1);
  // Interleaved input puts the odd numbers 1 to 199 in channel 0 and the even numbers 2 to 200 in
  // channel 1, hence the two last samples checked below.
  block.PushBackInterleaved(samples.data(), samples.size());  // 100 per channel
  buffer.PushBack(block);
  EXPECT_EQ(480u, buffer.Size());  // the size stays
  // The 100 new samples per channel move the position from 400 to 300.
  EXPECT_EQ(300u, buffer.next_index());
  EXPECT_EQ(199, buffer[0][479]);
  EXPECT_EQ(200, buffer[1][479]);
  buffer.set_next_index(10000);
  EXPECT_EQ(480u, buffer.next_index());
  // More than next_index: it stops at 0.
  buffer.set_next_index(50);
  AudioMultiVector big(2, 300);
  buffer.PushBack(big);
  EXPECT_EQ(0u, buffer.next_index());
}

TEST(SyncBufferTest, GetNextAudioInterleavedReadsWhatIsThere) {
  SyncBuffer buffer(2, 1000);
  for (size_t i = 0; i < 1000; ++i) {
    buffer[0][i] = static_cast<int16_t>(i);
    buffer[1][i] = static_cast<int16_t>(-static_cast<int>(i));
  }
  buffer.set_next_index(800);
  NetEQAudioFrame frame;
  frame.timestamp = 77;
  buffer.GetNextAudioInterleaved(480, &frame);
  // 480 samples were asked for, but 1000 - 800 = 200 are left; the frame is shorter instead of
  // padded.
  EXPECT_EQ(200u, frame.samples_per_channel);
  EXPECT_EQ(2u, frame.num_channels);
  EXPECT_FALSE(frame.muted);
  // The 77 set above is gone: the read resets the frame's fields.
  EXPECT_EQ(0u, frame.timestamp);
  EXPECT_EQ(-1, frame.elapsed_time_ms);
  EXPECT_EQ(4, frame.speech_type);
  EXPECT_EQ(2, frame.vad_activity);
  EXPECT_EQ(800, frame.data[0]);
  EXPECT_EQ(-800, frame.data[1]);
  // Entry 398 is sample 199 of channel 0, so 800 + 199.
  EXPECT_EQ(999, frame.data[398]);
  EXPECT_EQ(1000u, buffer.next_index());
  buffer.GetNextAudioInterleaved(480, &frame);
  EXPECT_EQ(0u, frame.samples_per_channel);
}

TEST(SyncBufferTest, InsertZerosAndReplace) {
  SyncBuffer buffer(1, 10);
  for (size_t i = 0; i < 10; ++i) buffer[0][i] = static_cast<int16_t>(i + 1);
  buffer.set_next_index(6);
  buffer.set_dtmf_index(7);
  buffer.InsertZerosAtIndex(2, 5);
  EXPECT_EQ(10u, buffer.Size());
  EXPECT_EQ(5, buffer[0][4]);
  EXPECT_EQ(0, buffer[0][5]);
  EXPECT_EQ(0, buffer[0][6]);
  EXPECT_EQ(6, buffer[0][7]);
  EXPECT_EQ(8, buffer[0][9]);  // 9 and 10 dropped from the end
  // Both positions lie behind the insertion point 5, so each moves by the 2 inserted zeros.
  EXPECT_EQ(8u, buffer.next_index());
  EXPECT_EQ(9u, buffer.dtmf_index());
  buffer.PushFrontZeros(3);
  EXPECT_EQ(0, buffer[0][0]);
  EXPECT_EQ(1, buffer[0][3]);
  EXPECT_EQ(10u, buffer.next_index());  // capped at the size
  AudioMultiVector patch(1);
  const std::vector<int16_t> values = {41, 42, 43, 44};
  patch.PushBackInterleaved(values.data(), 4);
  buffer.ReplaceAtIndex(patch, 8);  // only 2 fit
  EXPECT_EQ(10u, buffer.Size());
  EXPECT_EQ(41, buffer[0][8]);
  EXPECT_EQ(42, buffer[0][9]);
  buffer.ReplaceAtIndex(patch, 1, 0);
  EXPECT_EQ(41, buffer[0][0]);
  buffer.IncreaseEndTimestamp(0xFFFFFFFFu);
  buffer.IncreaseEndTimestamp(2);
  // The timestamp wraps modulo 2^32: 0xFFFFFFFF + 2 gives 1.
  EXPECT_EQ(1u, buffer.end_timestamp());
  buffer.Flush();
  EXPECT_EQ(0, buffer[0][8]);
  EXPECT_EQ(10u, buffer.next_index());
  EXPECT_EQ(0u, buffer.end_timestamp());
  EXPECT_EQ(0u, buffer.dtmf_index());
}

}  // namespace
}  // namespace zomirel
