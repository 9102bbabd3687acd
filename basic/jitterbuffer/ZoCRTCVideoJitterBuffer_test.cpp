#include "basic/jitterbuffer/ZoCRTCVideoJitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/jitterbuffer/testing/VideoJitterFakes.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_crtc_video_jitter_buffer_test {

using test::FakeListener;

ZoSVideoFrame Frame(uint32_t type, uint64_t pid, uint32_t dts) {
  ZoSVideoFrame f;
  f.streamType = 2;
  f.frameKind = 1;
  f.frameType = type;
  f.pid = pid;
  f.pts = dts;
  f.dts = dts;
  f.firstPktSeq = static_cast<uint32_t>(1000 + pid);
  const uint8_t bytes[] = {0, 0, 0, 1, static_cast<uint8_t>(type == 0 ? 0x65 : 0x41), 0x9A};
  f.data = ZoCopyOnWriteBuffer(bytes, sizeof(bytes));
  return f;
}

// The protected steps; the thread is never started, so one thread calls all.
class ProbedRtcBuffer : public ZoCRTCVideoJitterBuffer {
 public:
  float Ratio(uint32_t span) { return GetPlaySpeedRatio(span); }
  void SetFigures(uint32_t audio_play, uint32_t video_play, uint32_t target, uint64_t decoder_frames) {
    audio_play_pts_ = audio_play;
    video_play_pts_ = video_play;
    target_delay_ms_ = target;
    decoder_cached_frames_ = decoder_frames;
  }
  uint32_t CacheTimeMs() const { return cache_time_ms_; }
  void ForceReset() {
    std::lock_guard<ZoCMutex> lock(mutex_);
    Reset();
  }
};

class RtcJitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { buffer_->SetFrameListener(listener_); }

  // Pulls everything due, a second apart, and gives the pids in order.
  std::vector<uint64_t> PullAll() {
    std::vector<uint64_t> pids;
    for (;;) {
      clock_.AdvanceMs(1000);
      const ZoSVideoFrame f = buffer_->PullFrame();
      if (f.IsEmpty()) return pids;
      pids.push_back(f.pid);
    }
  }

  test::FakeClock clock_;
  std::shared_ptr<ProbedRtcBuffer> buffer_ = std::make_shared<ProbedRtcBuffer>();
  std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>();
};

TEST_F(RtcJitterBufferTest, OrdersByFrameIdAndKeepsOneCopyOfARepeatedId) {
  ASSERT_TRUE(buffer_->PushFrame(Frame(0, 5, 200)));
  ASSERT_TRUE(buffer_->PushFrame(Frame(1, 7, 280)));
  ASSERT_TRUE(buffer_->PushFrame(Frame(1, 6, 240)));
  EXPECT_TRUE(buffer_->PushFrame(Frame(1, 6, 240)));
  EXPECT_EQ(PullAll(), (std::vector<uint64_t>{5, 6, 7}));
  uint32_t gop = 9;
  uint64_t index = 9, seq = 9;
  buffer_->GetLastFrameInfo(&gop, &index, &seq);
  EXPECT_EQ(seq, 1007u);
}

TEST_F(RtcJitterBufferTest, LateFramesAreCountedAndFiftyUnitsResetTheBuffer) {
  ASSERT_TRUE(buffer_->PushFrame(Frame(0, 10, 400)));
  ASSERT_EQ(PullAll(), std::vector<uint64_t>{10});
  test::LogCapture log;
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 9, 360)));
  EXPECT_EQ(buffer_->GetExpiredFrameCount(), 1u);
  EXPECT_TRUE(log.Has(kZoLogError,
                      "ZoCVideoJitterBuffer PushFrame : pid out of order [10|9], userid[], dts[360]!!, "
                      "continuous_expired_frames_count_[1]"));
  for (int i = 2; i < 50; ++i) EXPECT_FALSE(buffer_->PushFrame(Frame(1, 9, 360)));
  EXPECT_EQ(buffer_->GetExpiredFrameCount(), 49u);
  EXPECT_EQ(listener_->resets, 0);
  // The 50th unit: a restarted sender. The buffer starts over and, waiting
  // for a key frame, still refuses this predicted one.
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 9, 360)));
  EXPECT_EQ(listener_->resets, 1);
  EXPECT_TRUE(buffer_->PushFrame(Frame(0, 3, 500)));
  EXPECT_EQ(PullAll(), std::vector<uint64_t>{3});

  // A key frame counts ten units: five late ones reset at once.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(buffer_->PushFrame(Frame(0, 2, 460)));
  EXPECT_TRUE(buffer_->PushFrame(Frame(0, 2, 460)));
  EXPECT_EQ(listener_->resets, 1);  // a key frame asks for nothing
}

TEST_F(RtcJitterBufferTest, IdAndStampMovingApartResetTheBuffer) {
  ASSERT_TRUE(buffer_->PushFrame(Frame(0, 20, 800)));
  ASSERT_TRUE(buffer_->PushFrame(Frame(1, 21, 840)));
  // Later stamp, smaller id: a predicted frame resets and is refused...
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 4, 880)));
  EXPECT_EQ(listener_->resets, 1);
  EXPECT_TRUE(PullAll().empty());
  // ...a key frame resets and is taken, without asking for another.
  EXPECT_TRUE(buffer_->PushFrame(Frame(0, 3, 920)));
  EXPECT_TRUE(buffer_->PushFrame(Frame(1, 4, 960)));
  EXPECT_EQ(listener_->resets, 1);
  EXPECT_EQ(PullAll(), (std::vector<uint64_t>{3, 4}));
}

TEST_F(RtcJitterBufferTest, OverflowKeepsFromTheNewestKeyFrameOrAsksForOne) {
  struct Case {
    const char* name;
    int key_at;  // -1: only the first frame is a key frame
    size_t frames;
    size_t left;
    int drops;
  };
  // 300 ms at 15 fps: the limit is 90 frames.
  for (const Case& c : std::vector<Case>{{"key frame at 80", 80, 91, 11, 0},
                                         {"no later key frame", -1, 91, 0, 1},
                                         {"at the limit", -1, 90, 90, 0}}) {
    auto buffer = std::make_shared<ProbedRtcBuffer>();
    auto listener = std::make_shared<FakeListener>();
    buffer->SetFrameListener(listener);
    for (size_t i = 0; i < c.frames; ++i) {
      const bool key = i == 0 || static_cast<int>(i) == c.key_at;
      ASSERT_TRUE(buffer->PushFrame(Frame(key ? 0 : 1, 100 + i, static_cast<uint32_t>(1000 + 66 * i))));
    }
    buffer->DropFrame();
    size_t left = 0;
    for (;;) {
      clock_.AdvanceMs(1000);
      if (buffer->PullFrame().IsEmpty()) break;
      ++left;
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(listener->drops, c.drops) << c.name;
  }
}

TEST_F(RtcJitterBufferTest, AResetKeepsTheCacheTimeTheOwnerSet) {
  EXPECT_EQ(buffer_->CacheTimeMs(), 300u);
  buffer_->ForceReset();
  EXPECT_EQ(buffer_->CacheTimeMs(), 300u);
  EXPECT_EQ(buffer_->GetPeriodMs(), 30u);
  buffer_->SetCacheTime(0.5f);
  buffer_->ForceReset();
  EXPECT_EQ(buffer_->CacheTimeMs(), 500u);
}

TEST_F(RtcJitterBufferTest, PlaySpeedFollowsTheAudioTargetDelay) {
  struct Case {
    const char* name;
    uint32_t target;
    int32_t audio_minus_video;
    size_t frames;
    uint64_t decoder_frames;
    float want;
  };
  // Frames 75 ms apart give the cache duration D; N counts the decoder's too.
  const std::vector<Case> cases = {
      {"T 350, video 100 late, D 300, N 5", 350, 100, 5, 0, 1.5f},
      {"T 250, video 250 late", 250, 250, 5, 0, 1.8f},
      {"T 250, video 100 late", 250, 100, 5, 0, 1.5f},
      {"T 450, video late", 450, 100, 5, 0, 1.2f},
      {"T 350, video 20 ahead: within the margin", 350, -20, 5, 0, 1.2f},
      {"T 700, video 40 late: adj -50 counts it early", 700, 40, 5, 0, 1.0f},
      {"T 350, one frame", 350, 100, 1, 0, 0.8f},
      {"T 700, three frames", 700, -20, 3, 0, 0.8f},
      {"T 700, three frames and one in the decoder", 700, -20, 3, 1, 0.9f},
      {"T 200, video 500 ahead", 200, -500, 5, 0, 0.9f},
      {"T 200, video 170 ahead", 200, -170, 5, 0, 1.0f},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_shared<ProbedRtcBuffer>();
    const uint32_t v = 100000;
    for (size_t i = 0; i < c.frames; ++i) {
      ASSERT_TRUE(buffer->PushFrame(Frame(i == 0 ? 0 : 1, 1 + i, static_cast<uint32_t>(v + 75 * i))));
    }
    buffer->SetFigures(static_cast<uint32_t>(static_cast<int64_t>(v) + c.audio_minus_video), v, c.target,
                       c.decoder_frames);
    EXPECT_FLOAT_EQ(buffer->Ratio(40), c.want) << c.name;
  }
}

// A 15 fps stream whose frames 1 to 3 are held up and come with frame 4,
// 267 ms in (a stall), the rest on time; the view shows each frame as it is
// pulled. Without audio to follow, the stall's backlog drains to the cache
// time and no further: frames that come on time afterwards wait no longer
// than the cache, and a cache that holds the whole stall keeps it.
TEST_F(RtcJitterBufferTest, AStallsBacklogDrainsToTheCacheTime) {
  struct Case {
    float cache_s;
    int64_t min_wait_ms;  // of the frames in the last second
    int64_t max_wait_ms;
  };
  for (const Case c : {Case{0.1f, 0, 100}, Case{0.3f, 190, 300}}) {
    auto buffer = std::make_shared<ProbedRtcBuffer>();
    buffer->SetFrameListener(listener_);
    buffer->SetCacheTime(c.cache_s);
    const int64_t start = clock_.MonotonicMs();
    const auto due = [](uint64_t i) { return static_cast<int64_t>(i * 200 / 3); };
    const auto arrival = [&](uint64_t i) { return i >= 1 && i <= 3 ? due(4) : due(i); };
    std::map<uint64_t, int64_t> pushed;
    int64_t min_wait = 1000000, max_wait = 0;
    uint64_t next = 0, shown = 0;
    for (int64_t t = 0; t <= 4000; t += 5) {
      clock_.SetMonotonicMs(start + t);
      for (; arrival(next) <= t; ++next) {
        ASSERT_TRUE(buffer->PushFrame(Frame(next == 0 ? 0 : 1, next + 1, static_cast<uint32_t>(1000 + due(next)))));
        pushed[next + 1] = t;
      }
      for (ZoSVideoFrame f = buffer->PullFrame(); !f.IsEmpty(); f = buffer->PullFrame()) {
        buffer->SetVideoPlayTimestamp(f.pts);
        ++shown;
        if (t < 3000) continue;
        min_wait = std::min(min_wait, t - pushed[f.pid]);
        max_wait = std::max(max_wait, t - pushed[f.pid]);
      }
    }
    EXPECT_GE(shown, 55u) << c.cache_s;
    EXPECT_GE(min_wait, c.min_wait_ms) << c.cache_s;
    EXPECT_LE(max_wait, c.max_wait_ms) << c.cache_s;
  }
}

// Frames 15 a second (67 ms apart); id 4 is lost and its resend comes
// `late_ms` after id 5's turn (never, when negative). Frames that do not
// refer to the missing one (the sender picks acknowledged references) are
// queued behind it. Pulls every millisecond on the fake clock; gives each
// id's pull time and whether the resend was taken.
struct GapRun {
  std::map<uint64_t, int64_t> pulled_at;
  bool resend_taken = false;
};
GapRun PullAcrossAGap(test::FakeClock& clock, const std::shared_ptr<FakeListener>& listener, int64_t late_ms) {
  auto buffer = std::make_shared<ProbedRtcBuffer>();
  buffer->SetFrameListener(listener);
  buffer->SetCacheTime(0.1f);
  const int64_t start = clock.MonotonicMs();
  const auto dts = [](uint64_t pid) { return static_cast<uint32_t>(1000 + 67 * (pid - 1)); };
  const auto arrival = [](uint64_t pid) { return static_cast<int64_t>(67 * (pid - 1)); };
  // Pulls run at the frames' own pace from the first one (0, 67, 134 ms):
  // id 5 falls due at 268.
  const int64_t resend_at = late_ms < 0 ? -1 : 268 + late_ms;
  GapRun run;
  uint64_t next = 1;
  for (int64_t t = 0; t <= 1000; ++t) {
    clock.SetMonotonicMs(start + t);
    for (; next <= 10 && arrival(next) <= t; ++next) {
      if (next == 4) continue;
      EXPECT_TRUE(buffer->PushFrame(Frame(next == 1 ? 0 : 1, next, dts(next)))) << next;
    }
    if (t == resend_at) run.resend_taken = buffer->PushFrame(Frame(1, 4, dts(4)));
    for (ZoSVideoFrame f = buffer->PullFrame(); !f.IsEmpty(); f = buffer->PullFrame()) run.pulled_at[f.pid] = t;
  }
  return run;
}

TEST_F(RtcJitterBufferTest, AMissingFrameIsAwaitedForAFrameTimeBeforeTheNextOvertakesIt) {
  // Comes 10 ms after the next frame's turn: taken, played at once, the next
  // follows it without a frame's wait of its own, and the one after that
  // keeps its own turn (id 6 at 335 ms): the wait is not carried on.
  const GapRun in_time = PullAcrossAGap(clock_, listener_, 10);
  EXPECT_TRUE(in_time.resend_taken);
  ASSERT_EQ(in_time.pulled_at.size(), 10u);
  EXPECT_EQ(in_time.pulled_at.at(4), 278);
  EXPECT_EQ(in_time.pulled_at.at(5), 278);
  EXPECT_EQ(in_time.pulled_at.at(6), 268 + 67);

  // Never comes: the next waits one frame's time past its turn, no more, the
  // one after it keeps its own turn, and a resend after that is refused.
  const GapRun never = PullAcrossAGap(clock_, listener_, -1);
  ASSERT_EQ(never.pulled_at.size(), 9u);
  EXPECT_EQ(never.pulled_at.at(5), 268 + 1000 / 15);
  EXPECT_EQ(never.pulled_at.at(6), 268 + 67);
  const GapRun too_late = PullAcrossAGap(clock_, listener_, 100);
  EXPECT_FALSE(too_late.resend_taken);
  EXPECT_EQ(too_late.pulled_at.count(4), 0u);
}

TEST_F(RtcJitterBufferTest, FrameDelayIsAveragedAndOutOfRangeSamplesClearIt) {
  zof_reset_time_state_for_testing();
  zof_set_server_utc_time(static_cast<uint64_t>(clock_.UtcMs()));
  // Past the first stamp, which the pts clock answers one ms late.
  clock_.AdvanceMs(10);
  // A frame sent `age` ms before it is pulled, a second from now.
  const auto sent = [&](uint64_t pid, int64_t age) {
    const int64_t day_now = zof_pts_to_server_day_ms(static_cast<uint32_t>(generatePts_ms()));
    ZoSVideoFrame f = Frame(pid == 1 ? 0 : 1, pid, static_cast<uint32_t>(1000 * pid));
    f.pts = static_cast<uint32_t>(day_now + 1000 - age);
    return f;
  };
  for (const auto& [pid, age] : std::vector<std::pair<uint64_t, int64_t>>{{1, 45}, {2, 55}}) {
    ASSERT_TRUE(buffer_->PushFrame(sent(pid, age)));
    clock_.AdvanceMs(1000);
    ASSERT_EQ(buffer_->PullFrame().pid, pid);
  }
  EXPECT_EQ(buffer_->GetAverageFrameDelay(), 50u);
  for (const auto& [pid, age] : std::vector<std::pair<uint64_t, int64_t>>{{3, 45}, {4, 40000}}) {
    ASSERT_TRUE(buffer_->PushFrame(sent(pid, age)));
    clock_.AdvanceMs(1000);
    ASSERT_EQ(buffer_->PullFrame().pid, pid);
  }
  EXPECT_EQ(buffer_->GetAverageFrameDelay(), 0u);
  zof_reset_time_state_for_testing();
}

TEST_F(RtcJitterBufferTest, FrameRateComesFromIdStepsAndThirtyFpsShortensTheRound) {
  // 33 ms a frame with every other frame lost: 66 ms dts steps over 2 ids.
  for (uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(buffer_->PushFrame(Frame(i == 0 ? 0 : 1, 10 + 2 * i, static_cast<uint32_t>(5000 + 66 * i))));
  }
  EXPECT_EQ(PullAll().size(), 8u);
  EXPECT_EQ(buffer_->GetFps(), 30u);
  EXPECT_EQ(buffer_->GetPeriodMs(), 20u);
}

}  // namespace zo_crtc_video_jitter_buffer_test
}  // namespace zomirel
