#include "basic/jitterbuffer/ZoCVideoJitterBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/ThreadsNamed.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "basic/jitterbuffer/testing/VideoJitterFakes.h"

namespace zomirel {
namespace zo_c_video_jitter_buffer_test {

using test::FakeDecodeSink;
using test::FakeListener;

constexpr const char* kUser = "77";
constexpr uint32_t kStream = 2;
constexpr const char* kNoSinkWarning =
    "videojitterbuffer can not find video_decode_sink, stop decode video, userid[77]!!";

ZoSVideoFrame Frame(uint32_t type, uint32_t pts, uint64_t pid = 0) {
  ZoSVideoFrame f;
  f.streamType = kStream;
  f.frameKind = 1;
  f.frameType = type;
  f.pts = pts;
  f.dts = pts;
  f.pid = pid;
  const uint8_t bytes[] = {0, 0, 0, 1, static_cast<uint8_t>(type == 0 ? 0x65 : 0x41), 0x9A};
  f.data = ZoCopyOnWriteBuffer(bytes, sizeof(bytes));
  return f;
}

// Holds the buffer's thread between rounds: each Step lets one round run and
// returns once the thread waits again.
class StepGate {
 public:
  ZoCVideoJitterBuffer::Pause Pause() {
    return [this](uint32_t period) {
      std::unique_lock<std::mutex> lock(mutex_);
      periods_.push_back(period);
      ++parked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return tokens_ > 0 || open_; });
      if (tokens_ > 0) --tokens_;
    };
  }
  // The thread has finished round `n` (counting from 1) and waits.
  void AwaitRound(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return parked_ >= n; }))
        << "the jitter buffer's thread did not finish round " << n;
  }
  void Step(int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      uint64_t target = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        target = parked_ + 1;
        ++tokens_;
        cv_.notify_all();
      }
      AwaitRound(target);
    }
  }
  // Lets every wait pass, so that Stop can end the thread.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  uint32_t LastPeriod() {
    std::lock_guard<std::mutex> lock(mutex_);
    return periods_.empty() ? 0 : periods_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t parked_ = 0;
  uint64_t tokens_ = 0;
  bool open_ = false;
  std::vector<uint32_t> periods_;
};

// The protected steps, for the tables below (one thread: no lock needed).
class ProbedBuffer : public ZoCVideoJitterBuffer {
 public:
  using ZoCVideoJitterBuffer::ZoCVideoJitterBuffer;
  float Ratio(uint32_t span) { return GetPlaySpeedRatio(span); }
  uint32_t Interval(uint32_t step) { return GetFrameInterval(step); }
};

class JitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { buffer_->SetFrameListener(listener_); }
  void TearDown() override {
    gate_.Open();
    if (buffer_->IsRunning()) buffer_->Stop();
    SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, kUser, kStream);
  }

  // Starts the thread and waits for its first round.
  void Start() {
    ASSERT_TRUE(buffer_->Start(kUser, kStream, listener_));
    gate_.AwaitRound(1);
  }
  void AddSink() {
    SinkManager::GetInstance().Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(sink_as_interface_),
                                   kUser, kStream, 0);
  }
  // Audio playing at `play` with some buffered, target delay `target`.
  void SetAudio(uint32_t play, uint32_t target = 0) {
    std::lock_guard<std::mutex> lock(listener_->mutex);
    listener_->audio.play_timestamp = play;
    listener_->audio.newest_timestamp = play + 100;
    listener_->audio.cache_ms = 60;
    listener_->audio.delay_ms = target;
  }

  test::FakeClock clock_;
  StepGate gate_;
  std::shared_ptr<ProbedBuffer> buffer_ = std::make_shared<ProbedBuffer>(gate_.Pause());
  std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>();
  std::shared_ptr<FakeDecodeSink> sink_ = std::make_shared<FakeDecodeSink>();
  std::shared_ptr<ZoIVideoDecodeSink> sink_as_interface_ = sink_;
};

TEST_F(JitterBufferTest, PredictedFramesWaitForAKeyFrameAndAskForOneEvery2001Ms) {
  test::LogCapture log;
  EXPECT_FALSE(buffer_->PushFrame(ZoSVideoFrame::Empty()));
  EXPECT_TRUE(log.Has(kZoLogError, "ZoCVideoJitterBuffer PushFrame : frame is invalid!!"));
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 0)));
  EXPECT_FALSE(buffer_->PushFrame(Frame(17, 10)));  // SEI waits too
  EXPECT_EQ(listener_->resets, 1);
  clock_.AdvanceMs(2000);
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 20)));
  EXPECT_EQ(listener_->resets, 1);
  clock_.AdvanceMs(1);
  EXPECT_FALSE(buffer_->PushFrame(Frame(7, 30)));
  EXPECT_EQ(listener_->resets, 2);
  EXPECT_EQ(log.CountPrefix(kZoLogWarning, "ZoCVideoJitterBuffer PushFrame : is waiting for I frame"), 2);
  EXPECT_TRUE(buffer_->PushFrame(Frame(8, 40)));
  EXPECT_TRUE(buffer_->PushFrame(Frame(1, 80)));
  EXPECT_EQ(buffer_->PullFrame().pts, 40u);
  EXPECT_EQ(buffer_->PullFrame().IsEmpty(), true);  // 80 is not due yet
  EXPECT_EQ(listener_->resets, 2);
}

TEST_F(JitterBufferTest, FirstPullIsAtOnceLaterOnesByCredit) {
  for (uint32_t pts : {0u, 40u, 80u, 120u, 160u, 200u}) {
    ASSERT_TRUE(buffer_->PushFrame(Frame(pts == 0 ? 0 : 1, pts)));
  }
  // (ms since the first pull, pts released or -1). Frames come 40 ms
  // apart; a late pull keeps the lateness as credit, up to one interval.
  struct Step {
    int64_t at;
    int64_t want;
  };
  const int64_t start = clock_.MonotonicMs();
  for (const Step& s : std::vector<Step>{{0, 0}, {0, -1}, {39, -1}, {40, 40}, {95, 80},
                                         {110, -1}, {120, 120}, {300, 160}, {300, 200}}) {
    clock_.SetMonotonicMs(start + s.at);
    const ZoSVideoFrame f = buffer_->PullFrame();
    EXPECT_EQ(f.IsEmpty() ? -1 : int64_t{f.pts}, s.want) << "at " << s.at;
  }
  uint32_t gop = 9;
  uint64_t index = 9, seq = 9;
  buffer_->GetLastFrameInfo(&gop, &index, &seq);
  EXPECT_EQ(seq, 0u);
}

TEST_F(JitterBufferTest, AudioFarBehindHoldsTheFrontUnlessSeventyFramesWait) {
  for (size_t queued : {size_t{69}, size_t{70}}) {
    auto buffer = std::make_shared<ProbedBuffer>(gate_.Pause());
    buffer->SetFrameListener(listener_);
    ASSERT_TRUE(buffer->PushFrame(Frame(0, 1000)));
    ASSERT_EQ(buffer->PullFrame().pts, 1000u);
    for (size_t i = 0; i < queued; ++i) buffer->PushFrame(Frame(1, 1600 + 40 * i));
    SetAudio(1000);
    buffer->RunOnce();
    clock_.AdvanceMs(1000);
    EXPECT_EQ(buffer->PullFrame().IsEmpty(), queued < 70) << queued;
  }
}

TEST_F(JitterBufferTest, PlaySpeedFollowsAudioAndBacklog) {
  struct Case {
    const char* name;
    uint32_t audio;      // 0: no audio
    uint32_t video;      // play stamp
    uint32_t newest;     // newest pushed pts
    size_t frames;
    float cache_s;
    uint32_t span;
    float want;
  };
  const std::vector<Case> cases = {
      {"video 300 late, 250 backlog", 10300, 10000, 10250, 5, 5, 50, 2.2f},
      {"video 30 late", 10030, 10000, 10250, 5, 5, 50, 1.5f},
      {"late but 200 backlog", 10300, 10000, 10200, 5, 5, 50, 1.0f},
      {"late but two frames", 10300, 10000, 10250, 2, 5, 50, 1.0f},
      {"video 60 early", 10000, 10060, 10250, 5, 5, 50, 0.9f},
      {"video 260 early", 10000, 10260, 10300, 5, 5, 50, 0.7f},
      {"video 40 early", 10000, 10040, 10250, 5, 5, 50, 1.0f},
      {"no audio, backlog within the cache time", 0, 10000, 10200, 5, 0.2f, 200, 1.0f},
      // Past the cache time at all drains, at any span.
      {"no audio, backlog past cache time by a frame", 0, 10000, 10200 + 1000 / ZoCVideoJitterBuffer::kDefaultFps + 1, 5, 0.2f, 200, 1.2f},
      {"no audio, backlog past cache time by 1 ms", 0, 10000, 10201, 5, 0.2f, 40, 1.2f},
      {"stamps across the wrap", 0x12C, 0xFFFFFFF0, 0xF0, 5, 5, 50, 2.2f},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_shared<ProbedBuffer>(gate_.Pause());
    buffer->SetFrameListener(listener_);
    buffer->SetCacheTime(c.cache_s);
    for (size_t i = 0; i < c.frames; ++i) {
      buffer->PushFrame(Frame(i == 0 ? 0 : 1, c.newest - static_cast<uint32_t>(c.frames - 1 - i)));
    }
    SetAudio(c.audio);
    if (c.audio == 0) {
      std::lock_guard<std::mutex> lock(listener_->mutex);
      listener_->audio = RemoteAudioJitterInfo();
    }
    buffer->RunOnce();
    buffer->SetVideoPlayTimestamp(c.video);
    EXPECT_FLOAT_EQ(buffer->Ratio(c.span), c.want) << c.name;
  }
  // A worked case: dts steps of 40 at ratio 2.2 pace at 18 ms.
  auto buffer = std::make_shared<ProbedBuffer>(gate_.Pause());
  buffer->SetFrameListener(listener_);
  for (uint32_t i = 0; i < 5; ++i) buffer->PushFrame(Frame(i == 0 ? 0 : 1, 10010 + 60 * i));
  SetAudio(10300);
  buffer->RunOnce();
  buffer->SetVideoPlayTimestamp(10000);
  EXPECT_EQ(buffer->Interval(40), 18u);
  EXPECT_EQ(buffer->Interval(0), 66u);     // 1000 / 15
  EXPECT_EQ(buffer->Interval(2000), 500u);  // clamped
}

TEST_F(JitterBufferTest, APlayStampAheadOfTheNewestFrameIsHeldToIt) {
  buffer_->PushFrame(Frame(0, 500));
  buffer_->SetVideoPlayTimestamp(900);
  SetAudio(500);
  buffer_->RunOnce();
  EXPECT_EQ(buffer_->GetAVPlayInterval(), 0);
  buffer_->SetVideoPlayTimestamp(450);
  EXPECT_EQ(buffer_->GetAVPlayInterval(), 50);
}

TEST_F(JitterBufferTest, OverflowKeepsFromTheNewestKeyFrameOrEmptiesAndWaits) {
  struct Case {
    const char* name;
    size_t frames;
    std::vector<size_t> keys;
    size_t want_left;
  };
  for (const Case& c : std::vector<Case>{{"key frame at 650", 701, {0, 650}, 51},
                                         {"only key frame in front", 701, {0}, 0},
                                         {"700 frames", 700, {0}, 700}}) {
    auto buffer = std::make_shared<ProbedBuffer>(gate_.Pause());
    auto listener = std::make_shared<FakeListener>();
    buffer->SetFrameListener(listener);
    for (size_t i = 0; i < c.frames; ++i) {
      const bool key = std::find(c.keys.begin(), c.keys.end(), i) != c.keys.end();
      ASSERT_TRUE(buffer->PushFrame(Frame(key ? 8 : 1, static_cast<uint32_t>(40 * i))));
    }
    // An SEI frame stamped like frame 10 goes out with the drop.
    buffer->PushFrame(Frame(17, 400));
    buffer->DropFrame();
    buffer->RunOnce();  // counts the queue
    EXPECT_EQ(buffer->GetVideoCacheFrameCount(), c.want_left) << c.name;
    if (c.want_left == c.frames) continue;
    const size_t last_dropped = c.frames - c.want_left - 1;
    ASSERT_EQ(listener->out.size(), 2u) << c.name;
    EXPECT_EQ(listener->out[0], std::make_pair(17u, 400u)) << c.name;
    EXPECT_EQ(listener->out[1], std::make_pair(1u, static_cast<uint32_t>(40 * last_dropped)))
        << c.name;
    // Either the front is a key frame, or the buffer waits for one.
    EXPECT_EQ(buffer->PushFrame(Frame(1, 99999)), c.want_left != 0) << c.name;
    if (c.want_left != 0) {
      EXPECT_EQ(buffer->PullFrame().pts, 40u * 650) << c.name;
    }
  }
}

TEST_F(JitterBufferTest, ThreadFeedsTheSinkAndSeiGoesOutWithTheFirstFrameNotOlder) {
  AddSink();
  buffer_->PushFrame(Frame(0, 1000, 1));
  buffer_->PushFrame(Frame(17, 1030));
  buffer_->PushFrame(Frame(1, 1040, 2));
  buffer_->PushFrame(Frame(17, 1041));
  Start();
  // The first round found the sink, gave it the thresholds and the front.
  EXPECT_EQ(sink_->thresholds, (std::vector<std::pair<uint32_t, uint32_t>>{{8, 6}}));
  EXPECT_EQ(sink_->PushedPts(), std::vector<uint32_t>{1000});
  clock_.AdvanceMs(40);
  gate_.Step();
  EXPECT_EQ(sink_->PushedPts(), (std::vector<uint32_t>{1000, 1040}));
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0, 1000}, {1, 1040}, {17, 1030}};
  EXPECT_EQ(listener_->out, want);
  // The SEI stamped after every frame waits for a later one.
  buffer_->PushFrame(Frame(1, 1080, 3));
  clock_.AdvanceMs(40);
  gate_.Step();
  want.push_back({1, 1080});
  want.push_back({17, 1041});
  EXPECT_EQ(listener_->out, want);
  EXPECT_EQ(buffer_->GetOutOfOrderCount(), 0u);
}

class RewritingHook : public ZoEncodedDataListener {
 public:
  bool OnLocalVideoData(ZoCopyOnWriteBuffer&, uint32_t) override { return false; }
  bool OnRemoteVideoData(ZoCopyOnWriteBuffer& frame, uint32_t stream_type,
                         const std::string& user_id) override {
    seen = user_id + "/" + std::to_string(stream_type);
    const uint8_t replaced[] = {0, 0, 1, 0x65, 0x42};
    frame = ZoCopyOnWriteBuffer(replaced, sizeof(replaced));
    return true;
  }
  std::string seen;
};

TEST_F(JitterBufferTest, TheEncodedDataHookRewritesFramesBeforeTheDecoder) {
  auto hook = std::make_shared<RewritingHook>();
  buffer_->SetEncodedDataListener(hook, "alice");
  AddSink();
  buffer_->PushFrame(Frame(0, 1000));
  Start();
  ASSERT_EQ(sink_->pushed.size(), 1u);
  EXPECT_EQ(sink_->pushed[0].data.size(), 5u);
  EXPECT_EQ(hook->seen, "alice/2");
}

TEST_F(JitterBufferTest, WithoutADecodeSinkFramesWaitAndAWarningComesEvery2000Ms) {
  test::LogCapture log;
  buffer_->PushFrame(Frame(0, 1000));
  buffer_->PushFrame(Frame(1, 1040));
  Start();              // round 1
  gate_.Step(98);       // 99 rounds of 20 ms
  EXPECT_EQ(log.Count(kZoLogWarning, kNoSinkWarning), 0);
  gate_.Step();         // 100
  EXPECT_EQ(log.Count(kZoLogWarning, kNoSinkWarning), 1);
  gate_.Step(100);
  EXPECT_EQ(log.Count(kZoLogWarning, kNoSinkWarning), 2);
  EXPECT_EQ(buffer_->GetVideoCacheFrameCount(), 2u);
  // A sink that comes later gets the thresholds and the frames.
  buffer_->SetHWCacheFrameCount(12, 4);
  AddSink();
  gate_.Step();
  EXPECT_EQ(sink_->thresholds, (std::vector<std::pair<uint32_t, uint32_t>>{{12, 4}}));
  EXPECT_EQ(sink_->PushedPts(), std::vector<uint32_t>{1000});
}

// The decoder's cache thresholds come from the down stream's configuration:
// a pair with no high mark or a high mark below the low one is ignored, before
// and after the decoder's sink is found.
TEST_F(JitterBufferTest, DecoderCacheThresholdsNeedAHighMarkNotBelowTheLow) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    uint32_t high, low;
    bool taken;
  };
  buffer_->PushFrame(Frame(0, 1000));
  Start();
  // Before the sink is found only the last pair taken is kept for it.
  for (const Case& c : {Case{12, 4, true}, Case{0, 0, false}, Case{6, 6, true}, Case{3, 5, false}, Case{0, 1, false}}) {
    buffer_->SetHWCacheFrameCount(c.high, c.low);
  }
  AddSink();
  gate_.Step();
  EXPECT_EQ(sink_->thresholds, (Pairs{{6, 6}}));
  // Once found, the sink gets each pair taken at once.
  Pairs expected{{6, 6}};
  for (const Case& c : {Case{2, 3, false}, Case{0, 0, false}, Case{9, 1, true}, Case{5, 6, false}}) {
    buffer_->SetHWCacheFrameCount(c.high, c.low);
    if (c.taken) expected.emplace_back(c.high, c.low);
    EXPECT_EQ(sink_->thresholds, expected) << c.high << "," << c.low;
  }
}

TEST_F(JitterBufferTest, LoadingHoldsTheFramesBack) {
  AddSink();
  buffer_->PushFrame(Frame(0, 1000));
  buffer_->OnNotifyLoadingEvent(1);
  Start();
  EXPECT_TRUE(sink_->pushed.empty());
  buffer_->OnNotifyLoadingEvent(0);
  gate_.Step();
  EXPECT_EQ(sink_->PushedPts(), std::vector<uint32_t>{1000});
}

TEST_F(JitterBufferTest, AudioIsAskedToWaitWhileTheDecoderHoldsMoreVideo) {
  AddSink();
  SetAudio(1000, 100);
  sink_->cached = 5;  // 5 x 66 ms = 330 ms
  buffer_->SetAVSyncPlayAudioSource("88");
  Start();
  // The count is read after the audio step: the request comes a round later.
  gate_.Step();
  ASSERT_EQ(listener_->delays, std::vector<uint32_t>{330});
  EXPECT_EQ(listener_->asked.back(), "88");
  // 66 ms, within the target: released, every round. The round that reads
  // the new count still steers by the old one.
  sink_->cached = 1;
  gate_.Step();
  EXPECT_EQ(listener_->delays, (std::vector<uint32_t>{330, 330}));
  gate_.Step(2);
  EXPECT_EQ(listener_->delays, (std::vector<uint32_t>{330, 330, 0, 0}));
  // Few frames far beyond the target: 200 on top.
  SetAudio(1000, 0);
  sink_->cached = 2;  // 132 ms > 0 + 100
  gate_.Step(2);
  EXPECT_EQ(listener_->delays.back(), 332u);
}

TEST_F(JitterBufferTest, AddedDelayRisesWithDropsAndClearsAfterQuiet) {
  struct Step {
    int64_t advance;
    uint32_t dropped;
    uint32_t want;
  };
  for (const Step& s : std::vector<Step>{{0, 4, 300},       // first call: not quiet
                                         {20001, 5, 150},   // one more after a quiet spell
                                         {1000, 7, 300},    // two more
                                         {19000, 7, 300},   // no rise, not yet quiet
                                         {1001, 7, 0},      // 20 s without a rise
                                         {0, 8, 150}}) {
    clock_.AdvanceMs(s.advance);
    buffer_->UpdateAddedDelay(s.dropped);
    EXPECT_EQ(buffer_->GetAddedDelayMs(), s.want) << s.dropped << " after " << s.advance;
  }
  SetAudio(1000, 40);
  buffer_->RunOnce();
  EXPECT_EQ(buffer_->GetTargetDelayMs(), 190u);
}

TEST_F(JitterBufferTest, FiguresForTheDownStream) {
  AddSink();
  sink_->cached = 3;
  SetAudio(5000);
  listener_->audio.newest_timestamp = 5600;
  for (uint32_t i = 0; i < 10; ++i) buffer_->PushFrame(Frame(i == 0 ? 0 : 1, 4000 + 40 * i, i + 1));
  buffer_->PushFrame(Frame(1, 4400, 3));  // pid back in time
  Start();
  // The front went out; 10 wait, 3 in the decoder. The decoder played 4100.
  buffer_->SetVideoPlayTimestamp(4100);
  clock_.AdvanceMs(201);
  gate_.Step();
  const ZoIVideoJitterBuffer::Figures f = buffer_->GetFigures();
  EXPECT_EQ(f.cache_ms, 300u);  // 4400 - 4100
  EXPECT_EQ(f.cached_frames, 3u + 10u - 0u);
  EXPECT_EQ(f.decoder_frames, 3u);
  EXPECT_EQ(f.av_play_interval, 900);   // 5000 - 4100
  EXPECT_EQ(f.av_recv_interval, 1200);  // 5600 - 4400
  EXPECT_EQ(f.average_cache_ms, 300u);
  EXPECT_EQ(f.average_cached_frames, 13u);
  EXPECT_EQ(f.max_cached_frames, 13u);
  EXPECT_EQ(f.average_frame_delay, 0u);
  EXPECT_EQ(buffer_->GetOutOfOrderCount(), 1u);
  // Averages restart after each read.
  EXPECT_EQ(buffer_->GetFigures().average_cache_ms, 0u);
  // Video ahead of audio reads negative.
  buffer_->SetVideoPlayTimestamp(4400);
  SetAudio(4300);
  gate_.Step();
  EXPECT_EQ(buffer_->GetFigures().av_play_interval, -100);
}

TEST_F(JitterBufferTest, FrameRateFromDecodeStampsSetsTheLoopPace) {
  AddSink();
  for (uint32_t i = 0; i < 8; ++i) buffer_->PushFrame(Frame(i == 0 ? 0 : 1, 1000 + 33 * i));
  Start();
  EXPECT_EQ(gate_.LastPeriod(), 20u);
  for (int i = 0; i < 7; ++i) {
    clock_.AdvanceMs(33);
    gate_.Step();
  }
  EXPECT_EQ(sink_->pushed.size(), 8u);
  EXPECT_EQ(buffer_->GetFps(), 30u);
  EXPECT_EQ(gate_.LastPeriod(), 5u);
}


TEST_F(JitterBufferTest, StartAndStopWriteTheirLinesAndTwiceChangesNothing) {
  // Online-log lines are rate-limited per text; earlier buffers at this
  // address may have used up this one's count.
  mirel::monitor::ResetForTesting();
  test::LogCapture log;
  const std::string at = test::PointerText(buffer_.get());
  Start();
  EXPECT_EQ(test::ThreadsNamed("video_jitter_bu"), 1);
  EXPECT_TRUE(log.Contains("Remote-VideoJitter[" + at + "]: Start [tinyID:77] [streamType:2]"));
  EXPECT_TRUE(log.Contains("streamType: 2-big, 3-small, 7-sub"));
  // Registered for the decoder.
  std::weak_ptr<SinkManager::ISink> found;
  uint64_t extra = 0;
  EXPECT_TRUE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_JITTERBUFFER, kUser, kStream, &found, &extra));
  EXPECT_FALSE(buffer_->Start("88", 3, listener_));
  EXPECT_TRUE(log.Has(kZoLogError, "Start VideoJitterBuffer: failed! VideoJitterBuffer has started! user_id = 88"));
  buffer_->PushFrame(Frame(0, 1000));
  gate_.Open();
  buffer_->Stop();
  EXPECT_EQ(test::ThreadsNamed("video_jitter_bu"), 0);
  EXPECT_TRUE(log.Contains("Remote-VideoJitter[" + at + "]: Stop [tinyID:77] [streamType:2]"));
  EXPECT_FALSE(SinkManager::GetInstance().QuerySink(SINK_VIDEO_JITTERBUFFER, kUser, kStream, &found, &extra));
  EXPECT_EQ(buffer_->GetVideoCacheFrameCount(), 0u);
  buffer_->Stop();
  EXPECT_TRUE(log.Has(kZoLogError, "Stop VideoJitterBuffer: failed! VideoJitterBuffer has stopped! user_id = "));
  // After Stop the buffer waits for a key frame again.
  EXPECT_FALSE(buffer_->PushFrame(Frame(1, 2000)));
}

TEST(JitterBufferRealThreadTest, RunsOnItsOwnPaceAndStopsAtOnce) {
  auto buffer = std::make_shared<ZoCVideoJitterBuffer>();
  auto sink = std::make_shared<FakeDecodeSink>();
  std::shared_ptr<ZoIVideoDecodeSink> as_sink = sink;
  SinkManager::GetInstance().Reg(SINK_VIDEO_DECODE_DATA, std::weak_ptr<void>(as_sink), "99", 7, 0);
  ASSERT_TRUE(buffer->Start("99", 7, std::weak_ptr<ZoVideoFrameListener>()));
  buffer->PushFrame(Frame(0, 5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink->PushedPts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(sink->PushedPts(), std::vector<uint32_t>{5});
  buffer->Stop();
  SinkManager::GetInstance().Unreg(SINK_VIDEO_DECODE_DATA, "99", 7);
}

}  // namespace zo_c_video_jitter_buffer_test
}  // namespace zomirel
