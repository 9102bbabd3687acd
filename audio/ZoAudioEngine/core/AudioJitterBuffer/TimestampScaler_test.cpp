/*
 * Runs packets through the scaler with equal, doubled and fractional rates and checks the internal
 * timestamps, the 2 ms sequence steps and the way back. The packets of a test build on each other,
 * since each conversion moves the references the next one starts from; changing one input changes
 * the values expected after it. The last two tests cover the wrap-around comparisons and the tick
 * clock.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampScaler.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TickTimer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"

namespace zomirel {
namespace timestamp_scaler_test {

TEST(TimestampScalerTest, InternalSequenceCountsTwoMillisecondSteps) {
  TimestampScaler scaler;
  scaler.SetRates(48000, 48000);
  // This is 2^32 - 960, so packet 1 lands on timestamp 0.
  uint32_t timestamp = 4294966336u;  // wraps on the way
  // The sequence number wraps too, reaching 0 at packet 2.
  uint16_t sequence = 65534;
  uint16_t internal = 0;
  scaler.ToInternal(&timestamp, sequence, &internal);
  EXPECT_EQ(65534, internal);
  uint16_t previous = internal;
  for (int packet = 1; packet <= 6; ++packet) {
    const bool lost = packet == 4;  // packet 4 never arrives
    if (lost) continue;
    uint32_t ts = 4294966336u + 960u * static_cast<uint32_t>(packet);
    const uint32_t external = ts;
    scaler.ToInternal(&ts, static_cast<uint16_t>(65534 + packet), &internal);
    EXPECT_EQ(external, ts);  // equal rates keep the timestamp
    // 960 samples in steps of 96 make 10. Packet 5 follows packet 3, so its distance is 1920
    // samples and the step 20.
    EXPECT_EQ(static_cast<uint16_t>(previous + (packet == 5 ? 20 : 10)), internal) << packet;
    previous = internal;
    EXPECT_EQ(external, scaler.ToExternal(ts));
  }
  // A repeat of the last packet gets the stored internal values.
  uint32_t repeat = 4294966336u + 960u * 6;
  // Packet 6 has sequence number 65534 + 6, which wraps to 4.
  scaler.ToInternal(&repeat, 4, &internal);
  EXPECT_EQ(previous, internal);
  // Older packets count back.
  uint32_t older = 4294966336u + 960u * 3;
  // Packet 3 is 2880 samples older than packet 6, the current reference: 2880 / 96 = 30.
  scaler.ToInternal(&older, static_cast<uint16_t>(65534 + 3), &internal);
  EXPECT_EQ(static_cast<uint16_t>(previous - 30), internal);
  scaler.Reset();
  EXPECT_FALSE(scaler.first_packet_received());
  // Without a reference the timestamp comes back unchanged.
  EXPECT_EQ(1234u, scaler.ToExternal(1234));
}

TEST(TimestampScalerTest, PacketRecordsAreConvertedInPlace) {
  TimestampScaler scaler;
  scaler.SetRates(16000, 8000);
  PacketList packets;
  for (uint16_t i = 0; i < 3; ++i) {
    auto packet = std::make_unique<Packet>();
    packet->frame.seq_number = static_cast<uint16_t>(100 + i);
    packet->frame.timestamp_sample = 8000u + 160u * i;
    packets.push_back(std::move(packet));
  }
  scaler.ToInternal(&packets);
  // Each external step of 160 doubles to 320.
  uint32_t expected_ts[] = {8000u, 8320u, 8640u};
  int i = 0;
  for (const auto& packet : packets) {
    EXPECT_EQ(packet->timestamp(), expected_ts[i]) << i;
    EXPECT_EQ(packet->sequence_number(), 100 + i);  // the frame keeps its own number
    ++i;
  }
  // At 8 kHz a 2 ms step is 16 samples, so each of the two 160-sample distances counts 10.
  EXPECT_EQ(static_cast<uint16_t>(packets.back()->internal_sequence_number - packets.front()->internal_sequence_number),
            20);  // 40 ms of media in 2 ms steps
  // Continues from the last packet of the list, 8640 + 320, because the scaler keeps its
  // references between calls.
  Packet single;
  single.frame.seq_number = 103;
  single.frame.timestamp_sample = 8000u + 160u * 3;
  scaler.ToInternal(&single);
  EXPECT_EQ(single.timestamp(), 8960u);
  // The cast selects the packet overload; a null packet must be ignored.
  scaler.ToInternal(static_cast<Packet*>(nullptr));
}

TEST(TimestampScalerTest, DifferentRatesScaleTimestamps) {
  TimestampScaler scaler;
  scaler.SetRates(16000, 8000);  // internal runs twice as fast
  uint32_t ts = 1000;
  uint16_t internal = 0;
  scaler.ToInternal(&ts, 1, &internal);
  uint32_t next = 1160;
  scaler.ToInternal(&next, 2, &internal);
  EXPECT_EQ(1000u + 320u, next);
  // Halves the distance of 320 and adds it to the external reference, which the last packet moved
  // to 1160.
  EXPECT_EQ(1160u, scaler.ToExternal(next));

  // A ratio that is not whole is corrected by one, up for newer and down
  // for older timestamps.
  TimestampScaler odd;
  odd.SetRates(48000, 32000);
  uint32_t first = 1000;
  odd.ToInternal(&first, 1, &internal);
  uint32_t newer = 1320;
  odd.ToInternal(&newer, 2, &internal);
  // 320 * 3 / 2 is 480, and the ratio 3/2 is not whole, so 1 is added.
  EXPECT_EQ(1000u + 480u + 1u, newer);
  uint32_t older = 1160;
  odd.ToInternal(&older, 3, &internal);
  // The distance is now measured from 1320: 160 samples back scale to 240 plus 1.
  EXPECT_EQ(1481u - 241u, older);

  // 44.1 kHz frames of 1024 samples on a 48 kHz timeline: the exact ratio,
  // rounded up, gives 1115 per frame (kHz would give 48/44 and 1118).
  TimestampScaler cd;
  cd.SetRates(48000, 44100);
  uint32_t t = 0;
  cd.ToInternal(&t, 1, &internal);
  for (uint16_t n = 1; n <= 3; ++n) {
    uint32_t next_frame = 1024u * n;
    cd.ToInternal(&next_frame, static_cast<uint16_t>(1 + n), &internal);
    // 1024 * 160 / 147 is 1114.56, cut to 1114 and corrected to 1115. The rounding adds up per
    // packet: three give 3345 where the exact value is 3343.67.
    EXPECT_EQ(next_frame, 1115u * n);
  }
}

TEST(TimestampCompareTest, WrapAround) {
  EXPECT_TRUE(IsNewerSequenceNumber(0, 65535));
  // Exactly half a circle apart the larger value wins, so swapping the arguments must swap the
  // answer.
  EXPECT_TRUE(IsNewerSequenceNumber(32768, 0));
  EXPECT_FALSE(IsNewerSequenceNumber(0, 32768));
  EXPECT_FALSE(IsNewerSequenceNumber(5, 5));
  EXPECT_TRUE(IsNewerTimestamp(0x80000000u, 0));
  EXPECT_FALSE(IsNewerTimestamp(0, 0x80000000u));
  // The distance across the wrap is 21.
  EXPECT_TRUE(IsNewerTimestamp(5, 0xFFFFFFF0u));
  EXPECT_FALSE(IsNewerTimestamp(7, 7));
  // A horizon of 0 sets no lower bound, and the last value lies close to the wrap.
  for (uint32_t older : {0u, 100u, 0xFFFFFF00u}) EXPECT_TRUE(IsObsoleteTimestamp(older, older + 1, 0));
  EXPECT_FALSE(IsObsoleteTimestamp(1000, 1000, 0));
  EXPECT_TRUE(IsObsoleteTimestamp(900, 1000, 500));
  EXPECT_FALSE(IsObsoleteTimestamp(400, 1000, 500));  // beyond the horizon
  EXPECT_EQ(0u, TimestampToMs(4800, 0, 0, 48000));
  // A rate of 0 returns the reference timestamp.
  EXPECT_EQ(4800u, TimestampToMs(9600, 4800, 100, 0));
  // 4800 samples at 48 kHz are 100 ms, added to the reference of 100.
  EXPECT_EQ(200u, TimestampToMs(9600, 4800, 100, 48000));
  EXPECT_EQ(50u, TimestampToMs(2400, 4800, 100, 48000));
}

TEST(TickTimerTest, StopwatchAndCountdown) {
  TickTimer timer;
  EXPECT_EQ(10, timer.ms_per_tick());
  // Moves the clock off 0 first, so the stopwatch must subtract its own start.
  timer.Increment();
  auto stopwatch = timer.GetNewStopwatch();
  auto countdown = timer.GetNewCountdown(3);
  timer.Increment(2);
  EXPECT_EQ(2u, stopwatch->ElapsedTicks());
  EXPECT_EQ(20u, stopwatch->ElapsedMs());
  EXPECT_FALSE(countdown->Finished());
  timer.Increment();
  EXPECT_TRUE(countdown->Finished());
  TickTimer huge(1000);
  auto long_watch = huge.GetNewStopwatch();
  // At 1000 ms per tick this is about ten times more milliseconds than 64 bits hold.
  huge.Increment(UINT64_MAX / 100);
  EXPECT_EQ(UINT64_MAX, long_watch->ElapsedMs());  // saturates
}

}  // namespace
}  // namespace zomirel
