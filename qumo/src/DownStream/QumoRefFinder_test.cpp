#include "qumo/src/DownStream/QumoRefFinder.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace qumo_ref_finder_test {

constexpr uint64_t kTinyId = 77;

// Plays the down stream: every completed frame is acknowledged at once, as
// the jitter buffer accepting it would.
class Output : public QumoRefFinderListener {
 public:
  void OnCompleteFrame(const ZoSVideoFrame& frame) override {
    frames.push_back(frame);
    if (finder != nullptr && ack) finder->AckFrame(frame.pid, nullptr, nullptr, nullptr, nullptr);
  }
  void RequestVideoKeyFrame() override { ++key_requests; }
  bool KeyFrameUnderWay(uint32_t gop_index) override { return under_way.count(gop_index) != 0; }

  // In-GOP indices of the frames delivered, in order.
  std::vector<uint64_t> Indices() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames) out.push_back(f.gopFrameIndex);
    return out;
  }

  QumoRefFinder* finder = nullptr;
  bool ack = true;
  std::vector<ZoSVideoFrame> frames;
  int key_requests = 0;
  // Groups whose key frame is being put together.
  std::set<uint32_t> under_way;
};

ZoSVideoFrame Frame(uint32_t gop, uint64_t index, uint64_t ref, uint32_t type, uint32_t pts,
                    uint32_t kind = 1) {
  ZoSVideoFrame f;
  f.streamType = 2;
  f.gopIndex = gop;
  f.gopFrameIndex = index;
  f.refFrameIndex = ref;
  f.frameType = type;
  f.frameKind = kind;
  f.pts = pts;
  return f;
}

ZoSVideoFrame Idr(uint32_t gop, uint32_t pts, uint64_t index = 0) {
  return Frame(gop, index, index, 0, pts);
}

// A P frame 40 ms after the previous one.
ZoSVideoFrame P(uint32_t gop, uint64_t index, uint64_t ref) {
  return Frame(gop, index, ref, 1, 1000 + static_cast<uint32_t>(gop * 256 + index) * 40);
}

class QumoRefFinderTest : public test::TestWithHome {
 protected:
  QumoRefFinderTest() {
    finder_.SetTinyId(kTinyId);
    finder_.SetKeyPointModule(&key_points_);
    out_.finder = &finder_;
  }

  test::FakeClock clock_;
  ZoCKeyPointReportModule key_points_;
  Output out_;
  QumoRefFinder finder_{&out_};
};

TEST_F(QumoRefFinderTest, FramesWaitForTheirReference) {
  finder_.checkRefFrame(Idr(1, 1000));
  finder_.checkRefFrame(P(1, 1, 0));
  EXPECT_EQ((std::vector<uint64_t>{0, 1}), out_.Indices());
  finder_.checkRefFrame(P(1, 3, 2));  // 2 is missing
  finder_.checkRefFrame(P(1, 4, 3));
  EXPECT_EQ(2u, finder_.HeldCount());
  finder_.checkRefFrame(P(1, 2, 1));  // late: passes the order check
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3, 4}), out_.Indices());
  EXPECT_EQ(0u, finder_.HeldCount());
  finder_.checkRefFrame(P(1, 5, 4));
  EXPECT_EQ(6u, out_.frames.size());
  EXPECT_EQ(0, out_.key_requests);
  // pids count up from one period above the first index.
  EXPECT_EQ(65280u + 5, out_.frames.back().pid);
}

TEST_F(QumoRefFinderTest, TheReferenceDistanceWrapsInsideTheGop) {
  finder_.checkRefFrame(Idr(1, 1000, 250));
  // Index 3 of GOP 2 referring to 250 lies 9 frames after it.
  finder_.checkRefFrame(Frame(2, 3, 250, 1, 1400));
  ASSERT_EQ(2u, out_.frames.size());
  EXPECT_EQ(out_.frames[0].pid + 9, out_.frames[1].pid);
}

TEST_F(QumoRefFinderTest, ImpossibleFramesAreDroppedWithTheirReason) {
  struct Case {
    ZoSVideoFrame frame;
    const char* log;
  };
  const Case cases[] = {
      {Frame(1, 2, 0, 0, 2000), "RPS[E] play: recv I frame with error reference!!! frameIndex = 1-2, gap = 2"},
      {Frame(1, 2, 0, 8, 2000), "RPS[E] play: recv I frame with error reference!!! frameIndex = 1-2, gap = 2"},
      {Frame(0, 2, 1, 1, 2000), "RPS[E] play: gopIndex can not be zero!"},
      // Beyond the index range: unwrapped to 0, below its distance.
      {Frame(256, 2, 1, 1, 2000), "RPS[E] play: Data exception: Reference frame overflow"},
  };
  finder_.checkRefFrame(Idr(1, 1000));
  for (const Case& c : cases) {
    test::LogCapture log;
    finder_.checkRefFrame(c.frame);
    EXPECT_TRUE(log.Has(kZoLogError, c.log)) << c.log;
    EXPECT_EQ(1u, out_.frames.size());
    EXPECT_EQ(0u, finder_.HeldCount());
  }
}

TEST_F(QumoRefFinderTest, KeyFramesAreAskedForUntilTheFirstIdrAndWhenNothingComesOut) {
  finder_.checkRefFrame(P(1, 5, 4));
  finder_.checkRefFrame(P(1, 6, 5));
  EXPECT_EQ(2, out_.key_requests);  // every frame before the first IDR
  // But not while the key frame of its group is still being put together.
  out_.under_way = {1};
  finder_.checkRefFrame(P(1, 7, 6));
  EXPECT_EQ(2, out_.key_requests);
  out_.under_way = {2};
  finder_.checkRefFrame(P(1, 8, 7));
  EXPECT_EQ(3, out_.key_requests);
  out_.under_way.clear();
  finder_.reset();
  out_.key_requests = 0;

  finder_.checkRefFrame(Idr(2, 5000));
  test::LogCapture log;
  std::vector<int> requests_after;
  // 40 frames, each referring to the one before, all waiting for index 1.
  for (uint64_t i = 2; i < 42; ++i) {
    finder_.checkRefFrame(P(2, i, i - 1));
    requests_after.push_back(out_.key_requests);
  }
  // The IDR was output; the 20th, 30th and 40th frame after it ask.
  EXPECT_EQ(0, requests_after[18]);
  EXPECT_EQ(1, requests_after[19]);
  EXPECT_EQ(1, requests_after[28]);
  EXPECT_EQ(2, requests_after[29]);
  EXPECT_EQ(2, requests_after[38]);
  EXPECT_EQ(3, requests_after[39]);
  EXPECT_EQ(3, log.CountPrefix(kZoLogError, "RPS[E] play: cache too many frame without output."));
  // Every 21st frame without its reference says so.
  EXPECT_EQ(1, log.CountPrefix(kZoLogError, "RPS[E] play: recv frame without reference:"));
  // Index 1 arrives: the whole chain follows it out, in order.
  finder_.checkRefFrame(P(2, 1, 0));
  EXPECT_EQ(41u, out_.frames.size() - 1);
  for (size_t i = 1; i < out_.frames.size(); ++i) {
    EXPECT_EQ(i, out_.frames[i].gopFrameIndex);
  }
}

TEST_F(QumoRefFinderTest, AtMost51FramesAreHeldAndTheNewestGivesWay) {
  finder_.checkRefFrame(Idr(1, 1000));
  for (uint64_t i = 2; i <= 52; ++i) finder_.checkRefFrame(P(1, i, 1));
  EXPECT_EQ(51u, finder_.HeldCount());
  finder_.checkRefFrame(P(1, 53, 1));  // replaces 52
  EXPECT_EQ(51u, finder_.HeldCount());
  finder_.checkRefFrame(P(1, 1, 0));
  std::vector<uint64_t> expected = {0, 1};
  for (uint64_t i = 2; i <= 51; ++i) expected.push_back(i);
  expected.push_back(53);
  EXPECT_EQ(expected, out_.Indices());
}

// A full list makes room where it costs least. Once a later key frame is
// out, a frame of an older group gives way before one of the group now
// playing, and every frame that refers to a frame given way goes with it,
// then or when it comes: none of them can ever play, and held they would
// push playable frames out.
TEST_F(QumoRefFinderTest, AFullListGivesWayToAnOlderGroupAndDropsWhatReferredToTheFrameGivenWay) {
  finder_.checkRefFrame(Idr(1, 1000));
  for (uint64_t i = 2; i <= 40; ++i) finder_.checkRefFrame(P(1, i, i - 1));  // 1 is missing
  finder_.checkRefFrame(Idr(2, 1000 + 512 * 40));
  finder_.checkRefFrame(P(2, 1, 0));
  for (uint64_t i = 3; i <= 14; ++i) finder_.checkRefFrame(P(2, i, i - 1));  // 2 is missing
  ASSERT_EQ(51u, finder_.HeldCount());
  finder_.checkRefFrame(P(2, 15, 14));
  EXPECT_EQ(13u, finder_.HeldCount());  // group 1's chain went
  finder_.checkRefFrame(P(2, 2, 1));
  EXPECT_EQ(0u, finder_.HeldCount());
  std::vector<uint64_t> expected = {0, 0};
  for (uint64_t i = 1; i <= 15; ++i) expected.push_back(i);
  EXPECT_EQ(expected, out_.Indices());

  // In the group now playing the newest gives way, and the chain after it
  // is dropped as it comes.
  out_.frames.clear();
  finder_.checkRefFrame(Idr(3, 1000 + 768 * 40));
  for (uint64_t i = 2; i <= 52; ++i) finder_.checkRefFrame(P(3, i, i - 1));  // 1 is missing
  ASSERT_EQ(51u, finder_.HeldCount());
  finder_.checkRefFrame(P(3, 53, 52));  // 52 gives way, 53 refers to it
  finder_.checkRefFrame(P(3, 54, 53));
  EXPECT_EQ(50u, finder_.HeldCount());
  finder_.checkRefFrame(P(3, 1, 0));
  EXPECT_EQ(0u, finder_.HeldCount());
  expected.clear();
  for (uint64_t i = 0; i <= 51; ++i) expected.push_back(i);
  EXPECT_EQ(expected, out_.Indices());
}

// The first key frame of a call lost: its group waits for a reference that
// never comes. Once the next key frame is out, that group can never play,
// and it must not keep the room a frame repaired late needs to wait in. A
// group whose key frame did go out keeps its waiting frames: the repair may
// still come.
TEST_F(QumoRefFinderTest, AKeyFrameDropsTheHeldFramesOfGroupsThatLostTheirKeyFrame) {
  for (uint64_t i = 1; i < 50; ++i) finder_.checkRefFrame(P(1, i, i - 1));
  ASSERT_EQ(49u, finder_.HeldCount());
  finder_.checkRefFrame(Idr(2, 1000 + 512 * 40));
  EXPECT_EQ(0u, finder_.HeldCount());
  EXPECT_EQ(49u, finder_.GetDropCount());
  for (uint64_t i = 1; i <= 10; ++i) finder_.checkRefFrame(P(2, i, i - 1));
  // Index 11 comes last (one of its packets was resent); the frames after it wait.
  for (uint64_t i = 12; i <= 15; ++i) finder_.checkRefFrame(P(2, i, i - 1));
  finder_.checkRefFrame(P(2, 11, 10));
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i <= 15; ++i) expected.push_back(i);
  EXPECT_EQ(expected, out_.Indices());
  EXPECT_EQ(0u, finder_.HeldCount());

  finder_.checkRefFrame(P(2, 17, 16));
  finder_.checkRefFrame(Idr(3, 1000 + 768 * 40));
  EXPECT_EQ(1u, finder_.HeldCount());
  finder_.checkRefFrame(P(2, 16, 15));
  EXPECT_EQ(0u, finder_.HeldCount());
  EXPECT_EQ(49u, finder_.GetDropCount());
  const std::vector<uint64_t> all = out_.Indices();
  const std::vector<uint64_t> tail(all.end() - 3, all.end());
  EXPECT_EQ((std::vector<uint64_t>{0, 16, 17}), tail);
}

TEST_F(QumoRefFinderTest, ClearToDropsHeldFramesThatCanNoLongerPlay) {
  finder_.checkRefFrame(Idr(1, 1000));
  for (uint64_t i = 3; i <= 6; ++i) finder_.checkRefFrame(P(1, i, 2));
  ASSERT_EQ(4u, finder_.HeldCount());
  test::LogCapture log;
  finder_.clearTo(65280 + 4);
  EXPECT_EQ(2u, finder_.HeldCount());
  EXPECT_EQ(2u, finder_.GetDropCount());
  EXPECT_TRUE(log.Has(kZoLogWarning, "RPS[W] play: drop frame count without pop = 2, tinyid = 77"));
  finder_.reset();
  EXPECT_EQ(0u, finder_.HeldCount());
  EXPECT_EQ(2u, finder_.GetDropCount());  // not cleared by a reset
}

TEST_F(QumoRefFinderTest, AckFrameGivesGopIndexAndBitmap) {
  out_.ack = false;
  for (uint64_t pid : {65376u, 65379u}) finder_.AckFrame(pid, nullptr, nullptr, nullptr, nullptr);
  uint32_t gop = 0;
  uint32_t index = 0;
  uint32_t third = 0;
  uint16_t bitmap = 0;
  EXPECT_TRUE(finder_.AckFrame(65380, &gop, &index, &third, &bitmap));
  EXPECT_EQ(1u, gop);
  EXPECT_EQ(100u, index);
  EXPECT_EQ(1u, third);
  EXPECT_EQ(0xC800, bitmap);  // bits 15, 14 and 11

  // Small pids stop at 0; the set keeps the newest 200.
  finder_.reset();
  for (uint64_t pid = 0; pid <= 3; ++pid) finder_.AckFrame(pid, nullptr, nullptr, nullptr, &bitmap);
  EXPECT_EQ(0xF000, bitmap);
  for (uint64_t pid = 4; pid < 300; ++pid) finder_.AckFrame(pid, nullptr, nullptr, nullptr, nullptr);
  finder_.AckFrame(300, nullptr, nullptr, nullptr, &bitmap);
  EXPECT_EQ(0xFFFF, bitmap);
  finder_.AckFrame(90, nullptr, nullptr, nullptr, &bitmap);  // 74..89 fell out of the set
  EXPECT_EQ(0x8000, bitmap);
}

class EventLog : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(msg);
  }
  std::mutex mutex;
  std::vector<EventMsg> events;
};

TEST_F(QumoRefFinderTest, TheFirstIdrIsReportedOncePerFinder) {
  auto events = std::make_shared<EventLog>();
  ZoCEventRecorder::GetInstance().AddEventListener("77", events);
  key_points_.addRemoteUser("bob", kTinyId, 0x09, true);
  key_points_.tagKeyPointVideo("77", 32001);

  test::LogCapture log;
  finder_.checkRefFrame(Idr(1, 1000));
  finder_.reset();
  finder_.checkRefFrame(Idr(2, 2000));
  ZoCEventRecorder::GetInstance().RemoveEventListener("77", events);

  EXPECT_EQ(2, log.Count(kZoLogInfo, "RPS[I] play: get first IDR frame, tinyid = 77"));
  {
    std::lock_guard<std::mutex> lock(events->mutex);
    ASSERT_EQ(1u, events->events.size());
    EXPECT_EQ(5006u, events->events[0].eventId());
    EXPECT_EQ(2u, events->events[0].videoStreamType());
  }
  const auto body = key_points_.CopyBodyForTesting();
  ASSERT_TRUE(body);
  ASSERT_EQ(1u, body->path_recv_video().size());
  EXPECT_TRUE(body->path_recv_video()[0].has_combine_first_frame());
  bool quality = false;
  for (const auto& q : body->quality_statistics()) {
    if (q.user_info().tinyid() == kTinyId && q.stream_type() == 2) {
      quality = q.has_combine_frame_from_recv();
    }
  }
  EXPECT_TRUE(quality);
}

TEST_F(QumoRefFinderTest, OrderChecksOnPidAndTimeStamp) {
  finder_.checkRefFrame(Idr(1, 5000));
  finder_.checkRefFrame(Frame(1, 1, 0, 1, 5040));
  finder_.checkRefFrame(Frame(1, 1, 0, 1, 5040));  // repeated: passes
  EXPECT_EQ(3u, out_.frames.size());

  test::LogCapture log;
  finder_.checkRefFrame(Frame(1, 2, 1, 1, 4000));  // index up, time back
  EXPECT_EQ(3u, out_.frames.size());
  EXPECT_TRUE(log.Has(kZoLogError, "RPS[E] play: frameId revert! reset. lastPID[65281], "
                                   "curPID[65282], lastPTS[5040], curPTS[4000]"));
  EXPECT_TRUE(log.Has(kZoLogWarning, "reset"));
  // After the reset the indices go on above the old ones.
  finder_.checkRefFrame(Idr(3, 9000));
  ASSERT_EQ(4u, out_.frames.size());
  EXPECT_GT(out_.frames.back().pid, 65282u);
}

// The control head's time stamp counts ms of the service's day; its midnight
// must not look like a jump back.
TEST_F(QumoRefFinderTest, TheServiceMidnightIsNotAReversal) {
  finder_.checkRefFrame(Idr(1, 86399950));
  finder_.checkRefFrame(Frame(1, 1, 0, 1, 86399990));
  test::LogCapture log;
  finder_.checkRefFrame(Frame(1, 2, 1, 1, 30));
  finder_.checkRefFrame(Frame(1, 3, 2, 1, 70));
  EXPECT_EQ(4u, out_.frames.size());
  EXPECT_FALSE(log.Contains("frameId revert"));
  // A late frame from before midnight is still late, not new.
  finder_.checkRefFrame(Frame(1, 1, 0, 1, 86399990));
  EXPECT_EQ(5u, out_.frames.size());
  EXPECT_FALSE(log.Contains("frameId revert"));
}

TEST_F(QumoRefFinderTest, RpsModeSwitchesResetAndSlowAcksAreLogged) {
  finder_.checkRefFrame(Idr(1, 1000));
  test::LogCapture log;
  finder_.checkRefFrame(Frame(2, 0, 0, 0, 2000, 11));
  EXPECT_TRUE(finder_.rps_mode());
  EXPECT_TRUE(log.Has(kZoLogWarning, "RPS[I] play: enableRPS = 0 -> 1"));
  ASSERT_EQ(2u, out_.frames.size());
  const uint64_t rps_pid = out_.frames[1].pid;
  EXPECT_EQ(65280u * 2 + 256, rps_pid);  // the epoch after the first frame's

  clock_.AdvanceMs(1001);  // acknowledged at 2000's delivery, now 1001 ms ago
  finder_.checkRefFrame(Frame(2, 1, 0, 1, 2040, 12));
  EXPECT_TRUE(log.Contains("RPS[W] play: rps ack send too slowly!"));
  finder_.checkRefFrame(Frame(2, 2, 1, 1, 2080, 1));
  EXPECT_FALSE(finder_.rps_mode());
  EXPECT_TRUE(log.Has(kZoLogWarning, "RPS[I] play: enableRPS = 1 -> 0"));
  // After that reset the stream needs an IDR again.
  EXPECT_EQ(1, out_.key_requests);
}

}  // namespace
}  // namespace zomirel
