// The two-pass encoder over a scripted session: pass changes, the silo read,
// the frames-in-flight limit and the ends of a run. A real two-pass run over
// x264 is in the facade's tests.
#include "videoencoder/ZoCHWTwoPassVideoEncoder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MainQueueDrain.h"
#include "tests/support/ScriptedCompressionSession.h"

namespace zomirel {
namespace zo_chw_two_pass_video_encoder_test {

using test::ScriptedFrameOutput;

// Stands for the encoder's owner. Packets and encodeFinished arrive on the main queue while tests
// read from their own thread, so the fields sit behind mutex_ and the getters return copies.
class Owner : public ZoIVideoEncoderDelegate, public ZoINotifyDelegate {
 public:
  void onEncodeNAL(const std::shared_ptr<ZoSNALPacket>& packet, int32_t errorCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
    errors_.push_back(errorCode);
    // One shared list for packets, errors and the end shows their relative order, which separate
    // lists would lose.
    order_.push_back(errorCode == 0 ? "nal" : "error");
  }
  void encodeFinished(ZoIVideoEncoder* /*encoder*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back("finished");
  }
  void onNotifyEvent(int32_t event, const ZoEventParams& /*params*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::shared_ptr<ZoSNALPacket>> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<int32_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  std::vector<int32_t> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ZoSNALPacket>> packets_;
  std::vector<int32_t> errors_;
  std::vector<std::string> order_;
  std::vector<int32_t> events_;
};

// 320 x 240 at 15 fps with a gop of 1: the in-flight limit is 15 x 1 = 15 frames, and the default
// bitrate comes to 480.
ZoSVideoEncoderParam SmallParam() {
  ZoSVideoEncoderParam param;
  param.width = 320;
  param.height = 240;
  param.fps = 15;
  param.gop = 1;
  param.profile = 3;
  param.rateControl = 1;
  param.streamType = 2;
  return param;
}

// The timing stays empty because the timestamp goes to the encoder with the push, not with the
// buffer.
std::shared_ptr<platform::SampleBuffer> Frame() {
  return platform::SampleBuffer::CreateForImageBuffer(
      platform::PixelBuffer::Create(320, 240, platform::kPixelFormat_420YpCbCr8BiPlanarFullRange),
      platform::SampleTimingInfo{});
}

// lstat does not follow a symbolic link, so a link left under that name also counts as existing.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

class ZoCHWTwoPassVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encoder_ = std::make_shared<ZoCHWTwoPassVideoEncoder>(script_.Factory());
    encoder_->setDelegate(owner_);
    encoder_->setNotifyDelegate(owner_);
  }
  void TearDown() override {
    // Held outputs are let go before stop(), which waits for queued work that may itself be
    // waiting for them. The main queue is drained last, so that no delivery is left over for the
    // next test.
    script_.PermitOutputs(1000);
    encoder_->stop();
    encoder_.reset();
    platform::DispatchQueue::DrainMainQueue();
  }

  // Declared first and so destroyed last: the session factory given to the encoder comes from this
  // script.
  test::SessionScript script_;
  std::shared_ptr<Owner> owner_ = std::make_shared<Owner>();
  std::shared_ptr<ZoCHWTwoPassVideoEncoder> encoder_;
};

TEST_F(ZoCHWTwoPassVideoEncoderTest, WithoutASecondPassTheSiloIsReadAndFinishedFollowsTheLastPacket) {
  // Decode times 50, 200 and none: dts 0, then 90, then pts 300 - 110.
  ScriptedFrameOutput first;
  first.decode_time_ms = 50;
  ScriptedFrameOutput second;
  second.key_frame = false;
  second.decode_time_ms = 200;
  ScriptedFrameOutput third;
  third.key_frame = false;
  script_.outputs = {first, second, third};
  const ZoSVideoEncoderParam param = SmallParam();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  EXPECT_EQ(owner_->events(), std::vector<int32_t>{1027});
  // The storage has to be among the session's properties from the start, or the first pass would
  // have nowhere to keep its analysis.
  EXPECT_EQ(script_.Properties().count(platform::kVTCompressionPropertyKey_MultiPassStorage), 1u);
  for (uint64_t ts : {100, 200, 300}) ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), ts), 0);
  encoder_->finishPushSampleBuffer();
  // Three packets and the finish make four entries; nothing is delivered until the main queue runs
  // here.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return owner_->order().size() >= 4; }));
  EXPECT_EQ(owner_->order(), (std::vector<std::string>{"nal", "nal", "nal", "finished"}));
  const auto packets = owner_->packets();
  std::vector<uint64_t> dts, refs, gops;
  for (const auto& p : packets) {
    dts.push_back(p->dts);
    refs.push_back(p->refFrameIndex);
    gops.push_back(p->gopIndex);
  }
  EXPECT_EQ(dts, (std::vector<uint64_t>{0, 90, 190}));
  // The key frame opens the gop with 0; the next two frames, at places 1 and 2, name the place
  // before their own, 0 and 1.
  EXPECT_EQ(refs, (std::vector<uint64_t>{0, 0, 1}));
  EXPECT_EQ(gops, (std::vector<uint64_t>{1, 1, 1}));
  // Length-prefixed always: SPS behind its length leads the key frame.
  ASSERT_GT(packets[0]->nalData.size(), 5u);
  // The first four bytes hold the length, so byte 4 is the NAL header; its low five bits are the
  // type, and 7 is an SPS.
  EXPECT_EQ(packets[0]->nalData[4] & 0x1f, 7);
  EXPECT_EQ(packets[0]->streamType, 2u);
  {
    std::lock_guard<std::mutex> lock(script_.mutex);
    // A single pass was begun, without the final-pass flag, and ended once: the session asked for
    // no more.
    EXPECT_EQ(script_.begin_pass_flags, std::vector<uint32_t>{0});
    EXPECT_EQ(script_.end_pass_calls, 1);
  }
  const std::string folder = encoder_->tempFolder();
  EXPECT_TRUE(Exists(folder));
  EXPECT_EQ(encoder_->stop(), 0);
  // The folder lasts beyond encodeFinished and goes with stop(), so its path is read before that
  // call.
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(encoder_->stop(), 10000004);
}

TEST_F(ZoCHWTwoPassVideoEncoderTest, TheSixteenthPushWaitsForTheFirstFrameBack) {
  // With outputs held no frame comes back, so the in-flight count can only grow.
  script_.hold_outputs = true;
  const ZoSVideoEncoderParam param = SmallParam();  // 15 fps x gop 1: 15 in flight
  ASSERT_EQ(encoder_->startWith(&param), 0);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), 100 * i), 0);
  std::atomic<bool> returned{false};
  std::thread sixteenth([&] {
    EXPECT_EQ(encoder_->pushSampleBuffer(Frame(), 1500), 0);
    returned = true;
  });
  // A push returns before its frame is encoded on the encoder's queue, so the test waits until the
  // session has seen all 15 before looking at the flag.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return script_.FramePts().size() == 15; }));
  EXPECT_FALSE(returned.load());
  // One frame back makes room for exactly one push. The join ends only if the waiting push wakes.
  script_.PermitOutputs(1);
  sixteenth.join();
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return script_.FramePts().size() == 16; }));
  std::lock_guard<std::mutex> lock(script_.mutex);
  // The session had 15 frames when it gave its first output, so the limit does not hold frames
  // back any earlier than that.
  EXPECT_EQ(script_.frames_at_first_output, 15);
}

TEST_F(ZoCHWTwoPassVideoEncoderTest, FinishingWithFramesInFlightChangesPassAtTheLastOutput) {
  script_.hold_outputs = true;
  // The session's completion call returns while frames are still out, so its return alone must not
  // be taken as the end of the pass.
  script_.complete_without_waiting = true;
  const ZoSVideoEncoderParam param = SmallParam();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  for (uint64_t ts : {100, 200, 300}) ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), ts), 0);
  encoder_->finishPushSampleBuffer();
  // The finish has to reach the session before outputs are permitted; otherwise all three frames
  // could be back first and the late pass change would go untested.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] {
    std::lock_guard<std::mutex> lock(script_.mutex);
    return script_.complete_calls == 1;
  }));
  script_.PermitOutputs(3);
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return !owner_->order().empty() && owner_->order().back() == "finished"; }));
  EXPECT_EQ(owner_->order(), (std::vector<std::string>{"nal", "nal", "nal", "finished"}));
  std::lock_guard<std::mutex> lock(script_.mutex);
  EXPECT_EQ(script_.end_pass_calls, 1);
  EXPECT_EQ(script_.outputs_at_end_pass, 3);  // the pass ended only after the last output
}

TEST_F(ZoCHWTwoPassVideoEncoderTest, ASecondPassGoesToTheOwnerAndItsCompletionReadsTheSilo) {
  script_.further_pass = true;
  // With a timescale of 1000 the values are milliseconds. The one range takes in all of 100, 200
  // and 300, so the whole clip is pushed again.
  script_.next_ranges = {{platform::MediaTime::Make(100, 1000), platform::MediaTime::Make(300, 1000)}};
  std::vector<uint64_t> asked;
  std::mutex mutex;
  // Runs on a global queue, hence the mutex around asked. The pushes come from inside the block
  // because the second pass is already open when it is called.
  encoder_->setFirstPassEncodeFinished([&](size_t count, const std::vector<platform::MediaTimeRange>& ranges,
                                           std::function<void()> completion) {
    EXPECT_EQ(count, 1u);
    for (uint64_t ts : {100, 200, 300}) {
      if (!ranges[0].Contains(platform::MediaTime::Make(static_cast<int64_t>(ts), 1000))) continue;
      EXPECT_EQ(encoder_->pushSampleBuffer(Frame(), ts), 0);
      std::lock_guard<std::mutex> lock(mutex);
      asked.push_back(ts);
    }
    // Called after the last push, since it ends the second pass; without it the silo is not read
    // and finished does not come.
    completion();
  });
  const ZoSVideoEncoderParam param = SmallParam();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  for (uint64_t ts : {100, 200, 300}) ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), ts), 0);
  encoder_->finishPushSampleBuffer();
  // The empty check comes first because back() on an empty vector is undefined.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return !owner_->order().empty() && owner_->order().back() == "finished"; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asked, (std::vector<uint64_t>{100, 200, 300}));
  }
  // The silo dropped the first pass's samples inside the range: each frame once.
  std::vector<uint64_t> pts, indexes;
  for (const auto& p : owner_->packets()) {
    pts.push_back(p->pts);
    indexes.push_back(p->frameIndex);
  }
  EXPECT_EQ(pts, (std::vector<uint64_t>{100, 200, 300}));
  // Numbering starts again at 0 in the second pass; carried on from the first it would give 3, 4,
  // 5.
  EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1, 2}));
  // The completion's last step ends the session's pass and invalidates it.
  ASSERT_TRUE(test::DrainMainQueueUntil([&] {
    std::lock_guard<std::mutex> lock(script_.mutex);
    return script_.invalidations == 1;
  }));
  std::lock_guard<std::mutex> lock(script_.mutex);
  // The second pass is begun as the final one, so the session is not asked for a third.
  EXPECT_EQ(script_.begin_pass_flags, (std::vector<uint32_t>{0, platform::kVTCompressionSessionBeginFinalPass}));
  EXPECT_EQ(script_.frame_refcons, (std::vector<int64_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(script_.invalidations, 1);
}

// A failed pass change or completion ends the run: its error packet, later
// pushes answer 10000004 and a push waiting for room wakes with it.
TEST_F(ZoCHWTwoPassVideoEncoderTest, AFailedPassChangeOrCompletionEndsTheRunAndWakesWaitingPushes) {
  // Each case has its own script, owner and encoder, so a failed run leaves nothing behind for the
  // other.
  for (const bool failCompletion : {false, true}) {
    SCOPED_TRACE(failCompletion ? "completion" : "pass change");
    test::SessionScript script;
    script.further_pass = true;
    // The session asks for another pass in both cases, so it is the failure that ends the run, not
    // a lack of further work.
    script.next_ranges = {{platform::MediaTime::Make(0, 1000), platform::MediaTime::Make(2000, 1000)}};
    if (failCompletion) {
      script.complete_status = platform::kVTVideoEncoderMalfunctionErr;
      script.hold_outputs = true;
    } else {
      script.end_pass_status = platform::kVTInvalidSessionErr;
    }
    auto owner = std::make_shared<Owner>();
    auto encoder = std::make_shared<ZoCHWTwoPassVideoEncoder>(script.Factory());
    encoder->setDelegate(owner);
    const ZoSVideoEncoderParam param = SmallParam();
    ASSERT_EQ(encoder->startWith(&param), 0);
    const std::string folder = encoder->tempFolder();
    // 15 frames fill the limit of 15 x 1, so further pushes have to wait. The pass-change case
    // holds no outputs and needs only a few frames.
    const int pushes = failCompletion ? 15 : 3;
    for (int i = 0; i < pushes; ++i) ASSERT_EQ(encoder->pushSampleBuffer(Frame(), 100 * i), 0);
    std::vector<std::thread> waiting;
    std::atomic<int> answeredBusy{0};
    if (failCompletion) {
      // No room is left while outputs are held: these wait until the release.
      for (int i = 0; i < 2; ++i) {
        // Whether a thread is already waiting at the release or arrives after it, the answer is
        // 10000004, so the count does not depend on timing.
        waiting.emplace_back([&] {
          if (encoder->pushSampleBuffer(Frame(), 5000) == 10000004) ++answeredBusy;
        });
      }
    }
    encoder->finishPushSampleBuffer();
    ASSERT_TRUE(test::DrainMainQueueUntil([&] { return !owner->errors().empty(); }));
    // The joins return only if the failed completion wakes both waiting pushes.
    for (auto& t : waiting) t.join();
    EXPECT_EQ(answeredBusy.load(), failCompletion ? 2 : 0);
    EXPECT_EQ(owner->errors(), std::vector<int32_t>{10000005});
    EXPECT_EQ(encoder->pushSampleBuffer(Frame(), 6000), 10000004);
    // The failure itself removes the folder, before stop() is called.
    EXPECT_FALSE(Exists(folder));
    // A failed run still counts as started: the first stop() answers 0 and only the next one
    // 10000004.
    EXPECT_EQ(encoder->stop(), 0);
    EXPECT_EQ(encoder->stop(), 10000004);
    // The 15 held outputs now come back to an encoder that has already released its session, and
    // must do no harm.
    script.PermitOutputs(100);
    encoder->stop();
    encoder.reset();
    platform::DispatchQueue::DrainMainQueue();
  }
}

TEST_F(ZoCHWTwoPassVideoEncoderTest, BadInputAndControlsItDoesNotTake) {
  EXPECT_EQ(encoder_->startWith(nullptr), 10000003);
  ZoSVideoEncoderParam bad = SmallParam();
  bad.gop = 0;
  EXPECT_EQ(encoder_->startWith(&bad), 10000003);
  // One event for two failed starts: the null parameter is refused without an event, the zero gop
  // with 1103.
  EXPECT_EQ(owner_->events(), std::vector<int32_t>{1103});
  EXPECT_EQ(encoder_->pushSampleBuffer(Frame(), 0), 10000004);  // not running

  const ZoSVideoEncoderParam param = SmallParam();
  ASSERT_EQ(encoder_->startWith(&param), 0);
  EXPECT_EQ(encoder_->startWith(&param), 0);  // running: nothing changes
  EXPECT_EQ(script_.sessions_created, 1);
  EXPECT_EQ(encoder_->pushSampleBuffer(nullptr, 0), 10000003);
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return !owner_->errors().empty(); }));
  // Only the null buffer gives an error packet; the earlier push to a stopped encoder answered
  // with its return code alone.
  EXPECT_EQ(owner_->errors(), std::vector<int32_t>{10000003});
  EXPECT_EQ(owner_->events(), (std::vector<int32_t>{1103, 1027, -1303}));

  // Bitrate from the start's default: trunc(sqrt(320^2 + 240^2) * 1.2) = 480.
  EXPECT_EQ(encoder_->realBitrate(), 480);
  // A copy taken before the control calls, to compare with the session's properties after them.
  const platform::MediaDictionary before = script_.Properties();
  encoder_->setBitrateFromQos(100, 200);
  encoder_->setEncodeFps(5);
  encoder_->setEncodeIdrFpsFromQos(3);
  encoder_->restartIDR();
  encoder_->enableNearestRPS(2);
  encoder_->setRPSRefBitmap(1, 1, 1);
  // A control could be stored and applied only with the next frame, so one is pushed before the
  // properties are compared.
  ASSERT_EQ(encoder_->pushSampleBuffer(Frame(), 100), 0);
  encoder_->finishPushSampleBuffer();
  ASSERT_TRUE(test::DrainMainQueueUntil([&] { return !owner_->order().empty() && owner_->order().back() == "finished"; }));
  EXPECT_EQ(encoder_->realBitrate(), 480);
  EXPECT_EQ(script_.Properties().size(), before.size());
  double average = 0;
  script_.Properties().at(platform::kVTCompressionPropertyKey_AverageBitRate).AsNumber(&average);
  // 480 kbit at 1024 bits each is 491520, unchanged by the QoS range of 100 to 200.
  EXPECT_EQ(average, 480.0 * 1024);
  EXPECT_EQ(encoder_->stop(), 0);
}

}  // namespace zo_chw_two_pass_video_encoder_test
}  // namespace zomirel
