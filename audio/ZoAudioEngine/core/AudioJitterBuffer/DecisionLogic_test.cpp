/*
 * Checks the decision table through the public interface, with real collaborators around a logic
 * object made by Create. A test sets the buffer level or feeds real packets, moves the tick timer,
 * and asks for a decision on a packet placed relative to the end of the sync buffer. Every test
 * gets a new fixture, so each begins inside the hold that follows creation, and the order of timer
 * steps and decisions within a test matters.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DecisionLogic.h"

#include <gtest/gtest.h>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RandomVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SyncBuffer.h"

namespace zomirel {
namespace decision_logic_test {

constexpr int32_t kRate = 48000;
constexpr size_t kOutput = 480;  // 10 ms
constexpr uint32_t kEnd = 1000000;

// A filter whose level the test sets; the logic's updates still reach it.
class SetLevelFilter : public BufferLevelFilter {
 public:
  // A negative level hands the question to the real filter; zero or more overrides it.
  int32_t filtered_current_level() const override {
    return level >= 0 ? level : BufferLevelFilter::filtered_current_level();
  }
  int32_t level = -1;
};

// Members are built in declaration order: the timer comes first because the others take its
// address, and the logic comes last because it points at all of them.
class DecisionLogicTest : public ::testing::Test {
 protected:
  DecisionLogicTest()
      : packet_buffer_(1000, &timer_),
        detector_(&timer_),
        delay_manager_(50, &detector_, &timer_),
        sync_buffer_(1, 4800),
        background_noise_(1),
        expand_(&background_noise_, &sync_buffer_, &random_vector_, kRate, 1) {
    // With 20 ms packets the window is 5120 / 20 = 256, so the upper limit is 768 + 256 = 1024,
    // equal to the target.
    delay_manager_.SetPacketAudioLength(20);  // target 1024: limits 768 and 1024
    sync_buffer_.set_end_timestamp(kEnd);
    logic_ = DecisionLogic::Create(kRate, kOutput, 0, &packet_buffer_, &delay_manager_, &filter_, &timer_);
    logic_->set_packet_length_samples(960);
  }

  // The packet lives only for this call. Without a packet the timestamp has no effect.
  Operations Decide(uint32_t next_timestamp, int32_t last_mode, bool with_packet = true) {
    Packet packet;
    packet.frame.timestamp_sample = next_timestamp;
    return logic_->GetDecision(sync_buffer_, expand_, 960, with_packet ? &packet : nullptr, last_mode);
  }

  TickTimer timer_;
  PacketBuffer packet_buffer_;
  DelayPeakDetector detector_;
  DelayManager delay_manager_;
  SetLevelFilter filter_;
  SyncBuffer sync_buffer_;
  BackgroundNoise background_noise_;
  RandomVector random_vector_;
  Expand expand_;
  std::unique_ptr<DecisionLogic> logic_;
};

// Not one of the modes the table singles out, so decisions fall through to the level and timestamp
// rules.
constexpr int32_t kModeNormal = 0;

TEST_F(DecisionLogicTest, OperationCodes) {
  const std::pair<Operations, int32_t> codes[] = {{kExpand, 0},           {kMerge, 1},      {kFastAccelerate, 2},
                                                  {kPreemptiveExpand, 3}, {kAccelerate, 4}, {kNormal, 5},
                                                  {kUndefined, -1}};
  for (const auto& [operation, code] : codes) EXPECT_EQ(static_cast<int32_t>(operation), code);
}

TEST_F(DecisionLogicTest, ExpectedPacketByLevelWithTheStretchHold) {
  struct Case {
    int32_t level;
    Operations held;     // within the 6 ticks after creation
    Operations settled;  // after them
  };
  // Each level sits on or just under a boundary: 4096 is four times the upper limit, 1024 the
  // upper limit itself, 768 the lower one.
  const Case cases[] = {{4096, kFastAccelerate, kFastAccelerate},
                        {4095, kNormal, kAccelerate},
                        {1024, kNormal, kAccelerate},
                        {768, kNormal, kNormal},
                        {767, kNormal, kPreemptiveExpand}};
  // The timer does not move in this loop, so all five decisions fall inside the hold.
  for (const Case& c : cases) {
    filter_.level = c.level;
    EXPECT_EQ(Decide(kEnd, kModeNormal), c.held) << c.level;
  }
  // Five ticks are one short of the initial hold, so level 1024 still plays normally; the sixth
  // tick releases it.
  timer_.Increment(5);
  filter_.level = 1024;
  EXPECT_EQ(Decide(kEnd, kModeNormal), kNormal);
  timer_.Increment(1);
  for (const Case& c : cases) {
    filter_.level = c.level;
    EXPECT_EQ(Decide(kEnd, kModeNormal), c.settled) << c.level;
  }
  // After an expand the expected packet plays normally.
  EXPECT_EQ(Decide(kEnd, kModeExpand), kNormal);
  // A soft reset holds stretching again; fast accelerate still passes.
  logic_->SoftReset();
  // This level accelerated a moment ago, so kNormal here can only come from the renewed hold.
  filter_.level = 1024;
  EXPECT_EQ(Decide(kEnd, kModeNormal), kNormal);
  filter_.level = 4096;
  EXPECT_EQ(Decide(kEnd, kModeNormal), kFastAccelerate);
}

TEST_F(DecisionLogicTest, StretchingHoldsForFiveTicksAndLowersTheLevel) {
  filter_.level = -1;  // the real filter
  // Five packets of 960 samples in a row give the filter 4800 samples to measure.
  for (uint16_t i = 0; i < 5; ++i) {
    auto packet = std::make_unique<Packet>();
    packet->frame.codec_format = kAudioCodecOpus;
    packet->frame.frame_size_ms = 20;
    packet->frame.timestamp_sample = kEnd + i * 960u;
    packet->frame.seq_number = i;
    packet->nominal_payload_size = 1;
    packet_buffer_.InsertPacket(std::move(packet));
  }
  timer_.Increment(6);
  Decide(kEnd, kModeNormal);
  // 5 packets less the overlap concealment keeps back (nothing else is in
  // the sync buffer), factor 253 from a base of 4.
  ASSERT_GT(expand_.overlap_length(), 0u);
  // Integer division: any overlap from 1 to 960 samples leaves four whole packets.
  const auto packets = static_cast<int32_t>((5 * 960 - expand_.overlap_length()) / 960);
  EXPECT_EQ(packets, 4);
  // Starting from zero, one update adds (256 - 253) x 4 = 12, in 1/256 packets.
  EXPECT_EQ(filter_.filtered_current_level(), 3 * packets);
  // One packet of 960 samples is worth 256 in the filter's units, far more than the level holds,
  // so the result stops at zero.
  logic_->set_sample_memory(960);
  logic_->set_prev_time_scale(true);
  Decide(kEnd, kModeAccelerateSuccess);
  EXPECT_EQ(filter_.filtered_current_level(), 0);  // one packet stretched away
  // Level 1024 asks for accelerate, so the next decisions show just the hold: four ticks are
  // refused and the fifth passes.
  filter_.level = 1024;
  for (int i = 0; i < 4; ++i) {
    timer_.Increment(1);
    EXPECT_EQ(Decide(kEnd, kModeNormal), kNormal) << i;
  }
  timer_.Increment(1);
  EXPECT_EQ(Decide(kEnd, kModeNormal), kAccelerate);
  // A flag left over from an operation that did not stretch is dropped.
  logic_->set_prev_time_scale(true);
  // The last mode is an expand, so this decision must clear the flag without starting a hold. The
  // accelerate that follows proves it.
  Decide(kEnd, kModeExpand);
  EXPECT_EQ(Decide(kEnd, kModeNormal), kAccelerate);
}

TEST_F(DecisionLogicTest, TableRowsBeforeThePacketRules) {
  // After an error the missing packet is concealed, while a waiting packet gives kUndefined.
  EXPECT_EQ(Decide(kEnd, kModeError, false), kExpand);
  EXPECT_EQ(Decide(kEnd, kModeError), kUndefined);
  EXPECT_EQ(Decide(kEnd, kModeNormal, false), kExpand);
  // A packet 4 s back lies inside the 5 s horizon: old audio, reset.
  EXPECT_EQ(Decide(kEnd - 4 * kRate, kModeNormal), kUndefined);
  // 6 s back is beyond it and counts as ahead.
  EXPECT_EQ(Decide(kEnd - 6 * kRate, kModeNormal), kExpand);
  // Taken as ahead, the distance wraps to a huge unsigned leap, well over 100 blocks, so nothing
  // is waited for.
  EXPECT_EQ(Decide(kEnd - 6 * kRate, kModeExpand), kMerge);
}

TEST_F(DecisionLogicTest, TooManyExpandsPlayTheNextPacket) {
  // A count of 100 is not yet over the limit, but it is past the ten-expand wait, hence a merge
  // and not normal play.
  for (int i = 0; i < 100; ++i) logic_->ExpandDecision(kExpand);
  EXPECT_EQ(Decide(kEnd + 960, kModeExpand), kMerge);
  logic_->ExpandDecision(kExpand);
  EXPECT_EQ(logic_->num_consecutive_expands(), 101);
  EXPECT_EQ(Decide(kEnd + 960, kModeExpand), kNormal);
  // Without the expand count this packet, 4 s back, would give kUndefined.
  EXPECT_EQ(Decide(kEnd - 4 * kRate, kModeExpand), kNormal);
  logic_->ExpandDecision(kMerge);
  EXPECT_EQ(logic_->num_consecutive_expands(), 0);
}

TEST_F(DecisionLogicTest, EarlyPacketKeepsConcealingForAWhile) {
  const uint32_t leap = 3 * kOutput;
  filter_.level = 1024;  // not above the target
  // The last mode is not an expand, so concealment starts whatever the leap or level.
  EXPECT_EQ(Decide(kEnd + leap, kModeNormal), kExpand);
  logic_->ExpandDecision(kExpand);
  logic_->ExpandDecision(kExpand);
  // Two expands cover 960 of the 1440 samples, so the packet is still early.
  EXPECT_EQ(Decide(kEnd + leap, kModeExpand), kExpand);
  // One step above the target of 1024 is enough to stop waiting.
  filter_.level = 1025;
  EXPECT_EQ(Decide(kEnd + leap, kModeExpand), kMerge);
  filter_.level = 1024;
  // The third expand covers exactly 1440 samples; the leap must be greater than that to keep
  // waiting.
  logic_->ExpandDecision(kExpand);
  EXPECT_EQ(Decide(kEnd + leap, kModeExpand), kMerge);
  // A leap of 100 blocks or more is merged at once.
  logic_->Reset();
  EXPECT_EQ(Decide(kEnd + 100 * kOutput, kModeExpand), kMerge);
  // 99 blocks is the longest leap in whole blocks that still waits.
  EXPECT_EQ(Decide(kEnd + 99 * kOutput, kModeExpand), kExpand);
}

}  // namespace
}  // namespace zomirel
